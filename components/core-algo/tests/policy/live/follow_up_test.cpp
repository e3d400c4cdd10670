#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core-algo/policy/live/follow_up.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

constexpr const char* kBilling = "We moved Billing Service to the new Region last quarter. How long did it take?";

TEST(LivePolicy2TrailingClause, FindsTheQuestionClause) {
  struct Expected {
    std::string clause;
    std::string lead;
    bool after_sentence_break;
  };
  struct Case {
    const char* utterance;
    std::optional<Expected> expected;
  };
  const Case cases[] = {
      // Eleven words are too few; twelve can carry a lead.
      {"We talked about the new billing service, how does it scale?", std::nullopt},
      {"We talked about the new billing service today, how does it scale?",
       Expected{"How does it scale?", "We talked about the new billing service today", false}},
      // A filler and the space after it go.
      {"We covered the rollout plan last week in a lot of detail, so what changed since then?",
       Expected{"What changed since then?", "We covered the rollout plan last week in a lot of detail", false}},
      {"We talked about the storage layer and the caching strategy for a while. So um well how does eviction "
       "work here?",
       Expected{"How does eviction work here?",
                "We talked about the storage layer and the caching strategy for a while", true}},
      // The last separator is tried first, even inside the fillers.
      {"We talked about the storage layer and the caching strategy for a while. So, um, well how does eviction "
       "work here?",
       Expected{"How does eviction work here?",
                "We talked about the storage layer and the caching strategy for a while. So, um", false}},
      // A preposition before a question word opens a question.
      {"The team shipped the new importer last sprint after a long delay! in which regions is it available now?",
       Expected{"In which regions is it available now?",
                "The team shipped the new importer last sprint after a long delay", true}},
      {"Here is the next item on the agenda for the group today: on call rotations and who really owns them?",
       std::nullopt},
      // The last clause is no question, an earlier one is.
      {"We looked at the numbers yesterday. How did the launch go, in your own words?",
       Expected{"How did the launch go, in your own words?", "We looked at the numbers yesterday", true}},
      // Contractions are not openers.
      {"We discussed the roadmap at length during the offsite in March. What's the plan for next week?",
       std::nullopt},
      // The last question clause decides, even when it is too short.
      {"We reviewed the migration plan from last quarter. What was the outcome of it. Why is that?", std::nullopt},
      // Two questions in one clause.
      {"We went through the whole migration plan with our partners yesterday. Is it ready? I mean, really?",
       std::nullopt},
      // Not a question at all, or nothing to cut.
      {"We went through the whole migration plan with our partners yesterday. Is it ready.", std::nullopt},
      {"We went through the whole migration plan with our partners yesterday and is it ready?", std::nullopt},
      {"   ", std::nullopt},
      // Surrounding white space is trimmed before the last byte is read.
      {"  We moved the billing jobs to the new cluster last quarter. How long did that take?  \n",
       Expected{"How long did that take?", "We moved the billing jobs to the new cluster last quarter", true}},
  };
  for (const auto& c : cases) {
    auto got = trailing_question_clause(c.utterance);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.utterance;
    if (!got) continue;
    EXPECT_EQ(got->clause, c.expected->clause) << c.utterance;
    EXPECT_EQ(got->lead, c.expected->lead) << c.utterance;
    EXPECT_EQ(got->after_sentence_break, c.expected->after_sentence_break) << c.utterance;
  }
}

TEST(LivePolicy2TrailingClause, WordsAreLowercasedBeforeUpperCasing) {
  auto got = trailing_question_clause("We covered the rollout plan last week in a lot of detail, so what's "
                                      "\"changed\" in Q3's plan?");
  // "what's" is no opener: no clause after the last separator qualifies.
  EXPECT_FALSE(got);
  got = trailing_question_clause("We covered the rollout plan last week in a lot of detail. So how has "
                                 "\"Pricing\" changed in Q3's plan?");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->clause, "How has \"Pricing\" changed in Q3's plan?");
  EXPECT_EQ(got->words, (std::vector<std::string>{"how", "has", "pricing", "changed", "in", "q3's", "plan"}));
}

TEST(LivePolicy2Names, CapitalisedNames) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Yesterday Alice met Bob. Then Carol joined: Dave's team", {"Alice", "Bob", "Carol"}},
      {"so I'll ask Alice and I think Alice's team knows", {"Alice"}},
      {"we asked (Bob), then \"Eve's\" manager? Mallory replied", {"Bob", "Eve", "Mallory"}},
      {"we met Émile and Ørsted in Zürich", {"Émile", "Ørsted", "Zürich"}},
      {"Alice", {}},
      {"", {}},
      {"the 42 and the --- only", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalised_names(c.text), c.expected) << c.text;
}

TEST(LivePolicy2Standalone, LeadMustCarryNothingTheClauseNeeds) {
  struct Case {
    const char* utterance;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"We covered the rollout plan last week in a lot of detail, so what changed since then?",
       "What changed since then?"},
      // A year, a proper name or an inner question in the lead.
      {"We covered the rollout plan in 2023 in a lot of detail, so what changed since then?", std::nullopt},
      {"We covered the rollout plan with Alice in a lot of detail, so what changed since then?", std::nullopt},
      {"Did we cover the rollout plan? we went over a lot of detail, so what changed since then?", std::nullopt},
      // A pronoun in the clause needs the lead.
      {"We covered the rollout plan last week in a lot of detail, so what changed about it since?", std::nullopt},
      {"We covered the rollout plan last week in a lot of detail, so what changed in those plans?", std::nullopt},
      {"We covered the rollout plan last week in a lot of detail, so why is that still open?", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(standalone_trailing_question(c.utterance), c.expected) << c.utterance;
}

TEST(LivePolicy2PronounRewrite, ReplacesPronounsWithTheLeadsNames) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    const char* utterance;
    std::optional<Pair> expected;
  };
  const Case cases[] = {
      {kBilling, Pair{"How long did it take?", "How long did Billing Service Region take?"}},
      {"Last quarter the team moved everything over to Kafka. What did they learn from its outages?",
       Pair{"What did they learn from its outages?", "What did Kafka learn from Kafka's outages?"}},
      // Punctuation around the pronoun stays; a contraction is no pronoun.
      {"Last quarter the team moved everything over to Kafka. How is it's lag after moving (it)?",
       Pair{"How is it's lag after moving (it)?", "How is it's lag after moving (Kafka)?"}},
      {"Last quarter the team moved everything over to Kafka. How well did THEM do there?",
       Pair{"How well did THEM do there?", "How well did Kafka do there?"}},
      // Spacing inside the clause survives the rewrite.
      {"Last quarter the team moved everything over to Kafka. How  did it  go?",
       Pair{"How  did it  go?", "How  did Kafka  go?"}},
      // No pronoun, no name, ", " as separator, a digit or an inner question.
      {"Last quarter the team moved everything over to Kafka. How did the move go for everyone?", std::nullopt},
      {"Last quarter the team moved everything over to the new broker. How long did it take?", std::nullopt},
      {"Last quarter the team moved everything over to Kafka, how long did it take?", std::nullopt},
      {"In 2024 the team moved everything over to Kafka. How long did it take?", std::nullopt},
      {"Did the team move everything over to Kafka? we heard so. How long did it take?", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pronoun_resolved_trailing_question(c.utterance), c.expected) << c.utterance;
}

TEST(LivePolicy2LeadOverlap, SalientLeadWordInTheReference) {
  const char* utterance = "We rebuilt the ingestion pipeline around Kafka last year. How long did the rebuild take?";
  const char* clause = "How long did the rebuild take?";
  struct Case {
    std::vector<std::string_view> references;
    bool expected;
  };
  const Case cases[] = {
      {{"The ingestion pipeline now runs on three brokers."}, true},
      {{"The Kafka cluster took six weeks to rebuild."}, true},
      // Only words the clause has too, or short and stop words.
      {{"The rebuild took six weeks."}, false},
      {{"We did it with the whole team."}, false},
      {{}, false},
      {{"", "Unrelated text about billing."}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lead_overlaps_reference(utterance, clause, c.references), c.expected)
        << (c.references.empty() ? "" : c.references[0]);
  }
  // The same word in the clause does not count as context the clause lacks.
  const std::vector<std::string_view> pipeline = {"The ingestion pipeline now runs on three brokers."};
  EXPECT_FALSE(lead_overlaps_reference("We rebuilt the ingestion pipeline last year. How did the pipeline and "
                                       "ingestion change?",
                                       "How did the pipeline and ingestion change?", pipeline));
  // A clause as long as the utterance leaves no lead.
  EXPECT_FALSE(lead_overlaps_reference(clause, clause, pipeline));
}

TEST(LivePolicy2StripLead, RemovesTheLeadOnce) {
  struct Case {
    const char* search;
    const char* utterance;
    const char* clause;
    const char* expected;
  };
  const Case cases[] = {
      {kBilling, kBilling, "How long did it take?", "How long did it take?"},
      {"context: We moved Billing Service to the new Region last quarter. How long did it take? (billing)", kBilling,
       "How long did it take?", "context: How long did it take? (billing)"},
      // Not in the search text (case matters), or only white space.
      {"we moved billing service to the new region last quarter. how long did it take?", kBilling,
       "How long did it take?", "we moved billing service to the new region last quarter. how long did it take?"},
      {"  How long did it take?", "  How long did it take?", "How long did it take?", "  How long did it take?"},
      // The cut would split a character.
      {"Caf\u00e9 question here", "Caf\u00e9 x", "a x", "Caf\u00e9 question here"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_lead_from_question(c.search, c.utterance, c.clause), c.expected);
}

struct RecordedCall {
  int context;
  std::string search_text;
  std::string asked_text;
};

struct FakeAnswer {
  std::optional<double> score;
};

TEST(LivePolicy2AnswerFollowUp, AsksTheLiveAnswerWithTheVariant) {
  struct Case {
    const char* search;
    std::optional<std::string> rewrite;
    const char* expected_search;
    const char* expected_asked;
  };
  const Case cases[] = {
      // The rewrite alone, once the lead is stripped and the clause replaced.
      {kBilling, "How long did Billing Service Region take?", "How long did Billing Service Region take?",
       "How long did Billing Service Region take?"},
      // The clause is matched at the end with ASCII case folded.
      {"billing: We moved Billing Service to the new Region last quarter. HOW LONG DID IT TAKE?",
       "How long did Billing Service Region take?", "billing: How long did Billing Service Region take?",
       "How long did Billing Service Region take?"},
      // Otherwise the rewrite is appended after one space.
      {"billing service migration duration   ", "How long did Billing Service Region take?",
       "billing service migration duration How long did Billing Service Region take?",
       "How long did Billing Service Region take?"},
      // Without a rewrite the clause is asked as it stands.
      {kBilling, std::nullopt, "How long did it take?", "How long did it take?"},
  };
  for (const auto& c : cases) {
    std::vector<RecordedCall> calls;
    int context = 7;
    auto answer = [&calls](int& ctx, std::string_view search, std::string_view asked) {
      calls.push_back({ctx, std::string(search), std::string(asked)});
      return std::expected<FakeAnswer, std::string>(FakeAnswer{0.5});
    };
    auto got = answer_rewritten_follow_up(context, answer, c.search, kBilling, "How long did it take?", c.rewrite);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->score, 0.5);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].context, 7);
    EXPECT_EQ(calls[0].search_text, c.expected_search) << c.search;
    EXPECT_EQ(calls[0].asked_text, c.expected_asked) << c.search;
  }
}

TEST(LivePolicy2AnswerFollowUp, FailureIsPassedOnUnchanged) {
  int context = 0;
  auto failing = [](int&, std::string_view, std::string_view) {
    return std::expected<FakeAnswer, std::string>(std::unexpected(std::string("retrieval unavailable")));
  };
  auto got = answer_rewritten_follow_up(context, failing, kBilling, kBilling, "How long did it take?", std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "retrieval unavailable");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
