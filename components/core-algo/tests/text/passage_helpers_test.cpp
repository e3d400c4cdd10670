#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/text/passage_helpers.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

InstantAnswerPassage passage(std::string_view label, std::string_view text,
                             std::optional<std::string_view> next = std::nullopt) {
  return {label, "src/doc.md", text, std::nullopt, next};
}

TEST(TextPassageHelpers, FeatureRows) {
  const InstantAnswerPassage ps[] = {passage("a", "Twenty users hit the cache"), passage("b", "cache misses"),
                                     passage("c", "nothing here")};
  const double scores[] = {0.8, 0.4};
  InstantAnswerScores answer{{{"b", 1.7}, {"a", -0.2}, {"b", 0.1}}, 0.65};
  const std::vector<std::string> in_answer = {"b"};
  const std::vector<std::string> terms = {"20", "cache", "miss"};
  auto rows = passage_feature_rows(ps, 0, scores, 0.8, answer, in_answer, terms);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_DOUBLE_EQ(rows[0].reciprocal_rank, 1.0);
  EXPECT_DOUBLE_EQ(rows[1].reciprocal_rank, 0.5);
  EXPECT_DOUBLE_EQ(rows[2].reciprocal_rank, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(rows[0].relative_score, 1.0);
  EXPECT_DOUBLE_EQ(rows[1].relative_score, 0.5);
  EXPECT_DOUBLE_EQ(rows[2].relative_score, 0.0);  // no third score
  EXPECT_EQ(rows[0], (PassageFeatureRow{1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 2.0 / 3.0, 2.0}));
  EXPECT_DOUBLE_EQ(rows[1].answer_score, 1.0);  // first pair wins, clamped
  EXPECT_DOUBLE_EQ(rows[1].in_answer, 1.0);
  EXPECT_DOUBLE_EQ(rows[1].answer_sufficiency, 0.65);
  EXPECT_DOUBLE_EQ(rows[1].terms_found, 1.0);  // "misses" stems to "misse", not "miss"
  EXPECT_DOUBLE_EQ(rows[2].has_answer_score, 0.0);

  auto later = passage_feature_rows(std::span(ps).subspan(1), 1, scores, 0.0, std::nullopt, in_answer, {});
  ASSERT_EQ(later.size(), 2u);
  EXPECT_DOUBLE_EQ(later[0].reciprocal_rank, 0.5);
  EXPECT_DOUBLE_EQ(later[0].relative_score, 0.0);  // best score 0
  EXPECT_DOUBLE_EQ(later[0].in_answer, 1.0);
  EXPECT_DOUBLE_EQ(later[0].answer_sufficiency, 0.0);  // no instant answer given
  EXPECT_DOUBLE_EQ(later[0].term_coverage, 0.0);
}

TEST(TextPassageHelpers, TextsWithSecondNote) {
  const InstantAnswerPassage ps[] = {passage("a", "A", "next a"), passage("b", "B"), passage("c", "C", "skip me"),
                                     passage("d", "D", "next d")};
  const std::vector<std::string> excluded = {"skip me"};
  auto out = passage_texts_with_second_note(ps, 0, 3, excluded);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "A\n\nnext a");
  EXPECT_EQ(out[1], std::nullopt);
  EXPECT_EQ(out[2], std::nullopt);
  EXPECT_EQ(out[3], std::nullopt);  // index 3 is not below the limit
  for (const auto& o : passage_texts_with_second_note(ps, 2, 2, {})) EXPECT_EQ(o, std::nullopt);
}

TEST(TextPassageHelpers, FirstTablePassageCandidates) {
  const std::string table = "| a | b |\n\n  | c | d |\r\n";
  const std::string mixed = "| a | b |\nprose line\n| c | d |";
  const std::string table12 = table + "| 12 |";
  const PassageRecord records[] = {{"other", table}, {"id", mixed}, {"id", table12}, {"id", table}};
  std::vector<std::string_view> asked;
  auto candidates = [&](const PassageRecord& r) {
    asked.push_back(r.text);
    // 12 candidates for the first table passage, 13 for the next.
    return std::vector<int>(r.text.ends_with("| 12 |") ? 12 : 13, 0);
  };
  auto got = first_table_passage_candidates(records, "id", candidates);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 13u);
  EXPECT_EQ(asked.size(), 2u);  // the mixed passage is never asked; the 12-candidate one is skipped
  auto none = first_table_passage_candidates(std::span(records).subspan(0, 3), "id", candidates);
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(is_table_passage(""));
  EXPECT_FALSE(is_table_passage("x"));
}

TEST(TextPassageHelpers, MaskNonblankLines) {
  EXPECT_EQ(mask_nonblank_lines("abc\n\ndef"), (std::vector<std::string>{"[secret removed]", "", "[secret removed]"}));
  EXPECT_EQ(mask_nonblank_lines("k\r\n \t\n"), (std::vector<std::string>{"[secret removed]", " \t", ""}));
}

TEST(TextPassageHelpers, NameInAnyText) {
  const std::string_view texts[] = {"we met nevada and adams", "then (ada) spoke", "x"};
  EXPECT_TRUE(name_in_any_text(texts, "Ada"));
  const std::string_view comma[] = {"ask ada, she knows"};
  EXPECT_TRUE(name_in_any_text(comma, "ADA"));
  const std::string_view misses[] = {"adams", "nevada", "ada-lovelace", "'ada'"};
  EXPECT_TRUE(name_in_any_text(std::span(misses).subspan(3), "ada"));
  EXPECT_FALSE(name_in_any_text(std::span(misses).subspan(0, 3), "ada"));
  EXPECT_FALSE(name_in_any_text({}, "ada"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
