#!/usr/bin/env python3
"""Retrieval-quality benchmark of the ostrivane service, over its real HTTP API.

The evaluation set lives next to this script:
  subjects.json  conversations on distinct subjects, each a short chat ("User: ..." / "Assistant: ...")
                 with a query that paraphrases the subject in other words;
  filler.json    unrelated small talk in the same chat form, written to surround the subjects.

Every subject is placed in three ways, each placement making one set of conversations:
  start   the subject opens the conversation, followed by 300 to 600 words of small talk;
  middle  300 to 600 words of small talk, the subject, then 300 to 600 more words;
  end     small talk, and the subject as the very last passage of a conversation of 2,000 words
          or more.
The small talk around each conversation is a different run of passages of filler.json, chosen by
a fixed rule, so every run builds the same conversations.

For each placement the script starts the built binary with a fresh temporary HOME (an empty store,
so the placements never compete), ingests that placement's conversations through POST /ingest,
runs every query through POST /search with limit 3, and reports the share of queries whose own
conversation ranks first (top-1) and among the first three (top-3). Before anything else it
checks the set: enough subjects, distinct, and no query sharing more than MAX_SHARED_WORDS content
words (lower-cased words outside STOP_WORDS, compared by a crude stem) with its subject's text.

The service listens on port 8000, so the script runs in a network namespace of its own, where
nothing else holds that port, and refuses to run anywhere else (tests/support/service.py):
  tests/support/isolated python3 bench/retrieval/run.py
Options: --binary PATH (default build/release/ostrivane), --placements start,middle,end,
--subjects N (only the first N subjects, for a quick look), --show-misses, --json FILE (write the
figures and every query's rank), --write-set FILE (write the conversations and queries as JSON,
{"queries": [...], "placements": {"start": [conversation, ...], ...}}, the i-th conversation of
each placement being the i-th query's, and stop). Python 3 standard library only.
"""

import argparse
import json
import re
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from support.service import Service, isolation_problem, request_json  # noqa: E402

MIN_SUBJECTS = 60
MAX_SHARED_WORDS = 2
PLACEMENTS = ("start", "middle", "end")
SURROUND_MIN_WORDS = 300
SURROUND_MAX_WORDS = 600
END_MIN_TOTAL_WORDS = 2000

STOP_WORDS = frozenset("""
a about above after again against all am an and any are aren't as at be because been before being
below between both but by can can't cannot could couldn't did didn't do does doesn't doing don't
down during each few for from further had hadn't has hasn't have haven't having he he'd he'll he's
her here here's hers herself him himself his how how's i i'd i'll i'm i've if in into is isn't it
it's its itself let's me more most mustn't my myself no nor not of off on once only or other ought
our ours ourselves out over own same shan't she she'd she'll she's should shouldn't so some such
than that that's the their theirs them themselves then there there's these they they'd they'll
they're they've this those through to too under until up very was wasn't we we'd we'll we're we've
were weren't what what's when when's where where's which while who who's whom why why's with won't
would wouldn't you you'd you'll you're you've your yours yourself yourselves
also just now will shall may might must us get gets got one two
""".split())


def content_stems(text):
    """The set of content words of `text`, lower-cased, outside STOP_WORDS, by a crude stem."""
    stems = set()
    for word in re.findall(r"[a-z0-9]+(?:'[a-z]+)?", text.lower()):
        if word in STOP_WORDS:
            continue
        for suffix in ("ing", "ed", "es", "s"):
            if word.endswith(suffix) and len(word) - len(suffix) >= 3:
                word = word[: -len(suffix)]
                break
        stems.add(word)
    return stems


def word_count(text):
    return len(text.split())


def chat_text(passage):
    return "\n".join(passage["chat"])


def check_set(subjects, fillers):
    """Returns the list of problems with the evaluation set; empty when it is sound."""
    problems = []
    if len(subjects) < MIN_SUBJECTS:
        problems.append(f"{len(subjects)} subjects, fewer than {MIN_SUBJECTS}")
    names = [s["subject"] for s in subjects]
    if len(set(names)) != len(names):
        problems.append("subjects are not distinct")
    for s in subjects:
        shared = content_stems(s["query"]) & content_stems(s["subject"] + "\n" + chat_text(s))
        if len(shared) > MAX_SHARED_WORDS:
            problems.append(f"query of '{s['subject']}' shares {sorted(shared)}")
        for line in s["chat"] + [p for f in fillers for p in f["chat"]]:
            if not line.startswith(("User: ", "Assistant: ")):
                problems.append(f"not a chat line: {line[:40]!r}")
    if len({chat_text(f) for f in fillers}) != len(fillers):
        problems.append("filler passages repeat")
    return problems


def take_filler(fillers, start, min_words, used):
    """Consecutive filler passages from index `start` (wrapping), skipping those in `used`, until
    they hold at least `min_words` words. Returns (texts, next index)."""
    texts, words, index = [], 0, start
    while words < min_words:
        passage = fillers[index % len(fillers)]
        index += 1
        if index - start > 2 * len(fillers):
            raise SystemExit("filler.json is too small to surround a conversation")
        if id(passage) in used:
            continue
        used.add(id(passage))
        texts.append(chat_text(passage))
        words += word_count(texts[-1])
    return texts, index


def compose(subjects, fillers, placement):
    """The conversations of one placement, in the order of `subjects`."""
    conversations = []
    for i, s in enumerate(subjects):
        subject = chat_text(s)
        # The amount of small talk varies across conversations, within the placement's bounds.
        surround = SURROUND_MIN_WORDS + (i * 37) % (SURROUND_MAX_WORDS - SURROUND_MIN_WORDS - 150)
        used = set()
        first = (i * 11) % len(fillers)
        if placement == "start":
            after, _ = take_filler(fillers, first, surround, used)
            parts, before = [subject] + after, []
        elif placement == "middle":
            before, next_index = take_filler(fillers, first, surround, used)
            after, _ = take_filler(fillers, next_index, surround, used)
            parts = before + [subject] + after
        else:
            before, _ = take_filler(fillers, first, END_MIN_TOTAL_WORDS - word_count(subject), used)
            parts = before + [subject]
        text = "\n\n".join(parts)
        lead = sum(word_count(p) for p in before)
        if placement == "middle":
            tail = word_count(text) - lead - word_count(subject)
            assert SURROUND_MIN_WORDS <= lead <= SURROUND_MAX_WORDS, lead
            assert SURROUND_MIN_WORDS <= tail <= SURROUND_MAX_WORDS, tail
        if placement == "start":
            assert SURROUND_MIN_WORDS <= word_count(text) - word_count(subject) <= SURROUND_MAX_WORDS
        if placement == "end":
            assert word_count(text) >= END_MIN_TOTAL_WORDS and text.endswith(subject)
        conversations.append(text)
    return conversations


def post(path, body):
    """POSTs `body` to the service and returns its JSON answer; fails on any status but 200."""
    status, answer = request_json("POST", path, body, timeout=600)
    if status != 200:
        raise SystemExit(f"POST {path} answered {status}: {answer}")
    return answer


def can_start(binary):
    """Whether `binary` can be started here (see isolation_problem); when not, says why on
    standard error."""
    problem = (f"no binary at {binary}; build it first" if not Path(binary).is_file()
               else isolation_problem())
    if problem:
        print(f"Not run: {problem}.", file=sys.stderr)
    return not problem


def run_placement(binary, placement, subjects, conversations):
    ranks, ingest_ms = [], []
    with Service(binary):
        for i, text in enumerate(conversations):
            started = time.monotonic()
            post("/ingest", {"platform": "eval", "title": f"Conversation {i + 1}",
                                        "url": f"https://eval.invalid/{placement}/{i}",
                                        "content": text})
            ingest_ms.append((time.monotonic() - started) * 1000)
        for i, s in enumerate(subjects):
            results = post("/search", {"query": s["query"], "limit": 3})["results"]
            urls = [r.get("url") for r in results]
            wanted = f"https://eval.invalid/{placement}/{i}"
            ranks.append(urls.index(wanted) + 1 if wanted in urls else None)
    count = len(ranks)
    return {
        "conversations": count,
        "median_words": statistics.median(word_count(c) for c in conversations),
        "top1": sum(r == 1 for r in ranks) / count,
        "top3": sum(r is not None for r in ranks) / count,
        "median_ingest_ms": statistics.median(ingest_ms),
        "ranks": ranks,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", type=Path, default=ROOT / "build" / "release" / "ostrivane")
    parser.add_argument("--placements", default=",".join(PLACEMENTS))
    parser.add_argument("--subjects", type=int, default=0, help="only the first N subjects")
    parser.add_argument("--show-misses", action="store_true")
    parser.add_argument("--json", type=Path, help="write the figures to this file")
    parser.add_argument("--check-only", action="store_true", help="check the set and stop")
    parser.add_argument("--write-set", type=Path,
                        help="write every placement's conversations and the queries to this JSON "
                             "file and stop (runs no service)")
    args = parser.parse_args()
    args.binary = args.binary.resolve()

    subjects = json.loads((HERE / "subjects.json").read_text())
    fillers = json.loads((HERE / "filler.json").read_text())
    problems = check_set(subjects, fillers)
    if problems:
        print("The evaluation set is unsound:\n  " + "\n  ".join(problems), file=sys.stderr)
        return 1
    placements = [p for p in args.placements.split(",") if p]
    if any(p not in PLACEMENTS for p in placements):
        parser.error(f"placements are among {','.join(PLACEMENTS)}")
    for placement in placements:
        compose(subjects, fillers, placement)  # asserts each placement's bounds
    print(f"Evaluation set: {len(subjects)} subjects, {len(fillers)} small-talk passages; "
          f"every query shares at most {MAX_SHARED_WORDS} content words with its subject.")
    if args.check_only:
        return 0
    if args.write_set:
        args.write_set.write_text(json.dumps({
            "queries": [s["query"] for s in subjects],
            "placements": {p: compose(subjects, fillers, p) for p in placements},
        }) + "\n")
        return 0
    if not can_start(args.binary):
        return 1
    if args.subjects > 0:
        subjects = subjects[: args.subjects]

    figures = {}
    print(f"{'placement':<10}{'convs':>6}{'words':>7}{'top-1':>8}{'top-3':>8}{'ingest ms':>11}")
    for placement in placements:
        conversations = compose(subjects, fillers, placement)
        result = run_placement(args.binary, placement, subjects, conversations)
        figures[placement] = result
        print(f"{placement:<10}{result['conversations']:>6}{result['median_words']:>7.0f}"
              f"{result['top1']:>8.1%}{result['top3']:>8.1%}{result['median_ingest_ms']:>11.1f}",
              flush=True)
        if args.show_misses:
            for s, rank in zip(subjects, result["ranks"]):
                if rank != 1:
                    print(f"    rank {rank or '>3'}: {s['subject']}")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
