#pragma once
// What indexing a walked folder would cost, from its snapshot alone.
#include <cstdint>
#include <vector>

#include "folder-index/walk.hpp"

namespace bv::folder_index {

// An image counts this many text bytes whatever its size.
inline constexpr std::uint64_t kImageTextBytes = 2'000;

struct IndexEstimate {
  std::vector<SkippedEntry> skipped;
  std::uint64_t file_count = 0;
  std::uint64_t estimated_chunks = 0;
  std::uint64_t estimated_text_bytes = 0;
  double estimated_seconds = 0;
  std::uint8_t tier = 0;  // 0 (best) to 3: the worst of the file, chunk and text tiers
};

// The worst of the three tiers, each bound inclusive on the lower tier: files
// 5,000 / 25,000 / 60,000, chunks 15,000 / 60,000 / 150,000, text bytes
// 150 / 500 / 1,200 MiB.
std::uint8_t estimate_tier(std::uint64_t file_count, std::uint64_t chunks, std::uint64_t text_bytes);

IndexEstimate estimate_folder_index(const FolderSnapshot& snapshot, double seconds_per_chunk,
                                    double seconds_per_image);

}  // namespace bv::folder_index
