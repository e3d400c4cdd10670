"""Writes a tiny streaming transducer in the recognizer library's LSTM form.

usage: make_speech_model.py OUT_DIR [--no-metadata]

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
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
TOKENS = ["<blk>", "<sos/eos>", "<unk>", "\u2581HELLO", "\u2581YELLOW", "\u2581"] + [chr(c) for c in range(65, 91)]
V = len(TOKENS)
BLANK, HELLO, YELLOW = 0, 3, 4
# Mean log-mel energies of samples in [-1, 1]: digital silence sits at
# log(float epsilon), about -15.9; speech well above -8.
OFFSET = 8.0


def save(graph, path, meta):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="bv-tests")
    model.ir_version = 8
    for key, value in meta.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def encoder(path, with_meta):
    f = TensorProto.FLOAT
    graph = helper.make_graph(
        [
            helper.make_node("Slice", ["x", "start", "stop", "axis"], ["xs"]),
            helper.make_node("Reshape", ["xs", "groups"], ["xg"]),
            helper.make_node("ReduceMean", ["xg"], ["energy"], axes=[2], keepdims=1),
            helper.make_node("Add", ["energy", "offset"], ["shifted"]),
            helper.make_node("Sigmoid", ["shifted"], ["s"]),
            helper.make_node("Mul", ["s", "first"], ["sv"]),
            helper.make_node("Add", ["sv", "second"], ["encoder_out"]),
            helper.make_node("Identity", ["h"], ["next_h"]),
            helper.make_node("Identity", ["c"], ["next_c"]),
        ],
        "encoder",
        [
            helper.make_tensor_value_info("x", f, ["N", 40, 80]),
            helper.make_tensor_value_info("h", f, [1, "N", 4]),
            helper.make_tensor_value_info("c", f, [1, "N", 4]),
        ],
        [
            helper.make_tensor_value_info("encoder_out", f, ["N", 8, 4]),
            helper.make_tensor_value_info("next_h", f, [1, "N", 4]),
            helper.make_tensor_value_info("next_c", f, [1, "N", 4]),
        ],
        [
            const("start", np.array([0], dtype=np.int64)),
            const("stop", np.array([32], dtype=np.int64)),
            const("axis", np.array([1], dtype=np.int64)),
            const("groups", np.array([0, 8, 320], dtype=np.int64)),
            const("offset", np.array(OFFSET, dtype=np.float32)),
            const("first", np.array([1, 0, 0, 0], dtype=np.float32)),
            const("second", np.array([0, 1, 0, 0], dtype=np.float32)),
        ],
    )
    meta = {"model_type": "lstm", "num_encoder_layers": 1, "T": 40, "decode_chunk_len": 32,
            "rnn_hidden_size": 4, "d_model": 4} if with_meta else {}
    save(graph, path, meta)


def decoder(path):
    emb = np.zeros((V, 4), dtype=np.float32)
    emb[HELLO:, 2] = 1.0
    graph = helper.make_graph(
        [
            helper.make_node("Slice", ["y", "start", "stop", "axis"], ["last"]),
            helper.make_node("Gather", ["emb", "last"], ["picked"], axis=0),
            helper.make_node("Reshape", ["picked", "flat"], ["decoder_out"]),
        ],
        "decoder",
        [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", 2])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", 4])],
        [
            const("start", np.array([1], dtype=np.int64)),
            const("stop", np.array([2], dtype=np.int64)),
            const("axis", np.array([1], dtype=np.int64)),
            const("emb", emb),
            const("flat", np.array([-1, 4], dtype=np.int64)),
        ],
    )
    save(graph, path, {"vocab_size": V, "context_size": 2})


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
    graph = helper.make_graph(
        [
            helper.make_node("MatMul", ["encoder_out", "we"], ["a"]),
            helper.make_node("MatMul", ["decoder_out", "wd"], ["b"]),
            helper.make_node("Add", ["a", "b"], ["logit"]),
        ],
        "joiner",
        [
            helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", 4]),
            helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", 4]),
        ],
        [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", V])],
        [const("we", we), const("wd", wd)],
    )
    save(graph, path, {"joiner_dim": 4})


def main():
    out = sys.argv[1]
    with_meta = "--no-metadata" not in sys.argv[2:]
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
