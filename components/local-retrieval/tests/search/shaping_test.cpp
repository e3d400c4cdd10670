// Result shaping: reranker order, test files, extra hits and recent folders.
#include <gtest/gtest.h>

#include <cmath>

#include "local-retrieval/search/shaping.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using Ids = std::vector<std::string>;

SearchHit hit(std::string id, std::string path = "docs/a.md", std::string source = "s", double score = 0.0) {
  SearchHit h;
  h.id = std::move(id);
  h.source_id = std::move(source);
  h.relative_path = std::move(path);
  h.score = score;
  return h;
}

Ids ids(const std::vector<SearchHit>& hits) {
  Ids out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

std::vector<SearchHit> five() {
  std::vector<SearchHit> hits;
  for (int i = 1; i <= 5; ++i) hits.push_back(hit("h" + std::to_string(i), "docs/a.md", "s", i / 10.0));
  return hits;
}

TEST(SearchAttachScores, OrdersByScoreStablyOnlyWithOneScorePerHit) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> scores;
    std::size_t top_k;
    Ids want;
  };
  const std::vector<Case> cases = {
      {{0.1, 0.9, 0.5, 0.9, 0.2}, 5, {"h2", "h4", "h3", "h5", "h1"}},  // ties keep fused order
      {{0.1, 0.9, 0.5, 0.9, 0.2}, 2, {"h2", "h4"}},
      {{0.9, 0.8, 0.7, 0.6}, 3, {"h1", "h2", "h3"}},  // four scores for five hits: order kept
      {{}, 10, {"h1", "h2", "h3", "h4", "h5"}},
      {{nan, 0.2, nan, 0.3, -1.0}, 5, {"h4", "h2", "h5", "h1", "h3"}},  // NaN last
      {{0.1, 0.2, 0.3, 0.4, 0.5}, 0, {}},
  };
  for (const auto& c : cases) {
    auto out = search_attach_scores(five(), c.scores, c.top_k);
    EXPECT_EQ(ids(out), c.want) << c.scores.size() << " scores, top_k " << c.top_k;
    for (const auto& h : out) EXPECT_EQ(h.score, std::stod(h.id.substr(1)) / 10.0) << "the fused score stays";
  }
}

TEST(SearchDemoteTestPaths, TestFilesLastOrInterleavedForTestQuestions) {
  auto hits = std::vector<SearchHit>{hit("t1", "src/a.test.ts"), hit("o1"), hit("o2"), hit("t2", "tests/b.rs"),
                                     hit("o3")};
  EXPECT_EQ(ids(search_demote_test_paths(hits, "how is it built")), (Ids{"o1", "o2", "o3", "t1", "t2"}));
  EXPECT_EQ(ids(search_demote_test_paths(hits, "which tests cover it")), (Ids{"t1", "o1", "t2", "o2", "o3"}));
  auto mostly_tests = std::vector<SearchHit>{hit("t1", "e2e/a.ts"), hit("t2", "e2e/b.ts"), hit("t3", "e2e/c.ts"),
                                             hit("o1")};
  EXPECT_EQ(ids(search_demote_test_paths(mostly_tests, "e2e")), (Ids{"t1", "o1", "t2", "t3"}));
  EXPECT_TRUE(search_demote_test_paths({}, "tests").empty());
}

TEST(SearchMergeExtraHits, AddsUpToFiveUnseenHitsFromRecentFolders) {
  const std::vector<RecentFolder> recent = {{"s", "docs/guide"}, {"t", "src"}};
  auto current = std::vector<SearchHit>{hit("a", "docs/guide/a.md"), hit("b", "other/b.md")};
  std::vector<SearchHit> extra = {
      hit("a", "docs/guide/a.md"),         // already in the result
      hit("x", "docs/guide/x.md", "t"),    // right folder, other source
      hit("y", "docs/guide/deep/y.md"),    // a subfolder is another directory
      hit("readme", "README.md"),          // no directory
      hit("e1", "docs/guide/1.md"), hit("e2", "src/2.rs", "t"), hit("e1", "docs/guide/1.md"),
      hit("e3", "docs/guide/3.md"), hit("e4", "src/4.rs", "t"), hit("e5", "docs/guide/5.md"),
      hit("e6", "docs/guide/6.md"),
  };
  EXPECT_EQ(ids(search_merge_extra_hits(current, extra, recent)), (Ids{"a", "b", "e1", "e2", "e3", "e4", "e5"}));
  EXPECT_EQ(ids(search_merge_extra_hits(current, extra, {})), (Ids{"a", "b"}));
}

TEST(RecentFoldersList, TouchMovesTheTopHitsFolderFirstAndKeepsThree) {
  RecentFolders recent;
  recent.touch_top_hit(std::vector<SearchHit>{});
  recent.touch_top_hit(std::vector<SearchHit>{hit("r", "README.md")});
  recent.touch_top_hit(std::vector<SearchHit>{hit("r", "/top.md")});  // an empty directory
  EXPECT_TRUE(recent.entries.empty());
  for (const char* p : {"a/1.md", "b/1.md", "c/1.md", "a/2.md", "d/x/1.md"}) {
    recent.touch_top_hit(std::vector<SearchHit>{hit("h", p), hit("second", "z/z.md")});
  }
  EXPECT_EQ(recent.entries, (std::vector<RecentFolder>{{"s", "d/x"}, {"s", "a"}, {"s", "c"}}));
  recent.touch_top_hit(std::vector<SearchHit>{hit("h", "docs/guide/intro.md", "t")});
  EXPECT_EQ(recent.entries.front(), (RecentFolder{"t", "docs/guide"}));
  EXPECT_EQ(recent.entries.size(), RecentFolders::CAPACITY);
  recent.remove_key({"s", "a"});
  EXPECT_EQ(recent.entries, (std::vector<RecentFolder>{{"t", "docs/guide"}, {"s", "d/x"}}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
