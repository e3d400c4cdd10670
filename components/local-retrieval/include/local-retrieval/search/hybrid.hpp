#pragma once
// Hybrid search: the keyword, dense, symbol and code-term arms fused by
// reciprocal rank, near-duplicates folded. Runs on the caller's thread under
// the caller's index lock and takes no lock of its own.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core-algo/text/fusion.hpp"
#include "local-retrieval/search/hits.hpp"
#include "local-retrieval/store/store.hpp"

namespace bv::local_retrieval {

class DenseCache;

inline constexpr double RRF_K = 60.0;
inline constexpr double NEAR_DUPLICATE_JACCARD = 0.9;

// The fusion of the search's arms; k is a constant of the program, so a
// refused k is a broken invariant and panics.
std::vector<core_algo::FusedKey> fuse_search_arms(const std::vector<core_algo::FusionArm>& arms, double k);

// At most top_k hits in fused order, each with its fused score, or the first
// store error of any arm (never a partial result). Writes nothing.
DbResult<std::vector<SearchHit>> hybrid_search(RetrievalStore& store, std::string_view query,
                                               std::span<const float> query_vector, std::size_t top_k,
                                               const Pins& pins);

// With a dense cache, the dense arm comes from the resident index when the
// refresh gives one; an error of the refresh or the rescoring ends the search.
DbResult<std::vector<SearchHit>> hybrid_search(RetrievalStore& store, DenseCache* dense, std::string_view query,
                                               std::span<const float> query_vector, std::size_t top_k,
                                               const Pins& pins);

// The arms of one search, before fusion: none depends on top_k, so a caller
// that asks the same query again for more hits (under the same index lock,
// with nothing written between) reuses them and gets the very hits a new
// search would give.
struct SearchArms {
  std::vector<SearchHit> lexical;
  std::vector<SearchHit> dense;
  std::vector<SearchHit> code_terms;
  std::vector<core_algo::FusedKey> fused;
};

// Steps 1 to 7 of the hybrid search: the arms, each leaving out unreachable
// sources and away directories as it reads, fused.
DbResult<SearchArms> search_arms(RetrievalStore& store, DenseCache* dense, std::string_view query,
                                 std::span<const float> query_vector, const Pins& pins);
// The rest: at most top_k hits of the fused arms, near-duplicates folded.
std::vector<SearchHit> search_arms_hits(const SearchArms& arms, std::size_t top_k);

// The public entry; forwards to hybrid_search.
DbResult<std::vector<SearchHit>> search_passages(RetrievalStore& store, DenseCache* dense, std::string_view query,
                                                 std::span<const float> query_vector, std::size_t top_k,
                                                 const Pins& pins);
DbResult<std::vector<SearchHit>> search_passages(RetrievalStore& store, std::string_view query,
                                                 std::span<const float> query_vector, std::size_t top_k,
                                                 const Pins& pins);

}  // namespace bv::local_retrieval
