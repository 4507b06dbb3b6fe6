"""POST /chats/search against the real binary: one ranking by words and by meaning, titles, query
text that is never index syntax, filters with limits, platforms whatever their case and those no
conversation has, a date phrase as the dates unless the request sets some, the passage where each
result matched, the floor, and the words kept in step with updates and deletes.

Run by ctest in a private network namespace (the service binds port 8000).
"""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from support.service import Service, request  # noqa: E402

FILLER = "".join("User: Another idea for the flower beds, please.\n\nAssistant: Try lavender, "
                 "sage and thyme along the path; they like sun and little water.\n\n"
                 for _ in range(12))

# (key, platform, title, content, timestamp)
CONVERSATIONS = [
    ("garden", "chatgpt", "Planting a herb border",
     FILLER + "User: Unrelated, but my backup script failed with ERR_PIPE_7731 last night.\n\n"
     "Assistant: That code means the pipe closed early.\n\n" + FILLER, 1704067200),
    ("bread", "claude", "Keeping a sourdough starter",
     "User: My starter smells of acetone and barely rises.\n\nAssistant: Feed it twice a day "
     "with equal weights of flour and water, and keep it somewhere warm.", 1706745600),
    ("zanzibar", "gemini", "Zanzibar honeymoon packing",
     "User: We fly out in June. What should we bring for the beaches and the spice tour?\n\n"
     "Assistant: Light cotton, a hat, reef-safe sunscreen and sandals you can walk in.",
     1709251200),
    ("tea", "claude", "Dessert menu",
     "User: For dessert I'm thinking green tea ice cream with sesame brittle.\n\n"
     "Assistant: Lovely; serve the brittle on the side so it stays crisp.", 1711929600),
    ("beans", "chatgpt", "Side dishes",
     "User: Green beans with almonds, then iced tea.\n\nAssistant: Blanch the beans first.",
     1714521600),
    ("emoji", "gemini", "Café notes",
     "User: 🎉 Café crème at the Brasserie Lipp? ☕\n\nAssistant: Yes: the Brasserie Lipp on "
     "Saint-Germain serves it until late. Ask for a table on the terrace.", 1717200000),
]


def search(query, **fields):
    answer = request("POST", "/chats/search", {"query": query, **fields})
    assert answer.status == 200, (query, answer.status, answer.body)
    return answer.json()["results"]


class ChatSearchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Date phrases are read in the service's local time zone.
        cls.service = Service(env={"TZ": "Europe/Berlin"})
        cls.ids, cls.content = {}, {}
        for key, platform, title, content, timestamp in CONVERSATIONS:
            answer = request("POST", "/ingest", {"platform": platform, "title": title,
                                                 "content": content, "timestamp": timestamp})
            assert answer.status == 200, answer.body
            cls.ids[key] = answer.json()["id"]
            cls.content[cls.ids[key]] = content

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def first(self, query, **fields):
        results = search(query, **fields)
        return results[0]["id"] if results else None

    def test_words_meaning_and_titles_each_find_their_conversation(self):
        cases = [  # query, the conversation expected first
            ("ERR_PIPE_7731", "garden"),              # a code said once in passing, by words
            ("err_pipe_7731 backup", "garden"),       # case folded
            ("my bread culture stinks like nail polish remover", "bread"),  # by meaning only
            ("Zanzibar", "zanzibar"),                 # a word of the title alone
            ("Zanzibar honeymoon packing", "zanzibar"),
            ("brasserie lipp cafe creme", "emoji"),   # diacritics removed
        ]
        for query, key in cases:
            with self.subTest(query=query):
                self.assertEqual(self.first(query), self.ids[key])

    def test_a_quoted_phrase_matches_only_where_it_stands(self):
        # Both hold "green" and "tea"; only one holds them together.
        results = search('"green tea"')
        self.assertEqual(results[0]["id"], self.ids["tea"])
        self.assertEqual(results[0]["passage"]["terms"], ["green", "tea"])
        self.assertEqual(self.first('"green beans"'), self.ids["beans"])

    def test_query_text_is_never_index_syntax(self):
        for query in ['"', '"unbalanced quote', "*", "(", ")", "NEAR", "NEAR(green tea)", "-",
                      "- green", "title:zanzibar", "green AND tea OR", "sourdough*", "^", "{}",
                      "'; DROP TABLE records; --", "\\", "\u0000", ""]:
            with self.subTest(query=query):
                search(query)
        self.assertEqual(self.first("title:zanzibar"), self.ids["zanzibar"])
        self.assertEqual(self.first("(zanzibar)*"), self.ids["zanzibar"])

    def test_filters_apply_inside_the_search_with_limits(self):
        everything = "assistant"  # a word of every conversation: none falls under the floor
        cases = [  # fields, the conversations expected (any order)
            ({}, set(self.ids)),
            ({"platforms": ["claude"]}, {"bread", "tea"}),
            ({"platforms": ["claude", "gemini"]}, {"bread", "tea", "zanzibar", "emoji"}),
            ({"platforms": []}, set(self.ids)),
            ({"platforms": ["nowhere"]}, set()),
            ({"from": 1709251200}, {"zanzibar", "tea", "beans", "emoji"}),   # inclusive
            ({"until": 1706745600}, {"garden", "bread"}),                     # inclusive
            ({"from": 1706745600, "until": 1711929600, "platforms": ["claude"]}, {"bread", "tea"}),
            ({"from": 1717200001}, set()),
        ]
        for fields, keys in cases:
            with self.subTest(fields=fields):
                found = {r["id"] for r in search(everything, limit=50, **fields)}
                self.assertEqual(found, {self.ids[k] for k in keys})
        for limit in (1, 2, 3):
            with self.subTest(limit=limit):
                self.assertEqual(len(search(everything, limit=limit, platforms=["chatgpt",
                                                                                   "gemini"])),
                                 limit)
        refused = request("POST", "/chats/search", {"query": "x", "platforms": "claude"})
        self.assertEqual((refused.status, refused.json()["detail"][0]["loc"]),
                         (422, ["body", "platforms"]))
        refused = request("POST", "/chats/search", {"query": "x", "from": "yesterday"})
        self.assertEqual((refused.status, refused.json()["detail"][0]["loc"]),
                         (422, ["body", "from"]))

    def test_a_date_phrase_sets_the_dates_unless_the_request_does(self):
        # March 2024 in Berlin: from 1 March 00:00 CET to 31 March 23:59:59.999 CEST.
        answer = request("POST", "/chats/search",
                         {"query": "assistant in March 2024", "limit": 50}).json()
        self.assertEqual({r["id"] for r in answer["results"]}, {self.ids["zanzibar"]})
        self.assertEqual(list(answer), ["results", "dates"])
        self.assertEqual(answer["dates"],
                         {"from": 1709247600, "until": 1711922399.999, "phrase": "in March 2024",
                          "as": "filter"})
        # The starter was kept in February: outside the phrase's March, inside the request's dates.
        query = {"query": "sourdough starter in March 2024", "limit": 50}
        answer = request("POST", "/chats/search", query).json()
        self.assertNotIn(self.ids["bread"], {r["id"] for r in answer["results"]})
        self.assertEqual(answer["dates"]["phrase"], "in March 2024")
        for fields in ({"until": 1706745600}, {"from": 1706745600, "until": 1706745600}):
            with self.subTest(fields=fields):
                answer = request("POST", "/chats/search", {**query, **fields}).json()
                self.assertEqual([r["id"] for r in answer["results"]], [self.ids["bread"]])
                self.assertNotIn("dates", answer)
        self.assertNotIn("dates", request("POST", "/chats/search", {"query": "mayday"}).json())
        # A month without its year may name when something happened: it lifts its days (the
        # latest February, of 2026 here) to the top, and keeps the starter of February 2024.
        answer = request("POST", "/chats/search", {"query": "sourdough starter in February"}).json()
        self.assertEqual(answer["results"][0]["id"], self.ids["bread"])
        self.assertEqual(answer["dates"], {"from": 1769900400, "until": 1772319599.999,
                                           "phrase": "in February", "as": "lift"})

    def test_the_passage_is_the_content_between_its_code_point_offsets(self):
        for query, key, sentence, terms in [
                ("ERR_PIPE_7731", "garden", "my backup script failed with ERR_PIPE_7731",
                 ["ERR_PIPE_7731"]),
                ("lipp terrace", "emoji", "Ask for a table on the terrace", ["Lipp", "terrace"]),
                ("Zanzibar", "zanzibar", "We fly out in June", [])]:
            with self.subTest(query=query):
                result = search(query)[0]
                self.assertEqual(result["id"], self.ids[key])
                passage = result["passage"]
                self.assertEqual(list(passage), ["start", "end", "text", "terms"])
                # Python slices text by code points, as the offsets count.
                content = self.content[result["id"]]
                self.assertEqual(content[passage["start"]:passage["end"]], passage["text"])
                self.assertIn(sentence, passage["text"])
                self.assertLessEqual(len(passage["text"]), 400)
                self.assertEqual(passage["terms"], terms)

    def test_each_floor_leaves_out_what_it_should_and_says_how_the_rest_matched(self):
        cases = [  # query, floor, [(title, matched, weak)] expected in order
            # About nothing stored, or stop words alone: nothing, under either floor.
            *[(query, floor, []) for floor in ("related", "strict")
              for query in ["zebras in Antarctica", "the", "in the",
                            "quarterly tax filing deadline"]],
            # Related: the answer, then what is near in meaning, each shown as weak.
            ("herbs that like sun", "related",
             [("Planting a herb border", "both", False), ("Zanzibar honeymoon packing", "meaning", True),
              ("Dessert menu", "meaning", True), ("Side dishes", "meaning", True)]),
            # Strict: the answer alone.
            ("herbs that like sun", "strict", [("Planting a herb border", "both", False)]),
            ("what to pack for a beach trip", "strict",
             [("Zanzibar honeymoon packing", "meaning", False)]),
        ]
        for query, floor, expected in cases:
            with self.subTest(query=query, floor=floor):
                found = search(query, floor=floor)
                self.assertEqual([(r["title"], r["matched"], r["weak"]) for r in found], expected)
        # The related floor is the default.
        self.assertEqual(search("herbs that like sun"), search("herbs that like sun",
                                                                floor="related"))
        for floor in ["loose", "", 1, True]:
            with self.subTest(floor=floor):
                answer = request("POST", "/chats/search", {"query": "herbs", "floor": floor})
                self.assertEqual(answer.status, 422)
                self.assertEqual(answer.json()["detail"],
                                 [{"loc": ["body", "floor"], "type": "enum",
                                   "msg": "Input should be 'related' or 'strict'"}])
        # The routes of the chat API keep ranking by meaning alone, with no floor.
        answer = request("POST", "/search", {"query": "zebras in Antarctica", "limit": 3})
        self.assertEqual(len(answer.json()["results"]), 3)


class PlatformNamesTest(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.addCleanup(self.service.stop)

    def test_platforms_match_whatever_their_case_and_unknown_ones_are_reported(self):
        for platform, title in [("ChatGPT", "Crane"), ("chatgpt", "Kite"), ("Claude", "Glaze"),
                                ("Ünïcode", "Lantern")]:
            self.service.ingest(platform, "User: Assistant, how do I make a paper " + title, title)
        stored = ["ChatGPT", "Claude", "chatgpt", "Ünïcode"]  # byte order
        cases = [  # platforms asked for, the titles expected (any order), the names reported
            (["chatgpt"], {"Crane", "Kite"}, None),
            (["CHATGPT"], {"Crane", "Kite"}, None),
            (["ChatGPT"], {"Crane", "Kite"}, None),
            (["üNÏCODE"], {"Lantern"}, None),
            (["unicode"], set(), ["unicode"]),  # accents are not case
            (["claude", "gemni"], {"Glaze"}, ["gemni"]),
            (["gemni", "bard", "gemni"], set(), ["gemni", "bard"]),
        ]
        for platforms, titles, unknown in cases:
            with self.subTest(platforms=platforms):
                answer = request("POST", "/chats/search",
                                 {"query": "assistant", "limit": 50, "platforms": platforms})
                self.assertEqual(answer.status, 200, answer.body)
                body = answer.json()
                self.assertEqual({r["title"] for r in body["results"]}, titles)
                if unknown is None:
                    self.assertEqual(list(body), ["results"])
                else:
                    self.assertEqual(list(body), ["results", "unknown_platforms", "platforms"])
                    self.assertEqual((body["unknown_platforms"], body["platforms"]),
                                     (unknown, stored))


class KeptInStepTest(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.addCleanup(self.service.stop)

    def test_words_follow_updates_by_url_and_deletes(self):
        url = "https://chat.example/c/jam"
        first = self.service.ingest("p", "User: quince marmalade with cardamom", "Jam", url)
        self.service.ingest("p", "User: how to tune a bicycle derailleur", "Bike")
        self.assertEqual([r["id"] for r in search("quince")], [first])
        again = self.service.ingest("p", "User: plum chutney with star anise", "Jam", url)
        self.assertEqual(again, first)
        self.assertTrue(all(not r["passage"]["terms"] for r in search("quince")))
        self.assertEqual(search("chutney")[0]["passage"]["terms"], ["chutney"])
        self.assertEqual(request("DELETE", "/chats/" + first).status, 200)
        self.assertNotIn(first, [r["id"] for r in search("chutney")])


if __name__ == "__main__":
    unittest.main()
