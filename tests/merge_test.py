"""An update of a conversation by its URL against the real binary: a partial capture keeps every
stored turn, a continued one stores the union, a changed one replaces the text and keeps the one
it replaced for GET /chats/{id}/replaced until a delete; the answers; a store of format 5 brought
to 6; the console lines of concurrent ingests, each ingest's together.

Run by ctest in a private network namespace (the service binds port 8000).
"""
import concurrent.futures
import pathlib
import re
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from support.service import Service, request  # noqa: E402

URL = "https://chatgpt.com/c/merge-zq70"
TURNS = ["User: Which trams reach the castle? zq71", "Assistant: Tram 28 climbs there.",
         "User: And the tickets?", "Assistant: A day ticket costs seven euros.",
         "User: Is it open on Mondays?", "Assistant: Every day from nine."]
SIX = "\n\n".join(TURNS)
IMPORTED_AT = 1718000000


def text(turns):
    return "\n\n".join(turns)


def ingest(content, timestamp=None, url=URL, title="Lisbon"):
    body = {"platform": "ChatGPT", "content": content, "title": title, "url": url}
    if timestamp is not None:
        body["timestamp"] = timestamp
    answer = request("POST", "/ingest", body)
    assert answer.status == 200, answer.body
    return answer.json()


class MergeTest(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.addCleanup(self.service.stop)
        imported = ingest(SIX, IMPORTED_AT)
        self.assertEqual(imported["outcome"], "added")
        self.id = imported["id"]

    def content(self):
        answer = request("GET", "/chats/" + self.id)
        self.assertEqual(answer.status, 200, answer.body)
        return answer.json()["content"]

    def replaced(self, chat_id=None):
        answer = request("GET", "/chats/%s/replaced" % (chat_id or self.id))
        self.assertEqual(answer.status, 200, answer.body)
        return answer.json()["replaced"]

    def test_a_partial_capture_keeps_every_turn(self):
        cases = [("its last exchange", text(TURNS[4:])),
                 ("a middle stretch, spaced as a page gives it", "User: And the tickets?\n"
                  "Assistant:  A day ticket costs\u00a0seven euros.\n"),
                 ("turns apart", text([TURNS[0], TURNS[5]]))]
        for name, partial in cases:
            with self.subTest(name):
                self.assertEqual(ingest(partial), {"status": "stored", "id": self.id})
                self.assertEqual(self.content(), SIX)
        # Dated: merged when not older than the stored copy, kept when older.
        self.assertEqual(ingest(text(TURNS[4:]), IMPORTED_AT + 10),
                         {"status": "stored", "id": self.id, "outcome": "merged"})
        self.assertEqual(ingest(text(TURNS[4:]), IMPORTED_AT - 10)["outcome"], "kept")
        self.assertEqual(self.content(), SIX)
        self.assertEqual(self.replaced(), [])
        self.assertIn("DEBUG: The stored copy of %s holds every turn of this one" % URL,
                      self.service.console())

    def test_a_continued_capture_stores_the_union_in_order(self):
        more = ["User: Where do I eat nearby?", "Assistant: Try the market hall."]
        self.assertEqual(ingest(text(TURNS[4:] + more)), {"status": "stored", "id": self.id})
        self.assertEqual(self.content(), text(TURNS + more))
        # The whole conversation grown by a turn is stored as it is; dated, an overlap is merged.
        # (The capture is dated now: the dated copies come later.)
        later = time.time() + 60
        self.assertEqual(ingest(text(TURNS + more + ["User: thanks"]), later)["outcome"], "updated")
        self.assertEqual(ingest(text(["User: thanks", "Assistant: Enjoy."]), later + 1),
                         {"status": "stored", "id": self.id, "outcome": "merged"})
        self.assertEqual(self.content(), text(TURNS + more + ["User: thanks", "Assistant: Enjoy."]))
        self.assertEqual(self.replaced(), [])
        listed = request("GET", "/chats").json()
        self.assertEqual(listed["total"], 1)

    def test_an_edited_turn_replaces_and_the_replaced_text_stays_until_the_delete(self):
        edited = TURNS[:2] + ["User: And the tickets for children? zq72"] + TURNS[3:]
        self.assertEqual(ingest(text(edited), title="Lisbon, edited"),
                         {"status": "stored", "id": self.id})
        self.assertEqual(self.content(), text(edited))
        regenerated = text(TURNS[4:5] + ["Assistant: Closed on Mondays. zq73"])
        self.assertEqual(ingest(regenerated, time.time() + 60)["outcome"], "updated")
        self.assertEqual(self.content(), regenerated)

        replaced = self.replaced()
        self.assertEqual([(r["text"], r["title"]) for r in replaced],
                         [(text(edited), "Lisbon, edited"), (SIX, "Lisbon")])
        self.assertEqual([list(r) for r in replaced], [["text", "title", "replaced_at"]] * 2)
        self.assertGreaterEqual(replaced[0]["replaced_at"], replaced[1]["replaced_at"])
        self.service.restart()
        self.assertEqual(len(self.replaced()), 2)

        # The route is guarded as the other routes by id are.
        self.assertEqual(request("GET", "/chats/3f2504e0-4f89-11d3-9a0c-0305e82c3301/replaced").status, 404)
        self.assertEqual(request("GET", "/chats/not-an-id/replaced").status, 422)
        self.assertEqual(request("GET", "/chats/%s/replaced" % self.id,
                                 headers={"Origin": "https://elsewhere.example"}).status, 403)

        self.assertIn(b"zq71", self.service.store_bytes())
        self.assertEqual(request("DELETE", "/chats/" + self.id).status, 200)
        self.assertEqual(request("GET", "/chats/%s/replaced" % self.id).status, 404)
        disk = self.service.store_bytes()
        for mark in (b"zq71", b"zq72", b"zq73"):
            self.assertNotIn(mark, disk)
        database = sqlite3.connect(self.service.store / "store.sqlite3")
        self.assertEqual(database.execute("SELECT COUNT(*) FROM replaced_documents").fetchone(), (0,))
        database.close()

    def test_a_store_of_format_five_is_brought_to_seven(self):
        self.service.pause()
        database = sqlite3.connect(self.service.store / "store.sqlite3")
        database.executescript("DROP TABLE replaced_documents; PRAGMA user_version = 5;")
        database.close()
        self.service.start()
        self.assertEqual(self.content(), SIX)
        self.assertEqual(ingest("User: something else entirely")["id"], self.id)
        self.assertEqual([r["text"] for r in self.replaced()], [SIX])
        database = sqlite3.connect(self.service.store / "store.sqlite3")
        self.assertEqual(database.execute("PRAGMA user_version").fetchone(), (6,))
        database.close()

    def test_the_lines_of_concurrent_ingests_come_each_ingest_together(self):
        count = 12
        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            answers = list(pool.map(
                lambda i: ingest("User: note %d about ferries" % i,
                                 url="https://chatgpt.com/c/lines-%d" % i, title="t"), range(count)))
        self.assertEqual([a["status"] for a in answers], ["stored"] * count)
        lines = self.service.console().splitlines()
        starts = [i for i, line in enumerate(lines) if line == "--- INGESTING ---"]
        seen = []
        for start in starts[1:]:
            block = lines[start:start + 6]
            note = re.fullmatch(r"Preview: User: note (\d+) about ferries\.\.\.", block[3])
            self.assertIsNotNone(note, block)
            number = int(note.group(1))
            seen.append(number)
            self.assertEqual(block[1:3], ["Platform: ChatGPT",
                                          "Content Length: %d" % len("User: note %d about ferries" % number)])
            self.assertTrue(block[4].startswith("Generated Summary: "), block)
            self.assertEqual(block[5], "Stored (Upsert) with ID: " + answers[number]["id"])
        self.assertEqual(sorted(seen), list(range(count)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
