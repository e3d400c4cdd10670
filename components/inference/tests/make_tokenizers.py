"""Writes the tokenizer files the tokenizer tests read, and sentencepiece's
own ids for the test strings.

usage: make_tokenizers.py OUT_DIR STRINGS_JSON

  bpe.json       a byte-level BPE tokenizer (RoBERTa's layout) whose merges are
                 learnt here from a small corpus
  unigram.json   a Unigram tokenizer (the multilingual layout: Precompiled and
                 Replace normalisers, WhitespaceSplit and Metaspace, a template)
                 made from a tiny sentencepiece model trained here: its pieces,
                 scores and character map
  unigram_ids.json  sentencepiece's ids of every test string
"""
import base64
import collections
import io
import json
import os
import sys

import sentencepiece as spm
from sentencepiece import sentencepiece_model_pb2 as model_pb2

CORPUS = [
    "The quick brown fox jumps over the lazy dog.",
    "What time is it? It is half past nine in the morning.",
    "Café au lait, naïve résumé, Ångström and façade.",
    "Tell me about your experience with distributed systems and databases.",
    "How did you handle a difficult colleague on your last project?",
    "Ｆｕｌｌｗｉｄｔｈ letters and ① circled numbers normalise.",
    "Interviews, meetings and calls: questions, answers, follow-ups.",
    "Numbers like 2024, 3.14159 and 1,000,000 appear in text.",
    "Pneumonoultramicroscopicsilicovolcanoconiosis is a long word.",
    "Über straße grüße öffentlich Äpfel.",
    "Ceci est une phrase en français avec des accents éèêë.",
    "Dies ist ein deutscher Satz über Maschinen und Menschen.",
] * 6

BYTE_PATTERN_WORDS = None


def byte_chars():
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, (chr(c) for c in cs)))


def bpe(out_path, merges_wanted=300):
    table = byte_chars()
    # Words with their leading space, as the byte-level split keeps it.
    words = collections.Counter()
    for line in CORPUS:
        for i, w in enumerate(line.split(" ")):
            text = w if i == 0 else " " + w
            words[tuple(table[b] for b in text.encode("utf-8"))] += 1
    specials = ["<s>", "<pad>", "</s>", "<unk>"]
    vocab = {t: i for i, t in enumerate(specials)}
    for b in range(256):
        vocab.setdefault(table[b], len(vocab))
    merges = []
    for _ in range(merges_wanted):
        pairs = collections.Counter()
        for w, n in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        (a, b), _ = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        merges.append(f"{a} {b}")
        vocab.setdefault(a + b, len(vocab))
        merged = collections.Counter()
        for w, n in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] += n
        words = merged
    vocab["<mask>"] = len(vocab)
    added = [{"id": vocab[t], "content": t, "single_word": False, "lstrip": t == "<mask>", "rstrip": False,
              "normalized": False, "special": True} for t in specials + ["<mask>"]]
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
                           "trim_offsets": True, "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "vocab": vocab,
                  "merges": merges},
    }
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


def unigram(out_dir, strings):
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=iter(CORPUS), model_writer=model, vocab_size=180,
                                   model_type="unigram", character_coverage=1.0, minloglevel=2,
                                   hard_vocab_limit=False)
    proto = model_pb2.ModelProto()
    proto.ParseFromString(model.getvalue())
    vocab = [[p.piece, p.score] for p in proto.pieces]
    unk = next(i for i, p in enumerate(proto.pieces) if p.type == model_pb2.ModelProto.SentencePiece.UNKNOWN)
    charsmap = base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode("ascii")
    special = {t: {"id": t, "ids": [i], "tokens": [t]} for i, t in ((1, "<s>"), (2, "</s>"))}
    doc = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for i, t in ((0, "<unk>"), (1, "<s>"), (2, "</s>"))],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": charsmap},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                    {"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "</s>", "type_id": 0}},
                                    {"SpecialToken": {"id": "</s>", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 0}},
                                    {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "special_tokens": special},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": unk, "vocab": vocab, "byte_fallback": False},
    }
    with open(os.path.join(out_dir, "unigram.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
    sp = spm.SentencePieceProcessor(model_proto=model.getvalue())
    with open(os.path.join(out_dir, "unigram_ids.json"), "w", encoding="utf-8") as f:
        json.dump([sp.encode(s) for s in strings], f)


def main():
    out = sys.argv[1]
    with open(sys.argv[2], encoding="utf-8") as f:
        strings = json.load(f)
    os.makedirs(out, exist_ok=True)
    bpe(os.path.join(out, "bpe.json"))
    unigram(out, strings)


if __name__ == "__main__":
    main()
