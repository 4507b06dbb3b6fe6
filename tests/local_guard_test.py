"""The guard of the local-only routes (GET /app and the routes by chat id) against the real
binary: foreign Origin and Host headers, peers that are not on loopback, preflights; the five
routes of the chat API, which admit the chat platforms' pages but no other site; and who reaches
the service at all from another host, by default and when the user chose to listen there.

Run by ctest through tests/support/isolated, as root of its network namespace: the service binds
port 8000, and the test makes a second namespace joined to this one by a veth pair to call from
another host's address.
"""
import os
import pathlib
import subprocess
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from support.service import PORT, Service, request  # noqa: E402

OWN = "localhost:%d" % PORT
HERE_ADDRESS = "10.213.0.1"
PEER_ADDRESS = "10.213.0.2"


class PeerHost:
    """A second network namespace joined to this one by a veth pair: another host, at
    PEER_ADDRESS, that sees this one at HERE_ADDRESS."""

    def __init__(self):
        self.process = subprocess.Popen(["unshare", "-n", "sleep", "600"])
        self.pid = str(self.process.pid)
        # unshare leaves this namespace only once it runs; the veth must go to the new one.
        deadline = time.monotonic() + 10
        while os.readlink("/proc/%s/ns/net" % self.pid) == os.readlink("/proc/self/ns/net"):
            assert time.monotonic() < deadline, "unshare never made its namespace"
            time.sleep(0.01)
        run("ip", "link", "add", "guard0", "type", "veth", "peer", "name", "guard1",
            "netns", self.pid)
        run("ip", "addr", "add", HERE_ADDRESS + "/24", "dev", "guard0")
        run("ip", "link", "set", "guard0", "up")
        for command in (["ip", "addr", "add", PEER_ADDRESS + "/24", "dev", "guard1"],
                        ["ip", "link", "set", "guard1", "up"], ["ip", "link", "set", "lo", "up"]):
            run("nsenter", "-t", self.pid, "-n", *command)

    def close(self):
        subprocess.run(["ip", "link", "delete", "guard0"], check=False)
        self.process.kill()
        self.process.wait()

    def status(self, method, path, host_header):
        """The status the service at HERE_ADDRESS answers this host with, or None when it cannot
        be reached."""
        client = pathlib.Path(__file__).resolve().parent / "support" / "service.py"
        script = ("import importlib.util, sys\n"
                  "spec = importlib.util.spec_from_file_location('service', %r)\n"
                  "service = importlib.util.module_from_spec(spec); spec.loader.exec_module(service)\n"
                  "try:\n"
                  "    print(service.request(sys.argv[1], sys.argv[2], None,"
                  " {'Host': sys.argv[3]}, host=%r).status)\n"
                  "except ConnectionRefusedError:\n"
                  "    print('refused')\n") % (str(client), HERE_ADDRESS)
        done = subprocess.run(["nsenter", "-t", self.pid, "-n", sys.executable, "-c", script,
                               method, path, host_header], check=True, capture_output=True,
                              text=True)
        answer = done.stdout.strip()
        return None if answer == "refused" else int(answer)


def run(*command):
    subprocess.run(command, check=True)


class LocalGuardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.chat = cls.service.ingest("p", "User: a conversation to guard", "Guarded")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def local_routes(self):
        """(method, path, body) of every local-only route, each answering 200 when admitted."""
        return [("GET", "/app", None), ("GET", "/chats", None),
                ("POST", "/chats/search", {"query": "conversation"}),
                ("GET", "/chats/" + self.chat, None)]

    def assert_refused(self, answer, what):
        self.assertEqual(answer.status, 403, what)
        self.assertEqual(answer.headers["content-type"], "application/json", what)
        self.assertIsInstance(answer.json()["detail"], str, what)
        self.assertEqual([h for h in answer.headers if h.startswith("access-control-allow")], [],
                         what)

    def test_the_own_page_is_admitted(self):
        for headers in ({"Host": OWN}, {"Host": "127.0.0.1:%d" % PORT},
                        {"Host": "[::1]:%d" % PORT}, {"Host": "localhost"},
                        {"Host": OWN, "Origin": "http://" + OWN},
                        {"Host": OWN, "Origin": "http://127.0.0.1:%d" % PORT},
                        {"Host": OWN, "Origin": "http://[::1]:%d" % PORT}):
            for method, path, body in self.local_routes():
                answer = request(method, path, body, headers)
                self.assertEqual(answer.status, 200, (method, path, headers))
                self.assertNotIn("access-control-allow-origin", answer.headers)

    def test_foreign_origins_and_hosts_are_refused(self):
        foreign = [
            {"Host": OWN, "Origin": "http://evil.test"},
            {"Host": OWN, "Origin": "null"},
            {"Host": OWN, "Origin": "https://" + OWN},
            {"Host": OWN, "Origin": "http://localhost:%d" % (PORT + 1)},
            {"Host": OWN, "Origin": "http://" + OWN + ".evil.test"},
            {"Host": OWN, "Origin": "https://claude.ai"},  # the chat API's, not the page's
            {"Host": OWN, "Sec-Fetch-Site": "cross-site"},
            {"Host": "evil.test:%d" % PORT},  # a rebound name still names its own site
            {"Host": "localhost:%d" % (PORT + 1)},
            {"Host": "LOCALHOST:%d" % PORT},
            {"Host": "localhost:%d.evil.test" % PORT},
            {"Host": "127.0.0.2:%d" % PORT},
        ]
        for headers in foreign:
            for method, path, body in self.local_routes():
                self.assert_refused(request(method, path, body, headers), (method, path, headers))
        answer = request("DELETE", "/chats/" + self.chat, None,
                         {"Host": OWN, "Origin": "http://evil.test"})
        self.assert_refused(answer, "delete")
        self.assertEqual(request("GET", "/chats/" + self.chat, None, {"Host": OWN}).status, 200)

    def test_a_preflight_gets_no_cross_origin_admission(self):
        for origin in ("http://evil.test", "http://" + OWN):
            for method, path, _ in self.local_routes() + [("DELETE", "/chats/" + self.chat, 0)]:
                answer = request("OPTIONS", path, None, {
                    "Host": OWN, "Origin": origin, "Access-Control-Request-Method": method,
                    "Access-Control-Request-Headers": "content-type"})
                self.assert_refused(answer, (origin, method, path))

    def test_the_page_forbids_framing_and_foreign_sources(self):
        answer = request("GET", "/app", None, {"Host": OWN})
        self.assertEqual(answer.headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(answer.headers["x-frame-options"], "DENY")
        policy = answer.headers["content-security-policy"]
        self.assertNotIn("unsafe", policy)
        directives = dict(d.strip().split(" ", 1) for d in policy.split(";"))
        self.assertEqual(directives["default-src"], "'none'")
        self.assertEqual(directives["connect-src"], "'self'")
        self.assertEqual(directives["frame-ancestors"], "'none'")
        self.assertRegex(directives["script-src"], r"^'sha256-[A-Za-z0-9+/]{43}='$")
        self.assertRegex(directives["style-src"], r"^'sha256-[A-Za-z0-9+/]{43}='$")

    def test_the_five_routes_admit_chat_platforms_and_refuse_other_sites(self):
        routes = [("GET", "/", None), ("GET", "/recents", None),
                  ("POST", "/search", {"query": "x"}),
                  ("POST", "/suggest", {"text": "hello there"}),
                  ("POST", "/ingest", {"platform": "p", "content": "c"})]
        platform = {"Host": OWN, "Origin": "https://chatgpt.com"}
        for method, path, body in routes:
            answer = request(method, path, body, platform)
            self.assertEqual(answer.status, 200, path)
            self.assertEqual(answer.headers["access-control-allow-origin"], "https://chatgpt.com")
            preflight = request("OPTIONS", path, None, {
                **platform, "Access-Control-Request-Method": method})
            self.assertEqual(preflight.status, 200, path)
            self.assertEqual(preflight.headers["access-control-allow-methods"], method, path)
        for foreign in ({"Host": OWN, "Origin": "http://evil.test"},
                        {"Host": "evil.test:%d" % PORT, "Origin": "https://chatgpt.com"},
                        {"Host": "evil.test:%d" % PORT}):
            for method, path, body in routes:
                self.assert_refused(request(method, path, body, foreign), (path, foreign))
                preflight = request("OPTIONS", path, None, {
                    **foreign, "Access-Control-Request-Method": method})
                self.assert_refused(preflight, (path, foreign))

    def test_other_hosts_cannot_reach_it_and_this_machine_by_its_address_is_refused(self):
        peer = PeerHost()
        self.addCleanup(peer.close)
        for method, path in (("GET", "/"), ("GET", "/recents"), ("GET", "/chats"),
                             ("POST", "/ingest")):
            self.assertIsNone(peer.status(method, path, HERE_ADDRESS + ":%d" % PORT), path)
        # This machine calling itself from an address other than loopback, or naming it by one.
        for path in ("/", "/app", "/chats"):
            with self.assertRaises(ConnectionRefusedError):
                request("GET", path, None, {"Host": OWN}, host=HERE_ADDRESS, source=HERE_ADDRESS)
            self.assert_refused(request("GET", path, None, {"Host": HERE_ADDRESS + ":%d" % PORT}),
                                path)
        self.assertEqual(request("GET", "/chats/" + self.chat, None, {"Host": OWN}).status, 200)


class WideListeningTest(unittest.TestCase):
    """The service listening on every IPv4 interface, as the user may choose."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service(args=["--listen", "0.0.0.0"])
        cls.chat = cls.service.ingest("p", "User: a conversation to guard", "Guarded")
        cls.peer = PeerHost()

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()
        cls.service.stop()

    def test_other_hosts_reach_the_chat_api_by_this_machines_address_only(self):
        here = HERE_ADDRESS + ":%d" % PORT
        for method, path in (("GET", "/"), ("GET", "/recents")):
            self.assertEqual(self.peer.status(method, path, here), 200, path)
            self.assertEqual(self.peer.status(method, path, HERE_ADDRESS), 200, path)
            self.assertEqual(self.peer.status(method, path, "evil.test:%d" % PORT), 403, path)
            self.assertEqual(self.peer.status(method, path, "10.213.0.9:%d" % PORT), 403, path)
        # The own page's routes stay on this machine.
        for path in ("/app", "/chats", "/chats/" + self.chat):
            self.assertEqual(self.peer.status("GET", path, here), 403, path)
            self.assertEqual(self.peer.status("GET", path, OWN), 403, path)
        self.assertEqual(self.peer.status("DELETE", "/chats/" + self.chat, here), 403)
        for path in ("/app", "/chats"):
            answer = request("GET", path, None, {"Host": here}, host=HERE_ADDRESS,
                             source=HERE_ADDRESS)
            self.assert_refused(answer, path)
        self.assertEqual(request("GET", "/chats/" + self.chat, None, {"Host": OWN}).status, 200)

    assert_refused = LocalGuardTest.assert_refused


if __name__ == "__main__":
    unittest.main(verbosity=2)
