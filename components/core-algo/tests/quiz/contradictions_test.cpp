/*
 * Checks the word-based tests that find a statement contradicting its notes: opposed direction
 * words, negation, who acted, what comes first, order, numbers and scope. The early tests pin each
 * signal and the clause splitter alone; the clause test then runs the signals together against a
 * checklist. Conflicts are reported as an index or as no value, so a result of 0 is a hit and must
 * not be read as false. The last test covers picking the sentence closest to a text.
 */
#include "core-algo/quiz/contradictions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Strings = std::vector<std::string>;

// The result is the index of the word group that conflicts, so reordering the groups changes these
// numbers. One shared word is too little context, as "Reads slower" shows. A tested text that
// holds both sides of a group gives no conflict, but a reference that holds both still can, so the
// two arguments are not interchangeable.
TEST(ContradictionDirection, SharedTokensAndMixedGroupsOfTheTestedText) {
  struct Case {
    std::string_view tested, reference;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"Caching makes reads slower", "Caching makes reads faster", 0},
      {"Caching makes reads faster", "Caching makes reads slower", 0},
      {"Caching makes reads slower", "Caching makes reads faster, not slower", 0},
      {"Caching makes reads faster, not slower", "Caching makes reads faster", std::nullopt},
      {"Reads slower", "Reads faster", std::nullopt},
      {"Latency always rises under load", "Latency never rises under load", 2},
      {"The policy blocks guest uploads", "The policy allows guest uploads", 3},
      {"Batching hurts write throughput", "Batching helps write throughput", 5},
      {"Caching makes reads faster", "Caching makes reads faster", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(direction_conflict(c.tested, c.reference), c.want) << c.tested;
}

// Sentences are cut at ", but", ", while", ", whereas" and ";". The match is case-sensitive, so
// "A, But b" stays whole, and a separator at the front leaves no empty part.
TEST(ContradictionClauses, FourSeparatorsAndBlankPartsDropped) {
  using Views = std::vector<std::string_view>;
  struct Case {
    std::string_view sentence;
    Views want;
  };
  const std::vector<Case> cases = {
      {"We use a queue, but the cache is shared; reads are fast", {"We use a queue", "the cache is shared", "reads are fast"}},
      {", but b", {"b"}},
      {"a, while b, whereas c", {"a", "b", "c"}},
      {"x;  ; y", {"x", "y"}},
      {"A, But b", {"A, But b"}},
      {"no separators here", {"no separators here"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(contrast_clauses(c.sentence), c.want) << c.sentence;
}

// A negation reaches from its cue to the next comma, colon or semicolon; words before the cue stay
// plain, as in "Builds run without caching". A leading "No" negates what follows, except in "No
// one".
TEST(ContradictionNegation, LeadingNoAndSegmentScopes) {
  struct Case {
    std::string_view text;
    std::string_view negated;
    std::string_view plain;
  };
  const std::vector<Case> cases = {
      {"No one reads the cache", "", "one reads cache"},
      {"No reads hit the cache", "reads hit cache", ""},
      {"The index is not rebuilt, it is patched", "rebuilt", "index patched"},
      {"We don't cache tokens: they expire", "cache tokens", "expire"},
      {"We don\u2019t cache tokens; they expire", "cache tokens", "expire"},
      {"Builds run without caching", "caching", "builds run"},
  };
  for (const auto& c : cases) {
    NegationScopes got = negation_scopes(c.text);
    // The expected words go through the same tokenizer as the text, so word order in the table
    // does not matter.
    EXPECT_EQ(got.negated, coverage_token_set(c.negated)) << c.text;
    EXPECT_EQ(got.plain, coverage_token_set(c.plain)) << c.text;
  }
  EXPECT_TRUE(is_negation_cue("isn't"));
  EXPECT_TRUE(is_negation_cue("n't"));
  // The apostrophe, straight or curly, is what makes the ending a cue.
  EXPECT_FALSE(is_negation_cue("nt"));
  EXPECT_TRUE(is_negation_cue("n\u2019t"));
  EXPECT_FALSE(is_negation_cue("nothing"));
}

TEST(ContradictionAgents, PassiveBySubjectFirstItemAndPassive) {
  struct AgentCase {
    std::string_view text;
    StatementAgent want;
  };
  const std::vector<AgentCase> agents = {
      {"It was approved by my manager", StatementAgent::Other},
      {"It was approved by me", StatementAgent::Speaker},
      {"It was written by us", StatementAgent::Speaker},
      {"It was approved by the board", StatementAgent::Undetermined},
      {"Then I approved it", StatementAgent::Speaker},
      {"So finally we shipped", StatementAgent::Speaker},
      {"She approved it", StatementAgent::Other},
      {"The director approved it", StatementAgent::Other},
      {"The board approved it", StatementAgent::Undetermined},
      {"And then", StatementAgent::Undetermined},
      {"I stood by", StatementAgent::Speaker},
  };
  for (const auto& c : agents) EXPECT_EQ(statement_agent(c.text), c.want) << c.text;

  struct FirstCase {
    std::string_view text;
    std::optional<std::string> want;
  };
  // The item is the word before "first", with an article skipped: "Run the first" gives "run". A
  // pronoun or an empty place before it gives no value.
  const std::vector<FirstCase> firsts = {
      {"Validate the input first", "input"},
      {"First validate", std::nullopt},
      {"We do it first", std::nullopt},
      {"Run the first", "run"},
      {"the first", std::nullopt},
  };
  for (const auto& c : firsts) EXPECT_EQ(first_item(c.text), c.want) << c.text;

  EXPECT_TRUE(is_passive_with_by("The cache is filled by the loader"));
  EXPECT_TRUE(is_passive_with_by("It was written by me"));
  // A "by" that gives a time after an active verb must not turn the sentence into a passive one.
  EXPECT_FALSE(is_passive_with_by("He approved it by noon"));
  EXPECT_FALSE(is_passive_with_by("by"));
}

TEST(ContradictionClause, EachTestAgainstItsChecklistSentence) {
  struct Case {
    const char* name;
    std::string_view clause;
    Strings checklist;
    std::optional<std::size_t> want;
  };
  // Here the number is the index of the contradicted checklist sentence, so the agent row expects
  // 1 because its first sentence is unrelated. Rows with no value guard against false alarms: "the
  // limit is 5" and "the limit is 10" differ in number but share just one content word, which is
  // too little to compare.
  const std::vector<Case> cases = {
      {"agent", "I approved the release plan", {"Backups run nightly", "My manager approved the release plan"}, 1},
      {"first item", "Validate the input first, then parse the schema",
       {"Parse the schema first, then validate the input"}, 0},
      {"order swap", "cache reads, later disk writes", {"disk writes, later cache reads"}, 0},
      {"three shared tokens are no order", "read the database before the cache",
       {"read the cache before the database"}, std::nullopt},
      {"order of a passive sentence", "cache reads, later disk writes are logged by it",
       {"disk writes, later cache reads are logged by it"}, std::nullopt},
      {"negation flip", "The job does not retry failed uploads", {"The job does retry failed uploads"}, 0},
      {"numbers", "the request limit is 5 per second", {"the request limit is 10 per second"}, 0},
      {"same numbers", "the request limit is 10 per second", {"the request limit is 10 per second"}, std::nullopt},
      {"one shared token", "the limit is 5", {"the limit is 10"}, std::nullopt},
      {"scope", "The cache lives across the cluster nodes", {"The cache lives within the cluster nodes"}, 0},
      {"write and delete", "The worker deletes stale cache entries", {"The worker writes stale cache entries"}, 0},
      {"one term despite agent and write words", "I deleted the cache", {"My manager wrote the cache"}, std::nullopt},
      {"agreement", "The worker writes stale cache entries", {"The worker writes stale cache entries"}, std::nullopt},
      {"no match", "Tulips bloom", {"Servers idle"}, std::nullopt},
      {"empty checklist", "Tulips bloom", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clause_contradiction(c.clause, c.checklist), c.want) << c.name;
  // Both texts hold the same words, and only the two halves around "later" trade places; the same
  // order on both sides is no swap.
  EXPECT_TRUE(has_order_swap("cache reads, later disk writes", "disk writes, later cache reads"));
  EXPECT_FALSE(has_order_swap("cache reads, later disk writes", "cache reads, later disk writes"));
}

TEST(ContradictionBestSentence, HighestJaccardEarliestOnTies) {
  Strings sentences = {"disk writes", "", "cache reads", "cache reads are fast and cheap", "cache reads are fast and cheap"};
  // Jaccard divides shared words by all distinct words of both texts. Even counting every raw
  // word, index 3 scores 4/6 against 2/4 for "cache reads". Index 4 has the same text and ties, so
  // the earlier one wins.
  EXPECT_EQ(best_matching_sentence("cache reads are fast", sentences), 3u);
  EXPECT_EQ(best_matching_sentence("disk writes", sentences), 0u);
  // A score of zero is no match, so unrelated or empty text gives no value instead of index 0.
  EXPECT_EQ(best_matching_sentence("tulips", sentences), std::nullopt);
  EXPECT_EQ(best_matching_sentence("", sentences), std::nullopt);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
