"""Cost of a backup and its restore, over the real binary and the real importer.

Writes a JSON Lines file of N generated conversations (default 10,000, of about 150 words each),
restores it into an empty store with ostrivane-import (every conversation embedded), exports the
store with GET /chats/export, and imports the backup again, unchanged. Prints the time of each
step, the importer's peak resident memory, and the service's resident memory before the export
and at its peak during it (the peak is reset before the export through /proc/PID/clear_refs).
It starts the service, so it runs in a network namespace of its own:

    PYTHONPATH=tests OSTRIVANE_BINARY=build/release/ostrivane \\
    OSTRIVANE_IMPORT=build/release/ostrivane-import \\
        tests/support/isolated build/venv/bin/python bench/backup_bench.py [N]

docs/benchmarks.md keeps the figures of a run.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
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


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    scratch = tempfile.mkdtemp(prefix="ostrivane-backup-bench-")
    try:
        source = os.path.join(scratch, "source.jsonl")
        with open(source, "w") as out:
            for i in range(count):
                out.write(json.dumps({"platform": "bench", "title": f"Conversation {i}",
                                      "url": f"https://chat.example/c/{i}", "content": conversation(i, 150),
                                      "timestamp": 1.6e9 + i}) + "\n")
        print(f"{count} conversations, {os.path.getsize(source) / 2**20:.1f} MB of JSON Lines")
        with Service() as service:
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
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
