// The extraction helper program: runs one extraction job per process.
#include "doc-extract/worker.hpp"

int main() { return bv::doc_extract::worker_main(bv::doc_extract::production_jobs()); }
