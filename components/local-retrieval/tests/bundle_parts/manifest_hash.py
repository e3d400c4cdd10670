#!/usr/bin/env python3
"""Writes the manifest hash of a synced-base manifest, computed apart from the
library: the six hashed members (each part entry with its four), keys sorted,
compact separators, non-ASCII kept, SHA-256 in lowercase hex.

usage: manifest_hash.py MANIFEST_JSON_FILE OUT_FILE
"""
import hashlib
import json
import sys

MEMBERS = ("chunk_count", "embedding_model_id", "format", "index_version", "knowledge_base_id", "parts")
ENTRY = ("bytes", "chunk_count", "ordinal", "sha256")

with open(sys.argv[1], encoding="utf-8") as f:
    manifest = json.load(f)
canonical = {k: manifest[k] for k in MEMBERS}
canonical["parts"] = [{k: p[k] for k in ENTRY} for p in manifest["parts"]]
text = json.dumps(canonical, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
with open(sys.argv[2], "w", encoding="ascii") as f:
    f.write(hashlib.sha256(text.encode("utf-8")).hexdigest())
