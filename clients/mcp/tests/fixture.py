"""What the MCP server's tests share: the ostrivane-mcp binary (OSTRIVANE_MCP), which the tests
start over pipes, and the conversations they store in the service (support.service, with
OSTRIVANE_BINARY).
"""

import os

from support.service import request_json

MCP_SERVER = os.environ["OSTRIVANE_MCP"]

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


def store_conversations() -> list[str]:
    """Stores CONVERSATIONS in the running service through POST /ingest and returns their ids,
    in order."""
    ids = []
    for platform, title, url, content in CONVERSATIONS:
        status, answer = request_json("POST", "/ingest", {"platform": platform, "content": content,
                                                          "title": title, "url": url}, timeout=120)
        assert status == 200 and answer["status"] == "stored", answer
        ids.append(answer["id"])
    return ids


def has_chat_routes() -> bool:
    """Whether the running service has the /chats routes that carry conversation ids."""
    return request_json("GET", "/chats?limit=1")[0] == 200
