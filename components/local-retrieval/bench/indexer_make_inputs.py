#!/usr/bin/python3
"""Writes the inputs of the index pass benchmark.

usage: indexer_make_inputs.py INFERENCE_TESTS_DIR PDF_WRITER_DIR OUT_DIR TOTAL_BYTES

OUT_DIR/model.onnx: an encoder of the on-device embedder's shape (6 layers,
width 384, 12 heads, feed-forward 1536, random weights) whose last layer
norm is the "last_hidden_state" output. OUT_DIR/folder: a mixed folder of
text, Markdown, Python, HTML and PDF files of about TOTAL_BYTES in all, with
varied words so that few chunks repeat.
"""
import os
import random
import sys

import onnx
from onnx import TensorProto, helper

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
from make_models import encoder  # noqa: E402
from pdf_writer import Document, text_ops  # noqa: E402

out, total = sys.argv[3], int(sys.argv[4])
model_path = os.path.join(out, "model.onnx")
encoder(model_path, 6, 384, 12, 1536, 32)
model = onnx.load(model_path)
graph = model.graph
graph.node.append(helper.make_node("Identity", ["l5_ln2"], ["last_hidden_state"]))
del graph.output[:]
graph.output.append(helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", 384]))
onnx.save(model, model_path)

rng = random.Random(11)
WORDS = ("report revenue quarter team release budget design review market customer signal network storage "
         "server client query index vector answer meeting contract schedule launch risk metric growth cost "
         "policy device memory thread kernel module account invoice payment forecast supplier").split()


def sentence(n=14):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def paragraph():
    return " ".join(sentence() for _ in range(6))


folder = os.path.join(out, "folder")
os.makedirs(folder, exist_ok=True)
written, k = 0, 0
while written < total:
    kind = k % 5
    if kind == 0:
        name, data = "notes%d.txt" % k, "\n\n".join(paragraph() for _ in range(40)).encode()
    elif kind == 1:
        body = "".join("## Section %d\n\n%s\n\n%s\n\n" % (s, paragraph(), paragraph()) for s in range(20))
        name, data = "doc%d.md" % k, ("# Notes %d\n\n" % k + body).encode()
    elif kind == 2:
        funcs = "".join("# %s\n\ndef f%d_%d(x):\n    \"\"\"%s\"\"\"\n    return x + %d\n\n\n"
                        % (sentence(), k, f, sentence(), f) for f in range(60))
        name, data = "code%d.py" % k, funcs.encode()
    elif kind == 3:
        body = "".join("<h2>Part %d</h2><p>%s</p><p>%s</p>" % (s, paragraph(), paragraph()) for s in range(20))
        name, data = "page%d.html" % k, ("<html><body>%s</body></html>" % body).encode()
    else:
        doc = Document()
        for _ in range(8):
            lines = [" ".join(rng.choice(WORDS) for _ in range(12)) for _ in range(40)]
            doc.page(text_ops(lines, y=760, size=8))
        name, data = "paper%d.pdf" % k, doc.build()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    written += len(data)
    k += 1
