"""The real Ostrivane service and the real ostrivane-mcp for the MCP server's tests.

The service binary (OSTRIVANE_BINARY) is started on 127.0.0.1:8000 with a temporary HOME, so its
store is empty and thrown away afterwards; ostrivane-mcp (OSTRIVANE_MCP) is started by the tests
over pipes. Tests that use this hold the port8000 resource lock in ctest.
"""

import json
import os
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

SERVICE_BINARY = os.environ["OSTRIVANE_BINARY"]
MCP_SERVER = os.environ["OSTRIVANE_MCP"]
BASE_URL = "http://127.0.0.1:8000"
START_SECONDS = 300  # loading the model under AddressSanitizer is slow

# The long conversation: 40 turns of exactly 1,500 code points each, a blank line ending each turn,
# in a mix of scripts so that code points and bytes differ.
LONG_TURNS = 40
LONG_TURN_CODE_POINTS = 1_500


def long_conversation() -> str:
    turns = []
    for turn in range(LONG_TURNS):
        speaker = "User" if turn % 2 == 0 else "Assistant"
        head = f"{speaker} ({turn}): the rail pass from Tōkyō to Kyōto — 東京から京都へ 🚄 "
        body = (head + "shinkansen seats, 駅弁 and luggage rules. " * 60)[: LONG_TURN_CODE_POINTS - 2]
        turns.append(body + "\n\n")
    text = "".join(turns)
    assert len(text) == LONG_TURNS * LONG_TURN_CODE_POINTS
    return text


# (platform, title, url, content), stored in this order.
CONVERSATIONS = [
    ("ChatGPT", "Sourdough starter care", "https://chat.example/c/sourdough",
     "User: My sourdough starter smells like acetone and barely rises. How do I keep it alive?\n\n"
     "Assistant: Feed the starter more often, twice a day, with equal weights of flour and water. "
     "The acetone smell means the yeast is hungry. Keep it warm, around 24 degrees, and discard "
     "half before each feeding so the culture stays active and the bread rises well.\n\n"),
    ("Claude", "Borrow checker errors in Rust", "https://chat.example/c/rust",
     "User: Rust says I cannot borrow `items` as mutable because it is also borrowed as "
     "immutable.\n\n"
     "Assistant: The immutable reference from `items.iter()` is still alive while you push. "
     "Collect the indices first, end the immutable borrow, then mutate the vector. Lifetimes "
     "and the borrow checker enforce that no reference outlives a mutation.\n\n"),
    ("Gemini", "Planning a rail trip across Japan", "https://chat.example/c/japan",
     long_conversation()),
]


class Service:
    """One run of the service binary with a fresh temporary HOME."""

    def __init__(self) -> None:
        self._home = tempfile.TemporaryDirectory(prefix="ostrivane-mcp-test-")
        env = {k: v for k, v in os.environ.items() if k not in ("HOME", "REPL_ID")}
        env["HOME"] = self._home.name
        self._log = open(os.path.join(self._home.name, "service.log"), "wb")
        self._process = subprocess.Popen(
            [SERVICE_BINARY], cwd=self._home.name, env=env, stdin=subprocess.DEVNULL,
            stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_SECONDS
        while True:
            if self._process.poll() is not None:
                raise RuntimeError(f"the service ended at start-up:\n{self.log()}")
            try:
                if self.get("/")[0] == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the service did not answer GET / in time")
            time.sleep(0.2)

    def log(self) -> str:
        with open(os.path.join(self._home.name, "service.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def get(self, path: str):
        try:
            with urllib.request.urlopen(BASE_URL + path, timeout=60) as answer:
                return answer.status, json.load(answer)
        except urllib.error.HTTPError as error:
            return error.code, None

    def post(self, path: str, body: dict) -> dict:
        request = urllib.request.Request(
            BASE_URL + path, data=json.dumps(body).encode(), method="POST",
            headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=120) as answer:
            return json.load(answer)

    def store_conversations(self) -> list[str]:
        """Stores CONVERSATIONS through POST /ingest and returns their ids, in order."""
        ids = []
        for platform, title, url, content in CONVERSATIONS:
            answer = self.post("/ingest", {"platform": platform, "content": content,
                                           "title": title, "url": url})
            assert answer["status"] == "stored", answer
            ids.append(answer["id"])
        return ids

    def has_chat_routes(self) -> bool:
        """Whether the service has the /chats routes that carry conversation ids."""
        return self.get("/chats?limit=1")[0] == 200

    def stop(self) -> None:
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._log.close()
        self._home.cleanup()
