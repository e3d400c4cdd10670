"""Writes a cross-encoder that scores a (question, passage) pair by the
question's words found in the passage, and the WordPiece vocabulary it reads.

usage: make_overlap_reranker.py OUT_MODEL OUT_VOCAB WORD...

The vocabulary holds the five special tokens (ids 0 to 4) and the given words,
lowercased, once each. The score of a row is the number of passage tokens
(token type 1) whose id also occurs among the question's tokens (type 0);
padding and the special tokens never count.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]


def main():
    model_path, vocab_path, words = sys.argv[1], sys.argv[2], sys.argv[3:]
    vocab = list(SPECIALS)
    for w in words:
        w = w.lower()
        if w not in vocab:
            vocab.append(w)
    with open(vocab_path, "w", encoding="utf-8") as out:
        out.write("\n".join(vocab) + "\n")

    def const(name, value, dtype):
        return numpy_helper.from_array(np.array(value, dtype=dtype), name)

    nodes = [
        # Real tokens: unmasked and not special.
        helper.make_node("GreaterOrEqual", ["input_ids", "first_word"], ["is_word"]),
        helper.make_node("Cast", ["is_word"], ["word_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["token_type_ids"], ["type_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["word_f", "mask_f"], ["real"]),
        helper.make_node("Mul", ["real", "type_f"], ["passage"]),
        helper.make_node("Sub", ["real", "passage"], ["question"]),
        # Pairwise equality of ids: [batch, passage position, question position].
        helper.make_node("Unsqueeze", ["input_ids", "axis2"], ["ids_col"]),
        helper.make_node("Unsqueeze", ["input_ids", "axis1"], ["ids_row"]),
        helper.make_node("Equal", ["ids_col", "ids_row"], ["same"]),
        helper.make_node("Cast", ["same"], ["same_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["passage", "axis2"], ["passage_col"]),
        helper.make_node("Unsqueeze", ["question", "axis1"], ["question_row"]),
        helper.make_node("Mul", ["same_f", "passage_col"], ["in_passage"]),
        helper.make_node("Mul", ["in_passage", "question_row"], ["pairs"]),
        helper.make_node("ReduceMax", ["pairs"], ["found"], axes=[2], keepdims=0),
        helper.make_node("ReduceSum", ["found", "axis1"], ["logits"], keepdims=1),
    ]
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"])
              for n in ["input_ids", "attention_mask", "token_type_ids"]]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", 1])]
    inits = [const("first_word", len(SPECIALS), np.int64), const("axis1", [1], np.int64),
             const("axis2", [2], np.int64)]
    graph = helper.make_graph(nodes, "overlap", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="bv-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, model_path)


if __name__ == "__main__":
    main()
