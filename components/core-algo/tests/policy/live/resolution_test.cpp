/*
 * Exercises how an utterance is settled against the question still pending in the history: merged
 * as a clarification, joined as the second half of a question, or treated as a restatement. Each
 * test first pushes a turn, then resolves a later utterance against it, and the gap between the
 * two times decides much of the outcome. A successful merge changes the last turn, so the order of
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/policy/live/resolution.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

struct ResolutionFixture : ::testing::Test {
  ConversationHistory history;
  int next_id = 0;
  CorrelationIdSource ids = [this] { return "id-" + std::to_string(++next_id); };

  // The pending turn has id "B" and is stamped at 100 seconds, so an instant such as {110, 0}
  // means ten seconds later.
  void pending(const std::string& text, std::optional<std::string> root = std::nullopt) {
    history.push_turn(AudioSource::Loopback, {1.0f}, text, "B", 100, 0, std::move(root));
  }
  std::optional<TriggerDecision> resolve(std::string_view text, TurnInstant at, bool retrigger = false,
                                         AudioSource source = AudioSource::Loopback, std::uint8_t mode = 0) {
    return resolve_clarification(history, source, retrigger, mode, text, at, ids);
  }
  // Returns a copy, which stays usable after the callback ends. The history must not be empty,
  // because back() on an empty span is undefined.
  HistoryTurn last_turn() const {
    return history.with_turns([](std::span<const HistoryTurn> t) { return t.back(); });
  }
};

TEST_F(ResolutionFixture, NoDecisionCases) {
  EXPECT_FALSE(resolve("I mean in production", {101, 0}));  // empty history
  pending("How do you deploy the service?");
  EXPECT_FALSE(resolve("I mean in production", {101, 0}, false, AudioSource::Mic, 0));  // other source
  EXPECT_FALSE(resolve("I mean in production", {101, 0}, false, AudioSource::Mic, 1));
  // The limit is 45 seconds, inclusive: one nanosecond past it gives no decision, while exactly
  // 145 seconds still does.
  EXPECT_FALSE(resolve("I mean in production", {145, 1}));
  EXPECT_TRUE(resolve("I mean in production", {145, 0}));
}

TEST_F(ResolutionFixture, ClarificationMerge) {
  pending("How do you deploy the service?", std::string("R"));
  const auto d = resolve("in production", {110, 0});
  ASSERT_TRUE(d && std::holds_alternative<TriggeredQuestion>(*d));
  const auto& t = std::get<TriggeredQuestion>(*d);
  // The pending question loses its question mark, takes the fragment after a dash and gets the
  // mark back. The result names the pending turn "B", while the stored turn carries on that turn's
  // root "R".
  EXPECT_EQ(t.text, "How do you deploy the service \u2014 in production?");
  EXPECT_EQ(t.contextual_text, t.text);
  EXPECT_EQ(t.relation, QuestionRelation::Clarifies);
  EXPECT_EQ(t.related_ids, std::vector<std::string>{"B"});
  EXPECT_EQ(last_turn().root_id, "R");
  EXPECT_EQ(last_turn().text, t.text);
}

TEST_F(ResolutionFixture, SoonClarificationHasNoRootAndCompletionFallsBack) {
  pending("How do you deploy the service?");
  ASSERT_TRUE(resolve("If we double the traffic", {103, 0}));
  EXPECT_FALSE(last_turn().root_id);

  // A fresh history is needed because the merge above has already changed the last turn of the
  // fixture's own.
  ConversationHistory other;
  other.push_turn(AudioSource::Loopback, {}, "What time", "B", 100, 0, std::nullopt);
  const auto d = resolve_clarification(other, AudioSource::Loopback, false, 0, "is the meeting", {102, 0}, ids);
  ASSERT_TRUE(d && std::holds_alternative<TriggeredQuestion>(*d));
  EXPECT_EQ(std::get<TriggeredQuestion>(*d).text, "What time is the meeting?");
  EXPECT_EQ(std::get<TriggeredQuestion>(*d).relation, QuestionRelation::New);
  // Later than three seconds the completion is not tried.
  other.push_turn(AudioSource::Loopback, {}, "What time", "C", 200, 0, std::nullopt);
  EXPECT_FALSE(resolve_clarification(other, AudioSource::Loopback, false, 0, "is the meeting", {203, 500000000}, ids));
}

TEST_F(ResolutionFixture, Restatement) {
  EXPECT_TRUE(restates_pending_question("my question was how you scale the database", "How do you scale the database?"));
  EXPECT_FALSE(restates_pending_question("my question was", "How do you scale the database?"));
  EXPECT_FALSE(restates_pending_question("my question was how you shard", "How do you scale the database?"));
  pending("How do you scale the database?");
  // Exactly 20 seconds after the pending turn is still a duplicate, even with retriggering on;
  // half a second more makes it a repeat. The suppressed call must not restart the clock, or the
  // second call would be only half a second old.
  const auto dup = resolve("my question was how you scale the database", {120, 0}, true);
  ASSERT_TRUE(dup && std::holds_alternative<SuppressedQuestion>(*dup));
  EXPECT_EQ(std::get<SuppressedQuestion>(*dup).reason, SuppressReason::Duplicate);
  EXPECT_EQ(std::get<SuppressedQuestion>(*dup).duplicate_of, "B");
  const auto again = resolve("my question was how you scale the database", {120, 500000000}, true);
  ASSERT_TRUE(again && std::holds_alternative<TriggeredQuestion>(*again));
  const auto& t = std::get<TriggeredQuestion>(*again);
  EXPECT_EQ(t.relation, QuestionRelation::Repeat);
  EXPECT_EQ(t.repeat_of, "B");
  EXPECT_EQ(t.related_ids, std::vector<std::string>{"B"});
  EXPECT_EQ(last_turn().text, "How do you scale the database?");
}

TEST_F(ResolutionFixture, SplitSiblingIsNotResolved) {
  const std::vector<std::string> split = {"How do you deploy the service?", "in production"};
  history.set_split_questions(split);
  pending(split[0]);
  // ClarificationMerge joins these same two texts. Here they are pieces of one utterance, so the
  // second must not be taken as a clarification of the first.
  EXPECT_FALSE(resolve(split[1], {101, 0}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
