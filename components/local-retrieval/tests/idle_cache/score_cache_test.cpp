// Score caches: least recently used at the front, a get refreshes an entry,
// a put of a cached key replaces it; and the key's exact bytes.
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "local-retrieval/idle_cache/idle_cache.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

// Lists the keys in the cache's own order, least recently used first, so one comparison checks
// both the content and the order.
std::vector<std::string> keys_of(const ScoreCache& cache) {
  std::vector<std::string> keys;
  for (const auto& e : cache.entries()) keys.push_back(e.key);
  return keys;
}

TEST(ScoreCache, TheEntryBeyondTheCapacityDropsTheLeastRecentlyUsed) {
  ScoreCache cache(RERANK_SCORES_CAPACITY);
  // Fills the cache exactly to its capacity of 64; nothing may be dropped up to here.
  for (int i = 0; i < 64; ++i) cache.put("k" + std::to_string(i), {static_cast<double>(i)});
  ASSERT_EQ(cache.entries().size(), 64u);
  cache.put("k64", {64.0});
  EXPECT_EQ(cache.entries().size(), 64u);
  EXPECT_FALSE(cache.get("k0").has_value());
  // k0 was the oldest and made room for k64, so k1 is now next to go.
  EXPECT_EQ(cache.entries().front().key, "k1");
  EXPECT_EQ(cache.entries().back().key, "k64");
}

TEST(ScoreCache, AGetMovesItsEntryToTheBackSoItSurvivesTheNextInsertion) {
  ScoreCache cache(3);
  cache.put("a", {0.1, 0.2});
  cache.put("b", {0.3});
  cache.put("c", {0.4});
  auto got = cache.get("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<double>{0.1, 0.2}));
  // From a, b, c the get moves a to the back. The put of d therefore drops b, although a was put
  // in first.
  EXPECT_EQ(keys_of(cache), (std::vector<std::string>{"b", "c", "a"}));
  cache.put("d", {0.5});
  EXPECT_EQ(keys_of(cache), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_FALSE(cache.get("b").has_value());
  // A miss changes nothing.
  EXPECT_EQ(keys_of(cache), (std::vector<std::string>{"c", "a", "d"}));
}

TEST(ScoreCache, PuttingACachedKeyLeavesOneEntryAtTheBack) {
  ScoreCache cache(3);
  cache.put("a", {1.0});
  cache.put("b", {2.0});
  cache.put("c", {3.0});
  // The key is already cached, so this replaces its scores and moves it to the back; the size
  // stays at 3.
  cache.put("a", {9.0});
  EXPECT_EQ(keys_of(cache), (std::vector<std::string>{"b", "c", "a"}));
  // This get moves a to the back too, where it already is, so the order is still b, c, a before b
  // is put again.
  EXPECT_EQ(cache.get("a"), (std::vector<double>{9.0}));
  // A full cache replacing a key drops nothing else.
  cache.put("b", {8.0});
  EXPECT_EQ(keys_of(cache), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(ScoreCache, ClearEmptiesIt) {
  ScoreCache cache(ANSWER_CHECK_SCORES_CAPACITY);
  cache.put("a", {1.0});
  cache.clear();
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_FALSE(cache.get("a").has_value());
}

TEST(ScoreCacheKey, HashesKindQueryAndEachPassageWithZeroBytesBetween) {
  const std::vector<std::string_view> passages = {"first passage", "second"};
  // The zero bytes are added as single characters because a string built from a literal ends at
  // its first zero byte. The last passage is followed by one as well.
  const std::string bytes = std::string("rerank") + '\0' + "what is x" + '\0' + "first passage" + '\0' + "second" + '\0';
  EXPECT_EQ(score_cache_key("rerank", "what is x", passages), sha256_hex(bytes));
  const std::vector<std::string> owned = {"first passage", "second"};
  // Owned strings and views of the same text have to give the same key, or a caller using the
  // other type would miss the cached scores.
  EXPECT_EQ(score_cache_key("rerank", "what is x", std::span<const std::string>(owned)), sha256_hex(bytes));
  // With no passages the bytes end after the zero byte that closes the query.
  EXPECT_EQ(score_cache_key("answer_check", "q", std::span<const std::string_view>()), sha256_hex(std::string("answer_check") + '\0' + "q" + '\0'));
}

TEST(ScoreCacheKey, DiffersWhereverTheBytesOrTheirSplitDiffer) {
  const std::vector<std::string_view> ab_c = {"ab", "c"}, a_bc = {"a", "bc"}, ab = {"ab"};
  const std::string base = score_cache_key("rerank", "q", ab_c);
  // Without the zero bytes both lists would join to abc; with them ab|c| and a|bc| stay different,
  // where | stands for the zero byte.
  EXPECT_NE(base, score_cache_key("rerank", "q", a_bc));
  EXPECT_NE(base, score_cache_key("rerank-each", "q", ab_c));
  EXPECT_NE(base, score_cache_key("rerank", "q ", ab_c));
  // The end of the query is marked as well: q followed by the passage ab is not the query qab with
  // no passage.
  EXPECT_NE(score_cache_key("rerank", "q", ab), score_cache_key("rerank", "qab", std::span<const std::string_view>()));
  // A SHA-256 hash is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(base.size(), 64u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
