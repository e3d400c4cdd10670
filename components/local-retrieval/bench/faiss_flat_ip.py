#!/usr/bin/env python3
"""The peer of the exact vector arm: faiss IndexFlatIP over the vectors of a
search benchmark database. Reads the vectors with the vector arm's join,
searches each query vector alone for the 40 best, one thread, and prints
one JSON line of timings in milliseconds."""
import json
import sqlite3
import sys
import time

import faiss
import numpy as np


def main():
    db_path, queries_path, dim, k = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    faiss.omp_set_num_threads(1)
    started = time.perf_counter()
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    rows = con.execute(
        "SELECT v.embedding FROM chunk_vectors v JOIN chunks c ON c.source_id = v.source_id AND c.id = v.chunk_id"
    ).fetchall()
    vectors = np.frombuffer(b"".join(r[0] for r in rows), dtype="<f4").reshape(len(rows), dim)
    index = faiss.IndexFlatIP(dim)
    index.add(np.ascontiguousarray(vectors, dtype=np.float32))
    load_ms = (time.perf_counter() - started) * 1000.0
    queries = np.fromfile(queries_path, dtype="<f4").reshape(-1, dim)
    for q in queries[:5]:
        index.search(q.reshape(1, dim), k)
    times = []
    for q in queries:
        t = time.perf_counter()
        index.search(q.reshape(1, dim), k)
        times.append((time.perf_counter() - t) * 1000.0)
    times.sort()
    print(json.dumps({
        "vectors": len(rows),
        "load_ms": load_ms,
        "search_mean_ms": sum(times) / len(times),
        "search_p50_ms": times[len(times) // 2],
    }))


if __name__ == "__main__":
    main()
