#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-algo/instant/section_sentences.hpp"
#include "instant_fixtures.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using instant_test::candidate;

InstantAnswerPassage prose(std::string_view text, std::string_view label = "p1") {
  return InstantAnswerPassage{label, "docs/notes.md", text, std::nullopt, std::nullopt};
}

TEST(InstantSectionSentences, IsBulletList) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"- one\n- two", true},
      {"  * one\n\n- two\r\n", true},
      {"- one", false},
      {"- one\nplain line", false},
      {"-\n- item", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_bullet_list(text), expected) << text;
}

TEST(InstantSectionSentences, HeadingListAndTableGiveItemsAndRows) {
  const std::string text =
      "# Setup\n\n"
      "- first item\n- second item\n- third item\n\n"
      "| Name | Value |\n|---|:--:|\n| alpha | 1 |\n";
  auto all = answer_sentences_of_passage(prose(text));
  // The heading line is a unit of its own, without a heading above it.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].text, "# Setup");
  EXPECT_EQ(all[0].heading, std::nullopt);
  std::vector<AnswerSentence> records(all.begin() + 1, all.end());
  const std::vector<std::string> items = {"- first item", "- second item", "- third item"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].text, items[i]);
    EXPECT_EQ(text.substr(records[i].start, records[i].end - records[i].start), items[i]);
    EXPECT_EQ(records[i].heading, std::optional<std::string>("Setup"));
    EXPECT_EQ(records[i].table_row, std::nullopt);
    EXPECT_EQ(records[i].ordinal, records[0].ordinal);
  }
  EXPECT_EQ(records[3].text, "| alpha | 1 |");
  EXPECT_EQ(records[3].table_row, std::optional<std::string>("Name: alpha; Value: 1"));
  EXPECT_EQ(text.substr(records[3].start, records[3].end - records[3].start), "| alpha | 1 |");
  EXPECT_EQ(records[3].heading, std::optional<std::string>("Setup"));
}

TEST(InstantSectionSentences, HeadingSearch) {
  struct Case {
    std::string text;
    std::optional<std::string> heading;
  };
  const std::vector<Case> cases = {
      {"## Pricing\n\nThe plan costs ten euros.", "Pricing"},
      {"###\n\nThe plan costs ten euros.", ""},
      {"# Top\n\n#tag\n\nThe plan costs ten euros.", "Top"},
      {"# Top\n\nIntro here. The plan costs ten euros.", "Top"},
      {"The plan costs ten euros.\n# Below", std::nullopt},
  };
  for (const Case& c : cases) {
    auto records = answer_sentences_of_passage(prose(c.text));
    ASSERT_FALSE(records.empty()) << c.text;
    auto it = std::find_if(records.begin(), records.end(),
                           [](const AnswerSentence& r) { return r.text.find("costs") != std::string::npos; });
    ASSERT_NE(it, records.end()) << c.text;
    EXPECT_EQ(it->heading, c.heading) << c.text;
  }
}

SentenceSpan whole(std::string_view text) { return SentenceSpan{"p1", std::string(text), 0, text.size(), 7}; }

TEST(InstantSectionSentences, TableRowRenderings) {
  struct Case {
    std::string table;
    std::vector<std::string> renderings;
  };
  const std::vector<Case> cases = {
      {"| a | b |\n| c | d |", {"| a | b |", "| c | d |"}},
      {"| A | B | C |\n| - | - | - |\n| x | y |", {"A: x; B: y"}},
      {"| A | B |\n|---|---|\n| 1 | 2 |\n| C |\n|---|\n| 3 |", {"A: 1; B: 2", "C: 3"}},
      {"|\n", {"|"}},
      {"no table here", {}},
  };
  for (const Case& c : cases) {
    auto rows = table_row_sentences(c.table, whole(c.table), std::string("H"));
    std::vector<std::string> got;
    for (const auto& r : rows) {
      got.push_back(r.table_row.value_or("<none>"));
      EXPECT_EQ(r.ordinal, 7u);
      EXPECT_EQ(r.heading, std::optional<std::string>("H"));
    }
    EXPECT_EQ(got, c.renderings) << c.table;
  }
}

TEST(InstantSectionSentences, TableRowOffsetsAreIntoPassage) {
  const std::string text = "Intro.\n  | k | v |  \n";
  SentenceSpan unit{"p1", "| k | v |", 9, 18, 1};
  auto rows = table_row_sentences(text, unit, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].start, 9u);
  EXPECT_EQ(rows[0].end, 18u);
}


TEST(InstantSectionSentences, PreferHeadingQuestionCandidate) {
  // The fake heading test marks every candidate text containing "answers" in a passage text that says "FAQ".
  HeadingQuestionTest test = [](std::string_view, std::string_view passage, std::string_view sentence) {
    return passage.find("FAQ") != std::string_view::npos && sentence.find("answers") != std::string_view::npos;
  };
  std::vector<InstantAnswerPassage> passages = {
      {"code", "src/a.py", "FAQ", std::nullopt, std::nullopt},
      {"doc", "docs/a.md", "FAQ", std::nullopt, std::nullopt},
      {"code", "docs/b.md", "FAQ", std::nullopt, std::nullopt},
      {"late", "docs/c.md", "FAQ", std::nullopt, std::nullopt},
  };
  std::vector<CandidateSentence> candidates = {candidate("doc", "plain"), candidate("doc", "answers it"),
                                               candidate("code", "answers too"), candidate("late", "answers")};
  struct Case {
    std::vector<std::size_t> order;
    std::size_t top;
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {{}, 3, std::nullopt},
      {{1, 0}, 3, std::nullopt},   // the top candidate already answers
      {{0, 1}, 3, 1},
      {{0, 2}, 3, 1},              // a code-file passage of that label is passed over for the prose one
      {{0, 2}, 2, std::nullopt},   // only the code-file passage lies within the top count
      {{0, 3}, 3, std::nullopt},   // its passage is not among the top passages
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefer_heading_question_candidate(passages, c.top, "q?", candidates, c.order, test), c.expected);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
