"""The reranker (src/embedding/cross_encoder.h) against a reference of its own: the logits of
ms-marco-MiniLM-L6-v2 for (query, passage) pairs computed here with NumPy from the model's
safetensors file, over the pieces of Hugging Face's tokenizers library (BERT's normaliser,
pre-tokeniser and WordPiece over the model's vocab.txt, the pair built as BertTokenizer builds
it). The C++ side runs through tests/cross_encoder_scores, on fp32 and on the fastest path.

Runs no service. Needs numpy and tokenizers from build/venv (tests/requirements-reference.txt).
"""
import json
import os
import pathlib
import struct
import subprocess
import sys
import unittest

import numpy as np
from tokenizers import Tokenizer, models, normalizers, pre_tokenizers

REPO = pathlib.Path(__file__).resolve().parent.parent
MODEL = pathlib.Path(os.environ.get("OSTRIVANE_RERANKER_DIR",
                                    REPO / "models" / "ms-marco-MiniLM-L6-v2"))
PROGRAM = os.environ["OSTRIVANE_CROSS_ENCODER_SCORES"]
MAX_PIECES, QUERY_PIECES = 256, 64

BERLIN = "How many people live in Berlin?"
# (query, passage); the first two are the relevant and the unrelated passage of one query.
PAIRS = [
    (BERLIN, "Berlin has a population of 3,520,031 registered inhabitants in an area of "
             "891.82 square kilometers."),
    (BERLIN, "New York City is famous for the Metropolitan Museum of Art."),
    (BERLIN, "Berlin ist die Hauptstadt Deutschlands; über drei Millionen Menschen wohnen dort."),
    ("why does my sourdough starter smell like acetone",
     "User: My starter smells of acetone and barely rises.\n\nAssistant: Feed it twice a day "
     "with equal weights of flour and water, and keep it somewhere warm."),
    ("why does my sourdough starter smell like acetone", ""),
    ("what should I pack for a beach holiday in Zanzibar? " * 12,   # cut to QUERY_PIECES
     "Light cotton, a hat, reef-safe sunscreen and sandals you can walk in. " * 30),  # cut to fit
]


def read_safetensors(path):
    """Every F32 tensor of a safetensors file, by name, as float64 arrays."""
    data = path.read_bytes()
    (size,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + size])
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__" or entry["dtype"] != "F32":
            continue
        begin, end = entry["data_offsets"]
        values = np.frombuffer(data, dtype="<f4", count=(end - begin) // 4, offset=8 + size + begin)
        tensors[name] = values.reshape(entry["shape"]).astype(np.float64)
    return tensors


def tokenizer():
    vocabulary = {}
    with open(MODEL / "vocab.txt", encoding="utf-8") as lines:
        for i, line in enumerate(lines):
            vocabulary[line.rstrip("\n")] = i
    model = Tokenizer(models.WordPiece(vocabulary, unk_token="[UNK]", max_input_chars_per_word=100))
    model.normalizer = normalizers.BertNormalizer(lowercase=True)
    model.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    return model, vocabulary["[CLS]"], vocabulary["[SEP]"]


def pair_ids(tokens, query, passage):
    """[CLS] query [SEP] passage [SEP] with the query cut to QUERY_PIECES and the passage to what
    then fits; returns the ids and the token types."""
    model, cls, sep = tokens
    q = model.encode(query, add_special_tokens=False).ids[:QUERY_PIECES]
    p = model.encode(passage, add_special_tokens=False).ids[:MAX_PIECES - 3 - len(q)]
    ids = [cls, *q, sep, *p, sep]
    return ids, [0] * (len(q) + 2) + [1] * (len(p) + 1)


def layer_norm(x, weight, bias, eps=1e-12):
    mean = x.mean(-1, keepdims=True)
    variance = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(variance + eps) * weight + bias


def gelu(x):
    from math import erf
    return 0.5 * x * (1 + np.vectorize(erf)(x / np.sqrt(2)))


def logit(w, ids, types, layers=6, heads=12):
    """BertForSequenceClassification's one logit, in float64."""
    n = len(ids)
    x = (w["bert.embeddings.word_embeddings.weight"][ids]
         + w["bert.embeddings.position_embeddings.weight"][:n]
         + w["bert.embeddings.token_type_embeddings.weight"][types])
    x = layer_norm(x, w["bert.embeddings.LayerNorm.weight"], w["bert.embeddings.LayerNorm.bias"])
    for i in range(layers):
        p = f"bert.encoder.layer.{i}."

        def dense(v, name):
            return v @ w[p + name + ".weight"].T + w[p + name + ".bias"]
        q, k, v = (dense(x, "attention.self." + t) for t in ("query", "key", "value"))
        size = q.shape[1] // heads
        split = [m.reshape(n, heads, size).transpose(1, 0, 2) for m in (q, k, v)]
        scores = split[0] @ split[1].transpose(0, 2, 1) / np.sqrt(size)
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        scores /= scores.sum(-1, keepdims=True)
        context = (scores @ split[2]).transpose(1, 0, 2).reshape(n, heads * size)
        x = layer_norm(x + dense(context, "attention.output.dense"),
                       w[p + "attention.output.LayerNorm.weight"],
                       w[p + "attention.output.LayerNorm.bias"])
        inner = gelu(dense(x, "intermediate.dense"))
        x = layer_norm(x + dense(inner, "output.dense"), w[p + "output.LayerNorm.weight"],
                       w[p + "output.LayerNorm.bias"])
    pooled = np.tanh(w["bert.pooler.dense.weight"] @ x[0] + w["bert.pooler.dense.bias"])
    return float(w["classifier.weight"][0] @ pooled + w["classifier.bias"][0])


def cpp_scores(precision, threads):
    pairs = [{"query": q, "passage": p} for q, p in PAIRS]
    done = subprocess.run([PROGRAM, str(MODEL), precision, str(threads)], input=json.dumps(pairs),
                          capture_output=True, text=True, check=True, timeout=600)
    return json.loads(done.stdout)


class CrossEncoderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        weights = read_safetensors(MODEL / "model.safetensors")
        tokens = tokenizer()
        cls.reference = []
        for query, passage in PAIRS:
            ids, types = pair_ids(tokens, query, passage)
            cls.reference.append((ids, types, logit(weights, ids, types)))

    def test_fp32_gives_the_reference_logits_over_the_reference_pieces(self):
        for threads in (1, 3):
            for (query, passage), (ids, types, expected), got in zip(
                    PAIRS, self.reference, cpp_scores("fp32", threads)):
                with self.subTest(threads=threads, query=query[:30], passage=passage[:30]):
                    self.assertEqual(got["ids"], ids)
                    self.assertEqual(got["passage_start"], types.index(1))
                    self.assertAlmostEqual(got["score"], expected, delta=1e-3)

    def test_the_fastest_path_ranks_as_the_reference_does(self):
        # The fastest path may round its products to bf16: its logits stay near the reference's,
        # and the order of a clearly relevant and a clearly unrelated passage does not move.
        got = [pair["score"] for pair in cpp_scores("fastest", 2)]
        for score, (_, _, expected) in zip(got, self.reference):
            self.assertAlmostEqual(score, expected, delta=0.5)
        self.assertGreater(got[0], got[1] + 5)

    def test_the_reference_itself_tells_relevant_from_unrelated(self):
        relevant, unrelated = self.reference[0][2], self.reference[1][2]
        self.assertGreater(relevant, 5)
        self.assertLess(unrelated, -5)
        self.assertEqual(len(self.reference[5][0]), MAX_PIECES)
        self.assertEqual(self.reference[5][1].index(1), QUERY_PIECES + 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
