#!/usr/bin/env python3
"""Builds an ONNX model of all-MiniLM-L6-v2 from the checkout's model files.

The graph is the service's own computation, written with the `onnx` package
from config.json and model.safetensors: embeddings, the BERT encoder layers
with exact (erf) GELU, mean pooling over all pieces and L2 normalisation. Its
input is `input_ids`, int64 [1, pieces] (token type 0, no padding); its output
`embedding`, float [1, hidden]. The weights stay fp32.

It exists only to time ONNX Runtime against the service (tools/peer-bench),
so that the comparison needs nothing from outside PyPI.

usage: make_onnx_model.py MODEL_DIR OUTPUT.onnx
"""

import json
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17  # LayerNormalization


def read_safetensors(path):
    """The F32 tensors of a safetensors file, by name, as numpy arrays."""
    with open(path, "rb") as f:
        data = f.read()
    (header_size,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + header_size])
    base = 8 + header_size
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__" or entry["dtype"] != "F32":
            continue
        begin, end = entry["data_offsets"]
        values = np.frombuffer(data[base + begin : base + end], dtype="<f4")
        tensors[name] = values.reshape(entry["shape"]).copy()
    return tensors


class Graph:
    """Nodes and initialisers, with generated value names."""

    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def constant(self, values, hint="c"):
        name = self.name(hint)
        self.initializers.append(numpy_helper.from_array(np.asarray(values), name))
        return name

    def op(self, op_type, inputs, hint=None, **attributes):
        out = self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attributes))
        return out

    def linear(self, x, weight, bias):
        """x @ weight^T + bias, weight stored [out][in] as the file has it."""
        product = self.op("MatMul", [x, self.constant(weight.T.copy(), "w")])
        return self.op("Add", [product, self.constant(bias, "b")])

    def layer_norm(self, x, gamma, beta, eps):
        return self.op("LayerNormalization",
                       [x, self.constant(gamma, "gamma"), self.constant(beta, "beta")],
                       axis=-1, epsilon=eps)


def build(model_dir, output):
    with open(f"{model_dir}/config.json") as f:
        config = json.load(f)
    t = read_safetensors(f"{model_dir}/model.safetensors")
    hidden = config["hidden_size"]
    heads = config["num_attention_heads"]
    head_size = hidden // heads
    eps = config["layer_norm_eps"]
    g = Graph()

    # Embeddings: word rows, the first `pieces` position rows, the type-0 row.
    ids = "input_ids"
    pieces = g.op("Gather", [g.op("Shape", [ids]), g.constant(np.array(1, dtype=np.int64))])
    positions = g.op("Range", [g.constant(np.array(0, dtype=np.int64)), pieces,
                               g.constant(np.array(1, dtype=np.int64))])
    x = g.op("Add", [g.op("Gather", [g.constant(t["embeddings.word_embeddings.weight"]), ids]),
                     g.op("Gather", [g.constant(t["embeddings.position_embeddings.weight"]),
                                     positions])])
    x = g.op("Add", [x, g.constant(t["embeddings.token_type_embeddings.weight"][0])])
    x = g.layer_norm(x, t["embeddings.LayerNorm.weight"], t["embeddings.LayerNorm.bias"], eps)

    split_shape = g.constant(np.array([1, -1, heads, head_size], dtype=np.int64))
    merged_shape = g.constant(np.array([1, -1, hidden], dtype=np.int64))
    scale = g.constant(np.array(1.0 / np.sqrt(head_size), dtype=np.float32))
    half = g.constant(np.array(0.5, dtype=np.float32))
    one = g.constant(np.array(1.0, dtype=np.float32))
    root2 = g.constant(np.array(np.sqrt(2.0), dtype=np.float32))
    for i in range(config["num_hidden_layers"]):
        p = f"encoder.layer.{i}."

        def heads_of(projection, perm):
            y = g.linear(x, t[p + f"attention.self.{projection}.weight"],
                         t[p + f"attention.self.{projection}.bias"])
            return g.op("Transpose", [g.op("Reshape", [y, split_shape])], perm=perm)

        query = heads_of("query", [0, 2, 1, 3])
        key = heads_of("key", [0, 2, 3, 1])
        value = heads_of("value", [0, 2, 1, 3])
        scores = g.op("Mul", [g.op("MatMul", [query, key]), scale])
        context = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), value])
        context = g.op("Reshape", [g.op("Transpose", [context], perm=[0, 2, 1, 3]), merged_shape])
        attended = g.linear(context, t[p + "attention.output.dense.weight"],
                            t[p + "attention.output.dense.bias"])
        x = g.layer_norm(g.op("Add", [attended, x]), t[p + "attention.output.LayerNorm.weight"],
                         t[p + "attention.output.LayerNorm.bias"], eps)
        inner = g.linear(x, t[p + "intermediate.dense.weight"], t[p + "intermediate.dense.bias"])
        # GELU(x) = x/2 (1 + erf(x / sqrt 2)), the exact form.
        erf = g.op("Erf", [g.op("Div", [inner, root2])])
        inner = g.op("Mul", [g.op("Mul", [inner, half]), g.op("Add", [erf, one])])
        out = g.linear(inner, t[p + "output.dense.weight"], t[p + "output.dense.bias"])
        x = g.layer_norm(g.op("Add", [out, x]), t[p + "output.LayerNorm.weight"],
                         t[p + "output.LayerNorm.bias"], eps)

    pooled = g.op("ReduceMean", [x], axes=[1], keepdims=0)
    g.nodes.append(helper.make_node("LpNormalization", [pooled], ["embedding"], axis=1, p=2))

    graph = helper.make_graph(
        g.nodes, "all-MiniLM-L6-v2",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "pieces"])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, hidden])],
        g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, output)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build(sys.argv[1], sys.argv[2])
