#!/usr/bin/env python3
"""Prints the service's embedding times beside ONNX Runtime's on the same inputs.

usage: peer_bench.py MODEL_DIR EMBEDDING_BENCH [ONNX_FILE]

The service's figures come from EMBEDDING_BENCH (google-benchmark, wall-clock
time on one thread); ONNX Runtime's, when ONNX_FILE is given, from a session
limited to one thread, timed here. The inputs are those of embedding_bench:
texts of 16, 128 and 256 pieces built from a fixed list of one-piece words,
and a batch of 12 windows of 256 pieces (ONNX Runtime runs them one by one).
The fixture's first text checks that the ONNX model computes the same
embedding (cosine to the reference).
"""

import json
import os
import statistics
import subprocess
import sys
import time

WORDS = ["the", "meeting", "about", "our", "new", "database", "table", "was", "moved", "to",
         "next", "friday", "because", "several", "people", "are", "away"]
PIECES = [16, 128, 256]
BATCH_WINDOWS = 12
FIXTURE = os.path.join(os.path.dirname(__file__), "..", "tests", "support", "testdata",
                       "minilm_reference.json")


def ids_of(vocab, pieces):
    return ([vocab["[CLS]"]] + [vocab[WORDS[i % len(WORDS)]] for i in range(pieces - 2)]
            + [vocab["[SEP]"]])


def service_times(bench):
    """Wall-clock ms by benchmark name, from embedding_bench's JSON output."""
    out = subprocess.run(
        [bench, "--benchmark_filter=BM_Embed/path:[01]/pieces:[0-9]+/real_time$|BM_EmbedBatch",
         "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    report = json.loads(out)
    times = {b["name"]: b["real_time"] for b in report["benchmarks"]}
    return times, report["context"]


def onnx_times(onnx_file, vocab):
    import numpy as np
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = ort.InferenceSession(onnx_file, options, providers=["CPUExecutionProvider"])

    def run(ids):
        return session.run(None, {"input_ids": np.array([ids], dtype=np.int64)})[0][0]

    def timed(ids, repeats):
        run(ids)
        samples = []
        for _ in range(repeats):
            start = time.perf_counter()
            run(ids)
            samples.append((time.perf_counter() - start) * 1e3)
        return statistics.median(samples)

    with open(FIXTURE) as f:
        case = json.load(f)["cases"][0]
    got = run(case["ids"])
    want = np.array(case["embedding"])
    cosine = float(got @ want / np.linalg.norm(got) / np.linalg.norm(want))
    times = {n: timed(ids_of(vocab, n), 200 if n <= 16 else 40) for n in PIECES}
    times["batch"] = BATCH_WINDOWS * times[256]
    return times, cosine, ort.__version__


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    model_dir, bench = sys.argv[1], sys.argv[2]
    onnx_file = sys.argv[3] if len(sys.argv) == 4 and sys.argv[3] else None
    with open(os.path.join(model_dir, "vocab.txt"), encoding="utf-8") as f:
        vocab = {line.rstrip("\r\n"): i for i, line in enumerate(f)}

    service, context = service_times(bench)
    for key in sorted(k for k in context if k.startswith("path ")):
        print(f"{key}: {context[key]}")
    peer = None
    if onnx_file:
        peer, cosine, version = onnx_times(onnx_file, vocab)
        print(f"ONNX Runtime {version}, fp32, one thread; its embedding of the fixture's first "
              f"text has cosine {cosine:.6f} to the reference")

    rows = [(f"{n} pieces", f"BM_Embed/path:0/pieces:{n}/real_time",
             f"BM_Embed/path:1/pieces:{n}/real_time", n) for n in PIECES]
    rows.append((f"{BATCH_WINDOWS} x 256 pieces", "BM_EmbedBatch/path:0/threads:1/real_time",
                 "BM_EmbedBatch/path:1/threads:1/real_time", "batch"))
    print(f"{'input':<16}{'service':>12}{'service fp32':>14}{'ONNX Runtime':>14}{'ratio':>8}")
    for label, fastest, fp32, key in rows:
        line = f"{label:<16}{service[fastest]:>10.2f}ms{service[fp32]:>12.2f}ms"
        if peer:
            line += f"{peer[key]:>12.2f}ms{peer[key] / service[fastest]:>7.2f}x"
        print(line)
    if peer:
        print("ratio: ONNX Runtime's time over the service's (above 1: the service is faster)")


if __name__ == "__main__":
    main()
