// Record preparation between the walk and the store, and the vector codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "base/sha256.hpp"
#include "local-retrieval/indexer/record_prep.hpp"
#include "local-retrieval/quant.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

PreparedChunk prepared(std::string key, std::string text) {
  PreparedChunk p;
  p.key = std::move(key);
  p.text = std::move(text);
  p.context_header = "ctx";
  return p;
}

TEST(RecordPrep, HashesVectorsAndPairing) {
  std::vector<PreparedChunk> chunks = {prepared("k1", "a"), prepared("k2", "b"), prepared("k3", "a")};
  auto hashes = collect_chunk_text_hashes(chunks);
  ASSERT_EQ(hashes.size(), 3U);
  EXPECT_EQ(hashes[0], hashes[2]);
  EXPECT_EQ(hashes[0], sha256_hex(std::string_view("a")));
  std::unordered_map<std::string, std::vector<float>> map = {{hashes[0], {1.0F}}, {hashes[1], {2.0F}}};
  auto vectors = collect_cached_vectors(chunks, map);
  ASSERT_TRUE(vectors);
  EXPECT_EQ(*vectors, (std::vector<std::vector<float>>{{1.0F}, {2.0F}, {1.0F}}));
  EXPECT_TRUE(collect_cached_vectors({}, {})->empty());
  auto missing = collect_cached_vectors({prepared("k", "unseen")}, map);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no entry found for key");

  chunks[1].page = 4;
  auto records = pair_chunks_with_vectors("s", "docs/a.md", chunks, {{1.0F}, {2.0F}});
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].id, sha256_hex(std::string_view("docs/a.md|k1")));
  EXPECT_NE(pair_chunks_with_vectors("s", "docs/b.md", chunks, {{1.0F}})[0].id, records[0].id);
  EXPECT_EQ(records[1].ordinal, 1);
  EXPECT_EQ(records[1].page, 4U);
  EXPECT_EQ(records[1].embedding, (std::vector<float>{2.0F}));
  EXPECT_EQ(records[1].origin, "local_folder");
  EXPECT_FALSE(records[1].read_with_cloud);
}

TEST(RecordPrep, CodeChunksAndLinesOutsideThem) {
  std::vector<core_algo::CodeChunk> code(1);
  code[0].id = "cid";
  code[0].text = "fn a() {}";
  code[0].line_start = 7;
  code[0].line_end = 5000000000ULL;
  std::vector<PreparedChunk> out = {prepared("prose", "p")};
  append_code_chunks(code, core_algo::CodeLanguage::Rust, out);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[1].key, "cid");
  EXPECT_EQ(out[1].code_span, (CodeSpan{"rust", 7, 4294967295U}));
  EXPECT_EQ(out[1].page, std::nullopt);

  struct Case {
    std::string text;
    std::uint64_t first, last;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"a\r\nb\nc\r", 2, 2, {"a", "c\r"}},
      {"a\r\nb\nc\r", 1, 3, {}},
      {"x\n", 5, 6, {"x"}},
      {"", 1, 1, {}},
      {"one\n\nthree", 9, 9, {"one", "", "three"}},
  };
  for (const auto& c : cases) {
    std::vector<core_algo::CodeChunk> span(1);
    span[0].line_start = c.first;
    span[0].line_end = c.last;
    EXPECT_EQ(lines_outside_code_chunks(c.text, span), c.lines) << c.text;
  }
}

TEST(RecordPrep, MaskedPagesCollectEachKindOnce) {
  std::vector<std::string> kinds;
  std::string key_block = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7\n-----END RSA PRIVATE KEY-----\n";
  auto masked = mask_page_texts({"plain page", key_block, key_block}, kinds);
  ASSERT_EQ(masked.size(), 3U);
  EXPECT_EQ(masked[0], "plain page");
  EXPECT_EQ(masked[1].find("MIIEowIBAAKCAQEA7"), std::string::npos);
  ASSERT_EQ(kinds.size(), 1U);
  auto again = kinds;
  mask_page_texts({key_block}, kinds);
  EXPECT_EQ(kinds, again);
}

TEST(RecordPrep, SkippedFilesOfTheSizeLimitOnly) {
  std::vector<std::pair<SkipReason, std::filesystem::path>> skipped = {
      {SkipReason{SkipReason::Kind::TooLarge, 52428801, ""}, "/home/u/notes/big/scan.pdf"},
      {SkipReason{SkipReason::Kind::Other, 0, "binary file"}, "/home/u/notes/a.bin"},
      {SkipReason{SkipReason::Kind::TooLarge, 1048575, ""}, "/elsewhere/x.pdf"},
      {SkipReason{SkipReason::Kind::TooLarge, 3145728, ""}, "/home/u/notes/bad\xff.pdf"},
  };
  EXPECT_EQ(indexer_collect_skipped(skipped, "/home/u/notes/"),
            (std::vector<SkippedFile>{{"big/scan.pdf", "too large to extract (50 MB)", "too_large"},
                                      {"/elsewhere/x.pdf", "too large to extract (0 MB)", "too_large"},
                                      {"bad\xEF\xBF\xBD.pdf", "too large to extract (3 MB)", "too_large"}}));
}

TEST(RecordPrep, ReindexPathsStayBeneathTheRoot) {
  testing::TempDir dir;
  auto root = dir.path() / "folder";
  std::filesystem::create_directories(root / "src");
  std::filesystem::create_directories(dir.path() / "outside");
  std::ofstream(root / "src" / "a.rs") << "fn a() {}";
  std::ofstream(dir.path() / "outside" / "secret.txt") << "s";
  std::filesystem::create_directory_symlink(root / "src", root / "link-to-dir");
  std::filesystem::create_directory_symlink(dir.path() / "outside", root / "escape");
  std::filesystem::create_symlink(dir.path() / "outside" / "secret.txt", root / "secret-link");
  std::vector<std::string> paths = {"",          "src",           "src/a.rs",         "gone.txt",
                                    "link-to-dir", "../outside/secret.txt", (dir.path() / "outside/secret.txt").string(),
                                    "escape/secret.txt", "secret-link", "src/../src/a.rs", "src/a.rs"};
  retain_file_paths(paths, root);
  EXPECT_EQ(paths, (std::vector<std::string>{"src/a.rs", "gone.txt", "src/a.rs"}));
}

TEST(RecordPrep, PagePlanFiguresAndHardPages) {
  std::vector<PageImageEntry> entries = {
      {std::nullopt, 4, 2, true},
      {std::nullopt, 5, 2, false},
      {std::string("the figure's image could not be read"), 6, 2, true},
      {std::string("over the page limit"), 7, 4, false},
  };
  EXPECT_EQ(ocr_page_figures(entries, 2),
            (std::vector<PageFigure>{{ImageRef{true, 4}, std::nullopt},
                                     {std::nullopt, std::string("the figure's image could not be read")}}));
  std::vector<std::string> texts = {"page one", "page two with a scan"};
  auto plan = ocr_collect_pages(1, 4, texts, entries);
  ASSERT_EQ(plan.size(), 3U);  // page 3 has neither text nor image
  EXPECT_EQ(plan[0].kind, OcrPageItem::Kind::Text);
  EXPECT_EQ(plan[0].text, "page one");
  EXPECT_EQ(plan[1].kind, OcrPageItem::Kind::Image);
  EXPECT_EQ(plan[1].image, (ImageRef{false, 5}));
  EXPECT_EQ(plan[2].kind, OcrPageItem::Kind::Skip);
  EXPECT_EQ(plan[2].reason, "over the page limit");
  EXPECT_TRUE(ocr_collect_pages(1, 0, texts, entries).empty());
  const auto top = std::numeric_limits<std::uint32_t>::max();
  EXPECT_TRUE(ocr_collect_pages(top - 1, top, texts, entries).empty()) << "ends at the largest page";

  std::vector<HardPage> hard = {{1, "table"}, {2, "figure"}, {3, "unclear"}};
  EXPECT_EQ(ocr_hard_pages_not_in_cloud(hard, {{2, "x"}, {5, "y"}}), (std::vector<HardPage>{{1, "table"}, {3, "unclear"}}));
  EXPECT_EQ(ocr_hard_pages_not_in_cloud(hard, {}), hard);
}

TEST(VectorCodes, BinaryAndInt8) {
  std::vector<float> v = {0.5F, -0.25F, 0.0F, 1.0F, -0.0F, 2.0F, 3.0F, -1.0F, 0.1F};
  EXPECT_EQ(binary_code(v), (std::vector<std::uint8_t>{0x69, 0x01}));
  EXPECT_EQ(binary_code(std::vector<float>(384, 0.1F)), std::vector<std::uint8_t>(48, 0xFF));
  EXPECT_TRUE(binary_code({}).empty());

  auto a = int8_code(std::vector<float>{0.5F, -0.25F, 0.0F, 1.0F});
  EXPECT_EQ(a.codes, (std::vector<std::int8_t>{64, -32, 0, 127}));
  EXPECT_EQ(static_cast<double>(a.scale), 0.007874015718698502);
  EXPECT_EQ(int8_code(std::vector<float>{-2.0F, 1.0F, 0.5F, -0.7F}).codes, (std::vector<std::int8_t>{-127, 64, 32, -44}));
  auto zeros = int8_code(std::vector<float>{0.0F, 0.0F});
  EXPECT_EQ(zeros.codes, (std::vector<std::int8_t>{0, 0}));
  EXPECT_EQ(zeros.scale, 1.0F);
  auto nan = int8_code(std::vector<float>{std::nanf(""), 0.5F, -1.0F});
  EXPECT_EQ(nan.codes, (std::vector<std::int8_t>{0, 64, -127}));
}

// The int8 dot product over the shorter code, against the plain loop: around
// the block length, at the extremes of the type, either code the shorter.
TEST(VectorCodes, Int8DotMatchesThePlainSum) {
  std::mt19937 rng(113);
  std::uniform_int_distribution<int> value(-128, 127);
  const std::pair<std::size_t, std::size_t> lengths[] = {{0, 0},    {0, 5},    {1, 1},    {31, 31},  {32, 32},
                                                          {33, 40},  {64, 63},  {384, 384}, {385, 384}, {100, 1000}};
  for (auto [la, lb] : lengths) {
    for (int fill = 0; fill < 3; ++fill) {
      std::vector<std::int8_t> a(la), b(lb);
      for (auto* code : {&a, &b}) {
        for (auto& x : *code) x = static_cast<std::int8_t>(fill == 0 ? value(rng) : fill == 1 ? -128 : 127);
      }
      if (fill == 2 && !b.empty()) std::fill(b.begin(), b.end(), std::int8_t{-128});
      std::int32_t plain = 0;
      for (std::size_t i = 0; i < std::min(la, lb); ++i) plain += std::int32_t{a[i]} * std::int32_t{b[i]};
      EXPECT_EQ(int8_dot(a, b), plain) << la << " " << lb << " fill " << fill;
      EXPECT_EQ(int8_dot(b, a), plain) << lb << " " << la << " fill " << fill;
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
