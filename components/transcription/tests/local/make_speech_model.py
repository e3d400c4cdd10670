"""Writes a tiny streaming transducer in the recognizer library's LSTM form.

usage: make_speech_model.py OUT_DIR [--no-metadata] [--size=full] [--word=WORD]

Files: encoder-epoch-99-avg-1.int8.onnx, decoder-epoch-99-avg-1.onnx,
joiner-epoch-99-avg-1.int8.onnx, tokens.txt and the BPE vocabulary as
test.vocab (the catalogue's writer places it as bpe.vocab).

The encoder takes chunks of 40 feature frames, moves on by 32 and gives one
output frame per 4 input frames (the usual 4x time reduction, so endpoint
seconds hold): [s, 1, 0, 0], where s is near 1 when the frame group's mean
log-mel energy is above -8 (speech) and near 0 for silence. The decoder gives
[0, 0, w, 0] with w = 1 when the last token was a word. The joiner then makes
blank win in silence and after a word, and "HELLO" win in speech, with
"YELLOW" only 0.1 behind, so a hotword decides between the two.
With --no-metadata the encoder lacks the metadata the library reads.
With --word=WORD speech decodes to WORD (upper case) in place of "HELLO".

With --size=full the files take the published release's sizes and shapes
(a 500-token table, 12 encoder layers with 512-wide outputs and 1024-wide
cells, int8 encoder and joiner weights, a float decoder embedding), with
random weights, for benchmarks of loading and verifying a model of the real
size. The extra weights feed a product that is multiplied by zero and added
to an output, so the outputs, and with them the decoding, stay the same.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
BASE_TOKENS = ["<blk>", "<sos/eos>", "<unk>", "\u2581HELLO", "\u2581YELLOW", "\u2581"] + [chr(c) for c in range(65, 91)]
TOKENS = list(BASE_TOKENS)
V = len(TOKENS)
FULL = False
# The published release's file sizes and shapes.
FULL_BYTES = {"encoder": 187823992, "decoder": 2092566, "joiner": 259335}
FULL_TOKENS = 500
FULL_LAYERS, FULL_D_MODEL, FULL_HIDDEN = 12, 512, 1024
RNG = np.random.default_rng(7)
BLANK, HELLO, YELLOW = 0, 3, 4
# Mean log-mel energies of samples in [-1, 1]: digital silence sits at
# log(float epsilon), about -15.9; speech well above -8.
OFFSET = 8.0


def save(graph, path, meta):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="bv-tests")
    save_model(model, path, meta)


def save_model(model, path, meta):
    model.ir_version = 8
    for key, value in meta.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def with_ballast(build, path, meta, source, width, part, int8):
    """Builds the graph with random weights W of `width` rows, fed by the
    [N, width] tensor `source`, whose product is zeroed and added to the
    first output, so the file reaches the release's size for `part`."""
    target = FULL_BYTES[part]
    layers = FULL_LAYERS if part == "encoder" else 1
    unit = width * (1 if int8 else 4)

    def make(cols):
        nodes, inits = [], []
        a = source
        if int8:
            nodes.append(helper.make_node("Cast", [source], ["ballast_a"], to=TensorProto.UINT8))
            a = "ballast_a"
        sums = []
        for i in range(layers):
            n = cols if i < layers - 1 else cols + extra[0]
            w = RNG.integers(-128, 128, size=(width, n), dtype=np.int8) if int8 else \
                RNG.standard_normal((width, n)).astype(np.float32)
            inits.append(const(f"ballast_w{i}", w))
            if int8:
                nodes.append(helper.make_node("MatMulInteger", [a, f"ballast_w{i}"], [f"ballast_p{i}"]))
                nodes.append(helper.make_node("Cast", [f"ballast_p{i}"], [f"ballast_f{i}"], to=TensorProto.FLOAT))
            else:
                nodes.append(helper.make_node("MatMul", [a, f"ballast_w{i}"], [f"ballast_f{i}"]))
            nodes.append(helper.make_node("ReduceSum", [f"ballast_f{i}"], [f"ballast_s{i}"], keepdims=0))
            sums.append(f"ballast_s{i}")
        nodes.append(helper.make_node("Sum", sums, ["ballast_sum"]))
        nodes.append(helper.make_node("Mul", ["ballast_sum", "ballast_zero"], ["ballast"]))
        inits.append(const("ballast_zero", np.array(0.0, dtype=np.float32)))
        graph = build(nodes, inits, "ballast")
        model = helper.make_model(graph, opset_imports=OPSET, producer_name="bv-tests")
        model.ir_version = 8
        for key, value in meta.items():
            entry = model.metadata_props.add()
            entry.key, entry.value = key, str(value)
        return model

    extra = [0]
    cols = max(1, target // (layers * unit))
    model = make(cols)
    for _ in range(4):
        short = target - model.ByteSize()
        if 0 <= short < unit + 16:
            break
        extra[0] += short // unit - (1 if short < 0 else 0)
        model = make(cols)
    # The last bytes: a padding text in the model's description.
    for _ in range(4):
        short = target - model.ByteSize()
        if short == 0:
            break
        model.doc_string = "x" * max(0, len(model.doc_string) + short)
    save_model(model, path, {})


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def encoder(path, with_meta):
    f = TensorProto.FLOAT
    layers, d_model, hidden = (FULL_LAYERS, FULL_D_MODEL, FULL_HIDDEN) if FULL else (1, 4, 4)
    meta = {"model_type": "lstm", "num_encoder_layers": layers, "T": 40, "decode_chunk_len": 32,
            "rnn_hidden_size": hidden, "d_model": d_model} if with_meta else {}

    def build(extra_nodes, extra_inits, ballast):
        out = "encoder_pre" if ballast else "encoder_out"
        tail = [helper.make_node("Add", ["encoder_pre", ballast], ["encoder_out"])] if ballast else []
        return helper.make_graph(
        [
            helper.make_node("Slice", ["x", "start", "stop", "axis"], ["xs"]),
            helper.make_node("Reshape", ["xs", "groups"], ["xg"]),
            helper.make_node("ReduceMean", ["xg"], ["energy"], axes=[2], keepdims=1),
            helper.make_node("Add", ["energy", "offset"], ["shifted"]),
            helper.make_node("Sigmoid", ["shifted"], ["s"]),
            helper.make_node("Mul", ["s", "first"], ["sv"]),
            helper.make_node("Add", ["sv", "second"], [out]),
            helper.make_node("Identity", ["h"], ["next_h"]),
            helper.make_node("Identity", ["c"], ["next_c"]),
        ] + extra_nodes + tail,
        "encoder",
        [
            helper.make_tensor_value_info("x", f, ["N", 40, 80]),
            helper.make_tensor_value_info("h", f, [layers, "N", d_model]),
            helper.make_tensor_value_info("c", f, [layers, "N", hidden]),
        ],
        [
            helper.make_tensor_value_info("encoder_out", f, ["N", 8, 4]),
            helper.make_tensor_value_info("next_h", f, [layers, "N", d_model]),
            helper.make_tensor_value_info("next_c", f, [layers, "N", hidden]),
        ],
        extra_inits + [
            const("start", np.array([0], dtype=np.int64)),
            const("stop", np.array([32], dtype=np.int64)),
            const("axis", np.array([1], dtype=np.int64)),
            const("groups", np.array([0, 8, 320], dtype=np.int64)),
            const("offset", np.array(OFFSET, dtype=np.float32)),
            const("first", np.array([1, 0, 0, 0], dtype=np.float32)),
            const("second", np.array([0, 1, 0, 0], dtype=np.float32)),
        ],
        )

    if FULL:
        # The ballast reads the first d_model feature values of each chunk.
        head = [helper.make_node("Reshape", ["x", "feat_flat"], ["feat"]),
                helper.make_node("Slice", ["feat", "start", "feat_stop", "axis"], ["feat_head"])]
        head_inits = [const("feat_flat", np.array([0, 3200], dtype=np.int64)),
                      const("feat_stop", np.array([d_model], dtype=np.int64))]
        with_ballast(lambda n, i, b: build(head + n, head_inits + i, b), path, meta, "feat_head", d_model,
                     "encoder", True)
    else:
        save(build([], [], None), path, meta)


def decoder(path):
    emb = np.zeros((V, 4), dtype=np.float32)
    emb[HELLO:, 2] = 1.0
    meta = {"vocab_size": V, "context_size": 2}

    def build(extra_nodes, extra_inits, ballast):
        out = "decoder_pre" if ballast else "decoder_out"
        tail = [helper.make_node("Add", ["decoder_pre", ballast], ["decoder_out"])] if ballast else []
        return helper.make_graph(
        [
            helper.make_node("Slice", ["y", "start", "stop", "axis"], ["last"]),
            helper.make_node("Gather", ["emb", "last"], ["picked"], axis=0),
            helper.make_node("Reshape", ["picked", "flat"], [out]),
        ] + extra_nodes + tail,
        "decoder",
        [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", 2])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", 4])],
        extra_inits + [
            const("start", np.array([1], dtype=np.int64)),
            const("stop", np.array([2], dtype=np.int64)),
            const("axis", np.array([1], dtype=np.int64)),
            const("emb", emb),
            const("flat", np.array([-1, 4], dtype=np.int64)),
        ],
        )

    if FULL:
        with_ballast(build, path, meta, "decoder_pre", 4, "decoder", False)
    else:
        save(build([], [], None), path, meta)


def joiner(path):
    we = np.zeros((4, V), dtype=np.float32)
    wd = np.zeros((4, V), dtype=np.float32)
    we[0, BLANK], we[1, BLANK], wd[2, BLANK] = -10.0, 10.0, 10.0
    we[0, HELLO], wd[2, HELLO] = 10.0, -10.0
    we[0, YELLOW], we[1, YELLOW], wd[2, YELLOW] = 10.0, -0.1, -10.0
    for t in range(YELLOW + 1, V):
        we[1, t], wd[2, t] = -20.0, -10.0
    for t in (1, 2):
        we[1, t] = -20.0
    meta = {"joiner_dim": 4}

    def build(extra_nodes, extra_inits, ballast):
        out = "logit_pre" if ballast else "logit"
        tail = [helper.make_node("Add", ["logit_pre", ballast], ["logit"])] if ballast else []
        return helper.make_graph(
        [
            helper.make_node("MatMul", ["encoder_out", "we"], ["a"]),
            helper.make_node("MatMul", ["decoder_out", "wd"], ["b"]),
            helper.make_node("Add", ["a", "b"], [out]),
        ] + extra_nodes + tail,
        "joiner",
        [
            helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", 4]),
            helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", 4]),
        ],
        [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", V])],
        extra_inits + [const("we", we), const("wd", wd)],
        )

    if FULL:
        with_ballast(build, path, meta, "encoder_out", 4, "joiner", True)
    else:
        save(build([], [], None), path, meta)


def main():
    global FULL, TOKENS, V
    out = sys.argv[1]
    with_meta = "--no-metadata" not in sys.argv[2:]
    if "--size=full" in sys.argv[2:]:
        FULL = True
        TOKENS = BASE_TOKENS + [f"\u2581W{i:03d}" for i in range(FULL_TOKENS - len(BASE_TOKENS))]
        V = len(TOKENS)
    for arg in sys.argv[2:]:
        if arg.startswith("--word="):
            TOKENS[HELLO] = "\u2581" + arg[len("--word="):].upper()
    os.makedirs(out, exist_ok=True)
    encoder(os.path.join(out, "encoder-epoch-99-avg-1.int8.onnx"), with_meta)
    decoder(os.path.join(out, "decoder-epoch-99-avg-1.onnx"))
    joiner(os.path.join(out, "joiner-epoch-99-avg-1.int8.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, t in enumerate(TOKENS):
            f.write(f"{t} {i}\n")
    with open(os.path.join(out, "test.vocab"), "w", encoding="utf-8") as f:
        for i, t in enumerate(TOKENS):
            score = 0 if i < 3 else (-1.0 if i in (HELLO, YELLOW) else -5.0)
            f.write(f"{t}\t{score}\n")


if __name__ == "__main__":
    main()
