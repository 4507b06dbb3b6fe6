"""ostrivane-cli against the real service binary, and with no service running: its tables, its
--json output, one conversation, the export, its refusals and its exit statuses."""

import json
import os
import pty
import subprocess
import tempfile
import unittest

from support import service
from support.service import Service

CLI = os.environ["OSTRIVANE_CLI"]
UNKNOWN_ID = "00000000-0000-4000-8000-000000000000"
SOURDOUGH = ("User: How often should I feed my sourdough starter?\n\n"
             "Assistant: Feed the sourdough starter once a day with equal weights of flour and water.")
CONVERSATIONS = [  # (platform, title, url, timestamp, content)
    ("chatgpt", "Sourdough starter care", "https://chatgpt.com/c/sourdough", 1700000000, SOURDOUGH),
    ("claude", "Fixing a bicycle chain", "https://claude.ai/chat/bicycle", 1710000000,
     "User: My bicycle chain keeps slipping off the gears.\n\n"
     "Assistant: Clean the chain, then adjust the rear derailleur's limit screws."),
    ("gemini", "Rye bread baking", "https://gemini.google.com/app/rye", 1720000000,
     "User: Can I bake rye bread with a sourdough starter?\n\n"
     "Assistant: Yes: rye bread rises well on a sourdough starter, with a longer proof."),
]
DOWN = "ostrivane-cli: Ostrivane is not running on port %d: start it with tools/run serve\n"


def cli(*args, env=None):
    """Runs the program with the service's default port unless `env` names one."""
    environment = {k: v for k, v in os.environ.items() if k != "OSTRIVANE_PORT"}
    environment.update(env or {})
    return subprocess.run([CLI, *args], capture_output=True, text=True, env=environment,
                          timeout=300)


class NoService(unittest.TestCase):
    def setUp(self):
        self.assertIsNone(service.isolation_problem())

    def test_every_command_says_the_service_is_not_running(self):
        for args, env, port in [(["search", "bread"], None, 8000), (["recent"], None, 8000),
                                (["show", UNKNOWN_ID], None, 8000), (["export"], None, 8000),
                                (["--port", "8123", "recent"], None, 8123),
                                (["recent"], {"OSTRIVANE_PORT": "8124"}, 8124)]:
            with self.subTest(args=args, env=env):
                run = cli(*args, env=env)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (3, "", DOWN % port))

    def test_bad_arguments_get_the_usage_and_status_2(self):
        for args, reason in [
                ([], "a command is missing"),
                (["find", "bread"], 'unknown command "find"'),
                (["search"], "search needs a QUERY"),
                (["search", "bread", "--limit", "0"], "--limit must be a whole number"),
                (["search", "bread", "--limit", "5x"], "--limit must be a whole number"),
                (["search", "bread", "--from", "2024-13-01"], "--from must be a date"),
                (["recent", "--platform", "claude"], "--platform does not apply to recent"),
                (["recent", "extra"], 'unexpected argument "extra"'),
                (["show"], "show needs an ID"),
                (["show", "../app"], '"../app" is not a conversation id'),
                (["export", "--json"], "--json does not apply to export"),
                (["--port", "0", "recent"], "--port")]:
            with self.subTest(args=args):
                run = cli(*args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertIn(reason, run.stderr)
                self.assertIn("usage: ostrivane-cli", run.stderr)
        run = cli("--help")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertIn("usage: ostrivane-cli", run.stdout)


class WithService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Date phrases are read in the service's local time zone; the program prints local dates.
        cls.service = Service(env={"TZ": "Europe/Berlin"})
        cls.ids = []
        try:
            for platform, title, url, timestamp, content in CONVERSATIONS:
                answer = service.request("POST", "/ingest", {
                    "platform": platform, "title": title, "url": url, "timestamp": timestamp,
                    "content": content})
                assert answer.status == 200, answer.body
                cls.ids.append(answer.json()["id"])
        except BaseException:
            cls.service.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def run_ok(self, *args):
        run = cli(*args)
        self.assertEqual((run.returncode, run.stderr), (0, ""), args)
        return run.stdout

    def test_recent(self):
        sourdough, bicycle, rye = self.ids
        self.assertEqual(self.run_ok("recent"),
                         "1  2024-07-03  gemini   Rye bread baking        %s\n"
                         "2  2024-03-09  claude   Fixing a bicycle chain  %s\n"
                         "3  2023-11-14  chatgpt  Sourdough starter care  %s\n"
                         "The 3 newest of 3 stored conversations.\n" % (rye, bicycle, sourdough))
        self.assertEqual(self.run_ok("recent", "--limit", "1"),
                         "1  2024-07-03  gemini  Rye bread baking  %s\n"
                         "The newest of 3 stored conversations.\n" % rye)
        answer = json.loads(self.run_ok("recent", "--limit", "1", "--json"))
        self.assertEqual(([chat["id"] for chat in answer["chats"]], answer["total"]), ([rye], 3))

    def test_search(self):
        sourdough = self.ids[0]
        lines = self.run_ok("search", "feed", "the", "sourdough", "starter", "--limit", "1").splitlines()
        self.assertEqual(lines[0], "1  2023-11-14  chatgpt  Sourdough starter care  " + sourdough)
        self.assertTrue(lines[1].startswith("    "), lines)
        self.assertIn("sourdough starter", lines[1].lower())
        self.assertNotIn("\x1b", "".join(lines))
        answer = json.loads(self.run_ok("search", "how often to feed a sourdough starter", "--json"))
        self.assertEqual(answer["results"][0]["id"], sourdough)

    def test_search_tells_the_dates_of_its_date_phrase(self):
        bicycle = self.ids[1]
        run = cli("search", "bicycle chain in March 2024", env={"TZ": "Europe/Berlin"})
        self.assertEqual((run.returncode, run.stderr),
                         (0, 'Dates: 2024-03-01 to 2024-03-31 (from "in March 2024")\n'))
        self.assertEqual(run.stdout.splitlines()[0].split()[-1], bicycle)
        self.assertEqual(cli("search", "bicycle chain").stderr, "")

    def test_search_filters(self):
        probe = service.request("POST", "/chats/search",
                                {"query": "sourdough", "platforms": ["gemini"]}).json()
        if any(result["platform"] != "gemini" for result in probe["results"]):
            self.skipTest("this service does not filter its search yet")
        sourdough, bicycle, rye = self.ids
        for args, admitted in [(["--platform", "gemini"], {rye}),
                               (["--platform", "claude", "--platform", "gemini"], {bicycle, rye}),
                               (["--from", "2024-01-01", "--until", "2024-07-03"], {bicycle, rye}),
                               (["--until", "2024-07-02"], {sourdough, bicycle}),
                               (["--from", "2024-07-03T09:46:41Z"], set())]:
            with self.subTest(args=args):
                answer = json.loads(self.run_ok("search", "sourdough bread", "--json", *args))
                found = {result["id"] for result in answer["results"]}
                self.assertLessEqual(found, admitted)
                if rye in admitted:
                    self.assertIn(rye, found)

    def test_platforms_match_whatever_their_case_and_unknown_ones_are_named(self):
        sourdough = self.ids[0]
        run = cli("search", "sourdough starter", "--platform", "CHATGPT", "--platform", "gemni")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines()[0],
                         "1  2023-11-14  chatgpt  Sourdough starter care  " + sourdough)
        self.assertNotIn("Rye bread baking", run.stdout)
        self.assertEqual(run.stderr, 'ostrivane-cli: No stored conversation is from "gemni"; '
                                     "stored platforms: chatgpt, claude, gemini.\n")

    def test_terms_are_bold_on_a_terminal(self):
        probe = service.request("POST", "/chats/search", {"query": "rye bread"}).json()
        if "passage" not in probe["results"][0]:
            self.skipTest("this service gives no passages yet")
        controller, terminal = pty.openpty()
        try:
            run = subprocess.run([CLI, "search", "rye bread", "--limit", "1"], stdout=terminal,
                                 stderr=subprocess.PIPE, timeout=300)
            os.close(terminal)
            terminal = None
            printed = b""
            while True:
                try:
                    piece = os.read(controller, 65536)
                except OSError:  # the terminal's other end is closed: all is read
                    break
                if not piece:
                    break
                printed += piece
        finally:
            if terminal is not None:
                os.close(terminal)
            os.close(controller)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"\x1b[1mrye\x1b[22m", printed.lower())

    def test_show(self):
        sourdough = self.ids[0]
        self.assertEqual(self.run_ok("show", sourdough),
                         "Title:    Sourdough starter care\nPlatform: chatgpt\n"
                         "Date:     2023-11-14 22:13 UTC\nURL:      https://chatgpt.com/c/sourdough\n"
                         "Id:       %s\n\n%s\n" % (sourdough, SOURDOUGH))
        answer = json.loads(self.run_ok("show", sourdough, "--json"))
        self.assertEqual((answer["id"], answer["content"]), (sourdough, SOURDOUGH))
        run = cli("show", UNKNOWN_ID)
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (1, "", "ostrivane-cli: no conversation has the id %s\n" % UNKNOWN_ID))

    def test_export(self):
        if service.request("GET", "/chats/export").status in (404, 422):  # read as an id
            run = cli("export")
            self.assertEqual((run.returncode, run.stdout), (1, ""))
            self.assertIn("cannot export", run.stderr)
            self.skipTest("this service has no export yet")
        printed = self.run_ok("export")
        records = [json.loads(line) for line in printed.splitlines()]
        self.assertEqual(sorted(record["title"] for record in records),
                         sorted(title for _, title, _, _, _ in CONVERSATIONS))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "memory.jsonl")
            self.assertEqual(self.run_ok("export", "--output", path), "")
            with open(path) as written:
                self.assertEqual([json.loads(line) for line in written], records)
            self.assertEqual(os.listdir(folder), ["memory.jsonl"])


if __name__ == "__main__":
    unittest.main()
