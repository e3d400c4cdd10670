// Session documents from hostile or damaged text: very large texts and
// lines, runs of headings or bullets, control characters, ill-formed UTF-8
// and embeddings of mixed lengths are split, indexed and searched.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core-algo/text/unicode.hpp"
#include "session_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

bool well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = core_algo::decode_utf8(s, i);
    if (c.cp == 0xFFFD && s.substr(i, c.len) != "\xEF\xBF\xBD") return false;
    i += c.len;
  }
  return true;
}

void expect_valid_hits(const std::vector<SearchHit>& hits, std::size_t limit) {
  EXPECT_LE(hits.size(), limit);
  for (const auto& h : hits) {
    EXPECT_EQ(h.source_id, SESSION_SOURCE_ID);
    EXPECT_TRUE(h.id.starts_with("session:"));
    EXPECT_TRUE(well_formed(h.text));
  }
}

const std::vector<float> QUERY = {1.0F, 0.0F, 0.0F, 0.0F};

TEST(SessionDocsBadInput, FiveMegabyteTextIsSplitIndexedAndSearched) {
  std::string text;
  while (text.size() < 5'000'000) text += std::string(testing::CV_TEXT) + "\n";
  const std::size_t copies = text.size() / (testing::CV_TEXT.size() + 1);
  const SessionDocs docs = testing::index_or_die({{"big.txt", text}});
  EXPECT_EQ(docs.size(), 17 * copies);
  EXPECT_EQ(docs.sections.back().ordinal, docs.size() - 1);
  for (const char* question : {"Which company did you build the payment system at?", "What are your skills?",
                               "Which company was it?", "Tell me about yourself"}) {
    const auto hits = session_docs_search(docs, question, QUERY, 10);
    EXPECT_EQ(hits.size(), 10U) << question;
    expect_valid_hits(hits, 10);
  }
  // Every title line of every copy is demoted behind the last of its bullets.
  const auto hits = session_docs_search(docs, "Which company was it?", QUERY, 3);
  EXPECT_EQ(hits[0].text, "Senior Engineer · 2019 – 2022");
}

TEST(SessionDocsBadInput, OneMegabyteLinesStayBounded) {
  const std::string word_line = [] {
    std::string s;
    while (s.size() < 1'000'000) s += "payment ";
    return s;
  }();
  const std::string sentence_line = [] {
    std::string s;
    while (s.size() < 1'000'000) s += "Built payment rails. ";
    return s;
  }();
  const std::string one_word(1'000'000, 'x');
  for (const std::string* line : {&word_line, &sentence_line, &one_word}) {
    const SessionDocs docs = testing::index_or_die({{"line.txt", *line}});
    ASSERT_FALSE(docs.sections.empty());
    if (line == &sentence_line) {
      EXPECT_GT(docs.size(), 1000U);
      for (const auto& s : docs.sections) EXPECT_LE(core_algo::utf8_char_count(s.text), MAX_SECTION_CHARS);
    } else {
      EXPECT_EQ(docs.size(), 1U);  // no sentence end: one section, however long
    }
    expect_valid_hits(session_docs_search(docs, "payment", QUERY, 5), 5);
  }
}

TEST(SessionDocsBadInput, RunsOfHeadingsOrBulletsOnly) {
  std::string headings;
  for (int i = 0; i < 10'000; ++i) headings += i % 2 ? "SKILLS:\n" : "E DUCATION\n";
  EXPECT_TRUE(split_into_sections({"h", headings}).empty());
  const auto last = split_into_sections({"h", headings + "Rust and Go\n"});
  ASSERT_EQ(last.size(), 1U);
  EXPECT_EQ(last[0].title, "Skills");

  std::string bullets;
  for (int i = 0; i < 20'000; ++i) bullets += "• item " + std::to_string(i) + "\n  continued\n";
  const SessionDocs docs = testing::index_or_die({{"b", bullets}});
  ASSERT_EQ(docs.size(), 20'000U);
  EXPECT_EQ(docs.sections[123].text, "item 123 continued");
  const auto hits = session_docs_search(docs, "number 123", QUERY, 5);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].id, "session:b:123");
}

TEST(SessionDocsBadInput, ControlCharactersAndIllFormedUtf8ReadAsReplacementCharacters) {
  using namespace std::string_literals;
  const std::string text =
      "Sk\x01ills\n"
      "S KILLS\n"
      "Go\x7f, Rust \xff\xfe and \xc3 Kafka \xe2\x80\n"
      "\x00\x00\x00 zero bytes\n"
      "\xed\xa0\x80 surrogate, \xf4\x90\x80\x80 beyond the range, \xc0\xaf overlong\n"s;
  const auto sections = split_into_sections({"bad", text});
  ASSERT_FALSE(sections.empty());
  for (const auto& s : sections) {
    EXPECT_TRUE(well_formed(s.text)) << s.text;
    EXPECT_TRUE(well_formed(s.title)) << s.title;
  }
  EXPECT_EQ(sections[0].text, "Sk\x01ills");
  EXPECT_EQ(sections[1].title, "Skills");
  EXPECT_EQ(sections[1].text, "Go\x7f, Rust \xEF\xBF\xBD\xEF\xBF\xBD and \xEF\xBF\xBD Kafka \xEF\xBF\xBD");

  const SessionDocs docs = testing::index_or_die({{"bad", text}});
  expect_valid_hits(session_docs_search(docs, "kafka \xff skills \xc3", QUERY, 5), 5);
  EXPECT_FALSE(session_docs_search(docs, "kafka", QUERY, 5).empty());
}

testing::EmbedResult embed_ragged(std::string_view text) {
  return std::vector<float>(text.size() % 5, 1.0F);  // lengths 0 to 4
}

TEST(SessionDocsBadInput, EmbeddingsOfOtherLengthsNeverBreakTheSearch) {
  SessionDocs docs = testing::index_or_die({{testing::CV_NAME, testing::CV_TEXT}}, embed_ragged);
  const std::vector<float> nan_query = {std::nanf(""), 1.0F, 0.0F, 0.0F};
  for (const auto* query : {&QUERY, &nan_query}) {
    expect_valid_hits(session_docs_search(docs, "payment ledger database", *query, 10), 10);
  }
  EXPECT_FALSE(session_docs_search(docs, "payment ledger database", {}, 10).empty());
  // Lists left shorter than the sections by hand read as empty.
  docs.embeddings.resize(3);
  docs.words.resize(5);
  expect_valid_hits(session_docs_search(docs, "payment ledger database", QUERY, 10), 10);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
