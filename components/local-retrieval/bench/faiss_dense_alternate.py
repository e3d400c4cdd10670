#!/usr/bin/env python3
"""The peer of the dense arm, searched query by query in turn with ours:
faiss IndexBinaryFlat over the binary codes of chunk_quant (read once from
the database file), and IndexFlatIP over a shortlist's float vectors handed
in per query. Reads one command per line on standard input and answers each
with one line: the search's time in milliseconds.

  binary <threads> <k> <hex query code>   IndexBinaryFlat search for the k nearest
  flat <k> <file>                         file: float32 rows, the query first, then
                                          the shortlist's vectors; IndexFlatIP of
                                          those, searched for the k best
  quit
Run with OMP_WAIT_POLICY=PASSIVE so idle OpenMP threads sleep between queries."""
import sys
import time

import faiss
import numpy as np

from faiss_load import binary_index, open_db


def main():
    db_path, dim = sys.argv[1], int(sys.argv[2])
    binary, n = binary_index(open_db(db_path), dim)
    print(f"ready {n}", flush=True)
    for line in sys.stdin:
        parts = line.split()
        if not parts or parts[0] == "quit":
            break
        if parts[0] == "binary":
            faiss.omp_set_num_threads(int(parts[1]))
            k = int(parts[2])
            q = np.frombuffer(bytes.fromhex(parts[3]), dtype=np.uint8).reshape(1, -1)
            started = time.perf_counter()
            binary.search(q, k)
            print(f"{(time.perf_counter() - started) * 1000.0:.4f}", flush=True)
        elif parts[0] == "flat":
            faiss.omp_set_num_threads(1)
            k = int(parts[1])
            rows = np.fromfile(parts[2], dtype="<f4").reshape(-1, dim)
            flat = faiss.IndexFlatIP(dim)
            flat.add(np.ascontiguousarray(rows[1:]))
            q = np.ascontiguousarray(rows[:1])
            started = time.perf_counter()
            flat.search(q, k)
            print(f"{(time.perf_counter() - started) * 1000.0:.4f}", flush=True)
        else:
            print("-1", flush=True)


if __name__ == "__main__":
    main()
