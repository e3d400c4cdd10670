/*
 * Checks whether a question about a function can be matched to a passage that declares it.
 * Question words are filtered and stemmed into a set of terms, which is then compared with the
 * words of the declared name. The first two tests cover those steps and the last covers the whole
 * decision.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "core-algo/extract/code_query_symbol.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// Short words are cut less: queries becomes query, but ties loses only its s, and thing and bus
// stay whole. A double s is kept, as in class.
TEST(CodeQuerySymbol, StemTerm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"queries", "query"}, {"parsing", "pars"}, {"parsed", "pars"}, {"parses", "parse"}, {"loads", "load"},
      {"class", "class"},   {"thing", "thing"},  {"goes", "goe"},    {"ties", "tie"},     {"bus", "bus"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(stem_term(in), out) << in;
}

TEST(CodeQuerySymbol, ContentTerms) {
  std::unordered_set<std::string> terms;
  query_content_terms("Where is the parse_config_file function defined? X", terms);
  // The name is split at its underscores, and file is dropped along with the question words and
  // the single letter X.
  EXPECT_EQ(terms, (std::unordered_set<std::string>{"parse", "config"}));
  terms.clear();
  query_content_terms("Ünïcode Queries", terms);
  EXPECT_EQ(terms, (std::unordered_set<std::string>{"ünïcode", "query"}));
}

// Stems must agree exactly: parses gives parse and matches parse_config_file, but parsed gives
// pars, so the third row fails on the same passage. One shared term is too few, and comments,
// calls and structs do not count as function declarations.
TEST(CodeQuerySymbol, PassageDeclaresQuerySymbol) {
  struct Case {
    std::string query;
    std::string passage;
    bool want;
  };
  const std::string rust = "/// Reads it.\npub fn parse_config_file(path: &str) -> Config {\n    todo!()\n}\n";
  const std::vector<Case> cases = {
      {"which function parses the config file", rust, true},
      {"where is parse_config_file", rust, true},
      {"where is config file parsed", rust, false},
      {"what function loads the user profile", "def load_user_profile(user_id):\n    pass\n", true},
      {"which function loads user profiles", "def load_user_profile(user_id):\n    pass\n", true},
      {"which function parses", "fn parse() {}\n", false},
      {"which function parses the config file", "pub struct ConfigFile {\n", false},
      {"which method parses the config", "const parseConfig = (x) => 1\n", false},
      {"which function parses the config file", "fn parse_config_file() { return object; }\n", false},
      {"How do I parse the config file", rust, false},
      {"which function parses the config file", "// fn parse_config(x) {}\n", false},
      {"which function parses the config file", "parse_config(x);\n", false},
      {"which function parses the config file", "fn parse_config_value(x) {}\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(passage_declares_query_symbol(c.query, c.passage), c.want) << c.query;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
