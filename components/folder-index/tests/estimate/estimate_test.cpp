#include <gtest/gtest.h>

#include "folder-index/estimate.hpp"

namespace bv::folder_index {
namespace {
namespace BV_UNITY_ID {

FolderSnapshot snapshot_of(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  FolderSnapshot s;
  for (const auto& [name, size] : files) s.files.push_back({"/kept/" + name, name, std::string(64, '0'), size});
  return s;
}

TEST(IndexEstimate, ChunkRoundingAtItsBoundaries) {
  const struct {
    std::uint64_t size;
    std::uint64_t chunks;
  } cases[] = {{0, 0}, {1, 1}, {5, 1}, {6, 1}, {2100, 1}, {2105, 1}, {2106, 2}, {4200, 2}, {4206, 3}};
  for (const auto& c : cases) {
    const auto e = estimate_folder_index(snapshot_of({{"a.txt", c.size}}), 0.04, 0.8);
    EXPECT_EQ(e.estimated_chunks, c.chunks) << c.size;
    EXPECT_EQ(e.estimated_text_bytes, c.size);
    EXPECT_EQ(e.file_count, 1u);
  }
}

TEST(IndexEstimate, ImagesCountTwoThousandTextBytesAndAreCostedPerImage) {
  auto s = snapshot_of({{"photo.JPG", 10'000'000}, {"tiny.png", 500}, {"notes.txt", 4206}, {"scan.pdf", 2100}});
  s.skipped.push_back({SkipReason::binary(), "/kept/x.bin"});
  const auto e = estimate_folder_index(s, 0.04, 0.8);
  EXPECT_EQ(e.file_count, 4u);
  EXPECT_EQ(e.estimated_text_bytes, 2000u + 500 + 4206 + 2100);
  EXPECT_EQ(e.estimated_chunks, 1u + 1 + 3 + 1);
  EXPECT_DOUBLE_EQ(e.estimated_seconds, 0.04 * 4 + 0.8 * 2);
  EXPECT_EQ(e.skipped, s.skipped);
  EXPECT_EQ(e.tier, 0);
}

TEST(IndexEstimate, EmptySnapshotIsZeroEverywhere) {
  const auto e = estimate_folder_index(FolderSnapshot{}, 0.04, 0.8);
  EXPECT_EQ(e.file_count, 0u);
  EXPECT_EQ(e.estimated_chunks, 0u);
  EXPECT_EQ(e.estimated_text_bytes, 0u);
  EXPECT_EQ(e.estimated_seconds, 0.0);
  EXPECT_EQ(e.tier, 0);
}

TEST(IndexEstimate, EachTierThresholdOnBothSides) {
  // Files of 1 byte: one chunk each, so the file count drives the chunk tier too.
  const auto files_of = [](std::size_t n, std::uint64_t size) {
    FolderSnapshot s;
    s.files.assign(n, SnapshotFile{"/kept/a.txt", "a.txt", "", size});
    return s;
  };
  const struct {
    FolderSnapshot snapshot;
    std::uint8_t tier;
  } cases[] = {
      {files_of(5'000, 0), 0},          {files_of(5'001, 0), 1},
      {files_of(25'000, 0), 1},         {files_of(25'001, 0), 2},
      {files_of(60'000, 0), 2},         {files_of(60'001, 0), 3},
      // Chunks: 2,100 bytes is one chunk.
      {files_of(5'000, 6'300), 0},      {files_of(5'000, 6'306), 1},  // 15,000 and 20,000 chunks
      {files_of(5'000, 25'200), 1},     {files_of(5'000, 25'206), 2},  // 60,000 and 65,000
      {files_of(5'000, 63'000), 2},     {files_of(5'000, 63'006), 3},  // 150,000 and 155,000
      // One large file: the chunk measure decides.
      {snapshot_of({{"a.txt", 157'286'400}}), 2},  // text tier 0, but 74,899 chunks: tier 2
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(estimate_folder_index(cases[i].snapshot, 0.04, 0.8).tier, cases[i].tier) << i;
  }
  // The text measure alone: with files of text, chunks follow the bytes, so
  // its bounds are checked on the tier of the three measures.
  const struct {
    std::uint64_t bytes;
    std::uint8_t tier;
  } text[] = {{157'286'400, 0}, {157'286'401, 1}, {524'288'000, 1}, {524'288'001, 2}, {1'258'291'200, 2},
              {1'258'291'201, 3}};
  for (const auto& c : text) EXPECT_EQ(estimate_tier(0, 0, c.bytes), c.tier) << c.bytes;
  EXPECT_EQ(estimate_tier(60'001, 0, 0), 3);
  EXPECT_EQ(estimate_tier(0, 150'001, 0), 3);
  EXPECT_EQ(estimate_tier(25'001, 15'001, 157'286'401), 2);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::folder_index
