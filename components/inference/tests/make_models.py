"""Writes the tiny ONNX models the inference tests and benchmarks run.

usage: make_models.py OUT_DIR VOCAB_SIZE
       make_models.py --encoder OUT_PATH LAYERS HIDDEN HEADS FF VOCAB [pair|hidden]

pair: no token type input; hidden: the last layer's rows as "last_hidden_state"
(a sentence embedder) in place of the one-logit head.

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


# Weights of the formula models: w[t] = ((7t mod 11) - 5) / 4096 for t < 512.
FORMULA_WEIGHTS = np.array([((7 * t) % 11 - 5) / 4096.0 for t in range(512)], dtype=np.float64)


def const(name, value, dtype):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def formula(path, with_types=True, pad_term=True, batch_term=True, output="logits", logits_per_row=1,
            zero=False, extra_output=None, empty_output=False, out_type=TensorProto.FLOAT):
    """Per row i of ids x, mask m and types y, in 64-bit floats:
         logit_i = sum_t w[t] * (m*(x + 3y + 1) + pad_term*(1 - m)*x/2) + batch_term*(rows - 1)/4
       so the position of every id, each padding id and the batch size show in the score."""
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["x"], to=TensorProto.DOUBLE),
        helper.make_node("Cast", ["attention_mask"], ["m"], to=TensorProto.DOUBLE),
        helper.make_node("Shape", ["input_ids"], ["shape"]),
        helper.make_node("Slice", ["shape", "one", "two"], ["width"]),
        helper.make_node("Slice", ["shape", "zero_i", "one"], ["rows_i"]),
        helper.make_node("Slice", ["W", "zero_i", "width"], ["w"]),
        helper.make_node("Add", ["x", "one_d"], ["x1"]),
    ]
    real = "x1"
    if with_types:
        nodes += [
            helper.make_node("Cast", ["token_type_ids"], ["y"], to=TensorProto.DOUBLE),
            helper.make_node("Mul", ["y", "three_d"], ["y3"]),
            helper.make_node("Add", ["x1", "y3"], ["xy"]),
        ]
        real = "xy"
    nodes.append(helper.make_node("Mul", ["m", real], ["g_real"]))
    g = "g_real"
    if pad_term:
        nodes += [
            helper.make_node("Sub", ["one_d", "m"], ["unmasked"]),
            helper.make_node("Mul", ["unmasked", "x"], ["pad_x"]),
            helper.make_node("Mul", ["pad_x", "half_d"], ["pad_half"]),
            helper.make_node("Add", ["g_real", "pad_half"], ["g"]),
        ]
        g = "g"
    nodes += [
        helper.make_node("Mul", [g, "w"], ["gw"]),
        helper.make_node("ReduceSum", ["gw", "one"], ["s"], keepdims=1),
    ]
    total = "s"
    if batch_term:
        nodes += [
            helper.make_node("Cast", ["rows_i"], ["rows"], to=TensorProto.DOUBLE),
            helper.make_node("Sub", ["rows", "one_d"], ["rows1"]),
            helper.make_node("Mul", ["rows1", "quarter_d"], ["batch"]),
            helper.make_node("Add", ["s", "batch"], ["total"]),
        ]
        total = "total"
    if zero:
        nodes.append(helper.make_node("Mul", [total, "zero_d"], ["zeroed"]))
        total = "zeroed"
    if logits_per_row == 2:
        nodes.append(helper.make_node("Concat", [total, total], ["twice"], axis=1))
        total = "twice"
    if empty_output:
        nodes.append(helper.make_node("Slice", [total, "zero_i", "zero_i", "one"], ["nothing"]))
        total = "nothing"
    nodes.append(helper.make_node("Cast", [total], [output], to=out_type))
    outputs = [helper.make_tensor_value_info(output, out_type, ["batch", "cols"])]
    if extra_output:
        nodes += [
            helper.make_node("Add", [total, "hundred_d"], ["shifted"]),
            helper.make_node("Cast", ["shifted"], [extra_output], to=TensorProto.FLOAT),
        ]
        outputs.append(helper.make_tensor_value_info(extra_output, TensorProto.FLOAT, ["batch", "cols"]))
    names = ["input_ids", "attention_mask"] + (["token_type_ids"] if with_types else [])
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"]) for n in names]
    inits = [
        numpy_helper.from_array(FORMULA_WEIGHTS, "W"),
        const("zero_i", [0], np.int64), const("one", [1], np.int64), const("two", [2], np.int64),
        const("one_d", 1.0, np.float64), const("three_d", 3.0, np.float64), const("half_d", 0.5, np.float64),
        const("quarter_d", 0.25, np.float64), const("zero_d", 0.0, np.float64), const("hundred_d", 100.0, np.float64),
    ]
    save(helper.make_graph(nodes, "formula", inputs, outputs, inits), path)


def foldable(path):
    # y = x + c1 * c2: the engine's basic optimisations fold the product into one constant.
    graph = helper.make_graph(
        [helper.make_node("Mul", ["c1", "c2"], ["c"]), helper.make_node("Add", ["x", "c"], ["y"])],
        "foldable",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n"])],
        [const("c1", [2.0], np.float32), const("c2", [3.0], np.float32)],
    )
    save(graph, path)


def no_output(path):
    # A defective pair model: it reads its inputs and gives no output.
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"])
              for n in ("input_ids", "attention_mask")]
    nodes = [helper.make_node("Add", ["input_ids", "attention_mask"], ["unused"])]
    save(helper.make_graph(nodes, "no_output", inputs, []), path)


def encoder(path, layers, hidden, heads, ff, vocab, pair=False, seed=7, states=False):
    """A BERT-shaped encoder with random weights (fp32) and a one-logit head,
    for timing: embeddings, then per layer self-attention and a feed-forward
    block, each with a residual and a layer norm. With states, the output is
    the last layer's rows, "last_hidden_state" [batch, seq, hidden]."""
    rng = np.random.default_rng(seed)
    inits, nodes = [], []

    def weight(name, *shape):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * 0.02).astype(np.float32), name))
        return name

    def ones(name, n):
        inits.append(numpy_helper.from_array(np.ones(n, dtype=np.float32), name))
        return name

    def zeros(name, n):
        inits.append(numpy_helper.from_array(np.zeros(n, dtype=np.float32), name))
        return name

    def layer_norm(x, name):
        nodes.append(helper.make_node("LayerNormalization", [x, ones(name + "_g", hidden), zeros(name + "_b", hidden)],
                                      [name], axis=-1, epsilon=1e-12))
        return name

    head_dim = hidden // heads
    inits += [
        const("neg", -10000.0, np.float32), const("one_f", 1.0, np.float32),
        const("scale", 1.0 / np.sqrt(head_dim), np.float32), const("sqrt2", np.sqrt(2.0), np.float32),
        const("half", 0.5, np.float32), const("split_shape", [0, 0, heads, head_dim], np.int64),
        const("merge_shape", [0, 0, hidden], np.int64), const("axes12", [1, 2], np.int64),
        const("first", [0], np.int64), const("one_i", [1], np.int64), const("axis1", [1], np.int64),
    ]
    nodes += [
        helper.make_node("Gather", [weight("word", vocab, hidden), "input_ids"], ["we"], axis=0),
        helper.make_node("Shape", ["input_ids"], ["ishape"]),
        helper.make_node("Slice", ["ishape", "one_i", "two_i"], ["seq_len"]),
        helper.make_node("Squeeze", ["seq_len", "first"], ["seq_scalar"]),
        helper.make_node("Range", ["zero_s", "seq_scalar", "one_s"], ["positions"]),
        helper.make_node("Gather", [weight("pos", 512, hidden), "positions"], ["pe"], axis=0),
        helper.make_node("Add", ["we", "pe"], ["e1"]),
    ]
    inits += [const("two_i", [2], np.int64), const("zero_s", 0, np.int64), const("one_s", 1, np.int64)]
    x = "e1"
    if not pair:
        nodes += [
            helper.make_node("Gather", [weight("types", 2, hidden), "token_type_ids"], ["te"], axis=0),
            helper.make_node("Add", ["e1", "te"], ["e2"]),
        ]
        x = "e2"
    x = layer_norm(x, "emb_ln")
    # Attention bias: 0 on real tokens, -10000 on padding, shaped [batch, 1, 1, seq].
    nodes += [
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["one_f", "mask_f"], ["inv_mask"]),
        helper.make_node("Mul", ["inv_mask", "neg"], ["bias2"]),
        helper.make_node("Unsqueeze", ["bias2", "axes12"], ["bias"]),
    ]
    for l in range(layers):
        p = f"l{l}_"

        def proj(src, name, n_in, n_out):
            nodes.extend([
                helper.make_node("MatMul", [src, weight(p + name + "_w", n_in, n_out)], [p + name + "_mm"]),
                helper.make_node("Add", [p + name + "_mm", zeros(p + name + "_bias", n_out)], [p + name]),
            ])
            return p + name

        def split(t):
            nodes.extend([
                helper.make_node("Reshape", [t, "split_shape"], [t + "_r"]),
                helper.make_node("Transpose", [t + "_r"], [t + "_t"], perm=[0, 2, 1, 3]),
            ])
            return t + "_t"

        q, k, v = (split(proj(x, n, hidden, hidden)) for n in ("q", "k", "v"))
        nodes += [
            helper.make_node("Transpose", [k], [p + "kt"], perm=[0, 1, 3, 2]),
            helper.make_node("MatMul", [q, p + "kt"], [p + "scores"]),
            helper.make_node("Mul", [p + "scores", "scale"], [p + "scaled"]),
            helper.make_node("Add", [p + "scaled", "bias"], [p + "masked"]),
            helper.make_node("Softmax", [p + "masked"], [p + "probs"], axis=-1),
            helper.make_node("MatMul", [p + "probs", v], [p + "ctx"]),
            helper.make_node("Transpose", [p + "ctx"], [p + "ctx_t"], perm=[0, 2, 1, 3]),
            helper.make_node("Reshape", [p + "ctx_t", "merge_shape"], [p + "ctx_m"]),
        ]
        attn = proj(p + "ctx_m", "o", hidden, hidden)
        nodes.append(helper.make_node("Add", [x, attn], [p + "res1"]))
        x1 = layer_norm(p + "res1", p + "ln1")
        h = proj(x1, "ff1", hidden, ff)
        nodes += [  # GELU by the error function
            helper.make_node("Div", [h, "sqrt2"], [p + "g_d"]),
            helper.make_node("Erf", [p + "g_d"], [p + "g_e"]),
            helper.make_node("Add", [p + "g_e", "one_f"], [p + "g_1"]),
            helper.make_node("Mul", [h, p + "g_1"], [p + "g_m"]),
            helper.make_node("Mul", [p + "g_m", "half"], [p + "gelu"]),
        ]
        h2 = proj(p + "gelu", "ff2", ff, hidden)
        nodes.append(helper.make_node("Add", [x1, h2], [p + "res2"]))
        x = layer_norm(p + "res2", p + "ln2")
    if states:
        nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
        outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", hidden])]
    else:
        nodes += [
            helper.make_node("Gather", [x, "zero_s"], ["cls"], axis=1),
            helper.make_node("MatMul", ["cls", weight("head_w", hidden, 1)], ["head_mm"]),
            helper.make_node("Add", ["head_mm", zeros("head_b", 1)], ["logits"]),
        ]
        outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", 1])]
    names = ["input_ids", "attention_mask"] + ([] if pair else ["token_type_ids"])
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"]) for n in names]
    # Opset 17 for the layer norm operator, which the engine runs as one kernel.
    model = helper.make_model(helper.make_graph(nodes, "encoder", inputs, outputs, inits),
                              opset_imports=[helper.make_opsetid("", 17)], producer_name="bv-bench")
    model.ir_version = 8
    onnx.save(model, path)


def main():
    if sys.argv[1] == "--encoder":
        path, layers, hidden, heads, ff, vocab = sys.argv[2], *map(int, sys.argv[3:8])
        flag = sys.argv[8] if len(sys.argv) > 8 else ""
        encoder(path, layers, hidden, heads, ff, vocab, pair=flag == "pair", states=flag == "hidden")
        return
    out, vocab = sys.argv[1], int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    tiny(os.path.join(out, "tiny.onnx"))
    bert(os.path.join(out, "bert384.onnx"), vocab, 384)
    bert(os.path.join(out, "bert768.onnx"), vocab, 768)
    bert(os.path.join(out, "bert_no_hidden.onnx"), vocab, 384, output="pooled")
    foldable(os.path.join(out, "foldable.onnx"))
    no_output(os.path.join(out, "pair_no_output.onnx"))
    formula(os.path.join(out, "cross_formula.onnx"))
    formula(os.path.join(out, "cross_masked.onnx"), pad_term=False, batch_term=False)
    formula(os.path.join(out, "cross_two_logits.onnx"), logits_per_row=2)
    formula(os.path.join(out, "cross_no_logits.onnx"), output="scores")
    formula(os.path.join(out, "cross_zero.onnx"), zero=True)
    formula(os.path.join(out, "cross_double_logits.onnx"), out_type=TensorProto.DOUBLE)
    formula(os.path.join(out, "pair_int_out.onnx"), with_types=False, batch_term=False, output="pair_out",
            out_type=TensorProto.INT64)
    formula(os.path.join(out, "pair_formula.onnx"), with_types=False, batch_term=False, output="pair_out",
            extra_output="logits")
    formula(os.path.join(out, "pair_empty.onnx"), with_types=False, batch_term=False, output="pair_out",
            empty_output=True)


if __name__ == "__main__":
    main()
