#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/words/word_filters.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Views = std::vector<std::string_view>;
using Words = std::vector<std::string>;

Words texts_of(const WordRefs& refs) {
  Words out;
  for (const std::string* r : refs) out.push_back(*r);
  return out;
}

TEST(WordsFilters, WordTableFilters) {
  using Op = WordRefs (*)(std::span<const std::string>);
  struct Case {
    const char* name;
    Op op;
    Words in;
    Words want;
  };
  const Case cases[] = {
      {"content", question_content_words, {"what", "is", "the", "api", "latency", "for", "us"}, {"api", "latency"}},
      {"content counts characters", question_content_words, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t", "What"},
       {"\xC3\xA9t\xC3\xA9", "What"}},
      {"connectors", skip_leading_connectors, {"so", "and", "then", "we", "shipped", "and", "tested"},
       {"we", "shipped", "and", "tested"}},
      {"only connectors", skip_leading_connectors, {"so", "finally", "eventually"}, {}},
      {"count words", drop_count_words, {"how", "many", "five", "servers", "Five"}, {"how", "servers", "Five"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts_of(c.op(c.in)), c.want) << c.name;

  // Results point at the caller's items.
  const Words in = {"api", "the"};
  WordRefs refs = question_content_words(in);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0], &in[0]);

  WordSet set = {"latency", "the", "us", "api"};
  Words got = texts_of(question_content_words_of_set(set));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Words{"api", "latency"}));
}

TEST(WordsFilters, ViewFiltersAndFillers) {
  EXPECT_EQ(take_until_condition_word(Views{"restart", "the", "service", "if", "needed"}),
            (Views{"restart", "the", "service"}));
  EXPECT_EQ(take_until_condition_word(Views{"iffy", "ordering", "works"}), (Views{"iffy", "ordering", "works"}));
  EXPECT_EQ(take_until_condition_word(Views{"or", "x"}), Views{});
  EXPECT_EQ(drop_excluded_topic_words(Views{"failover", "tests", "Leaderboard", "leaderboards"}),
            (Views{"tests", "Leaderboard"}));

  const Words words = {"um", "so", "the", "staging", "one"};
  EXPECT_EQ(texts_of(first_non_filler_words(words, 2)), (Words{"the", "staging"}));
  EXPECT_EQ(texts_of(first_non_filler_words(words, 10)), (Words{"the", "staging", "one"}));
  EXPECT_TRUE(first_non_filler_words(words, 0).empty());
}

TEST(WordsFilters, DropStutters) {
  struct Case {
    const char* name;
    Views compared;
    std::size_t begin;
    std::size_t end;
    Views want;
  };
  const Case cases[] = {
      {"cut-off and repeat", {"the", "the", "wh", "what", "is", "a", "api"}, 0, 7, {"1", "3", "4", "5", "6"}},
      {"i is no cut-off", {"i", "isn't"}, 0, 2, {"0", "1"}},
      {"empty word dropped", {"", "x", ""}, 0, 3, {"1"}},
      {"run keeps last", {"go", "go", "go"}, 0, 3, {"2"}},
      {"range end looks past", {"we", "we", "we"}, 0, 2, {}},
      {"range start", {"so", "so", "ok"}, 1, 3, {"1", "2"}},
  };
  const Views raw = {"0", "1", "2", "3", "4", "5", "6"};
  for (const auto& c : cases)
    EXPECT_EQ(drop_stutters(c.compared, std::span(raw).first(c.compared.size()), c.begin, c.end), c.want) << c.name;
}

TEST(WordsFilters, TwoListOperations) {
  const Words first = {"a", "b", "a"};
  const Words second = {"a"};
  EXPECT_EQ(texts_of(shared_words(first, second)), (Words{"a", "a"}));
  std::vector<const std::string*> second_refs = {&second[0]};
  EXPECT_EQ(texts_of(shared_words(first, second_refs)), (Words{"a", "a"}));
  EXPECT_EQ(texts_of(words_not_in(first, second)), (Words{"b"}));
  EXPECT_EQ(texts_of(words_not_in(first, {})), first);
  EXPECT_TRUE(shared_words(first, Words{"A"}).empty());
}

TEST(WordsFilters, FiltersByOtherTests) {
  const Views clauses = {"we use Kafka", "then Redis-cache", "nothing"};
  EXPECT_EQ(clauses_with_terms(clauses, Words{"kafka", "redis-cache"}), (Views{"we use Kafka", "then Redis-cache"}));
  EXPECT_TRUE(clauses_with_terms(clauses, {}).empty());

  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"one", "uses kafka-streams"}, {"two", "Kafka"}, {"three", "no match"}};
  EXPECT_EQ(collect_filtered_strings(pairs, "kafka"), Views{"one"});

  const Views texts = {"cache and queue", "cache only", "queue cache db"};
  WordSet set = {"cache", "queue", "db"};
  EXPECT_EQ(strings_with_overlap(texts, set, 2), Views{"cache and queue"});
  EXPECT_EQ(strings_with_overlap(texts, set, 3), Views{"queue cache db"});
}

TEST(WordsFilters, CollectSubjectCandidates) {
  auto got = collect_subject_candidates("Atlas and Orion's v2 ship I X");
  EXPECT_EQ(got, (std::vector<SubjectCandidate>{{"Orion", false}, {"v2", true}}));
  EXPECT_EQ(collect_subject_candidates("R2D2 first"), (std::vector<SubjectCandidate>{{"R2D2", true}}));
  EXPECT_TRUE(collect_subject_candidates("").empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
