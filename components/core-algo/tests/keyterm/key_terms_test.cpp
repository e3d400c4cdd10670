#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/keyterm/key_terms.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Terms = std::vector<KeyTermCandidate>;

}  // namespace BV_UNITY_ID
}  // namespace
void PrintTo(const KeyTermCandidate& c, std::ostream* os) { *os << c.term << "=" << c.weight; }
namespace {
namespace BV_UNITY_ID {

TEST(KeyTerms, Extract) {
  struct Case {
    std::string text;
    Terms want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"only lower case words here", {}},
      {"We deployed Kafka on GCP.", {{"Kafka", 5}}},
      {"We deployed Kafka on AWS.", {{"AWS", 6}, {"Kafka", 5}}},
      {"The API uses OAuth.", {{"API", 6}, {"OAuth", 5}}},
      {"New York Stock Exchange Group", {{"New York Stock Exchange", 20}, {"Group", 5}}},
      {"Alice. Bob", {{"Alice", 5}, {"Bob", 3}}},
      {"Alice, Bob", {{"Alice Bob", 8}}},
      {"Alice\nBob", {{"Alice", 5}, {"Bob", 3}}},
      {"Alice The Bob", {{"Alice", 5}, {"Bob", 3}}},
      {"Visit Acme NASA today", {{"Visit Acme", 9}, {"NASA", 7}}},
      {"KUBERNETES and K8S", {}},
      {"Postgres, postgres and POSTGRES", {{"Postgres", 8}}},
      {"123E4567-E89B-12D3-A456-426614174000", {}},
      {"DEAD-BEEF", {{"DEAD-BEEF", 11}}},
      {"Über_Service runs", {{"Über_Service", 11}}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_key_terms(c.text), c.want) << c.text;
}

TEST(KeyTerms, WordTests) {
  struct Case {
    std::string word;
    bool acronym, capitalised;
  };
  const std::vector<Case> cases = {
      {"API", true, false},       {"K8S", true, false},   {"ABCDEFGH", true, false}, {"ABCDEFGHI", false, false},
      {"OAuth", false, true},     {"Kafka", false, true}, {"A", true, false},  {"É", true, false},
      {"Élan", false, true},      {"x", false, false},    {"123", false, false},     {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_acronym(c.word), c.acronym) << c.word;
    EXPECT_EQ(is_capitalised_word(c.word), c.capitalised) << c.word;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
