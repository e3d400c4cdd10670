#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/instant/selections.hpp"
#include "instant_fixtures.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using instant_test::passage;


TEST(InstantSelections, SentencesOfPassages) {
  EXPECT_TRUE(sentences_of_passages({}).empty());
  std::vector<InstantAnswerPassage> ps = {passage("a", "a.md", "One here. Two here."),
                                          passage("b", "b.md", "Three here.")};
  auto units = sentences_of_passages(ps);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].source, "a");
  EXPECT_EQ(units[2].source, "b");
  EXPECT_EQ(units[2].text, "Three here.");
}

TEST(InstantSelections, CodeSymbolsForUnits) {
  const std::string code = "def parse_config(path):\n    return path\n";
  std::vector<InstantAnswerPassage> ps = {passage("c", "docs/c.md", code), passage("c", "src/c.py", code)};
  std::vector<SentenceSpan> units = {{"c", "def parse_config(path):", 0, 23, 0}, {"x", "def parse_config(path):", 0, 23, 0}};
  auto symbols = code_symbols_for_units(units, ps, "what does parse_config return");
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0], "parse_config");
  std::vector<InstantAnswerPassage> prose_only = {passage("c", "docs/c.md", code)};
  EXPECT_TRUE(code_symbols_for_units(units, prose_only, "what does parse_config return").empty());
}

std::string big_table() {
  std::string t = "| Key | Value |\n|---|---|\n";
  for (int i = 0; i < 13; ++i) t += "| k" + std::to_string(i) + " | v" + std::to_string(i) + " |\n";
  return t;
}

TEST(InstantSelections, TableSentencesOfProsePassages) {
  const std::string table = big_table();
  std::vector<SentenceSpan> units = {{"t", table, 0, table.size(), 0}};
  std::vector<InstantAnswerPassage> prose = {passage("t", "docs/t.md", table)};
  auto rows = table_sentences_of_prose_passages(prose, units);
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0].table_row, std::optional<std::string>("Key: k0; Value: v0"));
  std::vector<InstantAnswerPassage> code = {passage("t", "src/t.rs", table)};
  EXPECT_TRUE(table_sentences_of_prose_passages(code, units).empty());
}

TEST(InstantSelections, SpansWithInnerSentences) {
  std::vector<SentenceSpan> units = {{"a", "unit a", 0, 20, 0}, {"b", "unit b", 0, 20, 1}};
  std::vector<AnswerSentence> records = {{"a", "row 1", 2, 8, 5, std::nullopt, std::nullopt},
                                         {"a", "row 2", 10, 21, 6, std::nullopt, std::nullopt},
                                         {"a", "row 3", 10, 20, 7, std::nullopt, std::nullopt}};
  auto out = spans_with_inner_sentences(units, records);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (SentenceSpan{"a", "row 1", 2, 8, 5}));
  EXPECT_EQ(out[1], (SentenceSpan{"a", "row 3", 10, 20, 7}));
  EXPECT_EQ(out[2], units[1]);
}

TEST(InstantSelections, PassagesInAnswerOrder) {
  std::vector<std::string> texts = {"t0", "t1", "t2", "t3", "t4", "the alpha note", "alphabet", "t7", "t8", "t9"};
  std::vector<InstantAnswerPassage> ps;
  for (const auto& t : texts) ps.push_back(passage("l", "p", t));
  auto positions = [&](std::size_t top, std::vector<std::string> terms) {
    std::vector<std::size_t> out;
    for (const InstantAnswerPassage* p : passages_in_answer_order(ps, top, terms)) out.push_back(p - ps.data());
    return out;
  };
  EXPECT_EQ(positions(8, {}), (std::vector<std::size_t>{0, 1, 2, 3, 4, 8, 9}));
  EXPECT_EQ(positions(8, {"zeta", "alpha"}), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 8, 9}));
  EXPECT_EQ(positions(3, {"alpha"}), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(InstantSelections, BestPassageLabelsAndSameFileTexts) {
  std::vector<InstantAnswerPassage> ps = {passage("a", "f1", "one"), passage("b", "f2", "two"),
                                          passage("c", "f1", "three")};
  EXPECT_EQ(best_passage_labels(ps, 1, 0), (std::vector<std::string_view>{"b", "a"}));
  EXPECT_EQ(best_passage_labels(ps, 2, 3), (std::vector<std::string_view>{"c"}));
  EXPECT_EQ(best_passage_labels(ps, 1, 1), (std::vector<std::string_view>{"b", "b"}));
  EXPECT_TRUE(best_passage_labels({}, 0, std::nullopt).empty());
  EXPECT_EQ(texts_from_same_file(ps, ps, 2), (std::vector<std::string_view>{"one", "three"}));
}

TEST(InstantSelections, LabelTextLines) {
  std::vector<std::string_view> labels = {"Port", "Owner"};
  std::vector<std::string_view> texts = {"22", "Platform team", "spare"};
  EXPECT_EQ(label_text_lines(labels, texts), (std::vector<std::string>{"Port: 22", "Owner: Platform team"}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
