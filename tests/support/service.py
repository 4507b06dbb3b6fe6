"""The real ostrivane binary as a child process with a HOME of its own, and HTTP calls to it.

The binary binds port 8000 (of loopback unless told otherwise), so whatever uses this module runs
in a network namespace of its own (tests/support/isolated): Service refuses to start the binary in a namespace
with any interface besides loopback, where it would take the machine's port, or while anything
already listens on port 8000. It takes the service for started only once its own child holds the
listening socket of the port and answers there, so that nothing here ever talks to a service it
did not start, nor touches a store outside its own temporary HOME.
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
START_SECONDS = 300  # loading the model under the sanitizers takes a while
STOP_SECONDS = 20
LISTEN = "0A"  # a socket's state in /proc/net/tcp


class Answer:
    """One HTTP answer: status, headers (lower-case names) and the body, decoded when JSON."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


def request(method, path, body=None, headers=None, host="127.0.0.1", source=None, timeout=60,
            port=PORT):
    """Sends one request to the service on `port` and returns its Answer. `body` is sent as JSON
    unless it is bytes; `headers` replace the defaults (a Host header included); `source` binds
    the client socket to that local address. Raises OSError when the service cannot be reached."""
    connection = http.client.HTTPConnection(
        host, port, timeout=timeout, source_address=(source, 0) if source else None)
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


def request_json(method, path, body=None, timeout=60):
    """Sends one request as request() does; returns (status, the answer decoded from JSON, or
    None for an empty body)."""
    answer = request(method, path, body, timeout=timeout)
    return answer.status, answer.json() if answer.body else None


def listening_sockets(port=PORT):
    """The inodes of the sockets listening on TCP `port` in this network namespace, IPv4 and
    IPv6, as text."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):  # a kernel without IPv6
            continue
        with open(table) as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                if fields[3] == LISTEN and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(fields[9])
    return inodes


def port_is_free(port=PORT):
    """Whether nothing listens on `port` in this network namespace."""
    return not listening_sockets(port)


def holds_port(pid, port=PORT):
    """Whether process `pid` holds every socket listening on `port` here, and there is one."""
    listening = listening_sockets(port)
    owned = set()
    try:
        for descriptor in os.listdir("/proc/%d/fd" % pid):
            target = os.readlink("/proc/%d/fd/%s" % (pid, descriptor))
            if target.startswith("socket:["):
                owned.add(target[len("socket:["):-1])
    except OSError:  # the process ended, or closed a descriptor while it was read
        return False
    return bool(listening) and listening <= owned


def isolation_problem(port=PORT):
    """Why the service may not be started here, or None: this network namespace must have no
    interface but loopback (a namespace of its own, not the machine's) and `port` must be
    free."""
    with open("/proc/net/dev") as table:
        interfaces = [row.split(":")[0].strip() for row in table.readlines()[2:]]
    if interfaces != ["lo"]:
        return ("this network namespace has interfaces besides loopback (%s), so port %d is "
                "the machine's: run through tests/support/isolated"
                % (", ".join(i for i in interfaces if i != "lo"), port))
    if not port_is_free(port):
        return "port %d is already taken in this network namespace by another process" % port
    return None


class Service:
    """The binary (`binary`, else OSTRIVANE_BINARY) run with a fresh temporary HOME, the extra
    command-line arguments `args` and environment variables `env`, expected to listen on `port`
    (which `args` or `env` set when it is not 8000). Started by the constructor;
    pause() ends the process and start() runs it again on the same store; stop() ends it and
    removes the HOME. Also a context manager that stops it. Raises RuntimeError when it cannot
    start (see isolation_problem()), ends at start-up or does not answer in START_SECONDS."""

    def __init__(self, binary=None, args=(), env=None, port=PORT):
        self.binary = binary or os.environ["OSTRIVANE_BINARY"]
        self.port = port
        self.args = list(args)
        self.env = dict(env or {})
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="ostrivane_service."))
        self.process = None
        try:
            self.start()
        except BaseException:
            shutil.rmtree(self.home, ignore_errors=True)
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()

    @property
    def store(self):
        return self.home / "Library" / "Application Support" / "Parvell" / "chroma_db"

    def start(self):
        problem = isolation_problem(self.port)
        if problem:
            raise RuntimeError("the service was not started: " + problem)
        self.log = open(self.home / "console.log", "ab")
        # XDG_DATA_HOME would put the backups in the user's own data folder.
        env = {k: v for k, v in os.environ.items()
               if k not in ("HOME", "REPL_ID", "XDG_DATA_HOME")}
        env.update(self.env)
        env["HOME"] = str(self.home)
        self.process = subprocess.Popen([self.binary, *self.args], cwd=self.home, env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.process = None
                self.log.close()
                raise RuntimeError("the service ended at start-up:\n" + self.console()[-4000:])
            if holds_port(self.process.pid, self.port):
                try:
                    if request("GET", "/", timeout=10, port=self.port).status == 200:
                        return
                except OSError:
                    pass
            time.sleep(0.1)
        self.process.kill()
        self.process.wait()
        self.process = None
        self.log.close()
        raise RuntimeError("the service did not answer within %d s:\n%s"
                           % (START_SECONDS, self.console()[-4000:]))

    def pause(self):
        """Ends the process with SIGTERM (SIGKILL after STOP_SECONDS), keeping its store for
        start(). Raises RuntimeError when it ends with a failure status (a sanitizer's report
        among them) or had to be killed."""
        if self.process is None:
            return
        process, self.process = self.process, None
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.log.close()
        if process.returncode != 0:
            raise RuntimeError("the service ended with status %d:\n%s"
                               % (process.returncode, self.console()[-4000:]))

    def restart(self):
        self.pause()
        self.start()

    def stop(self):
        """Ends the process as pause() does, then removes the HOME."""
        try:
            self.pause()
        finally:
            shutil.rmtree(self.home, ignore_errors=True)

    def store_bytes(self):
        """The store's database file and its write-ahead log, as they are on disk now."""
        files = [self.store / "store.sqlite3", self.store / "store.sqlite3-wal"]
        return b"".join(f.read_bytes() for f in files if f.exists())

    def console(self):
        """What the service wrote on its standard output and error, across its runs."""
        return (self.home / "console.log").read_text(errors="replace")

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
