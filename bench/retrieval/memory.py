#!/usr/bin/env python3
"""Words-and-meaning retrieval evaluation of the ostrivane service, with a keyword reference.

Two sets, each query naming its one right conversation (or none):
  memory/*.json   conversations written by hand, with queries of the kinds "term", "fact",
                  "title" and "none" (no right conversation);
  subjects.json   run.py's paraphrase set, queries of the kind "paraphrase", in each of run.py's
                  three placements (start, middle, end).

Each query belongs to the tuning half or the held-out half: within each file (for the paraphrase
set, each placement) and kind, the queries alternate in their order, the first going to tuning.
A subject of the paraphrase set so falls in the same half in every placement.

The memory set goes into one fresh store and each placement into one of its own, through the real
binary over HTTP (tests/support/service.py), one POST /ingest per conversation: its turns joined by
a blank line, its title and platform, the made-up URL https://eval.invalid/STORE/KEY and, for the
memory set, its date (midnight UTC) as the timestamp. Every query then goes through POST /search
with limit 10 ("meaning only"), and through Okapi BM25 over each conversation's title and turns in
this script ("words only"), as a reference computed without the service. The script prints top-1
and top-5 per kind and half on both sides, and the first result's distance (meaning) and BM25 score
(words) of the "none" queries next to those of the answerable queries answered right, from which a
floor can be calibrated.

The service listens on port 8000, so the script runs in a network namespace of its own:
  tests/support/isolated python3 bench/retrieval/memory.py
Options: --binary PATH (default build/release/ostrivane), --check-only (check the sets and stop:
keys unique, every answer a key, each term query's words all in its answer; runs no service),
--json FILE (write every query with its half and both sides' results and ranks), --corpus FILE
(write the stores with their conversations and their queries with halves, the input of
memory_eval, which ranks by words, by meaning and by both in-process, and stop).
Python 3 standard library only.
"""

import argparse
import collections
import datetime
import json
import math
import re
import sys

# run puts tests/, where the shared harness lives, on the path.
from run import HERE, PLACEMENTS, ROOT, can_start, check_set, compose, post
from support.service import Service

KINDS = ("term", "fact", "title", "none", "paraphrase")
HALVES = ("tuning", "held-out")
LIMIT = 10
K1 = 1.2
B = 0.75
# Kana and Han, written without spaces: BM25 indexes their runs as overlapping character pairs.
CJK_RUN = re.compile("([\u3005-\u3007\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff"
                     "\uff66-\uff9f]+)")


def terms(text):
    """The BM25 terms of `text`, in order: its lower-cased \\w+ words, unstemmed, except that each
    run of kana and Han characters becomes its overlapping character pairs (one character stays
    whole)."""
    found = []
    for word in re.findall(r"\w+", text.lower()):
        for i, part in enumerate(CJK_RUN.split(word)):
            if i % 2 == 0:
                found += [part] if part else []
            else:
                found += [part[j:j + 2] for j in range(max(1, len(part) - 1))]
    return found


class BM25:
    """Okapi BM25 (k1 = 1.2, b = 0.75, idf = ln(1 + (N - n + 0.5) / (n + 0.5)), which stays
    positive) over a fixed list of texts."""

    def __init__(self, texts):
        self.counts = [collections.Counter(terms(text)) for text in texts]
        self.lengths = [sum(count.values()) for count in self.counts]
        self.average = sum(self.lengths) / len(self.lengths)
        self.postings = collections.defaultdict(list)
        for index, count in enumerate(self.counts):
            for term in count:
                self.postings[term].append(index)
        self.idf = {term: math.log(1 + (len(texts) - len(where) + 0.5) / (len(where) + 0.5))
                    for term, where in self.postings.items()}

    def ranking(self, query):
        """(text index, score) of every text sharing a term with `query`, best first, ties in
        text order. Each term counts as often as the query holds it."""
        scores = collections.defaultdict(float)
        for term in terms(query):
            for index in self.postings.get(term, ()):
                tf = self.counts[index][term]
                norm = K1 * (1 - B + B * self.lengths[index] / self.average)
                scores[index] += self.idf[term] * tf * (K1 + 1) / (tf + norm)
        return sorted(scores.items(), key=lambda item: (-item[1], item[0]))


def midnight_utc(date):
    """The Unix time, in whole seconds, of midnight UTC at the start of the ISO date `date`."""
    day = datetime.date.fromisoformat(date)
    return int(datetime.datetime(day.year, day.month, day.day,
                                 tzinfo=datetime.timezone.utc).timestamp())


def memory_store():
    """The memory set as (conversations, queries), each conversation the body of its POST /ingest
    with its "key" besides, each query with its "file" (the name of its file, without ".json")."""
    conversations, queries = [], []
    for path in sorted((HERE / "memory").glob("*.json")):
        data = json.loads(path.read_text())
        conversations += [{"key": c["key"], "platform": c["platform"], "title": c["title"],
                           "content": "\n\n".join(c["chat"]), "timestamp": midnight_utc(c["date"])}
                          for c in data["conversations"]]
        queries += [dict(q, file=path.stem) for q in data["queries"]]
    return conversations, queries


def paraphrase_store(subjects, fillers, placement):
    """One placement of the paraphrase set as (conversations, queries), titled as run.py titles
    them."""
    conversations = [{"key": f"{placement}-{i}", "platform": "eval",
                      "title": f"Conversation {i + 1}", "content": text}
                     for i, text in enumerate(compose(subjects, fillers, placement))]
    queries = [{"query": s["query"], "kind": "paraphrase", "answer": f"{placement}-{i}",
                "file": placement} for i, s in enumerate(subjects)]
    return conversations, queries


def check_memory_set(conversations, queries):
    """Returns the list of problems with the memory set; empty when it is sound."""
    problems = []
    keys = collections.Counter(c["key"] for c in conversations)
    problems += [f"key {key} is used {n} times" for key, n in keys.items() if n > 1]
    texts = {c["key"]: c["title"] + "\n" + c["content"] for c in conversations}
    for q in queries:
        where = f"{q['file']}: {q['query']!r}"
        if q["kind"] not in KINDS[:4]:
            problems.append(f"{where} is of the unknown kind {q['kind']!r}")
        elif (q["answer"] is None) != (q["kind"] == "none"):
            problems.append(f"{where}: a query has no answer if and only if its kind is none")
        elif q["answer"] is not None and q["answer"] not in texts:
            problems.append(f"{where} answers {q['answer']}, which is no conversation")
        elif q["kind"] == "term":
            missing = set(terms(q["query"])) - set(terms(texts[q["answer"]]))
            if missing:
                problems.append(f"{where}: {sorted(missing)} not in {q['answer']}")
    return problems


def split(queries):
    """Sets each query's "half": within each file and kind, alternately tuning and held-out."""
    seen = collections.Counter()
    for q in queries:
        q["half"] = HALVES[seen[q["file"], q["kind"]] % 2]
        seen[q["file"], q["kind"]] += 1


def ingest(store, conversations):
    """POSTs each of `conversations` (bodies of POST /ingest with a "key" besides) to the running
    service with the URL https://eval.invalid/STORE/KEY and returns the map of those URLs to
    keys. Exits when the service does not store one."""
    key_of = {f"https://eval.invalid/{store}/{c['key']}": c["key"] for c in conversations}
    for url, c in zip(key_of, conversations):
        body = {k: v for k, v in c.items() if k != "key"}
        answer = post("/ingest", dict(body, url=url))
        if answer["status"] != "stored":
            raise SystemExit(f"{c['key']} was not stored: {answer}")
    return key_of


def meaning_results(binary, store, conversations, queries):
    """Ingests `conversations` into a fresh service and returns each query's first LIMIT results
    of POST /search as [key, distance] lists."""
    with Service(binary):
        key_of = ingest(store, conversations)
        return [[[key_of[r["url"]], r["distance"]]
                 for r in post("/search", {"query": q["query"], "limit": LIMIT})["results"]]
                for q in queries]


def words_results(conversations, queries):
    """Each query's first LIMIT conversations by BM25 as [key, score] lists."""
    index = BM25([c["title"] + "\n" + c["content"] for c in conversations])
    return [[[conversations[i]["key"], score] for i, score in index.ranking(q["query"])[:LIMIT]]
            for q in queries]


def rank(results, answer):
    keys = [key for key, _ in results]
    return keys.index(answer) + 1 if answer in keys else None


def spread(values):
    """Minimum, 10th percentile, median, 90th percentile and maximum (nearest rank)."""
    ordered = sorted(values)
    if not ordered:
        return []
    return [ordered[round(p * (len(ordered) - 1))] for p in (0, 0.1, 0.5, 0.9, 1)]


def share(group, side, k):
    return sum(q[side]["rank"] is not None and q[side]["rank"] <= k for q in group) / len(group)


def first_scores(group, side):
    """The first result's score on `side` of each query of the kind none, and of each other query
    whose right conversation comes first; a query without a result counts as score 0."""
    return [(q[side]["results"] or [[None, 0.0]])[0][1] for q in group
            if q["kind"] == "none" or q[side]["rank"] == 1]


def print_tables(queries):
    groups = [(kind, half, [q for q in queries if (q["kind"], q["half"]) == (kind, half)])
              for kind in KINDS for half in HALVES]
    print(f"\n{'kind':<11}{'half':<10}{'queries':>7}  meaning: top-1  top-5   words: top-1  top-5")
    for kind, half, group in groups:
        if kind != "none":
            print(f"{kind:<11}{half:<10}{len(group):>7}{share(group, 'meaning', 1):>16.1%}"
                  f"{share(group, 'meaning', 5):>7.1%}{share(group, 'words', 1):>15.1%}"
                  f"{share(group, 'words', 5):>7.1%}")
    print("\nThe first result of the none queries, and of the others where it is the right one: "
          "min, 10%, median, 90%, max")
    print(f"{'kind':<11}{'half':<10}{'n':>4}{'distance (meaning)':>35}{'n':>6}"
          f"{'BM25 score (words)':>35}")
    for kind, half, group in groups:
        meaning, words = first_scores(group, "meaning"), first_scores(group, "words")
        print(f"{kind:<11}{half:<10}{len(meaning):>4}"
              + "".join(f"{v:>7.3f}" for v in spread(meaning)).rjust(35)
              + f"{len(words):>6}" + "".join(f"{v:>7.2f}" for v in spread(words)).rjust(35))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "release" / "ostrivane"))
    parser.add_argument("--check-only", action="store_true", help="check the sets and stop")
    parser.add_argument("--json", help="write every query's results and ranks to this file")
    parser.add_argument("--corpus", help="write the stores, their conversations and their queries "
                        "with halves to this file for memory_eval, and stop")
    args = parser.parse_args()

    subjects = json.loads((HERE / "subjects.json").read_text())
    fillers = json.loads((HERE / "filler.json").read_text())
    stores = {"memory": memory_store()}
    stores.update((p, paraphrase_store(subjects, fillers, p)) for p in PLACEMENTS)
    problems = check_memory_set(*stores["memory"]) + check_set(subjects, fillers)
    if problems:
        print("The evaluation sets are unsound:\n  " + "\n  ".join(problems), file=sys.stderr)
        return 1
    queries = [q for _, store_queries in stores.values() for q in store_queries]
    split(queries)
    counts = collections.Counter((q["kind"], q["half"]) for q in queries)
    print(f"{len(stores['memory'][0])} conversations of the memory set and {len(subjects)} in each "
          f"of {len(PLACEMENTS)} placements; queries (tuning + held-out): "
          + ", ".join(f"{k} {counts[k, HALVES[0]]} + {counts[k, HALVES[1]]}" for k in KINDS))
    if args.corpus:
        with open(args.corpus, "w") as out:
            json.dump({"stores": [{"name": name, "conversations": conversations,
                                   "queries": store_queries}
                                  for name, (conversations, store_queries) in stores.items()]},
                      out, ensure_ascii=False)
        return 0
    if args.check_only:
        return 0
    if not can_start(args.binary):
        return 1

    for store, (conversations, store_queries) in stores.items():
        meaning = meaning_results(args.binary, store, conversations, store_queries)
        words = words_results(conversations, store_queries)
        for q, m, w in zip(store_queries, meaning, words):
            q["meaning"] = {"rank": rank(m, q["answer"]), "results": m}
            q["words"] = {"rank": rank(w, q["answer"]), "results": w}
        print(f"{store}: {len(conversations)} conversations, {len(store_queries)} queries done",
              flush=True)
    print_tables(queries)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(queries, out, ensure_ascii=False, indent=1)
            out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
