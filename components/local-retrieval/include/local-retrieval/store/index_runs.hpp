#pragma once
// How long this computer's first indexes of kept folders took: what the
// estimate before keeping another folder is measured against.
#include <cstdint>
#include <vector>

#include "local-retrieval/store/store.hpp"

namespace bv::local_retrieval {

// The runs kept; a new one pushes out the oldest.
inline constexpr std::int64_t INDEX_RUNS_KEPT = 5;

struct IndexRunTiming {
  std::uint64_t files = 0;   // files indexed
  std::uint64_t chunks = 0;  // passages embedded (those found in the cache need none)
  double seconds = 0;        // from the start of the walk to the last batch written
  bool operator==(const IndexRunTiming&) const = default;
};

DbResult<void> store_record_index_run(RetrievalStore& store, const IndexRunTiming& run);
// Newest first, at most INDEX_RUNS_KEPT.
DbResult<std::vector<IndexRunTiming>> store_index_runs(RetrievalStore& store);

}  // namespace bv::local_retrieval
