"""ostrivane-import against the real service over HTTP, with the fixture exports of
clients/importer/testdata and generated ones.

Environment: OSTRIVANE_BINARY (the service), OSTRIVANE_IMPORT (the importer),
OSTRIVANE_IMPORTER_TESTDATA (the fixtures), PYTHONPATH holding tests/ (for support.service).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from support.service import Service, port_is_free, request_json

IMPORTER = os.environ["OSTRIVANE_IMPORT"]
TESTDATA = os.environ["OSTRIVANE_IMPORTER_TESTDATA"]
CHATGPT = os.path.join(TESTDATA, "chatgpt_conversations.json")
CLAUDE = os.path.join(TESTDATA, "claude_conversations.json")
RECORDS = os.path.join(TESTDATA, "records.jsonl")
GEMINI = os.path.join(TESTDATA, "gemini_my_activity.json")
GROK = os.path.join(TESTDATA, "prod-grok-backend.json")
# 100,000 conversations make a 260 MB export; the sanitizer build reads a smaller one.
LARGE_COUNT = int(os.environ.get("OSTRIVANE_LARGE_EXPORT_COUNT", "100000"))
SENT_COUNT = 100
# The sanitizers' own memory (quarantine, shadow) says nothing of the importer's: their build sets none.
PEAK_RSS_LIMIT_MB = float(os.environ.get("OSTRIVANE_PEAK_RSS_LIMIT_MB", "0"))

TRIP_URL = "https://chatgpt.com/c/6761a2b3-0c4d-8000-9e1f-1234567890ab"
TRIP_TEXT = ("User: First question about Lisbon\n\n"
             "Assistant: First answer: take the tram.\n\n"
             "User: Edited wording: what about the castle?\n[Attachment: castle.jpg]\n\n"
             "Assistant: The castle opens at nine.\n\nTickets cost 15 euros.")


BREAD_URL = "https://gemini.google.com/app/3f2a9c1d7e5b4a60"
# The conversations of the Gemini Takeout and the Grok export: (platform, title, content, timestamp).
GEMINI_AND_GROK = {
    BREAD_URL: ("Gemini", "Knead dough by hand?",
                "User: Knead dough by hand?\n\nAssistant: Yes: push, fold, turn.\nTen minutes is enough.\n\n"
                "User: And how long should it rest?\n\nAssistant: Let it rest for 30 minutes & then bake.",
                1718010300.25),
    "https://gemini.google.com/app/b7e41f0a92d3c855": (
        "Gemini", "How do I store fresh basil?",
        "User: How do I store fresh basil?\n\nAssistant: Three ways:\n\n- In water, like flowers\n"
        "- Wrapped in a damp towel\n- Frozen in oil", 1717956000),
    "https://myactivity.google.com/product/gemini#2024-06-08T12:00:00.000Z": (
        "Gemini", "Write a Python function that reverses a string",
        "User: Write a Python function that reverses a string\n\nAssistant: Here is one:\n\n```\n"
        "def reverse(s):\n    return s[::-1]  # <the whole string>\n```\n\nIt uses a slice with step -1.\n\n"
        "User: What does s[::-1] mean?\n\n"
        "Assistant: The whole string, read backwards: `s[::-1]` \u2014 start, stop and step.", 1717848600),
    "https://myactivity.google.com/product/gemini#2024-05-01T07:30:00.000Z": (
        "Gemini", "List the planets nearest the sun",
        "User: List the planets nearest the sun\n\nAssistant: From the sun \"outwards\":\n\n1. Mercury\n"
        "  - the smallest\n2. Venus", 1714548600),
    "https://grok.com/c/5b1f8a2e-3c4d-4e5f-9a0b-1c2d3e4f5a6b": (
        "Grok", "Tide times",
        "User: Why are there two tides a day?\n\nAssistant: Earth turns under two bulges of water.\n\n"
        "User: Is the moon the main cause?\n\nAssistant: Yes; the sun adds about half as much.", 1736071500),
    "https://grok.com/c/a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d": (
        "Grok", "Chat on Grok", "User: Hello Grok\n\nAssistant: Hello! How can I help?", 1738396806.5),
}


def element_offset(path, marker):
    """The byte at which the array element holding `marker` opens in the file at path."""
    with open(path, "rb") as f:
        data = f.read()
    return data.rindex(b"{", 0, data.index(marker.encode()))


def run_import(*args):
    """Runs the importer; returns (exit status, standard output, standard error)."""
    done = subprocess.run([IMPORTER, *args], capture_output=True, text=True, timeout=1800)
    return done.returncode, done.stdout, done.stderr


def run_measured(*args):
    """Runs the importer; returns (exit status, seconds, CPU seconds, peak resident memory in MB)."""
    started = time.monotonic()
    process = subprocess.Popen([IMPORTER, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return (process.returncode, time.monotonic() - started, usage.ru_utime + usage.ru_stime,
            usage.ru_maxrss / 1024)


def recents(limit=100):
    status, answer = request_json("GET", f"/recents?limit={limit}")
    assert status == 200, answer
    return answer["results"]


def by_url():
    return {result["url"]: result for result in recents()}


def write_chatgpt_export(path, count, turns=4, text_bytes=400, start_time=1600000000):
    """A ChatGPT export of `count` conversations with `turns` messages each, written as a stream."""
    filler = ("lorem ipsum dolor sit amet " * (text_bytes // 27 + 1))[:text_bytes]
    with open(path, "w") as out:
        out.write("[")
        for i in range(count):
            mapping = {"root": {"id": "root", "message": None, "parent": None, "children": ["m0"]}}
            for t in range(turns):
                mapping[f"m{t}"] = {
                    "id": f"m{t}", "parent": "root" if t == 0 else f"m{t-1}",
                    "children": [f"m{t+1}"] if t + 1 < turns else [],
                    "message": {"id": f"m{t}", "author": {"role": "user" if t % 2 == 0 else "assistant"},
                                "content": {"content_type": "text", "parts": [f"message {t} of {i}: {filler}"]},
                                "recipient": "all", "metadata": {}}}
            conversation = {"title": f"Generated {i}", "create_time": start_time + i,
                            "update_time": start_time + i, "mapping": mapping,
                            "current_node": f"m{turns-1}", "id": f"00000000-0000-4000-8000-{i:012d}"}
            out.write(("," if i else "") + json.dumps(conversation))
        out.write("]")


class WithoutService(unittest.TestCase):
    def test_says_clearly_that_the_service_is_not_running(self):
        self.assertTrue(port_is_free())
        status, out, err = run_import(CHATGPT)
        self.assertEqual(status, 2)
        self.assertIn("not running on 127.0.0.1:8000", err)

    def test_dry_run_lists_without_a_service(self):
        status, out, _ = run_import("--dry-run", CHATGPT)
        self.assertEqual(status, 1)  # one malformed conversation
        self.assertIn(f'would send: ChatGPT "Trip planning" {TRIP_URL} 2024-06-10T06:13:20Z 207 characters', out)
        self.assertIn("would send 2, skipped 1", out)


class WithService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(os.environ["OSTRIVANE_BINARY"])
        cls.scratch = tempfile.mkdtemp(prefix="ostrivane-import-")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_1_imports_each_format_and_reports_every_skip_with_its_position(self):
        status, out, _ = run_import(CHATGPT, CLAUDE, RECORDS)
        self.assertEqual(status, 1, out)
        self.assertIn("imported 7, updated 0, merged 0, unchanged 0, kept 0, forgotten 0, skipped 3", out)
        self.assertIn(f"skipped: {CHATGPT} conversation 2 (byte 4012): no \"mapping\" object", out)
        self.assertIn(f"skipped: {CLAUDE} conversation 3 (byte 1867): \"yesterday\" is not an ISO 8601 time", out)
        self.assertIn(f"skipped: {RECORDS} line 4: not valid JSON", out)
        stored = by_url()
        self.assertEqual(len(stored), 7)
        trip = stored[TRIP_URL]
        self.assertEqual((trip["platform"], trip["title"], trip["content"], trip["timestamp"]),
                         ("ChatGPT", "Trip planning", TRIP_TEXT, 1718000000.5))
        rust = stored["https://claude.ai/chat/0f8e7d6c-5b4a-4392-8170-abcdefabcdef"]
        self.assertEqual((rust["platform"], rust["timestamp"]), ("Claude", 1718001000.5))
        self.assertTrue(rust["content"].startswith("User: Why does the borrow checker complain here?\n"
                                                   "[Attachment: main.rs]\n\nAssistant: "))
        self.assertNotIn("SECRET_FILE_BODY", rust["content"])
        self.assertEqual(stored["https://chatgpt.com/c/abc-123"]["timestamp"], 1650000000)
        # The export's own dates order recents, newest first; the record without one got the clock.
        times = [result["timestamp"] for result in recents()]
        self.assertEqual(times, sorted(times, reverse=True))

    def test_2_importing_again_changes_nothing_updates_in_place_and_never_rolls_back(self):
        status, out, _ = run_import(CHATGPT, CLAUDE, RECORDS)
        self.assertIn("imported 0, updated 0, merged 0, unchanged 7, kept 0, forgotten 0, skipped 3", out)
        self.assertEqual(len(recents()), 7)

        newer = os.path.join(self.scratch, "newer.jsonl")
        older = os.path.join(self.scratch, "older.jsonl")
        for path, when, text in ((newer, 1718000500, "User: continued\n\nAssistant: yes"),
                                 (older, 1717000000, "User: stale copy")):
            with open(path, "w") as out_file:
                out_file.write(json.dumps({"platform": "ChatGPT", "title": "Trip planning", "content": text,
                                           "url": TRIP_URL + "?model=gpt-4o", "timestamp": when}) + "\n")
        self.assertIn("imported 0, updated 1, merged 0, unchanged 0, kept 0, forgotten 0, skipped 0", run_import(newer)[1])
        self.assertIn("imported 0, updated 0, merged 0, unchanged 0, kept 1, forgotten 0, skipped 0", run_import(older)[1])
        trip = by_url()[TRIP_URL]
        self.assertEqual((trip["content"], trip["timestamp"]), ("User: continued\n\nAssistant: yes", 1718000500))
        self.assertEqual(len(recents()), 7)

        # A later copy holding the stored copy's last turn and a new one is merged with it.
        later = os.path.join(self.scratch, "later.jsonl")
        with open(later, "w") as out_file:
            out_file.write(json.dumps({"platform": "ChatGPT", "title": "Trip planning",
                                       "content": "Assistant: yes\n\nUser: and the beaches?",
                                       "url": TRIP_URL, "timestamp": 1718000600}) + "\n")
        self.assertIn("imported 0, updated 0, merged 1, unchanged 0, kept 0, forgotten 0, skipped 0", run_import(later)[1])
        self.assertEqual(by_url()[TRIP_URL]["content"],
                         "User: continued\n\nAssistant: yes\n\nUser: and the beaches?")

    def test_3_reads_the_archive_the_platform_hands_out(self):
        archive = os.path.join(self.scratch, "claude-export.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as zip_file:
            zip_file.write(CLAUDE, "data-2024/conversations.json")
            zip_file.writestr("data-2024/users.json", "[]")
        status, out, err = run_import(archive)
        self.assertIn("imported 0, updated 0, merged 0, unchanged 2, kept 0, forgotten 0, skipped 1", out)
        self.assertIn(f"skipped: {archive}:data-2024/conversations.json conversation 3 (byte 1867)", out)

        empty = os.path.join(self.scratch, "empty.zip")
        with zipfile.ZipFile(empty, "w") as zip_file:
            zip_file.writestr("user.json", "{}")
        status, out, _ = run_import(empty, RECORDS)
        self.assertEqual(status, 1)
        self.assertIn("no conversations.json", out)
        self.assertIn("unchanged 3", out)  # the file after it still goes in

    def test_4_large_export_in_bounded_memory(self):
        big = os.path.join(self.scratch, "big.json")
        write_chatgpt_export(big, count=LARGE_COUNT,
                             turns=4, text_bytes=400)
        size_mb = os.path.getsize(big) / 2**20
        status, seconds, cpu, peak_mb = run_measured("--dry-run", big)
        self.assertEqual(status, 0)
        print(f"\nread {size_mb:.0f} MB export in {seconds:.1f} s ({size_mb / seconds:.0f} MB/s; "
              f"{size_mb / cpu:.0f} MB per CPU second), peak RSS {peak_mb:.1f} MB", file=sys.stderr)
        if PEAK_RSS_LIMIT_MB:  # far below the file's size: one conversation at a time
            self.assertLess(peak_mb, PEAK_RSS_LIMIT_MB)
        os.remove(big)

        sent = os.path.join(self.scratch, "sent.json")
        write_chatgpt_export(sent, count=SENT_COUNT, turns=4, text_bytes=400, start_time=1500000000)
        status, seconds, _, peak_mb = run_measured(sent)
        self.assertEqual(status, 0)
        print(f"imported {SENT_COUNT} conversations in {seconds:.1f} s ({SENT_COUNT / seconds:.1f}/s), "
              f"peak RSS {peak_mb:.1f} MB", file=sys.stderr)
        # The old ones sort after the fixtures' dates, however late they were written: first the
        # undated record (dated at its import), then the Claude and ChatGPT conversations of 2024.
        self.assertEqual([result["url"] for result in recents(3)],
                         ["https://gemini.google.com/app/9f8e7d6c5b4a",
                          "https://claude.ai/chat/0f8e7d6c-5b4a-4392-8170-abcdefabcdef", TRIP_URL])

    def test_5_gemini_takeouts_and_grok_exports_come_in_as_conversations(self):
        status, out, _ = run_import(GEMINI, GROK)
        self.assertEqual(status, 1, out)
        self.assertIn("imported 6, updated 0, merged 0, unchanged 0, kept 0, forgotten 0, skipped 3", out)
        search = element_offset(GEMINI, '"header": "Search"')
        self.assertIn(f'skipped: {GEMINI} conversation 4 (byte {search}): an activity of "Search", '
                      "not of Gemini Apps", out)
        untimed = element_offset(GEMINI, '"time": "yesterday"')
        self.assertIn(f'skipped: {GEMINI} conversation 8 (byte {untimed}): "yesterday" is not an ISO 8601 time', out)
        broken = element_offset(GROK, '"conversation": {"id": "not/an/id"')
        self.assertIn(f"skipped: {GROK} conversation 3 (byte {broken}): the conversation's id is missing "
                      "or not a plain id", out)
        stored = by_url()
        for url, expected in GEMINI_AND_GROK.items():
            result = stored[url]
            self.assertEqual((result["platform"], result["title"], result["content"], result["timestamp"]),
                             expected, url)

        status, out, _ = run_import(GEMINI, GROK)
        self.assertIn("imported 0, updated 0, merged 0, unchanged 6, kept 0, forgotten 0, skipped 3", out)

        # The archives as Google Takeout and Grok hand them out; a Takeout's other products stay out.
        takeout = os.path.join(self.scratch, "takeout-20240611.zip")
        with zipfile.ZipFile(takeout, "w", zipfile.ZIP_DEFLATED) as zip_file:
            zip_file.write(GEMINI, "Takeout/My Activity/Gemini Apps/MyActivity.json")
            zip_file.writestr("Takeout/My Activity/Search/MyActivity.json", "[{\"header\": \"Search\"}]")
        grok_zip = os.path.join(self.scratch, "grok-export.zip")
        with zipfile.ZipFile(grok_zip, "w", zipfile.ZIP_DEFLATED) as zip_file:
            zip_file.write(GROK, "ttl/30d/export_data/0d9c8b7a/prod-grok-backend.json")
            zip_file.writestr("ttl/30d/export_data/0d9c8b7a/prod-mc-billing.json", "{}")
        status, out, _ = run_import(takeout, grok_zip)
        self.assertIn("imported 0, updated 0, merged 0, unchanged 6, kept 0, forgotten 0, skipped 3", out)

        # A later capture of an imported conversation, at the address the capture script posts,
        # updates it in place.
        count = len(recents())
        captured = GEMINI_AND_GROK[BREAD_URL][2] + "\n\nUser: And the oven?\n\nAssistant: 230 degrees."
        status, answer = request_json("POST", "/ingest", {"platform": "Gemini", "title": "Bread",
                                                          "url": BREAD_URL, "content": captured})
        self.assertEqual(status, 200, answer)
        self.assertEqual(len(recents()), count)
        self.assertEqual(by_url()[BREAD_URL]["content"], captured)

    def test_6_a_file_of_no_known_kind_is_named_once(self):
        notes = os.path.join(self.scratch, "notes.txt")
        with open(notes, "w") as f:
            f.write("shopping list\n{\"kind\": \"notes\"}\nmilk\n")
        status, out, _ = run_import(notes)
        self.assertEqual(status, 1)
        self.assertIn("imported 0, updated 0, merged 0, unchanged 0, kept 0, forgotten 0, skipped 1\n", out)
        self.assertIn(f"skipped: {notes}: not an export the importer reads (ChatGPT, Claude or Grok "
                      "conversations, Gemini Apps activity of a Google Takeout, JSON Lines records or a "
                      "backup of the service's); "
                      "its first record, line 1: not valid JSON", out)

    def test_7_counts_are_singular_where_they_are_one(self):
        one = os.path.join(self.scratch, "one.jsonl")
        with open(one, "w") as f:
            f.write(json.dumps({"platform": "Notes", "content": "User: one", "url": "https://example.org/one",
                                "timestamp": 1500000000}) + "\n")
        status, _, err = run_import(one)
        self.assertEqual(status, 0)
        self.assertIn(f"{one}: done (1 conversation)\n", err)
        self.assertNotIn("1 conversations", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
