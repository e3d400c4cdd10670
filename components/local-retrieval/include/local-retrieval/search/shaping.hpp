#pragma once
// Reshaping a search result for the caller: order by reranker scores, move
// test files, add hits from folders the user was just reading, remember those
// folders, and read the chunks on either side of a hit.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-retrieval/search/hits.hpp"
#include "local-retrieval/store/store.hpp"

namespace bv::local_retrieval {

// A hit's relative path up to its last '/'; none without a '/'.
std::optional<std::string_view> hit_directory(std::string_view relative_path);

struct RecentFolder {
  std::string source_id;
  std::string directory;
  bool operator==(const RecentFolder&) const = default;
};

// The folders of the latest top hits, most recent first, at most CAPACITY.
// The owner keeps it behind its own lock.
struct RecentFolders {
  static constexpr std::size_t CAPACITY = 3;
  std::vector<RecentFolder> entries;

  // Moves the first hit's folder to the front; nothing for no hits or a top
  // hit without a directory.
  void touch_top_hit(std::span<const SearchHit> hits);
  // Removes every entry equal to entry.
  void remove_key(const RecentFolder& entry);
};

inline constexpr std::size_t EXTRA_HITS_MAX = 5;

// With one score per hit: the hits by score, highest first (ties keep their
// order); otherwise in their order. The first top_k. Scores only order: each
// hit keeps its own score.
std::vector<SearchHit> search_attach_scores(std::vector<SearchHit> hits, std::span<const double> scores,
                                            std::size_t top_k);

// Test files after the others, or interleaved test first when the query asks
// about tests.
std::vector<SearchHit> search_demote_test_paths(std::vector<SearchHit> hits, std::string_view query);

// Appends up to EXTRA_HITS_MAX extra hits from a recent folder that are not
// already among the hits.
std::vector<SearchHit> search_merge_extra_hits(std::vector<SearchHit> hits, std::span<const SearchHit> extra,
                                               std::span<const RecentFolder> recent);

struct NeighbourTexts {
  std::optional<std::string> previous;
  std::optional<std::string> next;
  bool operator==(const NeighbourTexts&) const = default;
};

// The visible chunks one ordinal before and after the chunk in its file.
DbResult<NeighbourTexts> search_neighbour_chunks(RetrievalStore& store, std::string_view source_id,
                                                 std::string_view chunk_id, const Pins& pins);

}  // namespace bv::local_retrieval
