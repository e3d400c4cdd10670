/*
 * Covers the helpers that break text into words and the decisions built on such words: query
 * shape, distinctive terms, names, differing numbers and similar earlier questions. Word lists are
 * compared as vectors, so order and repeats count, while the word sets check only which words are
 * present. Where a helper takes a callback, a lambda with a fixed rule is passed, so the outcome
 * depends only on the helper's own filtering.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core-algo/extract/answer_check_words.hpp"
#include "core-algo/extract/answer_word_utils.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Strings = std::vector<std::string>;
using Set = OverlapWordSet;

// The three collectors normalise differently. Overlap words drop common and one-letter words and a
// final s, giving "redi" for Redis; identifier words keep underscores but split at the dot.
// Stemming leaves the short "sets" alone, and its six inputs give five stems, as "cache" adds no
// entry beside "cach".
TEST(AnswerWordUtils, WordSets) {
  Set overlap;
  add_overlap_words("What is the Redis cache for? A x", overlap);
  EXPECT_EQ(overlap, (Set{"redi", "cache"}));
  Set ids;
  add_identifier_words("max_retries = Config.MAX", ids);
  EXPECT_EQ(ids, (Set{"max_retries", "config", "max"}));
  Set stems;
  add_stems(Set{"sets", "indexes", "caching", "queues", "stored", "cache"}, stems);
  EXPECT_EQ(stems, (Set{"sets", "index", "cach", "queu", "stor"}));
  // The buffer starts with "x" to show that text is appended and not replaced. Nothing separates
  // the two inputs in the result, and blanks and punctuation vanish.
  std::string out = "x";
  const std::vector<std::string_view> texts = {"Ab-c 1", "\u00C9t\u00E9!"};
  append_alphanumeric_lowercase(texts, out);
  EXPECT_EQ(out, "xabc1\u00E9t\u00E9");
}

// The hyphen is handled in two ways: has_whole_word finds "kafka" in "kafka-connect", whereas
// has_listed_word takes "Follow-Up" as one word that "follow" does not match. Only the second
// ignores case.
TEST(AnswerWordUtils, WordTests) {
  EXPECT_TRUE(has_whole_word("kafka", "use kafka-connect"));
  EXPECT_FALSE(has_whole_word("kafka", "use Kafka"));
  EXPECT_TRUE(has_listed_word(Strings{"follow-up"}, "A Follow-Up call"));
  EXPECT_FALSE(has_listed_word(Strings{"follow"}, "A Follow-Up call"));
  // A word counts only when it is not the first of its sentence. A colon starts a new one, so
  // Kafka after "Note:" is refused, but an opening bracket does not.
  const std::vector<std::tuple<std::string, std::string, bool>> mid = {
      {"kafka", "We use kafka. Kafka scales.", true}, {"we", "We use it.", false},
      {"Kafka", "Note: Kafka scales.", false},        {"Kafka", "Run (Kafka) now", true},
      {"x", "x", false}};
  for (const auto& [w, t, want] : mid) EXPECT_EQ(has_word_mid_sentence(w, t), want) << t;
}

// A keyword query has one to five words, separated by any blanks, and does not open like a
// question or request. The opening word is judged without brackets and up to a hyphen, so
// "(compare)" and "Tell-me" are refused, yet "whatever" passes as a different word. The accented
// row is refused despite having just two words.
TEST(AnswerWordUtils, KeywordQueries) {
  const std::pair<const char*, bool> cases[] = {
      {"cache eviction policy", true},       {"What is cache eviction?", false},
      {"one two three four five", true},     {"one two three four five six", false},
      {"one\ttwo\nthree four  five", true},  {"caf\xC3\xA9 menu", false},
      {"?!", false},                         {"", false},
      {"  (compare) a b", false},            {"2024 roadmap", true},
      {"GIVEN the load", false},             {"Tell-me cache", false},
      {"whatever sizes", true},              {"caching-layer latency", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_keyword_query(text), expected) << text;
}

TEST(AnswerWordUtils, FirstDistinctivePhrase) {
  // Candidates are tried in this order and the first survivor wins. "ledger" is last, so both
  // others must be rejected for it to be returned.
  const Strings candidates = {"billing", "Stripe", "ledger"};
  const std::vector<std::string_view> refs = {"stripe handles it", "we use Stripe", "nothing"};
  const std::vector<std::string_view> passages = {"The ledger and billing"};
  // "billing" is in the question, "Stripe" in two of three references.
  EXPECT_EQ(first_distinctive_phrase(candidates, "How does billing work?", refs, passages),
            std::optional<std::string_view>("ledger"));
  // Without passages even "ledger" fails, as a phrase has to occur in one of them.
  EXPECT_EQ(first_distinctive_phrase(candidates, "How does billing work?", refs, {}), std::nullopt);
}

// Headings and list items are refused by their markers before the callback is asked. A number
// marker has one to three digits, so "123." is refused and "1234." is plain text. A dash or star
// needs a blank after it to be a marker, but "#" does not.
TEST(AnswerWordUtils, PlainLineOnSubject) {
  int asked = 0;
  auto same = [&](std::string_view, std::string_view) {
    ++asked;
    return true;
  };
  const std::vector<std::pair<std::string, bool>> cases = {
      {"   # Kafka", false}, {"#Kafka", false}, {"- Kafka is fast", false}, {"* Kafka", false},
      {"-Kafka", true},      {"*Kafka", true},  {"1. Kafka", false},       {"12) Kafka", false},
      {"123. Kafka", false}, {"1234. Kafka", true}, {". Kafka", true},     {"rev1.2 is out", true},
      {"1x. done", true},    {"", true}};
  for (const auto& [line, want] : cases) EXPECT_EQ(is_plain_line_on_subject(line, "kafka", same), want) << line;
  // Seven rows are expected to be true, and the callback must have run for exactly those, which
  // proves that marked lines never reach it.
  EXPECT_EQ(asked, 7);
  EXPECT_FALSE(is_plain_line_on_subject("Kafka", "x", [](auto, auto) { return false; }));
}

// Outer punctuation and quotes are stripped while inner hyphens and apostrophes stay.
// content_words also drops stop words and short tokens such as "Q3", and lettered_words needs a
// letter in each word, keeping "3d" but not "2024". A vocabulary line must be one lowercase word
// of more than one letter once outer blanks and a carriage return are trimmed.
TEST(AnswerCheckWords, Tokenisers) {
  EXPECT_EQ(collect_lower_words("Follow-up, (please)"), (Strings{"follow-up", "please"}));
  EXPECT_EQ(content_words("It's about the Q3 roadmap"), (Strings{"roadmap"}));
  // "your" is a stop word; "what's" is not on the list.
  EXPECT_EQ(content_words("What's your role?"), (Strings{"what's", "role"}));
  EXPECT_EQ(content_words("It's what I'll do"), (Strings{}));
  EXPECT_EQ(content_words("Kubernetes deployments"), (Strings{"kubernetes", "deployments"}));
  EXPECT_EQ(content_words("'quoted' words'"), (Strings{"quoted", "words"}));
  EXPECT_EQ(lettered_words("In 2024 we built 3d maps"), (Strings{"in", "we", "built", "3d", "maps"}));
  const std::vector<std::pair<std::string, bool>> vocab = {
      {"a", false}, {"Paris", false}, {"new york", false}, {"kubernetes", true}, {"  ok \r", true}};
  for (const auto& [line, want] : vocab) EXPECT_EQ(is_vocabulary_term_line(line), want) << line;
}

// Markers follow the order of the tokens. "previous" yields none, so words about the past are not
// reported here.
TEST(AnswerCheckWords, TimeStateMarkers) {
  const Strings tokens = {"the", "current", "plan", "and", "previous", "quarter", "next", "target"};
  EXPECT_EQ(time_state_markers(tokens), (std::vector<TimeStateMarker>{{"current", TimeStateKind::Current},
                                                                      {"next", TimeStateKind::Upcoming},
                                                                      {"target", TimeStateKind::Target}}));
}

TEST(AnswerCheckWords, DistinctiveAndNames) {
  // A word stops being distinctive once it occurs in two of the lists, with plurals matched to
  // singulars: "kafka" and "kafkas" together rule out Kafka, while "queues" is found only once.
  // With a single list Kafka is kept, and "db" is dropped in both cases.
  const std::vector<Strings> refs = {{"kafka", "queue"}, {"kafkas"}, {"redis"}};
  EXPECT_EQ(distinctive_words(Strings{"Kafka", "Redis", "db", "queues"}, refs), (Strings{"Redis", "queues"}));
  EXPECT_EQ(distinctive_words(Strings{"Kafka", "db"}, std::vector<Strings>{{"kafka"}}), (Strings{"Kafka"}));

  // Acme is missing from the second list, and that is enough for a true result. The same word in
  // lowercase is not taken as a name, and with no lists there is nothing to be missing from.
  const std::vector<Strings> lists = {{"Acme", "plan"}, {"plan"}};
  EXPECT_TRUE(has_unmatched_capitalised_name(Strings{"Does", "Acme"}, Strings{"Acme"}, lists));
  EXPECT_FALSE(has_unmatched_capitalised_name(Strings{"Does", "acme"}, Strings{"acme"}, lists));
  EXPECT_FALSE(has_unmatched_capitalised_name(Strings{"Acme"}, Strings{"Acme"}, {}));
  EXPECT_TRUE(has_unmatched_capitalised_name(Strings{}, Strings{}, std::vector<Strings>{{}}));

  // The first word of a text opens no name run.
  const std::vector<std::string_view> texts = {"Alice met Bob", "we met bob", "Bob", "Then BOB left"};
  EXPECT_EQ(count_name_matches(texts, "BOB"), 1u);
  EXPECT_EQ(count_name_matches(texts, "alice"), 0u);
}

// The pair with the smallest difference is returned, first argument first. An equal number on the
// other side means no pair at all, as with 10 against 10 and 20.
TEST(AnswerCheckWords, ClosestNumberPair) {
  const std::vector<std::uint64_t> a = {11, 13};
  EXPECT_EQ(closest_number_pair(10, a), (std::optional<NumberPair>{{10, 11}}));
  EXPECT_EQ(closest_number_pair(10, std::vector<std::uint64_t>{10, 20}), std::nullopt);
  const std::vector<std::uint64_t> x = {5, 9}, y = {7, 10};
  EXPECT_EQ(closest_number_pair(x, y), (std::optional<NumberPair>{{9, 10}}));
  // Three pairs tie here with a difference of 2: 3 and 5, 7 and 5, 7 and 9. The first one in list
  // order is expected.
  const std::vector<std::uint64_t> p = {3, 7}, q = {5, 9};
  EXPECT_EQ(closest_number_pair(p, q), (std::optional<NumberPair>{{3, 5}}));
}

// Passage b gives 12 for seats where the answer has 10, which is the disagreement. Setting the
// last argument to true makes the same input agree. The subspan leaves only passage c, which
// repeats the 10, and an answer without facts has nothing to contradict.
TEST(AnswerCheckWords, FactsDisagree) {
  const std::vector<NumericFact> answer = {{"seats", "a", 10}};
  const std::vector<KeyedPassage> passages = {
      {"a", "The plan has seats 10 in total."},
      {"b", "The plan has seats 12 in total (outdated)."},
      {"c", "The plan has seats 10 as well."},
  };
  EXPECT_TRUE(facts_disagree(answer, passages, 0, false));
  EXPECT_FALSE(facts_disagree(answer, passages, 0, true));
  EXPECT_FALSE(facts_disagree(answer, std::span(passages).subspan(2), std::nullopt, false));
  EXPECT_FALSE(facts_disagree({}, passages, std::nullopt, false));
}

// Similarity is the cosine of the vectors. The zero vector and the opposite one are left out, and
// "contrast" is removed by the callback although its cosine is about 0.71.
TEST(AnswerCheckWords, SimilarEarlierQuestions) {
  const std::vector<float> now = {1, 0};
  const std::vector<EarlierQuestion> earlier = {
      {"same", {1, 0}}, {"zero", {0, 0}}, {"opposite", {-1, 0}}, {"contrast", {1, 1}}, {"longer", {1, 0, 5}}};
  auto contrasting = [](std::string_view, std::string_view e) { return e == "contrast"; };
  auto pairs = similar_earlier_questions("q", now, earlier, contrasting);
  // ASSERT stops the test here, since the lines below index both elements. Each pair holds the
  // position in the earlier list and the score.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, 0u);
  EXPECT_DOUBLE_EQ(pairs[0].second, 1.0);
  EXPECT_EQ(pairs[1].first, 4u);
  // The longer vector is compared over the two shared components, giving a product of 1, but its
  // length counts all three: 1 + 0 + 25 = 26.
  EXPECT_NEAR(pairs[1].second, 1.0 / std::sqrt(26.0), 1e-6);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
