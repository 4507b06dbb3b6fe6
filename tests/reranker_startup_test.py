"""Start-up with and without the reranker, against the real binary: the line naming the reranker
and its kernel when its folder is found, one line and an ordinary search when the default places
hold none or the setting is off, and the end of start-up naming the file when a folder given
does not load. The option wins over OSTRIVANE_RERANKER_MODEL.

Run by ctest in a private network namespace (the service binds port 8000).
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from support.service import Service, request  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parent.parent
BINARY = pathlib.Path(os.environ["OSTRIVANE_BINARY"])
SEARCHING_WITHOUT = "searching without reranking"


def searches(test):
    """An ingested conversation is found by POST /chats/search."""
    answer = request("POST", "/ingest", {"platform": "claude", "title": "Sourdough",
                                         "content": "User: My sourdough starter smells of "
                                                    "acetone.\n\nAssistant: Feed it more often."})
    test.assertEqual(answer.status, 200, answer.body)
    found = request("POST", "/chats/search", {"query": "sourdough starter acetone"})
    test.assertEqual(found.status, 200, found.body)
    test.assertEqual([r["title"] for r in found.json()["results"]], ["Sourdough"])


class RerankerStartupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A copy of the binary whose default places hold the embedding model (through
        # XDG_DATA_HOME) and no reranker.
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="ostrivane_reranker."))
        (cls.scratch / "app" / "bin").mkdir(parents=True)
        cls.lone_binary = cls.scratch / "app" / "bin" / "ostrivane"
        shutil.copy2(BINARY, cls.lone_binary)
        models = cls.scratch / "data" / "ostrivane" / "models"
        models.mkdir(parents=True)
        (models / "all-MiniLM-L6-v2").symlink_to(REPO / "models" / "all-MiniLM-L6-v2")
        cls.missing = cls.scratch / "no-such-reranker"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_the_reranker_found_is_named_with_its_kernel(self):
        with Service() as service:
            self.assertRegex(service.console(),
                             r"Reranker: ms-marco-MiniLM-L6-v2, kernel (fp32|bf16)[^\n]*\n")
            self.assertNotIn(SEARCHING_WITHOUT, service.console())
            searches(self)

    def test_without_a_reranker_the_service_says_so_once_and_searches(self):
        cases = [  # (why, binary, arguments, environment, the line expected)
            ("no folder at the default places", self.lone_binary, [],
             {"XDG_DATA_HOME": str(self.scratch / "data")},
             "Reranker ms-marco-MiniLM-L6-v2 not found; " + SEARCHING_WITHOUT + " (looked in: "),
            ("off", BINARY, [], {"OSTRIVANE_RERANKER_MODEL": "off"},
             "Reranker: off; " + SEARCHING_WITHOUT),
            ("the option over the variable", BINARY, ["--reranker-model", "off"],
             {"OSTRIVANE_RERANKER_MODEL": str(self.missing)},
             "Reranker: off; " + SEARCHING_WITHOUT),
        ]
        for why, binary, arguments, environment, line in cases:
            with self.subTest(why), Service(binary=str(binary), args=arguments,
                                            env=environment) as service:
                console = service.console()
                self.assertIn(line, console)
                self.assertEqual(console.count(SEARCHING_WITHOUT), 1, console)
                self.assertNotIn("Reranker: ms-marco", console)
                searches(self)

    def test_a_folder_given_that_does_not_load_ends_start_up_naming_the_file(self):
        broken = self.scratch / "broken-reranker"
        shutil.rmtree(broken, ignore_errors=True)
        broken.mkdir()
        for name in ("config.json", "vocab.txt"):
            shutil.copy(REPO / "models" / "ms-marco-MiniLM-L6-v2" / name, broken / name)
        (broken / "model.safetensors").write_bytes(b"\x02\0\0\0\0\0\0\0[]")
        cases = [  # (arguments, environment, the file named)
            ([], {"OSTRIVANE_RERANKER_MODEL": str(self.missing)}, self.missing / "config.json"),
            (["--reranker-model", str(broken)], {"OSTRIVANE_RERANKER_MODEL": "off"},
             broken / "model.safetensors"),
        ]
        for arguments, environment, named in cases:
            with self.subTest(named=str(named)):
                home = tempfile.mkdtemp(prefix="ostrivane_home.", dir=self.scratch)
                env = {k: v for k, v in os.environ.items() if k != "REPL_ID"}
                env.update(environment, HOME=home)
                done = subprocess.run([str(BINARY), *arguments], env=env, cwd=home,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=300)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("Start-up failed: " + str(named), done.stderr)
                self.assertNotIn("listening on", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
