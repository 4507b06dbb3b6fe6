"""ostrivane-mcp over raw pipes: malformed input gets a JSON-RPC error and the server goes on;
standard output carries nothing but protocol messages, one per line."""

import json
import os
import selectors
import subprocess
import unittest

import fixture

READ_SECONDS = 60
MAX_MESSAGE_BYTES = 4 * 1024 * 1024


class RawServer:
    """ostrivane-mcp with its standard input and output as pipes; every line it writes is kept."""

    def __init__(self):
        self.process = subprocess.Popen([fixture.MCP_SERVER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self._pending = b""

    def send(self, line):
        data = line if isinstance(line, bytes) else line.encode()
        self.process.stdin.write(data + b"\n")
        self.process.stdin.flush()

    def request(self, message):
        self.send(json.dumps({"jsonrpc": "2.0", **message}))
        return self.receive()

    def receive(self):
        while b"\n" not in self._pending:
            selector = selectors.DefaultSelector()
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(READ_SECONDS):
                raise AssertionError("no answer from ostrivane-mcp")
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("ostrivane-mcp closed its standard output")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        self.lines.append(line)
        return json.loads(line)

    def initialize(self, version="2025-11-25"):
        return self.request({"id": 0, "method": "initialize", "params": {
            "protocolVersion": version, "capabilities": {},
            "clientInfo": {"name": "raw", "version": "1"}}})

    def peak_memory_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM")

    def close(self):
        """Ends the input and returns the exit status and what was left on standard output."""
        self.process.stdin.close()
        rest = self._pending + self.process.stdout.read()
        self.process.stdout.close()
        return self.process.wait(timeout=READ_SECONDS), rest


class StdioTest(unittest.TestCase):
    def setUp(self):
        self.server = RawServer()

    def tearDown(self):
        if self.server.process.poll() is None:
            status, rest = self.server.close()
            self.assertEqual(status, 0)
            self.server.lines += [line for line in rest.split(b"\n") if line]
        # Standard output stays pure protocol: every line is one JSON-RPC 2.0 response.
        for line in self.server.lines:
            message = json.loads(line)
            self.assertEqual(message["jsonrpc"], "2.0")
            self.assertIn("id", message)
            self.assertEqual(len({"result", "error"} & set(message)), 1, line)

    def assert_alive(self, id_=99):
        self.assertEqual(self.server.request({"id": id_, "method": "ping"}),
                         {"jsonrpc": "2.0", "id": id_, "result": {}})

    def test_malformed_messages_get_errors_and_the_server_goes_on(self):
        cases = [  # line, error code, id of the answer
            (b"not json", -32700, None),
            (b'{"jsonrpc":"2.0","id":1,"method":"ping"', -32700, None),
            (b'{"jsonrpc":"2.0","id":1,"method":"\xff\xfe"}', -32700, None),
            (b"[" * 100_000, -32700, None),
            (b'{"jsonrpc":"1.0","id":2,"method":"ping"}', -32600, 2),
            (b'{"id":3,"method":"ping"}', -32600, 3),
            (b'[{"jsonrpc":"2.0","id":4,"method":"ping"}]', -32600, None),
            (b"[]", -32600, None),
            (b"42", -32600, None),
            (b'{"jsonrpc":"2.0","id":5.5,"method":"ping"}', -32600, None),
            (b'{"jsonrpc":"2.0","id":null,"method":"ping"}', -32600, None),
            (b'{"jsonrpc":"2.0","id":6,"method":7}', -32600, 6),
            (b'{"jsonrpc":"2.0","id":7,"method":"ping","params":"x"}', -32600, 7),
            (b'{"jsonrpc":"2.0","id":"eight","method":"resources/list"}', -32601, "eight"),
            (b'{"jsonrpc":"2.0","id":9,"method":"tools/list"}', -32600, 9),  # before initialize
        ]
        for line, code, id_ in cases:
            with self.subTest(line=line[:60]):
                self.server.send(line)
                answer = self.server.receive()
                self.assertEqual((answer["id"], answer["error"]["code"]), (id_, code))
                self.assertTrue(answer["error"]["message"])
                self.assert_alive()

    def test_notifications_and_responses_are_never_answered(self):
        self.server.initialize()
        for message in [
            {"method": "notifications/initialized"},
            {"method": "notifications/cancelled", "params": {"requestId": 0}},
            {"method": "notifications/unknown"},
            {"id": 41, "result": {}},
        ]:
            self.server.send(json.dumps({"jsonrpc": "2.0", **message}))
        self.server.send(b"")
        self.assert_alive(42)

    def test_version_negotiation(self):
        cases = [("2025-06-18", "2025-06-18"), ("2025-11-25", "2025-11-25"),
                 ("2024-11-05", "2025-11-25"), ("2099-01-01", "2025-11-25")]
        for offered, agreed in cases:
            with self.subTest(offered=offered):
                server = RawServer()
                try:
                    self.assertEqual(server.initialize(offered)["result"]["protocolVersion"], agreed)
                finally:
                    server.close()
        self.assertEqual(self.server.request({"id": 1, "method": "initialize", "params": {}})
                         ["error"]["code"], -32602)
        self.server.initialize()
        self.assertEqual(self.server.initialize()["error"]["code"], -32600)

    def test_a_huge_line_is_refused_without_being_held(self):
        self.server.initialize()
        pad = "x" * (MAX_MESSAGE_BYTES - 100)  # just under the limit: answered as usual
        self.assertEqual(self.server.request({"id": 1, "method": "ping", "params": {"pad": pad}}),
                         {"jsonrpc": "2.0", "id": 1, "result": {}})
        huge_bytes = 256 * 1024 * 1024
        head = b'{"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":"'
        self.server.process.stdin.write(head)
        chunk = b"y" * (1024 * 1024)
        for _ in range(huge_bytes // len(chunk)):
            self.server.process.stdin.write(chunk)
        self.server.send(b'"}}')
        answer = self.server.receive()
        self.assertEqual((answer["id"], answer["error"]["code"]), (None, -32600))
        self.assert_alive()
        # The 256 MiB line never sat in memory (AddressSanitizer's own needs stay far below this).
        self.assertLess(self.server.peak_memory_kib(), 160 * 1024)

    def test_tool_calls_keep_standard_output_pure(self):
        self.server.initialize()
        answer = self.server.request({"id": 1, "method": "tools/list"})
        self.assertEqual(len(answer["result"]["tools"]), 3)
        calls = {"search_memory": {"query": "x"}, "recent_conversations": {},
                 "get_conversation": {"id": "y"}}
        for id_, (name, arguments) in enumerate(calls.items(), 2):
            answer = self.server.request({"id": id_, "method": "tools/call",
                                          "params": {"name": name, "arguments": arguments}})
            self.assertIn("content", answer["result"])

    def test_end_of_input_ends_the_server_cleanly(self):
        self.server.send(b'{"jsonrpc":"2.0","id":1,"method":"ping"}')
        status, rest = self.server.close()
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(rest), {"jsonrpc": "2.0", "id": 1, "result": {}})
        self.server.lines.append(rest.strip())


if __name__ == "__main__":
    unittest.main()
