#!/usr/bin/env python3
"""The peers of the resident dense index: faiss IndexBinaryFlat over the
binary codes of chunk_quant and IndexFlatIP over the float vectors, both read
from the same database file, searched on the given number of threads.

Each query is searched alone (as the dense arm serves one question at a
time) and the whole set once more as one batch. Prints one JSON line of
timings in milliseconds and writes the exact top k of every query, as
"source_id<TAB>chunk_id" lines, k per query, to ids_out for the recall."""
import json
import sys
import time

import faiss
import numpy as np

from faiss_load import binary_index, flat_index, open_db


def timed_each(index, queries, k):
    for q in queries[:3]:
        index.search(q.reshape(1, -1), k)
    times = []
    for q in queries:
        t = time.perf_counter()
        index.search(q.reshape(1, -1), k)
        times.append((time.perf_counter() - t) * 1000.0)
    return sum(times) / len(times)


def timed_batch(index, queries, k):
    t = time.perf_counter()
    result = index.search(queries, k)
    return (time.perf_counter() - t) * 1000.0 / len(queries), result


def main():
    db_path, queries_path, codes_path, dim, k, shortlist, threads, ids_out = sys.argv[1:9]
    dim, k, shortlist, threads = int(dim), int(k), int(shortlist), int(threads)
    faiss.omp_set_num_threads(threads)
    con = open_db(db_path)
    code_bytes = dim // 8

    started = time.perf_counter()
    binary, n = binary_index(con, dim)
    binary_load_ms = (time.perf_counter() - started) * 1000.0

    started = time.perf_counter()
    flat, ids = flat_index(con, dim)
    flat_load_ms = (time.perf_counter() - started) * 1000.0

    queries = np.ascontiguousarray(np.fromfile(queries_path, dtype="<f4").reshape(-1, dim))
    query_codes = np.ascontiguousarray(np.fromfile(codes_path, dtype=np.uint8).reshape(-1, code_bytes))

    binary_each = timed_each(binary, query_codes, shortlist)
    flat_each = timed_each(flat, queries, k)
    binary_batch, _ = timed_batch(binary, query_codes, shortlist)
    flat_batch, (_, top) = timed_batch(flat, queries, k)

    with open(ids_out, "w", encoding="utf-8") as out:
        for row in top:
            for pos in row:
                out.write((ids[pos] if pos >= 0 else "") + "\n")

    print(json.dumps({
        "codes": int(n),
        "vectors": len(ids),
        "binary_load_ms": binary_load_ms,
        "flat_load_ms": flat_load_ms,
        "binary_each_ms": binary_each,
        "flat_each_ms": flat_each,
        "binary_batch_per_query_ms": binary_batch,
        "flat_batch_per_query_ms": flat_batch,
    }))


if __name__ == "__main__":
    main()
