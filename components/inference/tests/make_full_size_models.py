#!/usr/bin/python3
"""Writes the full-size model folder of the model-speed benchmark.

usage: make_full_size_models.py OUT_DIR
       make_full_size_models.py --int8 FP32_MODEL OUT_MODEL

Two encoders of the shipped models' shapes with random weights (fixed seed):
the sentence embedder (6 layers, hidden 384, 12 heads, feed-forward 1536,
"last_hidden_state") and the passage reranker (the same shape, one logit), a
WordPiece vocabulary of 30,522 entries built from a generated word list, the
same vocabulary as a tokenizer.json with the configuration files a
Transformers.js pipeline reads, and the benchmark's texts:

  OUT_DIR/embedder/{onnx/model.onnx,onnx/generated_int8.onnx,vocab.txt,tokenizer.json,tokenizer_config.json,
                    config.json}
  OUT_DIR/reranker/{the same files}

onnx/generated_int8.onnx is the int8 build of onnx/model.onnx, made the way
the published int8 builds are (a dynamic rewrite, see int8_rewrite); its file
name and its metadata ("bv.generated") keep it from being taken for a
published model. --int8 rewrites one model file alone (the tests' small
shapes).
  OUT_DIR/texts.json   {"passages": [1000], "queries": [200], "question": "...", "rerank_passages": [30]}

OUT_DIR must not exist, or be a folder this script made (it holds the mark
file). A complete folder of the same recipe is left as it is; anything else
of ours is made again. A folder that is not ours is refused (exit status 2),
since writing there could overwrite someone's files.
"""
import json
import os
import random
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_models import encoder  # noqa: E402

MARK = ".bv-full-size-models"
VOCAB_SIZE = 30522
LAYERS, HIDDEN, HEADS, FF = 6, 384, 12, 1536
SEED = 20240611
INT8_FILE = "generated_int8.onnx"
INT8_MARK = {"bv.generated": "random weights, int8 rewrite for benchmarks and tests; not a published model"}
RECIPE = {"recipe": 2, "int8": INT8_FILE, "seed": SEED, "vocab": VOCAB_SIZE, "layers": LAYERS, "hidden": HIDDEN, "heads": HEADS,
          "ff": FF, "passages": 1000, "queries": 200, "rerank_passages": 30}

SPECIALS = {0: "[PAD]", 100: "[UNK]", 101: "[CLS]", 102: "[SEP]", 103: "[MASK]"}
ONSETS = ["", "b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "z", "br",
          "ch", "cl", "cr", "dr", "fl", "fr", "gl", "gr", "pl", "pr", "sc", "sh", "sl", "sm", "sn", "sp", "st",
          "str", "th", "tr", "wh"]
VOWELS = ["a", "e", "i", "o", "u", "ai", "ea", "ee", "io", "oo", "ou", "y"]
CODAS = ["", "", "", "b", "ck", "d", "ft", "g", "l", "ll", "m", "n", "nd", "ng", "nt", "p", "r", "rd", "rt", "s",
         "sh", "st", "t", "th", "x"]
SUFFIXES = ["s", "es", "ed", "er", "ers", "ing", "ings", "ly", "ness", "ment", "ments", "tion", "tions", "able",
            "al", "ity", "ive", "ous", "ful", "less", "ist", "ism", "ize", "ized"]
PUNCT = list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")


def refuse(out, why):
    print(f"make_full_size_models.py: refusing to write into {out}: {why}", file=sys.stderr)
    sys.exit(2)


def claim(out):
    """True when OUT_DIR already holds a complete folder of this recipe."""
    if os.path.islink(out):
        refuse(out, "it is a symbolic link")
    if not os.path.lexists(out):
        os.makedirs(out)
        write_mark(out, complete=False)
        return False
    if not os.path.isdir(out):
        refuse(out, "it exists and is not a folder")
    mark = os.path.join(out, MARK)
    if os.path.islink(mark) or not os.path.isfile(mark):
        refuse(out, "it exists and was not made by this generator")
    try:
        with open(mark) as f:
            held = json.load(f)
    except (OSError, ValueError):
        held = {}
    return held == dict(RECIPE, complete=True)


def write_mark(out, complete):
    tmp = os.path.join(out, MARK + ".tmp")
    with open(tmp, "w") as f:
        json.dump(dict(RECIPE, complete=complete), f)
    os.replace(tmp, os.path.join(out, MARK))


def word_list(rng):
    """About 40,000 distinct pronounceable words of one to three syllables."""
    words = set()
    while len(words) < 40000:
        n = rng.choice([1, 2, 2, 2, 3, 3])
        w = "".join(rng.choice(ONSETS) + rng.choice(VOWELS) + rng.choice(CODAS) for _ in range(n))
        if 2 <= len(w) <= 14:
            words.add(w)
    return sorted(words)


def vocabulary(words, rng):
    """BERT's layout: specials at their usual ids, unused slots, single
    characters and their continuations, suffix pieces, then whole words.
    Words left out of the vocabulary are split into pieces by the tokenizer."""
    chars = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [str(d) for d in range(10)] + PUNCT
    tokens = [None] * 999
    for i, s in SPECIALS.items():
        tokens[i] = s
    for i in range(999):
        if tokens[i] is None:
            tokens[i] = f"[unused{i}]"
    tokens += chars + ["##" + c for c in chars if c.isalnum()]
    tokens += ["##" + s for s in SUFFIXES]
    pieces = sorted({o + v for o in ONSETS for v in VOWELS if o + v} | {v + c for v in VOWELS for c in CODAS if c})
    tokens += ["##" + p for p in pieces]
    known = set(tokens)
    for w in words:
        if len(tokens) >= VOCAB_SIZE:
            break
        if w not in known:
            tokens.append(w)
            known.add(w)
    assert len(tokens) == VOCAB_SIZE, len(tokens)
    return tokens


def texts(words, in_vocab, rng):
    # Mostly words of the vocabulary, some outside it (split into pieces),
    # some with a suffix, capitals and punctuation, as real prose has.
    outside = [w for w in words if w not in in_vocab]

    def word():
        r = rng.random()
        w = rng.choice(outside) if r < 0.05 else rng.choice(in_vocab_list)
        if rng.random() < 0.06:
            w += rng.choice(SUFFIXES)
        return w

    in_vocab_list = [w for w in words if w in in_vocab]

    def sentence(n):
        ws = [word() for _ in range(n)]
        ws[0] = ws[0].capitalize()
        for i in range(1, n - 1):
            if rng.random() < 0.08:
                ws[i] += ","
        return " ".join(ws)

    def passage(target):
        out, count = [], 0
        while count < target:
            n = min(rng.randint(8, 20), target - count) or 1
            out.append(sentence(n) + rng.choice([".", ".", ".", "!", ";"]))
            count += n
        return " ".join(out)

    passages = [passage(rng.randint(110, 130)) for _ in range(1000)]
    queries = [sentence(rng.randint(8, 15)) + "?" for _ in range(200)]
    question = sentence(12) + "?"
    rerank = [passage(rng.randint(60, 120)) for _ in range(30)]
    return {"passages": passages, "queries": queries, "question": question, "rerank_passages": rerank}


def tokenizer_json(tokens):
    special = [{"id": i, "content": s, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
                "special": True} for i, s in sorted(SPECIALS.items())]
    cls, sep = tokens.index("[CLS]"), tokens.index("[SEP]")
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": special,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [cls], "tokens": ["[CLS]"]},
                               "[SEP]": {"id": "[SEP]", "ids": [sep], "tokens": ["[SEP]"]}},
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": {t: i for i, t in enumerate(tokens)}},
    }


def int8_rewrite(src, dst):
    """Rewrites every MatMul by a constant 2-D weight as the engine's dynamic
    int8 pattern: the activation is quantised at run time
    (DynamicQuantizeLinear, uint8), the weight ahead of time to int8 with one
    symmetric scale and a zero point of 0 for the whole tensor, and
    MatMulInteger's int32 result is turned back to floats by the product of the
    two scales. The engine fuses the pattern into one kernel. MatMuls of two
    activations (attention) stay in floats."""
    model = onnx.load(src)
    graph = model.graph
    weights = {t.name: t for t in graph.initializer}
    uses = {}
    for node in graph.node:
        for name in node.input:
            uses[name] = uses.get(name, 0) + 1
    quantised_inputs = {}  # one run-time quantisation per activation
    nodes, rewritten = [], 0
    for node in graph.node:
        w = weights.get(node.input[1]) if node.op_type == "MatMul" and len(node.input) == 2 else None
        if w is None or len(w.dims) != 2 or w.data_type != TensorProto.FLOAT:
            nodes.append(node)
            continue
        x, out, wname = node.input[0], node.output[0], node.input[1]
        if x not in quantised_inputs:
            q = (x + "_q", x + "_scale", x + "_zero")
            nodes.append(helper.make_node("DynamicQuantizeLinear", [x], list(q), name=x + "_quantise"))
            quantised_inputs[x] = q
        xq, xs, xz = quantised_inputs[x]
        values = numpy_helper.to_array(w).astype(np.float32)
        peak = float(np.max(np.abs(values))) if values.size else 0.0
        scale = np.float32(peak / 127.0 if peak > 0 else 1.0)
        codes = np.clip(np.rint(values / scale), -127, 127).astype(np.int8)
        graph.initializer.extend([
            numpy_helper.from_array(codes, wname + "_int8"),
            numpy_helper.from_array(np.array(scale, dtype=np.float32), wname + "_scale"),
            numpy_helper.from_array(np.array(0, dtype=np.int8), wname + "_zero"),
        ])
        nodes += [
            helper.make_node("MatMulInteger", [xq, wname + "_int8", xz, wname + "_zero"], [out + "_int32"],
                             name=out + "_matmul_integer"),
            helper.make_node("Mul", [xs, wname + "_scale"], [out + "_scales"], name=out + "_scales"),
            helper.make_node("Cast", [out + "_int32"], [out + "_float"], to=TensorProto.FLOAT, name=out + "_cast"),
            helper.make_node("Mul", [out + "_float", out + "_scales"], [out], name=out + "_rescale"),
        ]
        uses[wname] -= 1
        rewritten += 1
    if rewritten == 0:
        raise SystemExit(f"make_full_size_models.py: {src} has no MatMul by a constant weight")
    kept = [t for t in graph.initializer if uses.get(t.name, 1) > 0]
    del graph.initializer[:]
    graph.initializer.extend(kept)
    del graph.node[:]
    graph.node.extend(nodes)
    model.producer_name = "bv-bench-int8"
    for key, value in INT8_MARK.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    onnx.save(model, dst + ".tmp")
    os.replace(dst + ".tmp", dst)
    return rewritten


def model_folder(path, tokens, tok_json, reranker):
    os.makedirs(os.path.join(path, "onnx"), exist_ok=True)
    with open(os.path.join(path, "vocab.txt"), "w") as f:
        f.write("\n".join(tokens) + "\n")
    with open(os.path.join(path, "tokenizer.json"), "w") as f:
        json.dump(tok_json, f)
    with open(os.path.join(path, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "BertTokenizer", "do_lower_case": True, "model_max_length": 512,
                   "cls_token": "[CLS]", "sep_token": "[SEP]", "pad_token": "[PAD]", "unk_token": "[UNK]",
                   "mask_token": "[MASK]"}, f)
    config = {"model_type": "bert", "hidden_size": HIDDEN, "num_hidden_layers": LAYERS,
              "num_attention_heads": HEADS, "intermediate_size": FF, "vocab_size": VOCAB_SIZE,
              "max_position_embeddings": 512, "type_vocab_size": 2, "pad_token_id": 0}
    if reranker:
        config.update(architectures=["BertForSequenceClassification"], id2label={"0": "LABEL_0"},
                      label2id={"LABEL_0": 0})
    else:
        config.update(architectures=["BertModel"])
    with open(os.path.join(path, "config.json"), "w") as f:
        json.dump(config, f)
    model = os.path.join(path, "onnx", "model.onnx")
    encoder(model + ".tmp", LAYERS, HIDDEN, HEADS, FF, VOCAB_SIZE, seed=SEED + (1 if reranker else 0),
            states=not reranker)
    os.replace(model + ".tmp", model)
    int8_rewrite(model, os.path.join(path, "onnx", INT8_FILE))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--int8":
        n = int8_rewrite(sys.argv[2], sys.argv[3])
        print(f"make_full_size_models.py: wrote {sys.argv[3]} ({n} weight MatMuls in int8)")
        return
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    out = os.path.abspath(sys.argv[1])
    if claim(out):
        print(f"make_full_size_models.py: {out} is up to date")
        return
    write_mark(out, complete=False)
    rng = random.Random(SEED)
    words = word_list(rng)
    tokens = vocabulary(words, rng)
    tok_json = tokenizer_json(tokens)
    model_folder(os.path.join(out, "embedder"), tokens, tok_json, reranker=False)
    model_folder(os.path.join(out, "reranker"), tokens, tok_json, reranker=True)
    with open(os.path.join(out, "texts.json"), "w") as f:
        json.dump(texts(words, set(tokens), rng), f)
    write_mark(out, complete=True)
    print(f"make_full_size_models.py: wrote {out}")


if __name__ == "__main__":
    main()
