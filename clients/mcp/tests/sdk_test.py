"""ostrivane-mcp driven by the official MCP Python SDK, against the real service holding a few
stored conversations."""

import contextlib
import json
import re
import sys
import unittest
from datetime import datetime, timedelta, timezone

import mcp_types as types
from mcp import Client, ClientSession, MCPError, StdioServerParameters, stdio_client

import fixture
from support.service import Service, request_json

DATE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
ENTRY_KEYS = {"id", "title", "platform", "date", "url", "summary"}
PAGE_CODE_POINTS = 20_000

SERVICE = None
IDS = []


def setUpModule():
    global SERVICE, IDS
    # Date phrases are read in the service's local time zone.
    SERVICE = Service(env={"TZ": "Europe/Berlin"})
    IDS = fixture.store_conversations()


def tearDownModule():
    SERVICE.stop()


@contextlib.asynccontextmanager
async def connected(version=None):
    """A session with ostrivane-mcp: the SDK's own handshake, or one that offers `version`."""
    parameters = StdioServerParameters(command=fixture.MCP_SERVER)
    async with stdio_client(parameters, errlog=sys.stderr) as (read, write):
        async with ClientSession(read, write) as session:
            if version is None:
                await session.initialize()
            else:
                result = await session.send_request(
                    types.InitializeRequest(params=types.InitializeRequestParams(
                        protocol_version=version, capabilities=types.ClientCapabilities(),
                        client_info=types.Implementation(name="sdk-test", version="1"))),
                    types.InitializeResult)
                session.adopt(result)
                await session.send_notification(types.InitializedNotification())
            yield session


def text_of(result) -> str:
    return "".join(block.text for block in result.content if block.type == "text")


class Handshake(unittest.IsolatedAsyncioTestCase):
    async def test_negotiates_the_clients_version_when_supported(self):
        for offered in ("2025-06-18", "2025-11-25"):
            with self.subTest(offered=offered):
                async with connected(offered) as session:
                    self.assertEqual(session.initialize_result.protocol_version, offered)
                    self.assertEqual(session.initialize_result.server_info.name, "ostrivane-mcp")
                    self.assertIsNotNone(session.initialize_result.capabilities.tools)
                    await session.send_ping()

    async def test_the_sdks_high_level_client_connects_as_it_does_by_default(self):
        # Client probes for a newer protocol first and falls back to initialize.
        async with Client(StdioServerParameters(command=fixture.MCP_SERVER)) as client:
            self.assertEqual(client.protocol_version, "2025-11-25")
            result = await client.call_tool("recent_conversations", {"limit": 1})
        self.assertFalse(result.is_error, text_of(result))
        self.assertEqual(len(result.structured_content["conversations"]), 1)


class Tools(unittest.IsolatedAsyncioTestCase):
    async def test_lists_three_tools_with_schemas(self):
        async with connected() as session:
            tools = {tool.name: tool for tool in (await session.list_tools()).tools}
        self.assertEqual(set(tools), {"search_memory", "recent_conversations", "get_conversation"})
        expected = {  # tool: (required, optional with default)
            "search_memory": (["query"], {"limit": 5}),
            "recent_conversations": ([], {"limit": 5}),
            "get_conversation": (["id"], {"page": 1}),
        }
        for name, (required, optional) in expected.items():
            with self.subTest(tool=name):
                schema = tools[name].input_schema
                self.assertEqual(schema["type"], "object")
                self.assertEqual(schema["required"], required)
                for argument, default in optional.items():
                    self.assertEqual(schema["properties"][argument]["default"], default)
                self.assertGreater(len(tools[name].description), 80)
                self.assertEqual(tools[name].output_schema["type"], "object")
        filters = tools["search_memory"].input_schema["properties"]
        self.assertEqual([filters[name]["type"] for name in ("platforms", "from", "until")],
                         ["array", "string", "string"])

    async def test_search_memory_finds_the_nearest_conversation_first(self):
        ids_expected = fixture.has_chat_routes()
        cases = [  # query, index of the conversation expected first
            ("my bread starter smells of acetone and will not rise", 0),
            ("cannot borrow as mutable because it is also borrowed as immutable", 1),
            ("bullet train tickets from Tokyo to Kyoto", 2),
        ]
        async with connected() as session:
            for query, index in cases:
                with self.subTest(query=query):
                    result = await session.call_tool("search_memory", {"query": query, "limit": 3})
                    self.assertFalse(result.is_error, text_of(result))
                    found = result.structured_content["results"]
                    self.assertGreaterEqual(len(found), 1)
                    platform, title, url, _ = fixture.CONVERSATIONS[index]
                    first = found[0]
                    self.assertEqual((first["title"], first["platform"], first["url"]),
                                     (title, platform, url))
                    self.assertEqual(first["id"], IDS[index] if ids_expected else None)
                    self.assertEqual(set(first),
                                     ENTRY_KEYS | {"distance", "passage", "matched", "weak"})
                    self.assertIn(first["matched"], ("words", "meaning", "both"))
                    self.assertFalse(first["weak"])
                    self.assert_passage_of(first["passage"], fixture.CONVERSATIONS[index][3])
                    self.assert_recent_date(first["date"])
                    self.assertIn(title, text_of(result))

    async def test_search_memory_honours_its_limit_and_default(self):
        # Every conversation holds the query's one word (its turns are named), so none falls
        # under the floor and the limit alone decides how many come back.
        query = "assistant"
        async with connected() as session:
            one = await session.call_tool("search_memory", {"query": query, "limit": 1})
            default = await session.call_tool("search_memory", {"query": query})
        self.assertEqual(len(one.structured_content["results"]), 1)
        self.assertEqual(len(default.structured_content["results"]), 3)  # all there are, under 5

    async def test_recent_conversations_newest_first(self):
        ids_expected = fixture.has_chat_routes()
        async with connected() as session:
            result = await session.call_tool("recent_conversations", {"limit": 2})
            everything = await session.call_tool("recent_conversations", {})
        self.assertFalse(result.is_error, text_of(result))
        listed = result.structured_content["conversations"]
        self.assertEqual([entry["title"] for entry in listed],
                         ["Planning a rail trip across Japan", "Borrow checker errors in Rust"])
        self.assertEqual([entry["id"] for entry in listed],
                         [IDS[2], IDS[1]] if ids_expected else [None, None])
        self.assertEqual(set(listed[0]), ENTRY_KEYS)
        self.assertEqual(len(everything.structured_content["conversations"]), 3)
        self.assertTrue(listed[1]["summary"])

    async def test_get_conversation_reads_a_long_one_page_by_page(self):
        if not fixture.has_chat_routes():
            self.skipTest("the service has no GET /chats/{id} yet")
        text = fixture.CONVERSATIONS[2][3]
        turns_per_page = PAGE_CODE_POINTS // fixture.LONG_TURN_CODE_POINTS  # 13 whole turns
        page_code_points = turns_per_page * fixture.LONG_TURN_CODE_POINTS   # 19,500
        pages = []
        async with connected() as session:
            page = 1
            while True:
                result = await session.call_tool("get_conversation", {"id": IDS[2], "page": page})
                self.assertFalse(result.is_error, text_of(result))
                content = result.structured_content
                self.assertEqual((content["id"], content["page"]), (IDS[2], page))
                pages.append(content["text"])
                if page == content["pages"]:
                    break
                page += 1
            beyond = await session.call_tool("get_conversation", {"id": IDS[2], "page": page + 1})
        self.assertEqual(len(pages), 4)
        self.assertEqual([len(p) for p in pages], [page_code_points] * 3 + [1_500])
        self.assertTrue(all(p.endswith("\n\n") for p in pages))
        self.assertEqual("".join(pages), text)
        self.assertTrue(beyond.is_error)
        self.assertIn("4 pages", text_of(beyond))

    async def test_get_conversation_of_a_short_one_is_one_page(self):
        if not fixture.has_chat_routes():
            self.skipTest("the service has no GET /chats/{id} yet")
        async with connected() as session:
            result = await session.call_tool("get_conversation", {"id": IDS[0]})
        self.assertEqual(result.structured_content["pages"], 1)
        self.assertEqual(result.structured_content["text"], fixture.CONVERSATIONS[0][3])
        self.assertEqual(result.structured_content["title"], "Sourdough starter care")

    async def test_get_conversation_with_an_unknown_id_is_a_tool_error(self):
        async with connected() as session:
            result = await session.call_tool("get_conversation",
                                             {"id": "00000000-0000-4000-8000-000000000000"})
        self.assertTrue(result.is_error)
        self.assertIn("00000000-0000-4000-8000-000000000000", text_of(result))

    async def test_get_conversation_with_text_that_is_no_id_says_what_an_id_is(self):
        if not fixture.has_chat_routes():
            self.skipTest("the service has no GET /chats/{id} yet")
        async with connected() as session:
            for text in ("not-an-id", "3F0C6A2E-8B1D-4C55-9A0E-1D2B3C4D5E6F", "../recents"):
                with self.subTest(id=text):
                    result = await session.call_tool("get_conversation", {"id": text})
                    self.assertTrue(result.is_error)
                    self.assertIn('"%s" is not a conversation id' % text, text_of(result))
                    self.assertNotIn("HTTP status", text_of(result))

    async def test_a_page_that_starts_inside_a_turn_names_its_speaker(self):
        if not fixture.has_chat_routes():
            self.skipTest("the service has no GET /chats/{id} yet")
        # One answer of 50 paragraphs of 1,000 code points: pages 2 and 3 start inside it.
        paragraph = ("Day %02d: ride the Hikari to Nagoya, then the local line; " + "x" * 1_000)[:998]
        text = ("User: Plan fifty days by train.\n\nAssistant: " +
                "\n\n".join(paragraph % day for day in range(50)))
        status, stored = request_json("POST", "/ingest", {"platform": "Claude", "content": text,
                                                          "title": "Fifty days"}, timeout=120)
        self.assertEqual(status, 200)
        self.addCleanup(request_json, "DELETE", "/chats/" + stored["id"])
        async with connected() as session:
            pages = []
            for page in (1, 2, 3):
                result = await session.call_tool("get_conversation", {"id": stored["id"], "page": page})
                self.assertFalse(result.is_error, text_of(result))
                self.assertEqual(result.structured_content["pages"], 3)
                pages.append(result.structured_content["text"])
        continued = "Assistant (continued): "
        self.assertTrue(pages[0].startswith("User: Plan fifty days"))
        self.assertEqual([p.startswith(continued) for p in pages], [False, True, True])
        self.assertEqual(pages[0] + "".join(p[len(continued):] for p in pages[1:]), text)

    async def test_search_memory_narrows_to_platforms_and_dates(self):
        async with connected() as session:
            listed = (await session.call_tool("recent_conversations", {"limit": 3}))
            japan = next(entry for entry in listed.structured_content["conversations"]
                         if entry["platform"] == "Gemini")
            saved = datetime.strptime(japan["date"], "%Y-%m-%dT%H:%M:%SZ")
            day = saved.date()
            before, after = str(day - timedelta(days=1)), str(day + timedelta(days=1))
            query = "assistant"  # a word of every conversation, whose turns are named
            cases = [  # arguments besides the query, the titles expected (any order)
                ({"platforms": ["Claude"]}, {"Borrow checker errors in Rust"}),
                ({"platforms": ["Claude", "Gemini"]},
                 {"Borrow checker errors in Rust", "Planning a rail trip across Japan"}),
                ({"platforms": []}, {title for _, title, _, _ in fixture.CONVERSATIONS}),
                ({"until": "2001-01-01"}, set()),
                ({"platforms": ["Gemini"], "from": str(day), "until": str(day)},
                 {"Planning a rail trip across Japan"}),
                ({"platforms": ["Gemini"], "from": japan["date"], "until": after},
                 {"Planning a rail trip across Japan"}),
                ({"platforms": ["Gemini"], "until": before}, set()),
                ({"platforms": ["Gemini"], "from": after}, set()),
            ]
            for arguments, titles in cases:
                with self.subTest(arguments=arguments):
                    result = await session.call_tool(
                        "search_memory", {"query": query, "limit": 10, **arguments})
                    self.assertFalse(result.is_error, text_of(result))
                    found = {entry["title"] for entry in result.structured_content["results"]}
                    self.assertEqual(found, titles)

    async def test_search_memory_matches_platforms_whatever_their_case_and_names_unknown_ones(self):
        async with connected() as session:
            result = await session.call_tool(
                "search_memory", {"query": "sourdough starter", "platforms": ["chatgpt", "gemni"]})
        self.assertFalse(result.is_error, text_of(result))
        found = result.structured_content
        self.assertEqual([entry["title"] for entry in found["results"]], ["Sourdough starter care"])
        notice = ('No stored conversation is from "gemni"; stored platforms: ChatGPT, Claude, '
                  "Gemini.")
        self.assertEqual((found["unknown_platforms"], found["platforms"], found["notice"]),
                         (["gemni"], ["ChatGPT", "Claude", "Gemini"], notice))
        self.assertEqual(json.loads(text_of(result))["notice"], notice)

    async def test_search_memory_says_the_dates_its_query_named(self):
        async with connected() as session:
            # Every conversation was saved today: none in March 2024, taken in Berlin.
            result = await session.call_tool("search_memory",
                                             {"query": "rail trip across Japan in March 2024"})
            self.assertEqual(result.structured_content,
                             {"results": [], "dates": {"from": "2024-02-29T23:00:00Z",
                                                       "until": "2024-03-31T21:59:59Z",
                                                       "phrase": "in March 2024",
                                                       "as": "filter"}})
            for said in ('"in March 2024"', '"2024-02-29T23:00:00Z"', '"2024-03-31T21:59:59Z"'):
                self.assertIn(said, text_of(result))
            result = await session.call_tool("search_memory",
                                             {"query": "rail trip across Japan today"})
            dates = result.structured_content["dates"]
            self.assertEqual(dates["phrase"], "today")
            japan = result.structured_content["results"][0]
            self.assertEqual(japan["title"], "Planning a rail trip across Japan")
            self.assertLessEqual(dates["from"], japan["date"])
            self.assertLessEqual(japan["date"], dates["until"])
            result = await session.call_tool("search_memory", {"query": "rail trip across Japan"})
            self.assertNotIn("dates", result.structured_content)

    def assert_passage_of(self, passage, content: str):
        """A passage is the stretch of the content its code-point offsets name, and its terms
        are substrings of it."""
        self.assertEqual(set(passage), {"text", "start", "end", "terms"})
        self.assertLess(passage["start"], passage["end"])
        self.assertEqual(passage["text"], content[passage["start"]:passage["end"]])
        for term in passage["terms"]:
            self.assertIn(term, passage["text"])

    def assert_recent_date(self, date: str):
        self.assertRegex(date, DATE)
        stored = datetime.strptime(date, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
        self.assertLess(abs(datetime.now(timezone.utc) - stored), timedelta(hours=1))


# Calls whose arguments do not fit the tool's input schema, and what the message must name.
INVALID_CALLS = [
    ("search_memory", {}, "query"),
    ("search_memory", {"query": ""}, "query"),
    ("search_memory", {"query": "bread", "limit": "ten"}, "limit"),
    ("search_memory", {"query": "bread", "limit": 0}, "limit"),
    ("search_memory", {"query": "bread", "limit": 2.5}, "limit"),
    ("search_memory", {"query": "bread", "platforms": "Claude"}, "platforms"),
    ("search_memory", {"query": "bread", "platforms": ["Claude", 3]}, "platforms"),
    ("search_memory", {"query": "bread", "from": "last week"}, "from"),
    ("search_memory", {"query": "bread", "from": "1969-12-31"}, "from"),
    ("search_memory", {"query": "bread", "until": "2025-02-30"}, "until"),
    ("search_memory", {"query": "bread", "until": "2025-03-01T25:00:00Z"}, "until"),
    ("recent_conversations", {"limit": 51}, "limit"),
    ("recent_conversations", {"count": 3}, "count"),
    ("get_conversation", {"page": 2}, "id"),
    ("get_conversation", {"id": 7}, "id"),
    ("get_conversation", {"id": "x", "page": 0}, "page"),
]


class InvalidArguments(unittest.IsolatedAsyncioTestCase):
    async def test_are_tool_errors_from_2025_11_25(self):
        async with connected("2025-11-25") as session:
            for name, arguments, named in INVALID_CALLS:
                with self.subTest(tool=name, arguments=arguments):
                    result = await session.call_tool(name, arguments)
                    self.assertTrue(result.is_error)
                    self.assertIn(named, text_of(result))

    async def test_are_invalid_params_errors_in_2025_06_18(self):
        async with connected("2025-06-18") as session:
            for name, arguments, named in INVALID_CALLS:
                with self.subTest(tool=name, arguments=arguments):
                    with self.assertRaises(MCPError) as raised:
                        await session.call_tool(name, arguments)
                    self.assertEqual(raised.exception.code, -32602)
                    self.assertIn(named, raised.exception.message)

    async def test_an_unknown_tool_is_invalid_params_in_every_version(self):
        for version in ("2025-06-18", "2025-11-25"):
            async with connected(version) as session:
                with self.assertRaises(MCPError) as raised:
                    await session.call_tool("delete_everything", {})
                self.assertEqual(raised.exception.code, -32602)


if __name__ == "__main__":
    unittest.main()
