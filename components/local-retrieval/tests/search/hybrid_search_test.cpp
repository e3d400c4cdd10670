// Hybrid search end to end on small indexes written through the store.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/panic.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"
#include "search_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::ok;
using Ids = std::vector<std::string>;

class HybridSearch : public testing::SearchIndex {};

TEST_F(HybridSearch, FusedScoresAreSumsOfReciprocalRanksOneHitPerKey) {
  // lexical: only "both" and "lex" hold "heron"; dense ranks "both" first, then "vec".
  write("s", "birds/a.md",
        {prose("both", "heron wading at dawn", {1.0F, 0.0F}), prose("lex", "heron heron nest site", {-1.0F, 0.0F})});
  write("t", "notes/b.md", {prose("vec", "quiet marsh morning", {0.9F, 0.3F})});
  auto hits = ok(search_passages(store(), "heron", std::vector<float>{1.0F, 0.0F}, 10, std::nullopt));
  ASSERT_EQ(ids(hits).size(), 3U);
  auto lexical = ids(ok(search_fts_arm(store(), FtsTable::Chunks, "\"heron\"", std::nullopt)));
  ASSERT_EQ(lexical.size(), 2U);
  const std::size_t both_rank = lexical[0] == "both" ? 0 : 1;
  const double both = 1.0 / (both_rank + 61.0) + 1.0 / 61.0;
  const double lex = 1.0 / ((1 - both_rank) + 61.0) + 1.0 / 63.0;  // lexical rank, dense last of three
  EXPECT_EQ(hits[0].id, "both");
  EXPECT_DOUBLE_EQ(hits[0].score, both);
  const auto& l = hits[1].id == "lex" ? hits[1] : hits[2];
  const auto& v = hits[1].id == "vec" ? hits[1] : hits[2];
  EXPECT_DOUBLE_EQ(l.score, lex);
  EXPECT_DOUBLE_EQ(v.score, 1.0 / 62.0);
  EXPECT_TRUE(hits[0].duplicate_paths.empty());
}

TEST_F(HybridSearch, OnlyHitsAKeywordArmFoundHoldTheWords) {
  // "vec" is found by meaning alone: it is the nearest passage, not one holding "heron".
  write("s", "birds/a.md",
        {prose("both", "heron wading at dawn", {1.0F, 0.0F}), prose("lex", "heron heron nest site", {-1.0F, 0.0F})});
  write("t", "notes/b.md", {prose("vec", "quiet marsh morning", {0.9F, 0.3F})});
  auto hits = ok(search_passages(store(), "heron", std::vector<float>{1.0F, 0.0F}, 10, std::nullopt));
  ASSERT_EQ(hits.size(), 3U);
  for (const auto& hit : hits) EXPECT_EQ(hit.holds_words, hit.id != "vec") << hit.id;
}

TEST_F(HybridSearch, APassageTheKeywordArmFoundByCommonWordsAloneDoesNotHoldTheWords) {
  // "the" and "is" find every passage by keyword; only "heron" is a word of the question.
  write("s", "birds/a.md",
        {prose("heron", "The heron is wading at dawn", {1.0F, 0.0F}),
         prose("herons", "Herons nest in the reeds", {0.0F, 1.0F}),
         prose("refund", "Refunds go back to the card that paid, which is the rule", {0.9F, 0.3F})});
  auto hits = ok(search_passages(store(), "Where is the heron?", std::vector<float>{1.0F, 0.0F}, 10, std::nullopt));
  ASSERT_EQ(hits.size(), 3U);
  for (const auto& hit : hits) EXPECT_EQ(hit.holds_words, hit.id != "refund") << hit.id;
}

TEST_F(HybridSearch, TiesComeOutInByteOrderOfTheKey) {
  // Each chunk is found by one arm only at rank 0: the keys tie at 1/61.
  write("t", "x.md", {prose("dense", "nothing shared", {1.0F, 0.0F})});
  write("s", "y.md", {prose("word", "pelican", {-1.0F, 0.0F})});
  testing::exec(db(), "DELETE FROM chunk_vectors WHERE chunk_id = 'word'");
  auto hits = ok(search_passages(store(), "pelican", std::vector<float>{1.0F, 0.0F}, 10, std::nullopt));
  EXPECT_EQ(ids(hits), (Ids{"word", "dense"})) << "s:word sorts before t:dense";
  EXPECT_EQ(hits[0].score, hits[1].score);
}

TEST_F(HybridSearch, TopKZeroEmptyVectorAndQueryWithoutLettersOrDigits) {
  write("s", "a.md", {prose("a", "osprey", {1.0F, 0.0F}), prose("b", "kite", {0.0F, 1.0F})});
  EXPECT_TRUE(ok(search_passages(store(), "osprey", std::vector<float>{1.0F, 0.0F}, 0, std::nullopt)).empty());
  EXPECT_EQ(ids(ok(search_passages(store(), "osprey", std::vector<float>{}, 5, std::nullopt))), Ids{"a"})
      << "an empty query vector leaves the keyword arm alone";
  EXPECT_EQ(ids(ok(search_passages(store(), "?! -- ...", std::vector<float>{0.0F, 1.0F}, 5, std::nullopt))),
            (Ids{"b", "a"}))
      << "with no terms the dense arm still ranks";
  EXPECT_EQ(ids(ok(search_passages(store(), "kite", std::vector<float>{1.0F, 0.0F}, 1, std::nullopt))), Ids{"b"});
}

TEST_F(HybridSearch, AnUnreachableSourceContributesNothingFromAnyArm) {
  // The bodies name "function" and "pars" so the chunks cover the query's code terms.
  write("s", "src/a.rs", {code("s_fn", "fn parse_config_file() { pars(function) }\n", {1.0F, 0.0F})});
  write("t", "src/b.rs", {code("t_fn", "fn parse_config_file() { read(pars, function) }\n", {1.0F, 0.0F})});
  const std::vector<float> q = {1.0F, 0.0F};
  const std::string query = "which function parses the config file";
  auto before = ok(search_passages(store(), query, q, 10, std::nullopt));
  EXPECT_EQ(ids(before).size(), 2U);
  testing::tell_root_reach(store(), "t", folder_index::Reach::Missing);
  auto after = ok(search_passages(store(), query, q, 10, std::nullopt));
  EXPECT_EQ(ids(after), Ids{"s_fn"});
  // s_fn is in every arm: lexical, dense, symbol and code terms.
  EXPECT_DOUBLE_EQ(after[0].score, 4.0 / 61.0);
}

// More passages that cannot be reached than an arm holds, each ranking above
// the ones that are there in every arm: a drive away below folder "s" with
// 50 of them, and folder "t" away whole with 50 more. The arms leave them
// out as they read, so the files that are there still fill them: "s"'s own
// file and folder "u"'s. Through the exact vector statement and through the
// dense cache's resident copy of it.
TEST_F(HybridSearch, PassagesThatAreAwayTakeNoPlaceFromThoseThatAreThere) {
  const std::string away_text = "fn parse_config_file() { pars(function) }\n";
  std::vector<ChunkInput> drive, folder;
  for (int i = 0; i < 50; ++i) {
    drive.push_back(code("usb" + std::to_string(i), away_text, {1.0F, 0.0F}));
    folder.push_back(code("t" + std::to_string(i), away_text, {1.0F, 0.0F}));
  }
  for (int i = 0; i < 50; ++i) write("s", "usb/n" + std::to_string(i) + ".rs", {drive[static_cast<std::size_t>(i)]});
  write("t", "src/all.rs", folder);
  const std::string there = "fn parse_config_file() { pars(function, and every other word it reads) }\n";
  write("s", "src/top.rs", {code("top", there, {0.8F, 0.6F})});
  write("u", "src/other.rs",
        {code("other", "fn parse_config_file() { pars(function, the other folder's own way of reading it) }\n",
              {0.6F, 0.8F})});
  testing::tell_drives_away(store(), "s", {"usb"});
  testing::tell_root_reach(store(), "t", folder_index::Reach::Missing);
  const std::string query = "which function parses the config file";
  const std::vector<float> q = {1.0F, 0.0F};

  const auto found = [](const std::vector<SearchHit>& hits) {
    auto got = ids(hits);
    std::sort(got.begin(), got.end());
    return got;
  };
  DenseCache cache{system_clock()};
  for (DenseCache* dense : {static_cast<DenseCache*>(nullptr), &cache}) {
    SCOPED_TRACE(dense ? "resident copy" : "vector statement");
    auto arms = ok(search_arms(store(), dense, query, q, std::nullopt));
    EXPECT_EQ(found(arms.lexical), (Ids{"other", "top"}));
    EXPECT_EQ(ids(arms.dense), (Ids{"top", "other"}));
    EXPECT_EQ(found(arms.code_terms), (Ids{"other", "top"}));
    EXPECT_EQ(found(ok(search_passages(store(), dense, query, q, 5, std::nullopt))), (Ids{"other", "top"}));
  }
}

// What is away is read once and kept while nothing changes; a passage
// written below an away directory, and a drive that comes back or goes
// again, are seen at the next search.
TEST_F(HybridSearch, WhatIsAwayFollowsItsMarksAndTheRowsBelowIt) {
  write("s", "usb/a.rs", {code("a", "fn alpha() {}\n", {1.0F, 0.0F})});
  write("s", "src/top.rs", {code("top", "fn top() {}\n", {0.8F, 0.6F})});
  testing::tell_drives_away(store(), "s", {"usb"});
  const std::vector<float> q = {1.0F, 0.0F};
  DenseCache cache{system_clock()};
  const auto dense = [&] {
    auto got = ids(ok(search_arms(store(), &cache, "alpha", q, std::nullopt)).dense);
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(dense(), (Ids{"top"}));
  EXPECT_EQ(dense(), (Ids{"top"}));
  write("s", "usb/b.rs", {code("b", "fn beta() {}\n", {1.0F, 0.0F})});
  EXPECT_EQ(dense(), (Ids{"top"}));
  testing::tell_drives_away(store(), "s", {});
  EXPECT_EQ(dense(), (Ids{"a", "b", "top"}));
  testing::tell_drives_away(store(), "s", {"usb"});
  EXPECT_EQ(dense(), (Ids{"top"}));
  testing::tell_root_reach(store(), "s", folder_index::Reach::Missing);
  EXPECT_EQ(dense(), (Ids{}));
}

TEST_F(HybridSearch, OnlyCodeHitsDeclaringANamedSymbolEnterTheSymbolArm) {
  const std::string decl = "fn load_user_profile(id: u64) -> Profile {\n  fetch(id)\n}\n";
  write("s", "src/user.rs", {code("code", decl, {1.0F, 0.0F})});
  write("s", "docs/user.md", {prose("prose", decl + "is how the old service read a profile before the cache", {1.0F, 0.0F})});
  const std::string query = "which function loads the user profile";
  const std::vector<float> q = {1.0F, 0.0F};
  auto rank = [](const std::vector<SearchHit>& list, const std::string& id) {
    auto got = ids(list);
    return static_cast<double>(std::find(got.begin(), got.end(), id) - got.begin());
  };
  auto lexical = ok(search_fts_arm(store(), FtsTable::Chunks, fts5_any_of(search_query_terms(query)), std::nullopt));
  auto dense = ok(search_load_vector_hits(store(), q, 40, std::nullopt));
  ASSERT_EQ(lexical.size(), 2U);
  ASSERT_EQ(dense.size(), 2U);
  auto hits = ok(search_passages(store(), query, q, 10, std::nullopt));
  ASSERT_EQ(ids(hits), (Ids{"code", "prose"}));
  // The code chunk adds rank 0 of the symbol and code-term arms; the prose
  // copy of the same declaration adds neither.
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0 / (61 + rank(lexical, "code")) + 1.0 / (61 + rank(dense, "code")) + 2.0 / 61);
  EXPECT_DOUBLE_EQ(hits[1].score, 1.0 / (61 + rank(lexical, "prose")) + 1.0 / (61 + rank(dense, "prose")));
}

TEST_F(HybridSearch, NearDuplicatesInOtherFilesFoldIntoTheEarlierHit) {
  const std::string para = "Deployments roll out region by region and pause when the error rate doubles.";
  write("s", "ops/deploy.md", {prose("p1", para, {1.0F, 0.0F}), prose("p2", para, {0.99F, 0.1F})});
  write("t", "copy/deploy.md", {prose("c1", "  DEPLOYMENTS roll out region by region and pause when the error rate doubles.", {0.98F, 0.2F})});
  write("u", "other.md", {prose("o1", "Rollbacks are manual.", {0.5F, 0.5F})});
  auto hits = ok(search_passages(store(), "deployments region", std::vector<float>{1.0F, 0.0F}, 10, std::nullopt));
  ASSERT_EQ(ids(hits), (Ids{"p1", "p2", "o1"}));
  EXPECT_EQ(hits[0].duplicate_paths, (Ids{"copy/deploy.md"}));
  EXPECT_TRUE(hits[1].duplicate_paths.empty()) << "chunks of one file never fold";
}

TEST_F(HybridSearch, ArmsOfOneSearchGiveEveryTopKTheHitsOfAFreshSearch) {
  // More matches than an arm holds, code whose identifiers cover the query's
  // code terms, copies across files and a row hidden by the pin, so a full
  // keyword arm, the code-term arm, pools and folding take part.
  std::vector<ChunkInput> prose_items, copies, code_items;
  for (int i = 0; i < 60; ++i) {
    const float x = static_cast<float>(i) / 60.0F;
    prose_items.push_back(prose("p" + std::to_string(i), "the parser reads config line " + std::to_string(i),
                                {1.0F - x, x}));
    if (i % 10 == 0) copies.push_back(prose("c" + std::to_string(i), "The parser reads CONFIG line " + std::to_string(i), {x, 1.0F}));
    if (i % 4 == 0)
      code_items.push_back(code("f" + std::to_string(i),
                                "fn parse_config_file() { pars(function, " + std::to_string(i) + ") }\n",
                                {1.0F, x}));
  }
  write("s", "notes/a.md", prose_items);
  write("t", "copy/b.md", copies);
  write("s", "src/parse.rs", code_items);
  testing::exec(db(), "UPDATE chunks SET version_added = 99 WHERE id = 'p3'");
  // Pinned where the writes left the source, so only p3 is hidden and the
  // keyword arm is full and the code-term arm has hits under the pin too.
  const Pins pins = SourcePins{{"s", current_version("s")}};
  const std::string query = "which function parses the config file";
  const std::vector<float> q = {0.8F, 0.2F};
  for (const Pins& p : {Pins{}, pins}) {
    auto arms = ok(search_arms(store(), nullptr, query, q, p));
    EXPECT_EQ(arms.lexical.size(), ARM_LIMIT);
    EXPECT_FALSE(arms.dense.empty());
    EXPECT_FALSE(arms.code_terms.empty());
    for (std::size_t k : {0U, 1U, 6U, 20U, 400U}) {
      const auto fresh = ok(search_passages(store(), query, q, k, p));
      const auto reused = search_arms_hits(arms, k);
      ASSERT_EQ(ids(reused), ids(fresh)) << "k " << k;
      if (k >= 6) {
        EXPECT_GE(fresh.size(), 6U);
      }
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ(reused[i].score, fresh[i].score);
        EXPECT_EQ(reused[i].duplicate_paths, fresh[i].duplicate_paths);
      }
    }
  }
}

TEST_F(HybridSearch, HugeQueriesFinishWithAtMostTopKHits) {
  std::vector<ChunkInput> items;
  for (int i = 0; i < 30; ++i) items.push_back(prose("c" + std::to_string(i), "word" + std::to_string(i) + " common text"));
  write("s", "a.md", items);
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "word" + std::to_string(i) + " ";
  std::string big(64 * 1024, 'a');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = ' ';
  std::string operators;
  while (operators.size() < 64 * 1024) operators += "\"NEAR( a* ^b: OR AND NOT) ";
  for (const auto* q : {&many, &big, &operators}) {
    auto hits = search_passages(store(), *q, std::vector<float>{1.0F, 0.0F}, 7, std::nullopt);
    ASSERT_TRUE(hits.has_value()) << to_string(hits.error());
    EXPECT_LE(hits->size(), 7U);
  }
}

TEST(FuseSearchArms, ARefusedKIsAPanic) {
  try {
    fuse_search_arms({{"lexical", {"s:a"}}}, 0.0);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "RRF_K is a positive constant, never user input");
  }
  EXPECT_EQ(fuse_search_arms({{"lexical", {"s:a"}}}, RRF_K).size(), 1U);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
