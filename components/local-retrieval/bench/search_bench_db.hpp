#pragma once
// A benchmark index built once and cached in the build tree: chunks of text
// drawn from a Zipf-distributed vocabulary, clustered unit vectors of 384
// values, several folders with some code files. The same seed and size give
// the same database, so every benchmark over it measures the same work.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bv::local_retrieval::bench {

struct SearchBenchSpec {
  std::size_t chunks = 1'000'000;
  std::uint64_t seed = 20261215;
  std::size_t dimension = 384;
  std::size_t clusters = 64;
  std::size_t folders = 8;
  std::size_t chunks_per_file = 50;
  std::size_t code_file_every = 10;  // every n-th file is a code file
  std::size_t words_per_chunk = 48;
};

struct SearchBenchDb {
  std::filesystem::path path;
  // Questions whose words each match a handful of chunks.
  std::vector<std::string> rare_queries;
  // Questions of everyday words ("what", "the", ...) that match most chunks.
  std::vector<std::string> everyday_queries;
  // Unit query vectors near the clusters' centres.
  std::vector<std::vector<float>> query_vectors;
};

// The database for spec, built on first use under the build tree's bench
// data folder (written beside its final name and renamed when complete),
// with its query sets. Aborts the benchmark process when it cannot be built.
const SearchBenchDb& search_bench_db(const SearchBenchSpec& spec = {});

// The folder the cached databases live in.
std::filesystem::path search_bench_data_dir();

}  // namespace bv::local_retrieval::bench
