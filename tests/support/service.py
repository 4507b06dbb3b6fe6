"""The real ostrivane binary as a child process, and plain HTTP calls to it.

The binary listens on port 8000 of every interface, so whatever uses this module runs in a
private network namespace (see tests/CMakeLists.txt) and holds the port8000 resource lock.
"""
import http.client
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

PORT = 8000
START_SECONDS = 60


class Answer:
    """One HTTP answer: status, headers (lower-case names) and the body, decoded when JSON."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


def request(method, path, body=None, headers=None, host="127.0.0.1", source=None):
    """Sends one request to the service and returns its Answer. `body` is sent as JSON unless it
    is bytes; `headers` replace the defaults (a Host header included); `source` binds the client
    socket to that local address."""
    connection = http.client.HTTPConnection(
        host, PORT, timeout=30, source_address=(source, 0) if source else None)
    try:
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        names = {name.lower() for name in (headers or {})}
        connection.putrequest(method, path, skip_host="host" in names,
                              skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            connection.putheader(name, value)
        if data is not None:
            connection.putheader("Content-Type", "application/json")
            connection.putheader("Content-Length", str(len(data)))
        connection.endheaders(data)
        response = connection.getresponse()
        return Answer(response.status, {k.lower(): v for k, v in response.getheaders()},
                      response.read())
    finally:
        connection.close()


class Service:
    """Runs the binary with a HOME of its own (kept across restart()) until stop(), with the
    command-line arguments `args`."""

    def __init__(self, binary=None, args=()):
        self.binary = binary or os.environ["OSTRIVANE_BINARY"]
        self.args = list(args)
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="ostrivane_page."))
        self.process = None
        self.start()

    @property
    def store(self):
        return self.home / "Library" / "Application Support" / "Parvell" / "chroma_db"

    def start(self):
        self.log = open(self.home / "console.log", "ab")
        env = {k: v for k, v in os.environ.items() if k not in ("HOME", "REPL_ID")}
        env["HOME"] = str(self.home)
        self.process = subprocess.Popen([self.binary, *self.args], cwd=self.home, env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the service ended at start-up: " + self.console())
            try:
                if request("GET", "/").status == 200:
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("the service did not answer within %d s" % START_SECONDS)

    def stop(self):
        """Ends the service with SIGTERM. Raises RuntimeError when it does not end within 20 s
        or ends with a failure status (a sanitizer's report among them)."""
        if self.process is None:
            return
        process, self.process = self.process, None
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.log.close()
        if process.returncode != 0:
            raise RuntimeError("the service ended with status %d:\n%s"
                               % (process.returncode, self.console()[-4000:]))

    def restart(self):
        self.stop()
        self.start()

    def console(self):
        return (self.home / "console.log").read_text(errors="replace")

    def close(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.home, ignore_errors=True)

    def ingest(self, platform, content, title=None, url=None):
        """Stores a conversation through POST /ingest and returns its id."""
        body = {"platform": platform, "content": content}
        if title is not None:
            body["title"] = title
        if url is not None:
            body["url"] = url
        answer = request("POST", "/ingest", body)
        assert answer.status == 200 and answer.json()["status"] == "stored", answer.body
        return answer.json()["id"]
