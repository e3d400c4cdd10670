"""Writes the tiny ONNX models the inference tests and benchmarks run.

usage: make_models.py OUT_DIR VOCAB_SIZE

The weights follow closed formulas that the C++ tests evaluate on their own,
so every expected value is computed independently of this script.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="bv-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def tiny(path):
    # y = x @ W + b with W[i][j] = (2i + j + 1) / 4, b = [0.5, -1]; z = 3k as floats.
    w = np.array([[(2 * i + j + 1) / 4.0 for j in range(2)] for i in range(3)], dtype=np.float32)
    b = np.array([0.5, -1.0], dtype=np.float32)
    graph = helper.make_graph(
        [
            helper.make_node("MatMul", ["x", "W"], ["xw"]),
            helper.make_node("Add", ["xw", "B"], ["y"]),
            helper.make_node("Mul", ["k", "three"], ["k3"]),
            helper.make_node("Cast", ["k3"], ["z"], to=TensorProto.FLOAT),
        ],
        "tiny",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3]),
            helper.make_tensor_value_info("k", TensorProto.INT64, ["n"]),
        ],
        [
            helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 2]),
            helper.make_tensor_value_info("z", TensorProto.FLOAT, ["n"]),
        ],
        [
            numpy_helper.from_array(w, "W"),
            numpy_helper.from_array(b, "B"),
            numpy_helper.from_array(np.array(3, dtype=np.int64), "three"),
        ],
    )
    save(graph, path)


def bert(path, vocab, dim, output="last_hidden_state"):
    # row(t) = E[id_t] + mask_t * M + type_t * T with
    #   E[v][d] = ((31v + 17d) mod 101 - 50) / 64, M[d] = ((7d mod 13) - 6) / 32, T[d] = 1.
    v = np.arange(vocab).reshape(-1, 1)
    d = np.arange(dim).reshape(1, -1)
    table = (((31 * v + 17 * d) % 101) - 50).astype(np.float32) / 64.0
    mask_bias = (((7 * np.arange(dim)) % 13) - 6).astype(np.float32) / 32.0
    type_bias = np.ones(dim, dtype=np.float32)
    nodes = [
        helper.make_node("Gather", ["E", "input_ids"], ["rows"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_u"]),
        helper.make_node("Mul", ["mask_u", "M"], ["mask_rows"]),
        helper.make_node("Cast", ["token_type_ids"], ["type_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["type_f", "last_axis"], ["type_u"]),
        helper.make_node("Mul", ["type_u", "T"], ["type_rows"]),
        helper.make_node("Add", ["rows", "mask_rows"], ["with_mask"]),
        helper.make_node("Add", ["with_mask", "type_rows"], [output]),
    ]
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    outputs = [helper.make_tensor_value_info(output, TensorProto.FLOAT, ["batch", "seq", dim])]
    inits = [
        numpy_helper.from_array(table, "E"),
        numpy_helper.from_array(mask_bias, "M"),
        numpy_helper.from_array(type_bias, "T"),
        numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis"),
    ]
    save(helper.make_graph(nodes, "bert", inputs, outputs, inits), path)


def main():
    out, vocab = sys.argv[1], int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    tiny(os.path.join(out, "tiny.onnx"))
    bert(os.path.join(out, "bert384.onnx"), vocab, 384)
    bert(os.path.join(out, "bert768.onnx"), vocab, 768)
    bert(os.path.join(out, "bert_no_hidden.onnx"), vocab, 384, output="pooled")


if __name__ == "__main__":
    main()
