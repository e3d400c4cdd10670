#include <gtest/gtest.h>

#include "folder-index/estimate.hpp"

#include <string>

#include "core-algo/chunking/prose_chunker.hpp"

namespace bv::folder_index {
namespace {
namespace BV_UNITY_ID {

FolderSnapshot snapshot_of(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  FolderSnapshot s;
  for (const auto& [name, size] : files) s.files.push_back({"/kept/" + name, name, std::string(64, '0'), size});
  return s;
}

TEST(IndexEstimate, PassagesFollowWhatTheChunkerCuts) {
  // At six bytes a word: a file of up to 550 words is one passage, a longer
  // one a passage for each 450 words begun.
  const struct {
    std::uint64_t size;
    std::uint64_t chunks;
  } cases[] = {{0, 0},        {1, 1},       {2'106, 1},   {3'300, 1},    {3'306, 2},   {5'400, 2},
               {5'406, 3},    {8'000, 3},   {60'000, 23}};
  for (const auto& c : cases) {
    const auto e = estimate_folder_index(snapshot_of({{"a.txt", c.size}}), 0.04, 0.8);
    EXPECT_EQ(e.estimated_chunks, c.chunks) << c.size;
    EXPECT_EQ(e.estimated_text_bytes, c.size);
    EXPECT_EQ(e.file_count, 1u);
  }
}

// Paragraphs of 60 to 140 words of ordinary English, about six bytes a word.
std::string prose_of(std::size_t paragraphs) {
  static const char* const words[] = {"the",   "quarterly", "plan",   "names",  "three", "open",   "questions",
                                      "about", "supply",    "costs",  "and",    "who",   "answers", "them"};
  std::string text;
  for (std::size_t p = 0; p < paragraphs; ++p) {
    const std::size_t n = 60 + (p * 37) % 81;
    for (std::size_t w = 0; w < n; ++w) {
      text += words[(p * 7 + w * 3) % std::size(words)];
      text += w + 1 == n ? ".\n\n" : " ";
    }
  }
  return text;
}

TEST(IndexEstimate, PassagesAreNearWhatTheChunkerMakesOfTheSameFiles) {
  const struct {
    const char* what;
    std::size_t files;
    std::size_t paragraphs;  // each
  } cases[] = {
      {"eight small notes", 8, 3},
      {"eight notes of about 400 words", 8, 4},
      {"one long text", 1, 600},
  };
  for (const auto& c : cases) {
    const std::string text = prose_of(c.paragraphs);
    const auto chunked = core_algo::chunk_single_text(text);
    ASSERT_TRUE(chunked.has_value()) << c.what;
    const std::uint64_t real = c.files * chunked->size();
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (std::size_t i = 0; i < c.files; ++i) files.emplace_back("note" + std::to_string(i) + ".txt", text.size());
    const std::uint64_t said = estimate_folder_index(snapshot_of(files), 0.04, 0.8).estimated_chunks;
    EXPECT_GE(said * 10, real * 9) << c.what << ": " << said << " said, " << real << " cut";
    EXPECT_LE(said * 10, real * 12) << c.what << ": " << said << " said, " << real << " cut";
  }
}

TEST(IndexEstimate, ADocumentsContainerIsNotCountedAsItsText) {
  // A one-page document is one passage however much its fonts and styles weigh.
  const struct {
    const char* name;
    std::uint64_t size;
    std::uint64_t chunks;
  } cases[] = {{"letter.pdf", 24'000, 1}, {"letter.docx", 12'000, 1}, {"page.html", 6'000, 1},
               {"report.pdf", 400'000, 36}, {"LETTER.PDF", 24'000, 1}, {"notes.md", 6'000, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_folder_index(snapshot_of({{c.name, c.size}}), 0.04, 0.8).estimated_chunks, c.chunks)
        << c.name;
  }
}

TEST(IndexEstimate, ImagesCountTwoThousandTextBytesAndAreCostedPerImage) {
  auto s = snapshot_of({{"photo.JPG", 10'000'000}, {"tiny.png", 500}, {"notes.txt", 5406}, {"scan.pdf", 2100}});
  s.skipped.push_back({SkipReason::binary(), "/kept/x.bin"});
  const auto e = estimate_folder_index(s, 0.04, 0.8);
  EXPECT_EQ(e.file_count, 4u);
  EXPECT_EQ(e.estimated_text_bytes, 2000u + 500 + 5406 + 2100);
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
      // Chunks: 2,700 bytes (450 words) is a passage past the first 550 words.
      {files_of(5'000, 8'100), 0},      {files_of(5'000, 8'106), 1},  // 15,000 and 20,000 chunks
      {files_of(5'000, 32'400), 1},     {files_of(5'000, 32'406), 2},  // 60,000 and 65,000
      {files_of(5'000, 81'000), 2},     {files_of(5'000, 81'006), 3},  // 150,000 and 155,000
      // One large file: the chunk measure decides.
      {snapshot_of({{"a.txt", 157'286'400}}), 1},  // text tier 0, but 58,255 chunks: tier 1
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
