"""Cost of a backup and its restore, over the real binary and the real importer.

Writes a JSON Lines file of N generated conversations (default 10,000, of WORDS words each,
150 by default), restores it into an empty store with ostrivane-import (every conversation
embedded), exports the store with GET /chats/export, and imports the backup again, unchanged.
Then the service's own backup: POST /backups while a client searches without pause, with the
median latency of POST /chats/search during it and at rest, the backup's time and size on disk and
the service's peak resident memory during it; and a delete's rewrite of three kept backups.
Prints the time of each step, the importer's peak resident memory, and the service's resident
memory before the export and at its peak during it (the peak is reset before each measure
through /proc/PID/clear_refs). It starts the service, so it runs in a network namespace of its
own; taskset gives it the cores of the figures:

    PYTHONPATH=tests OSTRIVANE_BINARY=build/release/ostrivane \\
    OSTRIVANE_IMPORT=build/release/ostrivane-import \\
        tests/support/isolated taskset -c 0,1 build/venv/bin/python bench/backup_bench.py [N [WORDS]]

docs/benchmarks.md keeps the figures of a run.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from support.service import Service, request

IMPORTER = os.environ["OSTRIVANE_IMPORT"]
WORDS = ("model memory search python kernel bread garden travel budget music recipe server vector "
         "query planet history design health camera energy engine market poetry coffee science "
         "football weather window letter bridge forest castle").split()


def conversation(seed, words):
    text = ["User:"]
    for w in range(words):
        text.append(WORDS[(seed * 7 + w * 13 + (w // 9) * seed) % len(WORDS)])
        if w % 12 == 11:
            text[-1] += "."
        if w % 48 == 47:
            text.append("\n\nAssistant:")
    return " ".join(text)


def memory(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def run_importer(path):
    """(seconds, peak resident MB, its closing line) of one import."""
    started = time.monotonic()
    process = subprocess.Popen([IMPORTER, path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = process.stdout.read()
    _, _, usage = os.wait4(process.pid, 0)
    return time.monotonic() - started, usage.ru_maxrss / 1024, out.splitlines()[0] if out else ""


def search_latency(stop=None, rounds=40):
    """The median milliseconds of POST /chats/search, `rounds` of them, or until `stop` is set."""
    times = []
    i = 0
    while (stop is None and i < rounds) or (stop is not None and not stop.is_set()):
        started = time.monotonic()
        answer = request("POST", "/chats/search", {"query": WORDS[i % len(WORDS)] + " garden", "limit": 10})
        assert answer.status == 200, answer.body
        times.append((time.monotonic() - started) * 1000)
        i += 1
    return statistics.median(times), len(times)


def own_backup(service, pid, folder):
    """The service's own backup, measured while a client searches, and a delete's rewrite."""
    at_rest, _ = search_latency()
    with open(f"/proc/{pid}/clear_refs", "w") as clear:
        clear.write("5")
    before = memory(pid, "VmRSS")
    stop = threading.Event()
    during = {}

    def searching():
        during["median"], during["count"] = search_latency(stop)

    searcher = threading.Thread(target=searching)
    searcher.start()
    started = time.monotonic()
    written = request("POST", "/backups", {}, timeout=3600).json()
    seconds = time.monotonic() - started
    stop.set()
    searcher.join()
    assert written["status"] == "written", written
    print(f"own backup: {seconds:.2f} s, {written['size'] / 2**20:.1f} MB on disk; service VmRSS "
          f"{before:.0f} MB before, peak {memory(pid, 'VmHWM'):.0f} MB during it")
    print(f"POST /chats/search median: {at_rest:.1f} ms at rest, {during['median']:.1f} ms during "
          f"the backup ({during['count']} searches), {during['median'] / at_rest:.2f}x")
    name = os.path.basename(written["file"])
    for days in (1, 2):
        older = time.strftime("ostrivane-backup-%Y%m%dT%H%M%SZ.jsonl.gz", time.gmtime(time.time() - days * 86400))
        shutil.copy(os.path.join(folder, name), os.path.join(folder, older))
    chat = request("GET", "/chats?limit=1").json()["chats"][0]
    rewrites = service.console().count("Backups rewritten")
    started = time.monotonic()
    assert request("DELETE", "/chats/" + chat["id"]).status == 200
    while service.console().count("Backups rewritten") == rewrites:
        time.sleep(0.01)
    print(f"a delete's rewrite of 3 kept backups: {time.monotonic() - started:.2f} s")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    words = int(sys.argv[2]) if len(sys.argv) > 2 else 150
    scratch = tempfile.mkdtemp(prefix="ostrivane-backup-bench-")
    try:
        source = os.path.join(scratch, "source.jsonl")
        with open(source, "w") as out:
            for i in range(count):
                out.write(json.dumps({"platform": "bench", "title": f"Conversation {i}",
                                      "url": f"https://chat.example/c/{i}", "content": conversation(i, words),
                                      "timestamp": 1.6e9 + i}) + "\n")
        print(f"{count} conversations, {os.path.getsize(source) / 2**20:.1f} MB of JSON Lines")
        folder = os.path.join(scratch, "backups")
        with Service(args=["--backups", "off", "--backup-folder", folder]) as service:
            pid = service.process.pid
            seconds, peak, line = run_importer(source)
            print(f"restore: {seconds:.1f} s ({count / seconds:.1f} per s), importer peak {peak:.1f} MB; {line}")
            print(f"service VmRSS after the restore: {memory(pid, 'VmRSS'):.0f} MB")
            with open(f"/proc/{pid}/clear_refs", "w") as clear:
                clear.write("5")
            before = memory(pid, "VmRSS")
            backup = os.path.join(scratch, "backup.jsonl")
            started = time.monotonic()
            answer = request("GET", "/chats/export", timeout=600)
            seconds = time.monotonic() - started
            with open(backup, "wb") as out:
                out.write(answer.body)
            lines = answer.body.count(b"\n")
            print(f"export: {seconds:.2f} s, {len(answer.body) / 2**20:.1f} MB, {lines} lines; "
                  f"service VmRSS {before:.0f} MB before, peak {memory(pid, 'VmHWM'):.0f} MB during it")
            seconds, peak, line = run_importer(backup)
            print(f"unchanged re-import: {seconds:.1f} s, importer peak {peak:.1f} MB; {line}")
            own_backup(service, pid, folder)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
