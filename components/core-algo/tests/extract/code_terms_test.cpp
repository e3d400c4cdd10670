/*
 * Covers the terms under which code is indexed and searched. Text is split into word pieces,
 * optionally joined by initials of neighbouring pieces, then stop words are removed and endings
 * cut. Indexing adds the path and the words of string literals, while a query gives a list without
 * duplicates that is compared with stored terms.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/extract/code_terms.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Terms = std::vector<std::string>;

// Word length decides what is cut: running, with seven letters, loses ing, while coding, with six,
// keeps it. Classes loses es but boxes only its s. Unlike stem_term, this turns class into clas.
TEST(CodeTerms, StemByLength) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"files", "file"},   {"parsed", "pars"},   {"classes", "class"}, {"running", "runn"}, {"retries", "retri"},
      {"status", "statu"}, {"class", "clas"},    {"things", "thing"},  {"string", "string"}, {"used", "used"},
      {"bus", "bus"},      {"boxes", "boxe"},    {"coding", "coding"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(stem_code_term(in), out) << in;
}

TEST(CodeTerms, Candidates) {
  struct Case {
    std::string text;
    bool initialisms;
    Terms want;
  };
  // Initials come before the words, pairs first and then triples. For x86_64 the pieces are x, 86
  // and 64, so the initials x, 8, 6 give x8, 86 and x86; the second 86 is the piece itself. Pieces
  // of one character make no word of their own.
  const std::vector<Case> cases = {
      {"XMLServer2Config", true, {"xs", "s2", "2c", "xs2", "s2c", "xml", "server", "config"}},
      {"x86_64", true, {"x8", "86", "x86", "86", "64"}},
      {"parseConfigFile", true, {"pc", "cf", "pcf", "parse", "config", "file"}},
      {"x2", true, {"x2"}},
      {"x2", false, {}},
      {"\xC3\xA9_\xC3\xBC", true, {}},
      {"the value is in my config", false, {"value", "config"}},
      {"server2x", false, {"server"}},
  };
  for (const Case& c : cases) {
    Terms got;
    code_term_candidates(c.text, c.initialisms, got);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(CodeTerms, CandidatesRemoveStopWordsFromWholeList) {
  // The list already holds an entry, because stop words are removed from what the caller passed in
  // as well as from the new terms.
  Terms list = {"the", "kept"};
  code_term_candidates("get_value", false, list);
  EXPECT_EQ(list, (Terms{"kept", "value"}));
}

TEST(CodeTerms, IndexTermsOfExampleChunk) {
  const std::string text =
      "pub fn parseConfigFile(path: &str) -> Result<Config> {\n"
      "    let MAX_RETRIES = 3;\n"
      "    log('retry limit reached');\n"
      "}\n";
  // The path terms follow the text twice, with cl from config_loader, and the literal's words are
  // then repeated at the end.
  EXPECT_EQ(code_index_terms("src/config_loader.rs", text),
            "pub fn pc cf pcf parse config file path str result config let mr max retri log retry limit reach "
            "src cl config loader rs src cl config loader rs retry limit reach");
}

TEST(CodeTerms, LiteralPiecesAtOddPositionsOnly) {
  // After the apostrophe split the odd pieces are "t stop " and the empty
  // piece, so "xylo phone" never becomes literal words.
  EXPECT_EQ(code_index_terms("", "don't stop 'xylo phone'"), "don stop xylo phone stop");
  // The quoted text is 120 + 1 + 100 = 221 bytes long. Its words come out once, where a short
  // literal's words come out twice.
  std::string long_literal = "\"" + std::string(120, 'a') + " " + std::string(100, 'b') + "\"";
  EXPECT_EQ(code_index_terms("", long_literal), std::string(120, 'a') + " " + std::string(100, 'b'));
  EXPECT_EQ(code_index_terms("", ""), "");
}

TEST(CodeTerms, QueryTermsHaveNoDuplicates) {
  EXPECT_EQ(search_query_code_terms("parse config, then parse_config again"),
            (Terms{"parse", "config", "then", "again"}));
}

// The share of terms found decides: two of three and four of six pass, two of four and three of
// six fail. Words must match whole, so parse is not found in parser, and an empty term list gives
// false.
TEST(CodeTerms, QueryIdentifierCoverage) {
  struct Case {
    Terms terms;
    std::string stored;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"parse", "config", "loader"}, "parse config", true},
      {{"a", "b", "c", "d"}, "a b", false},
      {{"a", "b", "c", "d"}, "a b c", true},
      {{"parse"}, "parser config", false},
      {{"parse"}, "x parse", true},
      {{"a", "b"}, "a", false},
      {{"a", "a"}, "a", true},
      {{"a", "b", "c", "d", "e", "f"}, "a b c", false},
      {{"a", "b", "c", "d", "e", "f"}, "a b c d", true},
      {{}, "a b", false},
      {{"a"}, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(search_query_identifiers(c.terms, c.stored), c.want) << c.stored;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
