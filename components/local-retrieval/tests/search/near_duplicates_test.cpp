// Near-duplicate folding over fused hits.
#include <gtest/gtest.h>

#include "local-retrieval/search/near_duplicates.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

// Builds ranked hit lists by hand, passes them to drop_near_duplicates and compares what is left,
// reduced to the id of a kept hit and the paths recorded on it. List order stands for rank, so of
// two matching hits the earlier one is expected to stay. The first test runs a table of cases at
// threshold 0.9; the second moves the threshold around a similarity worked out by hand.
SearchHit hit(std::string id, std::string source, std::string path, std::string text) {
  SearchHit h;
  h.id = std::move(id);
  h.source_id = std::move(source);
  h.relative_path = std::move(path);
  h.text = std::move(text);
  return h;
}

struct Kept {
  std::string id;
  std::vector<std::string> duplicate_paths;
  // Compares duplicate_paths element by element, so the order in which paths were recorded counts
  // too.
  bool operator==(const Kept&) const = default;
};

std::vector<Kept> kept(const std::vector<SearchHit>& hits) {
  std::vector<Kept> out;
  for (const auto& h : hits) out.push_back({h.id, h.duplicate_paths});
  return out;
}

// With the commas and the full stop as tokens this is 18 tokens, or 14 shingles of five. Changing
// "two" to "three" touches 5 of them, leaving 9 shared of 19 distinct, about 0.47. Said three
// times it has 18 distinct shingles, and a trailing "extra" adds one: 18 of 19, about 0.95.
const std::string kPara = "The retry policy waits two seconds, then four, then gives up after the fifth attempt.";

TEST(DropNearDuplicates, FoldsCopiesFromOtherFilesIntoTheEarlierHit) {
  struct Case {
    std::string name;
    std::vector<SearchHit> hits;
    // Caps the kept hits; folded ones do not count. With 2, hits 1 and 2 fill the cap, 3 still
    // folds into 1, 4 ends the pass, and so the c.md of hit 5 is not recorded.
    std::size_t top_k;
    std::vector<Kept> want;
  };
  const std::vector<Case> cases = {
      {"copies in other files and sources; a third copy in b adds nothing",
       {hit("1", "s", "a.md", kPara), hit("2", "s", "b.md", kPara), hit("3", "t", "a.md", kPara),
        hit("4", "s", "b.md", kPara), hit("5", "s", "c.md", "other words entirely here now")},
       10,
       {{"1", {"b.md", "a.md"}}, {"5", {}}}},
      {"two equal chunks of one file are both kept",
       {hit("1", "s", "a.md", kPara), hit("2", "s", "a.md", kPara)},
       10,
       {{"1", {}}, {"2", {}}}},
      {"case and white space do not matter",
       {hit("1", "s", "a.md", kPara), hit("2", "s", "b.md", "  THE retry\tpolicy\n\nwaits two SECONDS, then four, then gives up after the fifth attempt. ")},
       10,
       {{"1", {"b.md"}}}},
      {"one changed word in a long passage stays above 0.9",
       {hit("1", "s", "a.md", kPara + " " + kPara + " " + kPara),
        hit("2", "s", "b.md", kPara + " " + kPara + " " + kPara + " extra")},
       10,
       {{"1", {"b.md"}}}},
      {"a changed word in a short passage is a different passage",
       {hit("1", "s", "a.md", kPara), hit("2", "s", "b.md", "The retry policy waits three seconds, then four, then gives up after the fifth attempt.")},
       10,
       {{"1", {}}, {"2", {}}}},
      {"five tokens or fewer: only the same token sequence folds",
       {hit("1", "s", "a.md", "alpha beta, gamma"), hit("2", "s", "b.md", "alpha beta gamma"),
        hit("3", "s", "c.md", "ALPHA  beta ,gamma")},
       10,
       {{"1", {"c.md"}}, {"2", {}}}},
      {"empty texts in different files fold",
       {hit("1", "s", "a.md", ""), hit("2", "s", "b.md", "   ")},
       10,
       {{"1", {"b.md"}}}},
      {"after top_k a near-duplicate still records its path, the next other hit ends the pass",
       {hit("1", "s", "a.md", kPara), hit("2", "s", "x.md", "something else"), hit("3", "s", "b.md", kPara),
        hit("4", "s", "y.md", "yet another"), hit("5", "s", "c.md", kPara)},
       2,
       {{"1", {"b.md"}}, {"2", {}}}},
      {"top_k 0 keeps nothing", {hit("1", "s", "a.md", kPara)}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(drop_near_duplicates(c.hits, c.top_k, 0.9)), c.want) << c.name;
}

TEST(DropNearDuplicates, ThresholdIsInclusiveAndNonAsciiCharactersAreTokens) {
  // Six tokens give two shingles; one shared of three distinct: Jaccard 1/3.
  auto hits = std::vector<SearchHit>{hit("1", "s", "a.md", "a b c d e f"), hit("2", "s", "b.md", "a b c d e g")};
  // The quotient must be the same double as the computed similarity, since equality has to count
  // as a match.
  EXPECT_EQ(drop_near_duplicates(hits, 5, 1.0 / 3.0).size(), 1U);
  EXPECT_EQ(drop_near_duplicates(hits, 5, 0.34).size(), 2U);
  // "é" splits the word: "caf", "é" are tokens, so the texts differ in tokens only by spacing.
  auto accents = std::vector<SearchHit>{hit("1", "s", "a.md", "CAFÉ au lait"), hit("2", "s", "b.md", "caf é au lait")};
  // Four tokens a side, so the sequences must be equal, which also needs É and é to compare as one
  // character.
  EXPECT_EQ(kept(drop_near_duplicates(accents, 5, 0.9)), (std::vector<Kept>{{"1", {"b.md"}}}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
