#pragma once
// Folds passages that repeat another file's passage into the earlier hit, so
// one paragraph copied into several files fills one slot of the result.
#include <cstddef>
#include <vector>

#include "local-retrieval/search/hits.hpp"

namespace bv::local_retrieval {

// Walks the hits in order. A hit equal (after lower-casing and collapsing
// white space) to a kept hit of another file, or whose 5-token shingles reach
// the Jaccard threshold against it, adds its path to that hit's
// duplicate_paths and is dropped. Chunks of one file never fold into each
// other. Once top_k are kept, the first hit that is no duplicate ends the pass.
std::vector<SearchHit> drop_near_duplicates(std::vector<SearchHit> hits, std::size_t top_k, double threshold);

}  // namespace bv::local_retrieval
