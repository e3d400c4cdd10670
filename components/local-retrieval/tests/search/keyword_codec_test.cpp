// The byte layouts of the keyword postings: blocks of every shape come back
// as they went in, and damaged bytes are refused rather than misread.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "search/keyword_codec.hpp"

namespace bv::local_retrieval::keyword_postings {
namespace {
namespace BV_UNITY_ID {

std::vector<Posting> run(std::int64_t first, std::int64_t step, std::size_t n, std::uint32_t count = 1) {
  std::vector<Posting> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Posting{first + static_cast<std::int64_t>(i) * step, count});
  return out;
}

TEST(KeywordBlocks, EveryShapeComesBackAsItWentIn) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  std::mt19937_64 rng(5);
  std::vector<Posting> clustered;  // runs of neighbours far apart: Rice codes with escapes
  for (std::int64_t r = 1; clustered.size() < BLOCK_ROWS;) {
    clustered.push_back(Posting{r, 1 + static_cast<std::uint32_t>(rng() % 3)});
    r += clustered.size() % 20 == 0 ? 1'000'000'007 : 1;
  }
  std::vector<Posting> geometric;  // a rare word's gaps
  for (std::int64_t r = 7; geometric.size() < MAX_BLOCK_ROWS; r += 1 + static_cast<std::int64_t>(rng() % 900)) {
    geometric.push_back(Posting{r, rng() % 50 == 0 ? 2U : 1U});
  }
  struct Case {
    const char* name;
    std::vector<Posting> entries;
  };
  const Case cases[] = {
      {"one row", {{42, 1}}},
      {"one row with a large count", {{9, 4'000'000'000U}}},
      {"every row, counts of one", run(1, 1, BLOCK_ROWS)},
      {"every row, counts of a few", [] {
         auto e = run(100, 1, BLOCK_ROWS);
         for (std::size_t i = 0; i < e.size(); ++i) e[i].count = 1 + static_cast<std::uint32_t>((i * 7) % 11);
         return e;
       }()},
      {"negative row ids", run(-5000, 37, 60)},
      {"the smallest and the largest row ids", {{lo, 1}, {lo + 1, 3}, {0, 1}, {hi - 1, 2}, {hi, 1}}},
      {"gaps wider than 57 bits", {{1, 1}, {(std::int64_t{1} << 60) + 3, 5}, {(std::int64_t{1} << 62), 1}}},
      {"clustered rows", clustered},
      {"a rare word at most rows", geometric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = encode_block(c.entries);
    const auto head = read_block_head(bytes);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->entries, c.entries.size());
    EXPECT_EQ(head->first, c.entries.front().rowid);
    EXPECT_EQ(head->last, c.entries.back().rowid);
    std::uint32_t most = 0;
    for (const auto& e : c.entries) most = std::max(most, e.count);
    EXPECT_EQ(head->max_count, most);
    std::vector<Posting> back;
    ASSERT_TRUE(decode_block(bytes, back));
    EXPECT_EQ(back, c.entries);
  }
}

TEST(KeywordBlocks, DamagedBytesAreRefused) {
  std::vector<Posting> entries;
  for (std::int64_t r = 3; entries.size() < 100; r += 1 + (r * 13) % 40) entries.push_back(Posting{r, r % 5 == 0 ? 2u : 1u});
  const auto bytes = encode_block(entries);
  auto refused = [](std::vector<std::uint8_t> b) {
    std::vector<Posting> out;
    return !decode_block(b, out);
  };
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_TRUE(refused(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut))))
        << "cut to " << cut;
  }
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_TRUE(refused(longer));
  // A changed byte either is refused or still gives rows in rising order
  // within the head's first and last (it is never read past its end).
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto b = bytes;
      b[at] ^= flip;
      std::vector<Posting> out;
      if (!decode_block(b, out)) continue;
      const auto head = read_block_head(b);
      ASSERT_TRUE(head.has_value());
      ASSERT_EQ(out.size(), head->entries);
      EXPECT_EQ(out.front().rowid, head->first);
      EXPECT_EQ(out.back().rowid, head->last);
      for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].rowid, out[i].rowid);
    }
  }
}

TEST(KeywordSizePages, EntriesComeBackAndDamageIsRefused) {
  std::vector<std::uint32_t> page(SIZE_PAGE_ROWS, 0);
  std::vector<std::uint32_t> back(SIZE_PAGE_ROWS, 7);
  EXPECT_TRUE(encode_size_page(page).empty()) << "an empty page is not stored";
  for (auto [widest, width] : {std::pair{200U, 1U}, std::pair{60'000U, 2U}, std::pair{4'000'000'000U, 4U}}) {
    SCOPED_TRACE(widest);
    std::fill(page.begin(), page.end(), 0U);
    page[0] = 1;
    page[5] = widest;
    page[700] = 3;
    const auto bytes = encode_size_page(page);
    EXPECT_EQ(bytes.size(), 1 + 701 * width) << "the empty tail is left out";
    ASSERT_TRUE(decode_size_page(bytes, back));
    EXPECT_EQ(back, page);
    auto wrong_width = bytes;
    wrong_width[0] = 3;
    EXPECT_FALSE(decode_size_page(wrong_width, back));
    EXPECT_FALSE(decode_size_page(std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), back));
  }
  EXPECT_FALSE(decode_size_page({}, back));
}

TEST(KeywordSeal, ChecksumIsCrc32cAndEveryFlippedBitIsRefused) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32c(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xE3069283U);
  // Damage that still decodes: a row's size of 11 read as 43, a block whose
  // one count grew from 1 to 3.
  std::vector<std::uint32_t> page(SIZE_PAGE_ROWS, 0);
  page[33] = 12;
  page[40] = 5;
  auto size_page = encode_size_page(page);
  auto block = encode_block(run(100, 3, 40));
  const auto key = size_page_key(3);
  for (auto* bytes : {&size_page, &block}) {
    const auto stored = sealed(*bytes, key);
    ASSERT_EQ(stored.size(), bytes->size() + SEAL_BYTES);
    const auto back = unsealed(stored, key);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::equal(back->begin(), back->end(), bytes->begin(), bytes->end()));
    for (std::size_t bit = 0; bit < stored.size() * 8; ++bit) {
      auto flipped = stored;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
      EXPECT_FALSE(unsealed(flipped, key).has_value()) << "bit " << bit;
    }
    EXPECT_FALSE(unsealed(std::span(stored).first(stored.size() - 1), key).has_value()) << "cut short";
  }
  EXPECT_FALSE(unsealed({}, key).has_value());
  // The flips above that decode are exactly what the checksum is for.
  auto grown = size_page;
  grown[1 + 33] = 44;
  std::vector<std::uint32_t> read(SIZE_PAGE_ROWS, 0);
  ASSERT_TRUE(decode_size_page(grown, read));
  EXPECT_EQ(read[33], 44U);
}

TEST(KeywordSeal, BytesReadUnderAnotherKeyAreRefused) {
  // A term's own row, one of its blocks and a page of sizes, each sealed
  // where it is stored; a term kept in blocks has a row of the seal alone.
  const auto block = encode_block(run(100, 3, 40));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> key;
    std::vector<std::vector<std::uint8_t>> others;  // keys the same bytes must not read under
  };
  const Case cases[] = {
      {"a term's own row", block, term_row_key("alpha", 40),
       {term_row_key("alphb", 40), term_row_key("alpha", 41), term_row_key("alph", 40), block_key("alpha", 40),
        term_row_key("", 40)}},
      {"a term's row of the seal alone", {}, term_row_key("alpha", 300),
       {term_row_key("alpha", 299), term_row_key("beta", 300), block_key("alpha", 300)}},
      {"a block", block, block_key("alpha", 217),
       {block_key("alpha", 216), block_key("alphb", 217), term_row_key("alpha", 217)}},
      {"a page of sizes", block, size_page_key(0), {size_page_key(1), size_page_key(-1), term_row_key("", 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = sealed(c.bytes, c.key);
    const auto back = unsealed(stored, c.key);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::equal(back->begin(), back->end(), c.bytes.begin(), c.bytes.end()));
    for (const auto& other : c.others) EXPECT_FALSE(unsealed(stored, other).has_value());
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::keyword_postings
