"""The backup of the memory: GET /chats/export of the real service, restored into an empty store
by the real importer, and imported again.

Environment: OSTRIVANE_BINARY (the service), OSTRIVANE_IMPORT (the importer), PYTHONPATH holding
tests/ (for support.service).
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from support.service import Service, request, request_json

IMPORTER = os.environ["OSTRIVANE_IMPORT"]

LONG = "".join(f"Paragraph {i}: the ferry leaves at dawn and returns at dusk.\n\n" for i in range(3000))
# (what is ingested: platform, title, url, content, timestamp; the title stored when it differs)
KINDS = [
    ("ChatGPT", "Café ☕ and naïve résumé", "https://chatgpt.com/c/unicode-1",
     "User: ¿Qué tal? Привет, 你好, مرحبا\n\nAssistant: Très bien — ça va.", 1700000000.25, None),
    ("Claude", "Emoji 🎉👩‍💻", "https://claude.ai/chat/emoji-2",
     "User: 🎉🎉 party?\n\nAssistant: 👩‍💻 working 🏳️‍🌈", 1700000100, None),
    ("Gemini", "<b>Markup</b> & \"quotes\"", "https://gemini.google.com/app/markup3",
     "User: <script>alert(1)</script> **bold** `code` [link](x) \\n not a newline\n\nAssistant: &amp; </div>",
     1700000200, None),
    ("Gemini", "", "https://gemini.google.com/app/untitled4", "User: no title given", 1700000300,
     "Chat on Gemini"),
    ("Notes", "No address", None, "User: kept without a URL", 1700000400, None),
    ("ChatGPT", "Long", "https://chatgpt.com/c/long-6", LONG, 1700000500, None),
    ("ChatGPT", "Lines", "https://chatgpt.com/c/lines-7",
     "line one\nline two\r\nwindows line\ttab\u2028separator\u2029paragraph\n\n\n  indented  \n", 1700000600, None),
    # Not the platform's canonical address: the backup keeps it as the service stored it.
    ("ChatGPT", "Query string", "https://chatgpt.com/c/query-8?model=gpt-4o#top",
     "User: asked with a query string", 1700000700, None),
]
FILLERS = 52  # with the kinds above, 60 conversations: more than one page of the export


def exported_record(platform, title, url, content, timestamp, stored_title):
    return {"platform": platform, "title": stored_title or title, "url": url, "content": content,
            "timestamp": timestamp, "source": "ostrivane"}


def expected_export():
    records = [exported_record(*kind) for kind in KINDS]
    records += [exported_record("Notes", f"Filler {i}", f"https://notes.example/{i}",
                                f"User: filler number {i}", 1600000000 + i, None) for i in range(FILLERS)]
    return sorted(records, key=lambda record: record["timestamp"], reverse=True)


def ingest_dated(platform, title, url, content, timestamp):
    body = {"platform": platform, "title": title, "content": content, "timestamp": timestamp}
    if url is not None:
        body["url"] = url
    status, answer = request_json("POST", "/ingest", body)
    assert status == 200, answer
    return answer


def export():
    """GET /chats/export: (the answer, its records in order)."""
    answer = request("GET", "/chats/export")
    text = answer.body.decode("utf-8")
    assert text.endswith("\n") or not text, text[-100:]
    return answer, [json.loads(line) for line in text.split("\n")[:-1]]


def run_import(path):
    done = subprocess.run([IMPORTER, path], capture_output=True, text=True, timeout=1800)
    return done.returncode, done.stdout


def store_files(service):
    """The digest of every file of the service's store, by path."""
    digests = {}
    for folder, _, names in os.walk(service.store):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                digests[os.path.relpath(path, service.store)] = hashlib.sha256(file.read()).hexdigest()
    return digests


class Backup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ostrivane-backup-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_export_restore_and_import_again(self):
        backup = os.path.join(self.scratch, "backup.jsonl")
        with Service() as original:
            for platform, title, url, content, timestamp, _ in KINDS:
                self.assertEqual(ingest_dated(platform, title, url, content, timestamp)["outcome"], "added")
            for i in range(FILLERS):
                ingest_dated("Notes", f"Filler {i}", f"https://notes.example/{i}", f"User: filler number {i}",
                             1600000000 + i)
            answer, records = export()
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.headers["content-type"], "application/x-ndjson")
            self.assertEqual(answer.headers["transfer-encoding"], "chunked")
            self.assertRegex(answer.headers["content-disposition"],
                             r'^attachment; filename="ostrivane-export-\d{4}-\d{2}-\d{2}\.jsonl"$')
            self.assertEqual(records, expected_export())
            with open(backup, "wb") as file:
                file.write(answer.body)
            # The whole memory: another site's page may not take it.
            refused = request("GET", "/chats/export", headers={"Host": "127.0.0.1:8000",
                                                               "Origin": "https://elsewhere.example"})
            self.assertEqual(refused.status, 403)

        with Service() as restored:
            self.assertEqual(run_import(backup), (0, "imported 60, updated 0, merged 0, unchanged 0, kept 0, "
                                                     "forgotten 0, skipped 0\n"))
            self.assertEqual(export()[1], expected_export())

            before = store_files(restored)
            started = time.monotonic()
            status, out = run_import(backup)
            seconds = time.monotonic() - started
            print(f"\nre-import of an unchanged backup of 60 conversations: {seconds:.2f} s", file=sys.stderr)
            self.assertEqual((status, out), (0, "imported 0, updated 0, merged 0, unchanged 60, kept 0, "
                                                "forgotten 0, skipped 0\n"))
            self.assertEqual(store_files(restored), before)

            # One the user deleted stays deleted, and is no failure of the import.
            status, listed = request_json("GET", "/chats?limit=1")
            self.assertEqual(listed["chats"][0]["title"], "Query string")
            self.assertEqual(request("DELETE", "/chats/" + listed["chats"][0]["id"]).status, 200)
            self.assertEqual(run_import(backup), (0, "imported 0, updated 0, merged 0, unchanged 59, kept 0, "
                                                     "forgotten 1, skipped 0\n"))
            self.assertEqual(export()[1], expected_export()[1:])

    def test_what_a_dated_ingest_makes_of_a_stored_copy(self):
        url = "https://chatgpt.com/c/dated-1"
        with Service():
            first = ingest_dated("ChatGPT", "Dated", url, "User: one", 1700000000)
            self.assertEqual(first["outcome"], "added")
            # (title, content, timestamp, outcome, stored content, stored timestamp) in turn
            steps = [
                ("Dated", "User: one", 1700000500, "unchanged", "User: one", 1700000000),
                ("Dated", "User: one", 1600000000, "unchanged", "User: one", 1700000000),
                ("Dated", "User: stale", 1600000000, "kept", "User: one", 1700000000),
                ("Renamed", "User: one", 1700000600, "updated", "User: one", 1700000600),
                ("Renamed", "User: one\n\nAssistant: two", 1700000700, "updated",
                 "User: one\n\nAssistant: two", 1700000700),
            ]
            for title, content, timestamp, outcome, stored_content, stored_timestamp in steps:
                answer = ingest_dated("ChatGPT", title, url, content, timestamp)
                self.assertEqual(answer, {"status": "stored", "id": first["id"], "outcome": outcome}, title)
                stored = request_json("GET", "/chats/" + first["id"])[1]
                self.assertEqual((stored["title"], stored["content"], stored["timestamp"]),
                                 (title, stored_content, stored_timestamp), (title, content, timestamp))
            # A capture (no timestamp) of the same text is answered as it always was, and stored.
            status, answer = request_json("POST", "/ingest", {"platform": "ChatGPT", "title": "Renamed", "url": url,
                                                              "content": "User: one\n\nAssistant: two"})
            self.assertEqual(answer, {"status": "stored", "id": first["id"]})
            self.assertGreater(request_json("GET", "/chats/" + first["id"])[1]["timestamp"], 1700000700)


if __name__ == "__main__":
    unittest.main(verbosity=2)
