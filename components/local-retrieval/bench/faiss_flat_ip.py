#!/usr/bin/env python3
"""The peer of the exact vector arm: faiss IndexFlatIP over the vectors of a
search benchmark database. Reads the vectors with the vector arm's join,
searches each query vector alone for the 40 best, one thread, and prints
one JSON line of timings in milliseconds."""
import json
import sys
import time

import faiss
import numpy as np

from faiss_load import flat_index, open_db


def main():
    db_path, queries_path, dim, k = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    faiss.omp_set_num_threads(1)
    started = time.perf_counter()
    index, ids = flat_index(open_db(db_path), dim)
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
        "vectors": len(ids),
        "load_ms": load_ms,
        "search_mean_ms": sum(times) / len(times),
        "search_p50_ms": times[len(times) // 2],
    }))


if __name__ == "__main__":
    main()
