#!/usr/bin/env python3
"""The "threads" retrieval evaluation set of the ostrivane service: long-lived memory questions.

threads/*.json, one file per writer, each of the shape
  {"threads": [{"key", "subject", "platform", "conversations": [{"key", "date", "title",
                                                                  "chat"}, ...]}, ...],
   "questions": [{"key", "text", "kind", "answers", "asked_on", "asked_by"}, ...]}
holds threads of conversations on one subject, each conversation one dated sitting of the thread
("User: " and "Assistant: " turns, alternating, the user first), and questions asked of all of
them: "fact" (one conversation states it), "when" (the conversation where it happened), "gist"
(the overall point of one conversation), "two" (facts from two different conversations) and
"none" (no conversation answers it). A question is asked on its date "asked_on", after every
conversation it refers to, by a "person" (typed into a search box) or an "assistant" (an AI
assistant calling a memory tool).

Each question belongs to the tuning half or the held-out half: within each file and kind, the
questions alternate in their order in the file, the first going to tuning.

Run, the script checks the set (as below), ingests every conversation of every file into one
fresh store of the real binary over HTTP (memory.py's harness: one POST /ingest per conversation,
its turns joined by a blank line, its title, its thread's platform, the made-up URL
https://eval.invalid/threads/KEY and its date, midnight UTC, as the timestamp) and ranks every
question three ways, keeping the first LIMIT results of each:
  fused    POST /chats/search, words and meaning with the floor (what the page, the terminal
           client and the MCP server search with), which may answer nothing;
  meaning  POST /search, meaning alone, without a floor;
  words    memory.py's BM25 over each conversation's title and turns, computed here.
It prints, per half and in both, per kind and for every answerable question, the share whose right
conversation (for "two": either of them, and in a row of its own both) comes first, among the
first 5 and among the first 10 on each side, and the share that the fused side answers with
nothing; for the questions of the kind none, the share it answers with nothing; and how many
questions POST /chats/search read a date phrase in (the "dates" of its answer, read against the
service's own clock, not the question's asked_on).
  tests/support/isolated python3 bench/retrieval/threads.py
Options: --binary PATH (default build/release/ostrivane), --json FILE (write every question with
its half, each side's results with their distance or BM25 score, the rank of each answer and the
date phrase read, if any), --check-only, --corpus FILE (write the set as one store for
memory_eval, which measures and tunes in-process, and stop: memory.py's corpus shape, each query
with its "answers", a list, and its "asked_on", midnight UTC of its date, in seconds).

--check-only checks every file and stops; it runs no service. A file is sound when its keys (of
threads, conversations and questions alike) begin with the file's name and a hyphen and are unique
across all files; each conversation's key is its thread's key, a hyphen and its two-digit sitting
number (01 for the first); a thread's platform is one of PLATFORMS; the turns alternate as above;
the dates of a thread's conversations strictly increase; every answer is
a conversation of the same file; a question of the kind fact, when or gist has one answer, of the
kind two two different ones, of the kind none none; no question is asked before the latest date of
its answers; and the file holds at least MIN_THREADS threads of MIN_SITTINGS conversations each,
MIN_CONVERSATIONS conversations, MIN_ANSWERABLE questions with an answer and MIN_NONE without.
The script prints the counts of each file, and of all files together: threads, conversations,
words, questions per kind and half and per asker.
  python3 bench/retrieval/threads.py --check-only
Python 3 standard library only.
"""

import argparse
import collections
import datetime
import json
import re
import sys
import time
from pathlib import Path

# memory puts tests/, where the shared harness lives, on the path (through run).
from memory import ROOT, Service, can_start, ingest, midnight_utc, post, rank, words_results

HERE = Path(__file__).resolve().parent
SET = HERE / "threads"
PLATFORMS = ("ChatGPT", "Claude", "Gemini")
KINDS = ("fact", "two", "when", "gist", "none")
ANSWERS = {"fact": 1, "two": 2, "when": 1, "gist": 1, "none": 0}
WANTED_ANSWERS = {0: "none", 1: "exactly one", 2: "exactly two different ones"}
ASKERS = ("person", "assistant")
HALVES = ("tuning", "held-out")
TURN_STARTS = ("User: ", "Assistant: ")
MIN_THREADS = 7
MIN_SITTINGS = 8
MIN_CONVERSATIONS = 70
MIN_ANSWERABLE = 140
MIN_NONE = 14
STORE = "threads"
LIMIT = 10
TOPS = (1, 5, 10)
SIDES = ("fused", "meaning", "words")


def date_of(text):
    """The datetime.date of the ISO date `text` (YYYY-MM-DD), or None if it is not one."""
    if not isinstance(text, str) or not re.fullmatch(r"\d{4}-\d{2}-\d{2}", text):
        return None
    try:
        return datetime.date.fromisoformat(text)
    except ValueError:
        return None


def shape_problems(where, item, fields):
    """The problems of the object `item` against `fields`, a dict of field name to type; empty
    when it is an object holding exactly those fields, each of its type and, if a string or a
    list, not empty."""
    if not isinstance(item, dict):
        return [f"{where} is not an object"]
    problems = [f"{where} has no field {name!r}" for name in fields if name not in item]
    problems += [f"{where} has the unknown field {name!r}" for name in item if name not in fields]
    for name, kind in fields.items():
        value = item.get(name)
        if name not in item:
            continue
        if not isinstance(value, kind):
            problems.append(f"{where}: {name!r} is not a {kind.__name__}")
        elif kind is str and not value.strip():
            problems.append(f"{where}: {name!r} is empty")
    return problems


def chat_problems(where, chat):
    """The problems of the turns `chat`: each a string starting "User: " or "Assistant: ",
    alternating, the user first."""
    problems = []
    for i, turn in enumerate(chat):
        expected = TURN_STARTS[i % 2]
        if not isinstance(turn, str) or not turn.startswith(TURN_STARTS):
            problems.append(f"{where}: turn {i + 1} does not start with 'User: ' or 'Assistant: '")
        elif not turn.startswith(expected):
            problems.append(f"{where}: turn {i + 1} should start with {expected!r}")
        elif not turn[len(expected):].strip():
            problems.append(f"{where}: turn {i + 1} is empty")
    return problems


def thread_problems(name, thread):
    """The problems of one thread of the file `name` and its conversations."""
    where = f"{name}: thread {thread.get('key', '?') if isinstance(thread, dict) else '?'}"
    problems = shape_problems(where, thread, {"key": str, "subject": str, "platform": str,
                                              "conversations": list})
    if problems:
        return problems
    if "\n" in thread["subject"]:
        problems.append(f"{where}: the subject is more than one line")
    if thread["platform"] not in PLATFORMS:
        problems.append(f"{where}: the platform {thread['platform']!r} is not one of "
                        f"{', '.join(PLATFORMS)}")
    if len(thread["conversations"]) < MIN_SITTINGS:
        problems.append(f"{where} has {len(thread['conversations'])} conversations, fewer than "
                        f"{MIN_SITTINGS}")
    previous = None
    for i, c in enumerate(thread["conversations"]):
        at = f"{where}, conversation {i + 1}"
        found = shape_problems(at, c, {"key": str, "date": str, "title": str, "chat": list})
        problems += found
        if found:
            continue
        if c["key"] != f"{thread['key']}-{i + 1:02d}":
            problems.append(f"{at}: the key {c['key']!r} should be {thread['key']}-{i + 1:02d}")
        problems += chat_problems(f"{name}: {c['key']}", c["chat"])
        date = date_of(c["date"])
        if date is None:
            problems.append(f"{name}: {c['key']}: {c['date']!r} is not an ISO date")
        elif previous is not None and date <= previous:
            problems.append(f"{name}: {c['key']} is dated {c['date']}, not after the sitting "
                            "before it")
        previous = date or previous
    return problems


def question_problems(name, q, dates):
    """The problems of one question of the file `name`; `dates` maps each conversation key of
    that file to its date."""
    where = f"{name}: question {q.get('key', '?') if isinstance(q, dict) else '?'}"
    problems = shape_problems(where, q, {"key": str, "text": str, "kind": str, "answers": list,
                                         "asked_on": str, "asked_by": str})
    if problems:
        return problems
    if q["asked_by"] not in ASKERS:
        problems.append(f"{where} is asked by {q['asked_by']!r}, not one of {', '.join(ASKERS)}")
    asked_on = date_of(q["asked_on"])
    if asked_on is None:
        problems.append(f"{where}: asked_on {q['asked_on']!r} is not an ISO date")
    unknown = [a for a in q["answers"] if a not in dates]
    if unknown:
        problems.append(f"{where} answers {unknown}, which are no conversations of {name}")
    if q["kind"] not in KINDS:
        problems.append(f"{where} is of the unknown kind {q['kind']!r}")
    elif len(set(q["answers"])) != ANSWERS[q["kind"]] or len(q["answers"]) != ANSWERS[q["kind"]]:
        problems.append(f"{where} of the kind {q['kind']} has the answers {q['answers']}; it "
                        f"needs {WANTED_ANSWERS[ANSWERS[q['kind']]]}")
    known = [dates[a] for a in q["answers"] if a in dates and dates[a] is not None]
    if asked_on is not None and known and asked_on < max(known):
        problems.append(f"{where} is asked on {q['asked_on']}, before {max(known).isoformat()}, "
                        "the date of the latest conversation it answers")
    return problems


def file_problems(name, data):
    """The problems of the file `name` whose JSON is `data`, all but the uniqueness of its keys
    among all files."""
    problems = shape_problems(name, data, {"threads": list, "questions": list})
    if problems:
        return problems
    dates = {}
    for thread in data["threads"]:
        problems += thread_problems(name, thread)
        if isinstance(thread, dict) and isinstance(thread.get("conversations"), list):
            dates.update((c["key"], date_of(c.get("date"))) for c in thread["conversations"]
                         if isinstance(c, dict) and isinstance(c.get("key"), str))
    for q in data["questions"]:
        problems += question_problems(name, q, dates)
    for key in keys_of(data):
        if not key.startswith(f"{name}-"):
            problems.append(f"{name}: the key {key!r} does not begin with {name}-")
    if problems:
        return problems
    counts = collections.Counter(q["kind"] for q in data["questions"])
    wanted = [(len(data["threads"]), MIN_THREADS, "threads"),
              (len(dates), MIN_CONVERSATIONS, "conversations"),
              (sum(n for kind, n in counts.items() if kind != "none"), MIN_ANSWERABLE,
               "questions with an answer"),
              (counts["none"], MIN_NONE, "questions of the kind none")]
    return [f"{name} has {n} {what}, fewer than {least}" for n, least, what in wanted if n < least]


def keys_of(data):
    """Every key of the file `data` that is a string: its threads', conversations' and
    questions'."""
    def items(parent, field):
        found = parent.get(field) if isinstance(parent, dict) else None
        return [item for item in found if isinstance(item, dict)] if isinstance(found, list) else []

    keys = []
    for thread in items(data, "threads"):
        keys += [thread.get("key")] + [c.get("key") for c in items(thread, "conversations")]
    keys += [q.get("key") for q in items(data, "questions")]
    return [key for key in keys if isinstance(key, str)]


def split(questions):
    """Sets each question's "half": within each file and kind, alternately tuning and held-out,
    the first going to tuning."""
    seen = collections.Counter()
    for q in questions:
        q["half"] = HALVES[seen[q["file"], q["kind"]] % 2]
        seen[q["file"], q["kind"]] += 1


def questions_of(files):
    """Every question of the set `files` ([(name, data)]), with its "file" and its "half"."""
    questions = [dict(q, file=name) for name, data in files for q in data["questions"]]
    split(questions)
    return questions


def words(data):
    """The number of whitespace-separated words in the turns of every conversation of `data`,
    without the "User:" and "Assistant:" that start them."""
    return sum(len(turn.split()) - 1 for thread in data["threads"]
               for c in thread["conversations"] for turn in c["chat"])


def print_counts(files):
    """Prints, per file and in all, the counts of threads, conversations, words, questions per
    kind and half and questions per asker."""
    questions = questions_of(files)
    rows = [(name, [data]) for name, data in files] + ([("all", [d for _, d in files])]
                                                        if len(files) > 1 else [])
    for name, group in rows:
        asked = [q for q in questions if name == "all" or q["file"] == name]
        halves = collections.Counter((q["kind"], q["half"]) for q in asked)
        askers = collections.Counter(q["asked_by"] for q in asked)
        print(f"{name}: {sum(len(d['threads']) for d in group)} threads, "
              f"{sum(len(t['conversations']) for d in group for t in d['threads'])} conversations, "
              f"{sum(words(d) for d in group)} words; questions (tuning + held-out): "
              + ", ".join(f"{k} {halves[k, HALVES[0]]} + {halves[k, HALVES[1]]}" for k in KINDS)
              + "; asked by " + ", ".join(f"{a} {askers[a]}" for a in ASKERS))


def threads_store(files):
    """The set `files` ([(name, data)]) as (conversations, questions): each conversation the body
    of its POST /ingest with its "key" besides, each question as questions_of() gives it."""
    conversations = [{"key": c["key"], "platform": thread["platform"], "title": c["title"],
                      "content": "\n\n".join(c["chat"]), "timestamp": midnight_utc(c["date"])}
                     for _, data in files for thread in data["threads"]
                     for c in thread["conversations"]]
    return conversations, questions_of(files)


def write_corpus(files, path):
    """Writes the set `files` to `path` as memory_eval reads it: one store, "threads"."""
    conversations, questions = threads_store(files)
    queries = [{"query": q["text"], "kind": q["kind"], "half": q["half"], "answers": q["answers"],
                "asked_on": midnight_utc(q["asked_on"])} for q in questions]
    with open(path, "w") as out:
        json.dump({"stores": [{"name": "threads", "conversations": conversations,
                               "queries": queries}]}, out, ensure_ascii=False)


def service_results(binary, conversations, questions):
    """Ingests `conversations` into a fresh service and returns, for each question, its first
    LIMIT results of POST /chats/search and of POST /search as [key, distance] lists, and the
    "dates" of the first's answer (None without)."""
    with Service(binary):
        key_of = ingest(STORE, conversations)
        print(f"{len(conversations)} conversations ingested", flush=True)

        def keys(results):
            return [[key_of[r["url"]], r["distance"]] for r in results]

        found = []
        for q in questions:
            body = {"query": q["text"], "limit": LIMIT}
            fused = post("/chats/search", body)
            found.append((keys(fused["results"]), keys(post("/search", body)["results"]),
                          fused.get("dates")))
        return found


def found_within(q, side, k, every):
    """Whether the right conversations of `q` come among the first `k` results of `side`: every
    one of them if `every`, else any."""
    within = [r is not None and r <= k for r in q[side]["ranks"]]
    return all(within) if every else any(within)


def print_tables(questions):
    """Prints the shares of the questions found on each side, per half and kind, as the module
    docstring says."""
    rows = [("fact", False), ("two", False), ("two, both", True), ("when", False),
            ("gist", False), ("answerable", False)]
    print(f"\n{'half':<10}{'kind':<12}{'n':>4}" + "".join(
        f"{side + ': 1 / 5 / 10':>24}" + (f"{'nothing':>9}" if side == "fused" else "")
        for side in SIDES))
    for half in HALVES + ("both",):
        in_half = [q for q in questions if half in ("both", q["half"])]
        for row, every in rows:
            group = [q for q in in_half if q["kind"] != "none" and row in ("answerable", q["kind"],
                                                                           q["kind"] + ", both")]
            line = f"{half:<10}{row:<12}{len(group):>4}"
            for side in SIDES:
                # Two conversations cannot both come first.
                line += "  " + " /".join(
                    f"{'—':>6}" if every and k == 1 else
                    f"{sum(found_within(q, side, k, every) for q in group) / len(group):>6.1%}"
                    for k in TOPS)
                if side == "fused":
                    line += f"{sum(not q[side]['results'] for q in group) / len(group):>9.1%}"
            print(line)
    unanswerable = [q for q in questions if q["kind"] == "none"]
    print("\nThe questions of the kind none answered with nothing (fused): " + ", ".join(
        f"{half} {sum(not q['fused']['results'] for q in group)} of {len(group)}"
        for half in HALVES + ("both",)
        for group in [[q for q in unanswerable if half in ("both", q["half"])]]))
    dated = [q for q in questions if q["dates"]]
    phrases = collections.Counter(q["dates"]["phrase"].lower() for q in dated)
    print(f"POST /chats/search read a date phrase in {len(dated)} of {len(questions)} questions"
          + (": " + ", ".join(f"{p!r} {n}" for p, n in phrases.most_common()) if dated else ""))


def run(binary, files, json_path):
    """Runs every question of `files` on each side, prints the tables and, given `json_path`,
    writes every question with its results there."""
    conversations, questions = threads_store(files)
    started = time.monotonic()
    found = service_results(binary, conversations, questions)
    words = words_results(conversations, [{"query": q["text"]} for q in questions])
    for q, (fused, meaning, dates), w in zip(questions, found, words):
        q["dates"] = dates
        for side, results in zip(SIDES, (fused, meaning, w)):
            q[side] = {"ranks": [rank(results, a) for a in q["answers"]], "results": results}
    print(f"{len(questions)} questions asked; {time.monotonic() - started:.0f} s in all")
    print_tables(questions)
    if json_path:
        with open(json_path, "w") as out:
            json.dump(questions, out, ensure_ascii=False, indent=1)
            out.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "release" / "ostrivane"))
    parser.add_argument("--check-only", action="store_true", help="check the set and stop")
    parser.add_argument("--json", help="write every question's results and ranks to this file")
    parser.add_argument("--corpus", help="write the set as a store for memory_eval and stop")
    args = parser.parse_args()

    paths = sorted(SET.glob("*.json"))
    if not paths:
        print(f"The threads set is unsound:\n  no files in {SET}", file=sys.stderr)
        return 1
    files, problems = [], []
    for path in paths:
        try:
            data = json.loads(path.read_text(encoding="utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            problems.append(f"{path.name} is not UTF-8 JSON: {error}")
            continue
        problems += file_problems(path.stem, data)
        files.append((path.stem, data))
    keys = collections.Counter(key for _, data in files for key in keys_of(data))
    problems += [f"the key {key!r} is used {n} times" for key, n in keys.items() if n > 1]
    if problems:
        print("The threads set is unsound:\n  " + "\n  ".join(problems), file=sys.stderr)
        return 1
    print_counts(files)
    if args.corpus:
        write_corpus(files, args.corpus)
        return 0
    if args.check_only:
        return 0
    if not can_start(args.binary):
        return 1
    run(args.binary, files, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
