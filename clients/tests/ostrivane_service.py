"""The real ostrivane binary as a child process for the clients' tests.

It listens on port 8000 as it always does, so a test that uses it holds ctest's port8000 lock and
runs in a private network namespace when run by hand. Each instance gets a fresh temporary home
folder, so it starts with an empty store.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ADDRESS = "http://127.0.0.1:8000"
START_TIMEOUT_SECONDS = 300  # loading the model takes a while under the sanitizers


def request(method, path, body=None, timeout=60):
    """Sends one request to the service; returns (status, parsed JSON answer)."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(ADDRESS + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


def port_is_free():
    try:
        urllib.request.urlopen(ADDRESS + "/", timeout=2)
        return False
    except (urllib.error.URLError, ConnectionError, TimeoutError):
        return True


class Service:
    """Starts the binary at `binary`; stop() ends it and removes its home folder."""

    def __init__(self, binary, home=None):
        self.binary = binary
        self.home = home or tempfile.mkdtemp(prefix="ostrivane-home-")
        self.process = None
        self.start()

    def start(self):
        if not port_is_free():
            raise RuntimeError("something already answers on port 8000")
        env = {k: v for k, v in os.environ.items() if k not in ("HOME", "REPL_ID")}
        env["HOME"] = self.home
        self.log = open(os.path.join(self.home, "service.log"), "ab")
        self.process = subprocess.Popen([self.binary], cwd=self.home, env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the service ended at start-up: " + self.output())
            try:
                if request("GET", "/", timeout=2)[0] == 200:
                    return
            except (urllib.error.URLError, ConnectionError, TimeoutError):
                pass
            time.sleep(0.2)
        raise RuntimeError("the service did not answer in time: " + self.output())

    def output(self):
        with open(os.path.join(self.home, "service.log"), "rb") as log:
            return log.read().decode(errors="replace")

    def pause(self):
        """Ends the process but keeps its store, for start() to pick up again."""
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        self.log.close()

    def stop(self):
        self.pause()
        shutil.rmtree(self.home, ignore_errors=True)
