#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/words/word_tests.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(WordsWordTests, LightStem) {
  struct Case {
    const char* word;
    const char* want;
  };
  const Case cases[] = {
      {"caching", "cach"}, {"cached", "cach"},   {"caches", "cach"},       {"cache", "cache"},
      {"uses", "uses"},    {"sing", "sing"},     {"settings", "setting"},  {"bless", "bles"},
      {"naïves", "naïv"},   // five characters in seven bytes: "es" off
      {"añes", "añes"},     // four characters in five bytes
  };
  for (const auto& c : cases) EXPECT_EQ(light_stem(c.word), c.want) << c.word;
}

TEST(WordsWordTests, Tokens) {
  EXPECT_TRUE(has_word_token("use kafka-streams", "kafka"));
  EXPECT_FALSE(has_word_token("use Kafka", "kafka"));
  const std::vector<std::string> terms = {"kafka", "x-ray"};
  EXPECT_TRUE(shares_token_with_terms(terms, "we use KAFKA here"));
  EXPECT_TRUE(shares_token_with_terms(terms, "an X-Ray scan"));
  EXPECT_FALSE(shares_token_with_terms(terms, "kafka-streams"));
  EXPECT_FALSE(shares_token_with_terms({}, "kafka"));
}

TEST(WordsWordTests, ContentWordSet) {
  WordSet got = content_word_set("What is the Cache's size? The caches, a DB and x");
  EXPECT_EQ(got, (WordSet{"cache", "size", "db"}));  // "s" off four-byte words; short and stop words gone
  EXPECT_EQ(shared_content_word_count(WordSet{"cache", "db", "queue"}, "cache and DB"), 2u);
}

TEST(WordsWordTests, SubjectCandidateOfWord) {
  struct Case {
    std::size_t position;
    const char* word;
    std::optional<SubjectCandidate> want;
  };
  const Case cases[] = {
      {0, "Atlas", std::nullopt},
      {0, "v2", SubjectCandidate{"v2", true}},
      {3, "Atlas's", SubjectCandidate{"Atlas", false}},
      {3, "(Atlas\xE2\x80\x99s)", SubjectCandidate{"Atlas", false}},
      {3, "I", std::nullopt},
      {3, "X", std::nullopt},
      {3, "atlas", std::nullopt},
      {3, "\xC3\x89lan", SubjectCandidate{"\xC3\x89lan", false}},
      {3, "2024", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(subject_candidate_of_word(c.position, c.word), c.want) << c.word;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
