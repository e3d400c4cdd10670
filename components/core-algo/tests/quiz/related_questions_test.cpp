/*
 * Checks how follow-up questions are collected from retrieved passages and then ranked. Questions
 * written out in prose lines come first, followed by questions built from headings or code
 * symbols. Candidates that repeat the user's question, an excluded one or an earlier candidate are
 * dropped. Ranking is a separate step that takes the collected candidates, compares their words
 * with the question and relies on the passage index stored in each candidate.
 */
#include "core-algo/quiz/related_questions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Strings = std::vector<std::string>;

Strings texts(const std::vector<RelatedCandidate>& cs) {
  Strings out;
  for (const auto& c : cs) out.push_back(c.text);
  return out;
}

// Supplies defaults for the last two arguments. A limit of nullopt means no cap, which differs
// from 0, where the result is empty.
std::vector<RelatedCandidate> related(const std::vector<RelatedPassage>& passages, std::string_view question,
                                      std::vector<std::string_view> excluded = {},
                                      std::optional<std::size_t> limit = std::nullopt) {
  return related_questions(passages, question, excluded, limit);
}

// The passage holds views, so a text built at run time must be a named string that outlives it, as
// failover is below.
RelatedPassage prose(std::string_view text, std::string_view path = "a.md") {
  return {"s1", path, text, "", false};
}

TEST(RelatedQuestionFromLine, MarksPrefixesAndRefusals) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  // "Why" plus 24 more words is 25, the longest question accepted; the row that adds one more word
  // is refused.
  std::string words25 = "Why";
  for (int i = 0; i < 24; ++i) words25 += " w";
  // List marks, quote marks, emphasis and "Q" prefixes are peeled off in combination, then the
  // first letter is raised, also outside ASCII. What remains needs one question mark at its end
  // and at least three words: "Why now?" has two. A line with a link is refused.
  const std::vector<Case> cases = {
      {"1. **What is a lease?**", "What is a lease?"},
      {"Q: how does failover work?", "How does failover work?"},
      {"Q. how does failover work?", "How does failover work?"},
      {"  - Why is the cache cold?", "Why is the cache cold?"},
      {"> Question: where do logs go?", "Where do logs go?"},
      {"12) Q - when is the window open?", "When is the window open?"},
      {"## `what does retry do?`", "What does retry do?"},
      {"\u00e9clair is what?", "\u00c9clair is what?"},
      {"See http://example.org why is it?", std::nullopt},
      {"Why? And how?", std::nullopt},
      {"Why now?", std::nullopt},
      {"What is a lease", std::nullopt},
      {words25 + "?", words25 + "?"},
      {words25 + " w?", std::nullopt},
      {"", std::nullopt},
      {"### 1. ?", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(question_from_line(c.line), c.want) << c.line;
}

// The pairs cover the three ways to be equal: the same match key, an initialism against its words
// (content delivery network gives CDN), and enough shared words once question phrasing is set
// aside. "expiry" and "fencing" thin out the share in the first negative pair, and "Explain the."
// leaves no word to compare.
TEST(RelatedSameQuestion, TheThreeTests) {
  EXPECT_TRUE(same_related_question("How do I rotate keys?", "  how do i ROTATE keys"));
  EXPECT_TRUE(same_related_question("What does a content delivery network do?", "What does a CDN do?"));
  EXPECT_TRUE(same_related_question("Explain lease renewal.", "How does lease renewal work?"));
  EXPECT_TRUE(same_related_question("What does your material say about lease renewal?", "When is a lease renewal due?"));
  EXPECT_FALSE(same_related_question("Explain lease renewal and expiry and fencing.", "How does lease renewal work?"));
  EXPECT_FALSE(same_related_question("Explain the.", "How does lease renewal work?"));
}

TEST(RelatedCandidates, DuplicatePassagesCountAsPositions) {
  const std::string failover = "## Failover\nThe standby takes over when the primary misses three heartbeats in a row.";
  std::vector<RelatedPassage> passages = {prose("Q: How do I rotate keys?", "a.md"),
                                          prose("Q: How do I rotate keys?", "b.md"), prose(failover, "c.md")};
  auto got = related(passages, "Where are logs kept?");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (RelatedCandidate{"How do I rotate keys?", "a.md", 0}));
  // The index counts input passages, including b.md, whose question was dropped as a repeat.
  // Failover therefore has index 2, not 1.
  EXPECT_EQ(got[1], (RelatedCandidate{"Explain Failover.", "c.md", 2}));
}

TEST(RelatedCandidates, LineQuestionsBeforeBuilderQuestionsAndCodeHasNoLines) {
  const std::string text =
      "## Failover\nCan the standby lag behind?\nThe standby takes over when the primary misses three heartbeats.";
  auto got = related({prose(text)}, "Where are logs kept?");
  EXPECT_EQ(texts(got), (Strings{"Can the standby lag behind?", "Explain Failover."}));
  // The comment line in this code would pass as a question in prose, but code passages are not
  // scanned for lines, so the header symbol gives the sole result.
  RelatedPassage code{"s1", "x.py", "# Why is this slow?\ndef f():\n  return 1", "x.py \u203A f", true};
  EXPECT_EQ(texts(related({code}, "Where are logs kept?")), (Strings{"What does f do?"}));
}

TEST(RelatedCandidates, RepeatsOfTheQuestionExcludedAndAcceptedAreDropped) {
  // The two passages hold eight questions but six distinct ones: the cache question appears twice,
  // and the API question repeats with its initials spelled out. The earlier wording is kept.
  std::vector<RelatedPassage> passages = {
      prose("Q: How do I rotate keys?\nQ: What does a content delivery network do?\nQ: Why is the cache cold?"),
      prose("- why is the cache cold?\n- What does the API return?\n- What does the application programming "
            "interface return?\n- Why does lease renewal work?\n- When do backups run at night?")};
  struct Case {
    const char* name;
    std::string_view question;
    std::vector<std::string_view> excluded;
    Strings want;
  };
  // In the last row two candidates go: the question removes "Why does lease renewal work?" by
  // shared words, and the excluded entry removes the backups question although it has an extra
  // "the" and no question mark.
  const std::vector<Case> cases = {
      {"match key", "how do I rotate keys", {},
       {"What does a content delivery network do?", "Why is the cache cold?", "What does the API return?",
        "Why does lease renewal work?", "When do backups run at night?"}},
      {"initialism words", "What does a CDN do?", {},
       {"How do I rotate keys?", "Why is the cache cold?", "What does the API return?",
        "Why does lease renewal work?", "When do backups run at night?"}},
      {"token share", "How does lease renewal work?", {"When do the backups run at night"},
       {"How do I rotate keys?", "What does a content delivery network do?", "Why is the cache cold?",
        "What does the API return?"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(related(passages, c.question, c.excluded)), c.want) << c.name;
  EXPECT_EQ(texts(related(passages, "Where are logs kept?", {}, 2)),
            (Strings{"How do I rotate keys?", "What does a content delivery network do?"}));
  EXPECT_TRUE(related(passages, "Where are logs kept?", {}, 0).empty());
}

TEST(RelatedRanking, TermMatchWithinThreeBytes) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Terms match when equal or when one begins with the other and is little longer, in either
  // argument order. "deployed" adds two bytes to "deploy" and passes, while "deployment" adds four
  // and fails. "ab" is too short for the prefix rule, so "abc" fails despite one extra byte.
  const std::vector<Case> cases = {{"deploy", "deploy", true},    {"deploy", "deploys", true},
                                   {"deployed", "deploy", true},  {"deploy", "deployment", false},
                                   {"ab", "abc", false},          {"ab", "ab", true},
                                   {"cache", "cachet", true},     {"cache", "achex", false}};
  for (const auto& c : cases) EXPECT_EQ(related_term_match(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(RelatedRanking, ThreeBestPassagesScoreOrderAndGenericWords) {
  // With "difference" treated as generic, the terms are lease and quorum. The a.md plural question
  // and the c.md one match both and lead; the granted and revoked questions match one and follow.
  // The d.md question also matches both, but its passage is fourth, outside the three best.
  // Candidates with no matching term are left out.
  std::vector<RelatedCandidate> candidates = {
      {"How is a lease granted?", "a.md", 0},           {"Why do leases and quorums expire?", "a.md", 0},
      {"What is the difference between caches?", "b.md", 1}, {"When is a lease revoked?", "b.md", 1},
      {"Who holds the quorum lease?", "c.md", 2},       {"Does the quorum lease survive restarts?", "d.md", 3},
      {"What runs at night?", "c.md", 2}};
  auto ranked = rank_related_questions(candidates, "What is the difference between a lease and a quorum?");
  EXPECT_EQ(texts(ranked), (Strings{"Why do leases and quorums expire?", "Who holds the quorum lease?",
                                    "How is a lease granted?", "When is a lease revoked?"}));
  // Sorting must carry the passage index along: the second result still points at passage 2.
  EXPECT_EQ(ranked[1].passage_index, 2u);
  // Once the generic words are removed, no term is left to match, so the result is empty rather
  // than the input order.
  EXPECT_TRUE(rank_related_questions(candidates, "What is the difference between them?").empty());
  EXPECT_TRUE(rank_related_questions(candidates, "").empty());
  EXPECT_TRUE(rank_related_questions({}, "lease").empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
