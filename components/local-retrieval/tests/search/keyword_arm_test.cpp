// The keyword and code-term arms: query terms, the 40-row limit over visible
// rows, ties in the joined statement's order, literal matching of operator
// characters and the row mapping.
#include <gtest/gtest.h>

#include "search_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::ok;
using Terms = std::vector<std::string>;

TEST(SearchQueryTerms, UnicodeLettersAndDigitsFormLowerCasedFirstOccurrences) {
  const std::vector<std::pair<std::string, Terms>> cases = {
      {"Alpha alpha ALPHA-2", {"\"alpha\"", "\"2\""}},
      {"abc123 abc-123", {"\"abc123\"", "\"abc\"", "\"123\""}},
      {"ÉCOLE Straße", {"\"école\"", "\"straße\""}},
      {"ΟΔΟΣ ΟΔΟΣ.", {"\"οδος\""}},  // final sigma inside each piece
      {"ΣΑ-Σ", {"\"σα\"", "\"σ\""}},   // a lone capital sigma has no cased letter before it
      {"x²+ⅻ٣", {"\"x²\"", "\"ⅻ٣\""}},  // No, Nl and Nd keep; '+' splits
      {"İstanbul", {"\"i̇stanbul\""}},   // full mapping: one character becomes two
      {"naïve café", {"\"naïve\"", "\"café\""}},
      {"  ?!… ", {}},
      {"", {}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(search_query_terms(query), want) << query;
}

TEST(Fts5Quoting, DoublesQuotesInsideTheTerm) {
  EXPECT_EQ(fts5_quoted("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(fts5_quoted(""), "\"\"");
  EXPECT_EQ(fts5_any_of(Terms{"\"a\"", "\"b\""}), "\"a\" OR \"b\"");
}

class KeywordArm : public testing::SearchIndex {};

TEST_F(KeywordArm, GivesTheFortyBestVisibleRowsAndHiddenRowsTakeNoPlace) {
  // 50 rows in one file, the match count falling with the ordinal, so bm25
  // ranks them in ordinal order; the best ten are then removed.
  std::vector<ChunkInput> items;
  for (int i = 0; i < 50; ++i) {
    std::string text;
    for (int r = 0; r < 60 - i; ++r) text += "kestrel ";
    items.push_back(prose("r" + std::to_string(100 + i), text + std::string(static_cast<std::size_t>(i), 'x')));
  }
  write("s", "birds.md", items);
  auto first = ok(search_fts_arm(store(), FtsTable::Chunks, "\"kestrel\"", std::nullopt));
  ASSERT_EQ(first.size(), ARM_LIMIT);
  EXPECT_EQ(first.front().id, "r100");
  EXPECT_EQ(first.back().id, "r139");
  items.erase(items.begin(), items.begin() + 10);
  write("s", "birds.md", items, current_version("s"));  // the removed rows stay, soft-removed
  EXPECT_EQ(testing::scalar(db(), "SELECT COUNT(*) FROM chunks"), "50");
  auto visible = ok(search_fts_arm(store(), FtsTable::Chunks, "\"kestrel\"", std::nullopt));
  ASSERT_EQ(visible.size(), ARM_LIMIT);
  EXPECT_EQ(visible.front().id, "r110");
  EXPECT_EQ(visible.back().id, "r149");
}

TEST_F(KeywordArm, EqualScoresComeInTheOrderOfTheJoinedStatement) {
  // 400 rows of one long text tie in bm25, written with falling ids so id
  // order is not row order; together they exceed the connection's 8 MB
  // cache, so the joined statement's sort of whole rows spills to disk.
  const std::string text = "kestrel " + std::string(24'000, 'x');
  std::vector<ChunkInput> items;
  for (int i = 0; i < 400; ++i) items.push_back(prose("t" + std::to_string(1000 - i), text));
  items.push_back(prose("best", "kestrel kestrel"));
  write("s", "birds.md", items);
  std::string joined = search_fts_statement(FtsTable::Chunks);
  joined.replace(joined.find("?1"), 2, "'\"kestrel\"'");
  auto want = testing::column(db(), joined);
  ASSERT_EQ(want.size(), 401U);
  want.resize(ARM_LIMIT);
  EXPECT_EQ(want.front(), "best");
  EXPECT_EQ(ids(ok(search_fts_arm(store(), FtsTable::Chunks, "\"kestrel\"", std::nullopt))), want);
}

TEST_F(KeywordArm, OperatorCharactersAndWordsSearchLiterally) {
  write("s", "a.md", {prose("plain", "near and or not match me"), prose("other", "nothing here")});
  write("t", "b.md", {prose("col", "text column filter")});
  const std::vector<std::string> queries = {
      "\"near",       "near\"\"",   "*",          "match*", "^near", "text: near", "NEAR(near or, 2)",
      "near AND me",  "OR",         "NOT me",     "AND",    "{text}: x", "\"\"\"", "near + - ( ) ,",
      "col:filter",   "near\\ me",  "' OR 1=1 --"};
  for (const auto& q : queries) {
    auto terms = search_query_terms(q);
    if (terms.empty()) continue;
    auto hits = search_fts_arm(store(), FtsTable::Chunks, fts5_any_of(terms), std::nullopt);
    ASSERT_TRUE(hits.has_value()) << q << ": " << to_string(hits.error());
    auto r = search_passages(store(), q, std::vector<float>{1.0F, 0.0F}, 5, std::nullopt);
    ASSERT_TRUE(r.has_value()) << q << ": " << to_string(r.error());
  }
  // The words AND, OR and NOT match as words, not as operators.
  EXPECT_EQ(ids(ok(search_fts_arm(store(), FtsTable::Chunks, fts5_any_of(search_query_terms("NOT")), std::nullopt))),
            Terms{"plain"});
  EXPECT_EQ(ids(ok(search_fts_arm(store(), FtsTable::Chunks, fts5_any_of(search_query_terms("text: filter")),
                                  std::nullopt))),
            Terms{"col"});
  // A quote inside a term cannot close the string early.
  EXPECT_TRUE(ok(search_fts_arm(store(), FtsTable::Chunks, fts5_quoted("me\" OR \"nothing"), std::nullopt)).empty());
}

TEST_F(KeywordArm, RowsMapIntoHitsAndAPageOutsideThirtyTwoBitsIsAReadError) {
  auto c = code("fn1", "fn load_settings() {}");
  c.code_span = CodeSpan{"go", 4, 9};
  c.page = 3;
  c.read_with_cloud = true;
  c.context_header = "lib > load";
  c.origin = "synced";
  write("s", "src/lib.go", {c, prose("p1", "load the settings file")});
  auto hits = ok(search_fts_arm(store(), FtsTable::Chunks, "\"load\"", std::nullopt));
  ASSERT_EQ(hits.size(), 2U);
  const SearchHit& h = hits[0].id == "fn1" ? hits[0] : hits[1];
  SearchHit want;
  want.id = "fn1";
  want.source_id = "s";
  want.relative_path = "src/lib.go";
  want.text = "fn load_settings() {}";
  want.context_header = "lib > load";
  want.origin = "synced";
  want.page = 3;
  want.code = CodeSpan{"go", 4, 9};
  want.read_with_cloud = true;
  EXPECT_EQ(h, want);
  // A code span missing its last line is prose.
  testing::exec(db(), "UPDATE chunks SET code_line_end = NULL WHERE id = 'fn1'");
  auto prose_now = ok(search_fts_arm(store(), FtsTable::Chunks, "\"settings\"", std::nullopt));
  for (const auto& hit : prose_now) EXPECT_FALSE(hit.code.has_value()) << hit.id;

  for (const char* page : {"4294967296", "-1"}) {
    testing::exec(db(), std::string("UPDATE chunks SET page = ") + page + " WHERE id = 'p1'");
    auto bad = search_fts_arm(store(), FtsTable::Chunks, "\"settings\"", std::nullopt);
    ASSERT_FALSE(bad.has_value()) << page;
    EXPECT_EQ(bad.error().message, std::string("Integer ") + page + " out of range at index 8");
    auto whole = search_passages(store(), "settings", std::vector<float>{}, 5, std::nullopt);
    EXPECT_FALSE(whole.has_value()) << "an arm's read error ends the whole search";
  }
  testing::exec(db(), "UPDATE chunks SET page = 4294967295 WHERE id = 'p1'");
  auto top = ok(search_fts_arm(store(), FtsTable::Chunks, "\"settings\"", std::nullopt));
  ASSERT_FALSE(top.empty());
}

class CodeTermArm : public testing::SearchIndex {};

TEST_F(CodeTermArm, KeepsOnlyChunksCoveringEnoughQueryTerms) {
  write("s", "src/config.rs",
        {code("full", "fn parse_config_file(path: &str) {}"), code("half", "fn parse_header() {}"),
         prose("prose", "parse the config file by hand")});
  write("t", "src/other.rs", {code("nul", "fn parse_config_file() {}")});
  testing::exec(db(), "UPDATE chunks SET code_terms = NULL WHERE id = 'nul'");
  testing::exec(db(), "INSERT INTO code_terms_fts(code_terms_fts) VALUES ('rebuild')");
  auto hits = ok(search_code_terms_arm(store(), "where is parseConfigFile", std::nullopt));
  EXPECT_EQ(ids(hits), Terms{"full"}) << "'half' covers one of three terms; 'nul' has no code terms";
  EXPECT_TRUE(ok(search_code_terms_arm(store(), "?? !!", std::nullopt)).empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
