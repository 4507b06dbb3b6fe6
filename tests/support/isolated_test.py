"""The launcher `isolated`: its command runs in a network namespace of its own whose only
interface, loopback, is up, as root and as another user; where no namespace can be made (unshare
failing, simulated) the command is not run and the exit status is 77; a GoogleTest listing runs
as it is.

Run by ctest directly, not through the launcher; it starts no service.
"""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

LAUNCHER = pathlib.Path(__file__).resolve().parent / "isolated"
SKIPPED = 77

# Prints the network namespace, the interfaces and whether a socket on loopback answers, then
# ends with status 3.
PROBE = r"""
readlink /proc/self/ns/net
tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '
python3 -c '
import socket
server = socket.create_server(("127.0.0.1", 0))
socket.create_connection(server.getsockname(), timeout=5).close()
print("loopback answers")
'
exit 3
"""


def run(command, env=None, cwd=None):
    return subprocess.run(command, capture_output=True, text=True, timeout=60, env=env, cwd=cwd)


def namespaces_refused():
    """Why unshare itself makes no network namespace here, or None when it makes one."""
    for how in ("-n", "-rn"):
        done = run(["unshare", how, "true"])
        if done.returncode == 0:
            return None
    return done.stderr


class IsolatedTest(unittest.TestCase):
    def assert_isolated(self, done):
        self.assertEqual(done.returncode, 3, done.stderr)
        namespace, *rest = done.stdout.split("\n")
        self.assertRegex(namespace, r"^net:\[\d+\]$")
        self.assertNotEqual(namespace, os.readlink("/proc/self/ns/net"))
        self.assertEqual(rest, ["lo", "loopback answers", ""])

    def test_the_command_runs_in_a_namespace_of_its_own_with_loopback_up(self):
        refusal = namespaces_refused()
        if refusal:
            self.skipTest("unshare makes no network namespace here: " + refusal)
        cases = [("this user", [])]
        if os.geteuid() == 0:  # root checks the way for everyone else too
            cases.append(("nobody", ["setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups"]))
        # The checkout may lie where another user cannot reach (a folder of mode 0700), so the
        # launcher runs from a copy that everyone can read.
        with tempfile.TemporaryDirectory() as scratch:
            os.chmod(scratch, 0o755)
            launcher = pathlib.Path(scratch) / LAUNCHER.name
            shutil.copy(LAUNCHER, launcher)
            launcher.chmod(0o755)
            for who, prefix in cases:
                with self.subTest(who=who):
                    self.assert_isolated(run(prefix + [str(launcher), "sh", "-c", PROBE],
                                             cwd="/"))

    def test_without_a_namespace_the_command_is_skipped(self):
        with tempfile.TemporaryDirectory() as scratch:
            fake = pathlib.Path(scratch) / "unshare"
            fake.write_text("#!/bin/sh\n"
                            "echo 'unshare: unshare failed: Operation not permitted' >&2\n"
                            "exit 1\n")
            fake.chmod(0o755)
            marker = pathlib.Path(scratch) / "ran"
            env = {**os.environ, "PATH": scratch + os.pathsep + os.environ["PATH"]}

            done = run([str(LAUNCHER), "touch", str(marker)], env)
            self.assertEqual(done.returncode, SKIPPED)
            self.assertIn("SKIPPED: no private network namespace can be made here", done.stderr)
            self.assertIn("unshare -rn: unshare: unshare failed: Operation not permitted",
                          done.stderr)
            self.assertFalse(marker.exists())

            listed = run([str(LAUNCHER), "sh", "-c", 'echo "$0"; readlink /proc/self/ns/net',
                          "--gtest_list_tests"], env)
            self.assertEqual(listed.returncode, 0, listed.stderr)
            self.assertEqual(listed.stdout.split("\n"),
                             ["--gtest_list_tests", os.readlink("/proc/self/ns/net"), ""])


if __name__ == "__main__":
    unittest.main(verbosity=2)
