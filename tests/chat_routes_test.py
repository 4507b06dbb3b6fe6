"""The routes by chat id against the real binary: paging, get, delete and what remains after it
(search, recents, suggest, a restart, the raw bytes of the store), unknown and malformed ids.

Run by ctest in a private network namespace (the service binds port 8000).
"""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from support.service import Service, request  # noqa: E402

MALFORMED_IDS = ["not-an-id", "123", "3F2504E0-4F89-11D3-9A0C-0305E82C3301",
                 "3f2504e0-4f89-11d3-9a0c-0305e82c330", "3f2504e0-4f89-11d3-9a0c-0305e82c33011",
                 "3f2504e04f8911d39a0c0305e82c3301", "3f2504e0_4f89_11d3_9a0c_0305e82c3301",
                 "3f2504e0-4f89-11d3-9a0c-0305e82c330g", "%20"]
UNKNOWN_ID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"


class ChatRoutesTest(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.addCleanup(self.service.stop)

    def page(self, query=""):
        answer = request("GET", "/chats" + query)
        self.assertEqual(answer.status, 200, answer.body)
        return answer.json()

    def walk(self, limit):
        """The ids of every page of `limit`, in order, and the pages' sizes."""
        ids, sizes, before = [], [], None
        while True:
            page = self.page("?limit=%d" % limit + ("&before=" + before if before else ""))
            ids += [chat["id"] for chat in page["chats"]]
            sizes.append(len(page["chats"]))
            before = page["next"]
            if before is None:
                return ids, sizes

    def test_pages_run_newest_first_and_neither_repeat_nor_skip(self):
        ids = [self.service.ingest("p", "conversation %d" % i, "Title %d" % i) for i in range(7)]
        newest_first = ids[::-1]
        self.assertEqual(self.walk(3), (newest_first, [3, 3, 1]))
        self.assertEqual(self.walk(7), (newest_first, [7]))

        first = self.page("?limit=3")
        self.assertEqual(list(first), ["chats", "total", "next"])
        self.assertEqual(list(first["chats"][0]),
                         ["id", "title", "platform", "url", "timestamp", "summary", "length"])
        self.assertEqual(first["total"], 7)
        self.assertEqual(first["chats"][0]["title"], "Title 6")
        self.assertEqual(first["chats"][0]["length"], len("conversation 6"))
        stamps = [chat["timestamp"] for chat in first["chats"]]
        self.assertEqual(stamps, sorted(stamps, reverse=True))

        # Writes between pages: a new conversation and an update move to the front, a deleted
        # one drops out; the following pages go on from where the first ended.
        self.service.ingest("p", "a newer conversation")
        self.assertEqual(request("DELETE", "/chats/" + ids[2]).status, 200)
        rest = self.page("?limit=10&before=" + first["next"])
        self.assertEqual([chat["id"] for chat in rest["chats"]], [ids[3], ids[1], ids[0]])
        self.assertEqual(rest["total"], 7)
        self.assertIsNone(rest["next"])

    def test_limits_of_a_page(self):
        for i in range(3):
            self.service.ingest("p", "conversation %d" % i)
        for query, size in [("", 3), ("?limit=1", 1), ("?limit=%2B2", 2), ("?limit=100000", 3)]:
            self.assertEqual(len(self.page(query)["chats"]), size, query)
        for query in ["?limit=0", "?limit=-1", "?limit=abc", "?limit=1.5", "?before=",
                      "?before=123", "?before=1.5_" + "x" * 36, "?before=nan_" + UNKNOWN_ID,
                      "?before=1e9_" + UNKNOWN_ID, "?before=inf_" + UNKNOWN_ID]:
            answer = request("GET", "/chats" + query)
            self.assertEqual(answer.status, 422, query)
            self.assertIn(answer.json()["detail"][0]["loc"][1], ("limit", "before"), query)
        # A position need not be a stored conversation's.
        self.assertEqual(len(self.page("?before=99999999999.5_" + UNKNOWN_ID)["chats"]), 3)

    def test_a_limit_above_two_hundred_is_taken_as_two_hundred(self):
        for i in range(201):
            request("POST", "/ingest", {"platform": "p", "content": "c"})
        page = self.page("?limit=500")
        self.assertEqual(len(page["chats"]), 200)
        self.assertEqual(page["total"], 201)
        self.assertIsNotNone(page["next"])
        self.assertEqual(len(self.page("?before=" + page["next"])["chats"]), 1)
        self.assertEqual(len(self.page()["chats"]), 20)

    def test_get_answers_the_whole_conversation(self):
        content = "User: ünïcödé 🌍 question\n\nAssistant: answer"
        chat = self.service.ingest("claude", content, "A title", "https://x.test/1")
        answer = request("GET", "/chats/" + chat)
        self.assertEqual(answer.status, 200)
        body = answer.json()
        self.assertEqual(list(body),
                         ["id", "title", "platform", "url", "timestamp", "summary", "content"])
        self.assertEqual([body[k] for k in ("id", "title", "platform", "url", "content")],
                         [chat, "A title", "claude", "https://x.test/1", content])
        self.assertEqual(self.page()["chats"][0]["length"], 43)

    def test_unknown_and_malformed_ids(self):
        for method in ("GET", "DELETE"):
            answer = request(method, "/chats/" + UNKNOWN_ID)
            self.assertEqual((answer.status, answer.json()), (404, {"detail": "Chat not found"}))
            for bad in MALFORMED_IDS:
                answer = request(method, "/chats/" + bad)
                self.assertEqual(answer.status, 422, (method, bad))
                self.assertEqual(answer.json()["detail"][0]["loc"], ["path", "id"])
        self.assertEqual(request("PUT", "/chats/" + UNKNOWN_ID, b"").headers["allow"],
                         "GET, HEAD, DELETE")
        self.assertEqual(request("GET", "/chats/search").headers["allow"], "POST")
        self.assertEqual(request("GET", "/chats/" + UNKNOWN_ID + "/more").status, 404)

    def test_search_answers_ids_nearest_first(self):
        bread = self.service.ingest("p", "How long should sourdough bread proof?", "Bread")
        self.service.ingest("p", "The central bank raised interest rates again.", "Bank")
        answer = request("POST", "/chats/search", {"query": "baking a loaf", "limit": 1})
        results = answer.json()["results"]
        self.assertEqual([r["id"] for r in results], [bread])
        self.assertEqual(list(results[0]), ["id", "title", "platform", "url", "timestamp",
                                            "summary", "length", "distance", "passage",
                                            "matched", "weak"])
        self.assertEqual(request("POST", "/chats/search", {"query": "x", "limit": 0}).json(),
                         {"results": []})
        self.assertEqual(request("POST", "/chats/search", {"limit": 1}).status, 422)

    def test_delete_leaves_nothing_behind(self):
        secret = "my password is hunter2-zz91"
        doomed = self.service.ingest("p", "User: " + secret + "\n\nAssistant: change it",
                                     "Leaked zz92", "https://x.test/leak-zz93")
        kept = self.service.ingest("p", "User: the sourdough keeps zz94", "Kept")
        on_disk = self.service.store_bytes()
        self.assertIn(b"zz91", on_disk)

        answer = request("DELETE", "/chats/" + doomed)
        self.assertEqual((answer.status, answer.json()), (200, {"status": "deleted", "id": doomed}))
        self.assertEqual(request("DELETE", "/chats/" + doomed).status, 404)

        def assert_gone():
            self.assertEqual(request("GET", "/chats/" + doomed).status, 404)
            page = self.page()
            self.assertEqual(([c["id"] for c in page["chats"]], page["total"]), ([kept], 1))
            for path, body in [("/search", {"query": secret}), ("/suggest", {"text": secret}),
                               ("/chats/search", {"query": secret})]:
                self.assertNotIn(b"zz9", request("POST", path, body).body.replace(b"zz94", b""))
            self.assertNotIn(b"zz91", request("GET", "/recents?limit=10").body)
            disk = self.service.store_bytes()
            for text in (b"zz91", b"zz92", b"zz93"):
                self.assertNotIn(text, disk)
            self.assertIn(b"zz94", disk)

        assert_gone()
        self.service.restart()
        assert_gone()
        self.assertIn("Deleted chat ID: " + doomed, self.service.console())

        # The same URL again is a new conversation.
        again = self.service.ingest("p", "back again", None, "https://x.test/leak-zz93")
        self.assertNotEqual(again, doomed)
        self.assertEqual(self.page()["total"], 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
