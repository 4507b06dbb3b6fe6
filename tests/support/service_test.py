"""The Python harness (service.py) where another process holds the service's port or the network
namespace is not one of its own: it refuses, and never talks to a service it did not start.

Run by ctest through tests/support/isolated, as root of a network namespace of its own.
Environment: OSTRIVANE_BINARY (the service).
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from support import service  # noqa: E402

# An HTTP server on port 8000 that answers every request as the service answers GET /, and
# writes "listening" and then each request's path, a line each, to the file named by argv[1].
STRANGER = r"""
import http.server, sys
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[1], "a") as log:
            log.write(self.path + "\n")
        body = b'{"status":"running","service":"Ostrivane"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = do_GET
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("0.0.0.0", 8000), Answer)
with open(sys.argv[1], "a") as log:
    log.write("listening\n")
server.serve_forever()
"""

# A program that passes for the service while another process answers on its port: it starts
# STRANGER (argv[1]) with the log file argv[2], lives on for a few seconds and fails.
PASSING_FOR_THE_SERVICE = r"""
import subprocess, sys, time
stranger = subprocess.Popen([sys.executable, "-c", sys.argv[1], sys.argv[2]])
time.sleep(6)
stranger.kill()
sys.exit(3)
"""


class HarnessTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="ostrivane_harness.")
        self.addCleanup(scratch.cleanup)
        self.log = pathlib.Path(scratch.name) / "stranger.log"

    def stranger_saw(self):
        return self.log.read_text() if self.log.exists() else ""

    def test_a_stranger_already_on_the_port_is_refused_and_sent_nothing(self):
        stranger = subprocess.Popen([sys.executable, "-c", STRANGER, str(self.log)])
        self.addCleanup(stranger.wait)
        self.addCleanup(stranger.kill)
        deadline = time.monotonic() + 30
        while self.stranger_saw() != "listening\n":
            self.assertLess(time.monotonic(), deadline, "the stranger never listened")
            time.sleep(0.05)
        with self.assertRaisesRegex(RuntimeError, "port 8000 is already taken"):
            service.Service()
        self.assertEqual(self.stranger_saw(), "listening\n")

    def test_a_stranger_answering_while_the_child_lives_is_not_taken_for_it(self):
        with self.assertRaisesRegex(RuntimeError, "ended at start-up"):
            service.Service(binary=sys.executable,
                            args=["-c", PASSING_FOR_THE_SERVICE, STRANGER, str(self.log)])
        self.assertEqual(self.stranger_saw(), "listening\n")

    def test_a_namespace_with_another_interface_is_refused(self):
        subprocess.run(["ip", "link", "add", "harness0", "type", "veth", "peer", "name",
                        "harness1"], check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "delete", "harness0"], check=True)
        with self.assertRaisesRegex(RuntimeError, r"interfaces besides loopback \(.*harness0.*\), "
                                                  r"so port 8000 is the machine's"):
            service.Service()

    def test_the_service_it_started_holds_the_port_until_stopped(self):
        with service.Service() as started:
            self.assertTrue(service.holds_port(started.process.pid))
            self.assertFalse(service.holds_port(os.getpid()))
            self.assertEqual(service.request("GET", "/").json()["service"], "Ostrivane")
        self.assertTrue(service.port_is_free())
        self.assertFalse(started.home.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
