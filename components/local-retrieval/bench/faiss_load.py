"""What the faiss peers of the benchmarks read from a search benchmark
database: the binary codes of chunk_quant in an IndexBinaryFlat, and the
float vectors of the chunks in an IndexFlatIP."""
import sqlite3

import faiss
import numpy as np


def open_db(db_path):
    return sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)


def binary_index(con, dim):
    """IndexBinaryFlat of every code of the right length, in qid order (the
    resident index's order); and how many it holds."""
    code_bytes = dim // 8
    total = con.execute("SELECT count(*) FROM chunk_quant").fetchone()[0]
    codes = np.empty((total, code_bytes), dtype=np.uint8)
    n = 0
    for (blob,) in con.execute("SELECT binary FROM chunk_quant ORDER BY qid"):
        if len(blob) == code_bytes:
            codes[n] = np.frombuffer(blob, dtype=np.uint8)
            n += 1
    index = faiss.IndexBinaryFlat(dim)
    index.add(codes[:n])
    return index, n


def flat_index(con, dim):
    """IndexFlatIP of the vectors of the right length with a chunk row, in
    the vector arm's join order; and their "source_id<TAB>chunk_id" ids."""
    total = con.execute("SELECT count(*) FROM chunk_vectors").fetchone()[0]
    vectors = np.empty((total, dim), dtype=np.float32)
    ids = []
    for source_id, chunk_id, blob in con.execute(
        "SELECT v.source_id, v.chunk_id, v.embedding FROM chunk_vectors v "
        "JOIN chunks c ON c.source_id = v.source_id AND c.id = v.chunk_id"
    ):
        if len(blob) == dim * 4:
            vectors[len(ids)] = np.frombuffer(blob, dtype="<f4")
            ids.append(f"{source_id}\t{chunk_id}")
    index = faiss.IndexFlatIP(dim)
    index.add(vectors[: len(ids)])
    return index, ids
