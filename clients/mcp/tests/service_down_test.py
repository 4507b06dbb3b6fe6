"""ostrivane-mcp while the service is not running, and once it has been started, through the
official MCP Python SDK: every tool answers an error result that says how to start the service,
and the same session works once the service is up."""

import sys
import unittest

from mcp import ClientSession, StdioServerParameters, stdio_client

import fixture
from support.service import Service

CALLS = [
    ("search_memory", {"query": "bread"}),
    ("recent_conversations", {}),
    ("get_conversation", {"id": "00000000-0000-4000-8000-000000000000"}),
]


class ServiceDown(unittest.IsolatedAsyncioTestCase):
    async def test_tools_say_how_to_start_the_service_and_recover_when_it_runs(self):
        parameters = StdioServerParameters(command=fixture.MCP_SERVER)
        async with stdio_client(parameters, errlog=sys.stderr) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                for name, arguments in CALLS:
                    with self.subTest(tool=name):
                        result = await session.call_tool(name, arguments)
                        self.assertTrue(result.is_error)
                        self.assertIsNone(result.structured_content)
                        self.assertIn("tools/run serve", result.content[0].text)
                await session.send_ping()

                running = Service()
                try:
                    result = await session.call_tool("recent_conversations", {})
                finally:
                    running.stop()
                self.assertFalse(result.is_error, result.content[0].text)
                self.assertEqual(result.structured_content, {"conversations": []})


if __name__ == "__main__":
    unittest.main()
