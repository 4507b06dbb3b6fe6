"""The service's own backups, over the real binary and the real importer: written on schedule and
rotated, whole after a kill midway, whole and reported when the disk is full, rewritten without a
deleted conversation, and restored with their deletions so that an old export brings nothing
deleted back."""
import ctypes
import gzip
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from support.service import Service, request

IMPORTER = os.environ["OSTRIVANE_IMPORT"]
CLI = os.environ["OSTRIVANE_CLI"]
CHATGPT_EXPORT = os.path.join(os.environ["OSTRIVANE_IMPORTER_TESTDATA"], "chatgpt_conversations.json")
TRIP_URL = "https://chatgpt.com/c/6761a2b3-0c4d-8000-9e1f-1234567890ab"
WAIT_SECONDS = 60
WORDS = ("garden kernel bread travel budget music recipe server vector planet history design "
         "camera energy engine market poetry coffee science forest castle bridge letter").split()


def text_of(seed, words):
    return "User: " + " ".join(WORDS[(seed * 7 + i * 13 + i // 5) % len(WORDS)] for i in range(words))


def backup_names(folder):
    return sorted(name for name in os.listdir(folder)
                  if name.startswith("ostrivane-backup-") and name.endswith(".jsonl.gz"))


def lines_of(path):
    with gzip.open(path, "rt", encoding="utf-8") as backup:
        return [json.loads(line) for line in backup]


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("waited in vain for " + what)


def status():
    answer = request("GET", "/status")
    assert answer.status == 200, answer.body
    return answer.json()["backups"]


def write_backup():
    answer = request("POST", "/backups", {}, timeout=300)
    assert answer.status == 200, answer.body
    return answer.json()


def post_backup_ignoring_the_kill():
    try:
        request("POST", "/backups", {}, timeout=300)
    except OSError:
        pass


def run(*command):
    return subprocess.run(list(command), capture_output=True, text=True, timeout=600)


def private_mounts():
    """Gives this process a mount namespace of its own, so that a tmpfs mounted here is seen by the
    services it starts and by nothing else; False where that is not allowed."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rec, ms_private = 0x00020000, 0x4000, 0x40000
    if libc.unshare(clone_newns) != 0:
        return False
    return libc.mount(b"none", b"/", None, ms_rec | ms_private, None) == 0


class BackupsTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="ostrivane_backups."))
        self.folder = self.scratch / "backups"

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def test_written_on_schedule_and_rotated_by_the_dates_of_their_names(self):
        self.folder.mkdir()
        # Ten days of 2020, 2020-01-01 a Wednesday: the week of Monday 2019-12-30 ends on the 5th.
        old = ["ostrivane-backup-202001%02dT120000Z.jsonl.gz" % day for day in range(1, 11)]
        for name in old:
            with gzip.open(self.folder / name, "wt") as backup:
                backup.write("{}\n")
        with Service(args=["--backup-interval", "1s", "--backup-folder", str(self.folder)]) as service:
            service.ingest("ChatGPT", text_of(1, 80), url="https://chatgpt.com/c/scheduled")
            first = wait_for(lambda: [n for n in backup_names(self.folder) if n not in old],
                             "a backup on schedule")[0]
            # The newest of today, and of the six most recent days and two most recent weeks before.
            self.assertEqual(backup_names(self.folder), [old[i] for i in range(4, 10)] + [first])
            second = wait_for(lambda: [n for n in backup_names(self.folder) if n not in old and n != first],
                              "a second backup on schedule")[0]
            self.assertEqual(backup_names(self.folder), [old[i] for i in range(4, 10)] + [second])
            conversations = [line for line in lines_of(self.folder / second) if "content" in line]
            self.assertEqual([c["url"] for c in conversations], ["https://chatgpt.com/c/scheduled"])
            state = status()
            self.assertEqual(state["folder"], str(self.folder))
            self.assertIsNotNone(state["next_due"])
            self.assertIsNone(state["failure"])
            self.assertIn("Backup written: " + str(self.folder), service.console())
            # GET / keeps its answer.
            self.assertEqual(request("GET", "/").json(), {"status": "running", "service": "Ostrivane"})

    def test_a_kill_midway_leaves_the_earlier_backups_whole_and_no_partial_one_taken(self):
        with Service(args=["--backups", "off", "--backup-folder", str(self.folder)]) as service:
            for i in range(40):
                service.ingest("Claude", text_of(i, 400), url="https://claude.ai/chat/kill-%d" % i)
            earlier = write_backup()
            kept = {name: (self.folder / name).read_bytes() for name in backup_names(self.folder)}
            caught = False
            for _ in range(200):
                writer = threading.Thread(target=post_backup_ignoring_the_kill)
                writer.daemon = True
                writer.start()
                while writer.is_alive() and not caught:
                    caught = any(name.endswith(".partial") for name in os.listdir(self.folder))
                if caught:
                    service.process.send_signal(signal.SIGKILL)
                    service.process.wait()
                    break
                writer.join()
                kept = {name: (self.folder / name).read_bytes() for name in backup_names(self.folder)}
            self.assertTrue(caught, "no backup was ever caught midway")
            writer.join()
            service.process = None
            service.log.close()
            # The kill left the partial file; no reader takes it for a backup.
            self.assertTrue(any(name.endswith(".partial") for name in os.listdir(self.folder)))
            for name, data in kept.items():
                self.assertEqual((self.folder / name).read_bytes(), data, name)
            service.start()
            self.assertEqual(status()["last"]["file"], str(self.folder / max(kept)))
            self.assertFalse(any(name.endswith(".partial") for name in os.listdir(self.folder)))
            for name in backup_names(self.folder):
                self.assertEqual(len([l for l in lines_of(self.folder / name) if "content" in l]), 40)
            self.assertEqual(earlier["status"], "written")

    def test_a_full_disk_leaves_the_earlier_backups_whole_and_says_so(self):
        if not private_mounts():
            self.skipTest("no mount namespace of its own can be made here")
        self.folder.mkdir()
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.mount(b"tmpfs", str(self.folder).encode(), b"tmpfs", 0, b"size=256k"), 0)
        try:
            with Service(args=["--backups", "off", "--backup-folder", str(self.folder)]) as service:
                service.ingest("ChatGPT", text_of(3, 200), url="https://chatgpt.com/c/full-1")
                written = write_backup()
                self.assertEqual(written["status"], "written")
                before = {name: (self.folder / name).read_bytes() for name in backup_names(self.folder)}
                filler = os.open(self.folder / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
                try:
                    while True:
                        os.write(filler, os.urandom(4096))
                except OSError:
                    pass
                os.close(filler)
                service.ingest("ChatGPT", text_of(4, 2000), url="https://chatgpt.com/c/full-2")
                time.sleep(1)  # another second: another name
                refused = write_backup()
                self.assertEqual(refused["status"], "error")
                self.assertIn("No space left on device", refused["message"])
                self.assertEqual({name: (self.folder / name).read_bytes() for name in backup_names(self.folder)},
                                 before)
                self.assertFalse(any(name.endswith(".partial") for name in os.listdir(self.folder)))
                state = status()
                self.assertIn("No space left on device", state["failure"]["message"])
                self.assertEqual(state["last"]["file"], written["file"])
                self.assertIn("Backup failed: ", service.console())
                printed = run(CLI, "status")
                self.assertEqual(printed.returncode, 0, printed.stderr)
                self.assertIn("Last failure: ", printed.stdout)
                self.assertIn("No space left on device", printed.stdout)
        finally:
            libc.umount2(str(self.folder).encode(), 2)

    def test_a_delete_reaches_every_kept_backup(self):
        with Service(args=["--backups", "off", "--backup-folder", str(self.folder)]) as service:
            keep_id = service.ingest("ChatGPT", text_of(5, 100), url="https://chatgpt.com/c/stays")
            gone_id = service.ingest("ChatGPT", text_of(6, 100), url="https://chatgpt.com/c/goes")
            loose_id = service.ingest("Notes", text_of(7, 100))
            printed = run(CLI, "backup")
            self.assertEqual(printed.returncode, 0, printed.stderr)
            self.assertTrue(printed.stdout.startswith("Backup written: "), printed.stdout)
            newest = backup_names(self.folder)[-1]
            shutil.copy(self.folder / newest, self.scratch / "before-delete.jsonl.gz")
            today = time.time()
            # Two earlier days, still among the kept dailies.
            for days_ago in (1, 2):
                name = time.strftime("ostrivane-backup-%Y%m%dT%H%M%SZ.jsonl.gz",
                                     time.gmtime(today - days_ago * 86400))
                shutil.copy(self.folder / newest, self.folder / name)
            self.assertEqual(len(backup_names(self.folder)), 3)
            for chat in (gone_id, loose_id):
                self.assertEqual(request("DELETE", "/chats/" + chat).status, 200)
            wait_for(lambda: service.console().count("Backups rewritten") >= 1
                     and all(not any(l.get("url") == "https://chatgpt.com/c/goes" or
                                     (l.get("platform") == "Notes") for l in lines_of(self.folder / n))
                             for n in backup_names(self.folder)),
                     "the backups rewritten without the deleted conversations")
            for name in backup_names(self.folder):
                lines = lines_of(self.folder / name)
                self.assertEqual([l["url"] for l in lines if "content" in l], ["https://chatgpt.com/c/stays"], name)
                digests = [l["tombstone"] for l in lines if "tombstone" in l]
                self.assertIn(hashlib.sha256(b"https://chatgpt.com/c/goes").hexdigest(), digests, name)
            self.assertEqual(request("GET", "/chats/" + keep_id).status, 200)
            # A backup that missed the rewrite (its service stopped first) is rewritten at start-up.
            missed = time.strftime("ostrivane-backup-%Y%m%dT%H%M%SZ.jsonl.gz", time.gmtime(today - 3 * 86400))
            shutil.copy(self.scratch / "before-delete.jsonl.gz", self.folder / missed)
            service.restart()
            wait_for(lambda: not any(l.get("url") == "https://chatgpt.com/c/goes"
                                     for l in lines_of(self.folder / missed)),
                     "the missed backup rewritten at start-up")
            self.assertIn({"url": "https://chatgpt.com/c/stays"},
                          [{"url": l["url"]} for l in lines_of(self.folder / missed) if "content" in l])

    def test_a_restore_carries_its_deletions_past_an_old_export(self):
        with Service(args=["--backups", "off", "--backup-folder", str(self.folder)]) as source:
            imported = run(IMPORTER, CHATGPT_EXPORT)
            self.assertIn("imported 2,", imported.stdout)
            source.ingest("Claude", text_of(8, 120), url="https://claude.ai/chat/other")
            chats = request("GET", "/chats").json()["chats"]
            others = sorted(c["url"] for c in chats if c["url"] != TRIP_URL)
            self.assertEqual(len(others), 2)
            trip = [c for c in chats if c["url"] == TRIP_URL][0]
            self.assertEqual(request("DELETE", "/chats/" + trip["id"]).status, 200)
            backup = write_backup()["file"]
            lines = lines_of(backup)
            self.assertEqual(sorted(l["url"] for l in lines if "content" in l), others)
            self.assertEqual([l["tombstone"] for l in lines if "tombstone" in l],
                             [hashlib.sha256(TRIP_URL.encode()).hexdigest()])
        copy = self.scratch / "copy.jsonl.gz"
        shutil.copy(backup, copy)
        shutil.rmtree(self.folder)
        with Service(args=["--backups", "off", "--backup-folder", str(self.folder)]):
            restored = run(IMPORTER, str(copy))
            self.assertEqual(restored.returncode, 0, restored.stdout + restored.stderr)
            self.assertIn("restored 1 deletions, deleting 0 stored conversations", restored.stdout)
            old = run(IMPORTER, CHATGPT_EXPORT)
            self.assertIn("forgotten 1,", old.stdout)
            urls = sorted(c["url"] for c in request("GET", "/chats").json()["chats"])
            self.assertEqual(urls, others)
        # Into a store that holds the old copy already: the deletion deletes it.
        with Service(args=["--backups", "off", "--backup-folder", str(self.folder)]):
            self.assertIn("imported 2,", run(IMPORTER, CHATGPT_EXPORT).stdout)
            restored = run(IMPORTER, str(copy))
            self.assertIn("restored 1 deletions, deleting 1 stored conversations", restored.stdout)
            urls = sorted(c["url"] for c in request("GET", "/chats").json()["chats"])
            self.assertEqual(urls, others)

    def test_the_backup_routes_refuse_bad_input_and_strangers(self):
        with Service(args=["--backups", "off", "--backup-folder", str(self.folder)]):
            for body in ({}, {"tombstones": "x"}, {"tombstones": [{"digest": "AB" * 32, "deleted_at": 1}]},
                         {"tombstones": [{"digest": "ab" * 32, "deleted_at": -1}]},
                         {"tombstones": [{"digest": "ab" * 31, "deleted_at": 1}]},
                         {"tombstones": [{"digest": "ab" * 32}]}):
                self.assertEqual(request("POST", "/tombstones", body).status, 422, body)
            for method, path, body in (("GET", "/status", None), ("POST", "/backups", {}),
                                       ("POST", "/tombstones", {"tombstones": []})):
                answer = request(method, path, body, headers={"Host": "127.0.0.1:8000",
                                                               "Origin": "https://evil.example"})
                self.assertEqual(answer.status, 403, path)
            self.assertFalse(self.folder.exists() and backup_names(self.folder))


if __name__ == "__main__":
    unittest.main()
