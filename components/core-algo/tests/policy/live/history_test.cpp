/*
 * Checks the record of a conversation and the word tests that link a new question to earlier ones.
 * Turns are pushed first and questions are recorded against the latest turn; from these the
 * history derives threads, a window of recent questions and its lookups. Split questions are
 * stored separately and tag a later turn that repeats one of them. The order of calls therefore
 * matters in most tests, and the expected ids follow from it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/policy/live/history.hpp"
#include "core-algo/policy/live/word_reductions.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Words = std::vector<std::string>;

// Fills the turn fields these tests do not look at with empty or zero values. Without a root the
// turn starts its own thread, which the window test relies on.
void push(ConversationHistory& h, const std::string& text, const std::string& id,
          std::optional<std::string> root = std::nullopt, AudioSource source = AudioSource::Loopback) {
  h.push_turn(source, {}, text, id, 0, 0, std::move(root));
}

TEST(LivePolicyWordReductions, ContentTerms) {
  EXPECT_EQ(collect_non_stopword_terms({"the", "team's", "servers", "bus"}), (Words{"team", "server", "bus"}));
  // Words longer than three letters lose every final "s", not just one: "process" becomes "proce"
  // and "ssss" becomes an empty term that stays in the list. The possessive goes first, so "sss's"
  // is cut to three letters and then left alone. Case is kept.
  EXPECT_EQ(collect_non_stopword_terms({"Teams", "process", "sss's", "ssss"}), (Words{"Team", "proce", "sss", ""}));
  EXPECT_EQ(strip_possessive_terms({"team's's", "bus"}), (Words{"team", "bus"}));
}

TEST(LivePolicyHistory, SplitGenerations) {
  ConversationHistory h;
  EXPECT_FALSE(h.find_split_question("a?"));
  // Each call with several questions starts a new generation, even when the questions are the
  // same, so five calls make the current one 5.
  for (int i = 0; i < 5; ++i) h.set_split_questions(Words{"a?", "b?"});
  EXPECT_EQ(h.find_split_question("b?"), 5u);
  // The lookup compares exact text: neither another case nor a missing question mark is accepted.
  EXPECT_FALSE(h.find_split_question("B?"));
  EXPECT_FALSE(h.find_split_question("b"));
  // A single question is no split, so it clears the stored set. The next real split then counts
  // from 1 again.
  h.set_split_questions(Words{"a?"});
  EXPECT_FALSE(h.split_questions());
  h.set_split_questions(Words{"x?", "y?", "z?"});
  EXPECT_EQ(h.find_split_question("z?"), 1u);
  h.set_split_questions(Words{"p?", "q?"});
  EXPECT_EQ(h.find_split_question("p?"), 2u);
  // A new split replaces the one before it, so its questions can no longer be found.
  EXPECT_FALSE(h.find_split_question("x?"));
}

TEST(LivePolicyHistory, TurnCarriesSplitGeneration) {
  ConversationHistory h;
  h.set_split_questions(Words{"a?", "b?"});
  // The generation is looked up when the turn is pushed, so the split has to be set before. "b?"
  // is part of the first split and gets 1; "c?" is not and gets none.
  push(h, "b?", "t1");
  push(h, "c?", "t2");
  h.with_turns([](std::span<const HistoryTurn> turns) {
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].split_generation, 1u);
    EXPECT_FALSE(turns[1].split_generation);
  });
}

TEST(LivePolicyHistory, Caps) {
  ConversationHistory h;
  // One turn more than the cap of 256: t0 is dropped from the front and t1 to t256 remain in
  // order.
  for (int i = 0; i < 257; ++i) push(h, "q" + std::to_string(i), "t" + std::to_string(i));
  h.with_turns([](std::span<const HistoryTurn> turns) {
    ASSERT_EQ(turns.size(), 256u);
    EXPECT_EQ(turns.front().correlation_id, "t1");
    EXPECT_EQ(turns.back().correlation_id, "t256");
  });
  // Asked questions have their own cap of 128, so with 129 recorded id0 is the one to go.
  for (int i = 0; i < 129; ++i) h.record_question("a" + std::to_string(i), "id" + std::to_string(i), AudioSource::Mic);
  h.with_asked_questions([](std::span<const AskedQuestion> asked) {
    ASSERT_EQ(asked.size(), 128u);
    EXPECT_EQ(asked.front().id, "id1");
  });
}

TEST(LivePolicyHistory, RecordedThreadAndWindow) {
  ConversationHistory h;
  // A question may be recorded before there is any turn. It is kept, but has no thread and no last
  // turn and stays out of the window.
  h.record_question("before any turn?", "a0", AudioSource::Loopback);
  h.with_asked_questions([](std::span<const AskedQuestion> asked) {
    EXPECT_FALSE(asked[0].thread_root);
    EXPECT_FALSE(asked[0].last_turn_id);
  });
  EXPECT_TRUE(h.window().empty());

  push(h, "t?", "T", std::string("R"));
  // The first question recorded after a turn does not enter the window. So a1 leaves it empty, and
  // a2 and a3 then fill it in the order they were recorded, whatever their source.
  h.record_question("a1", "a1", AudioSource::Loopback);
  EXPECT_TRUE(h.window().empty());
  h.record_question("a2", "a2", AudioSource::Mic);
  h.record_question("a3", "a3", AudioSource::Loopback);
  const auto win = h.window();
  ASSERT_EQ(win.size(), 2u);
  EXPECT_EQ(win[0].id, "a2");
  EXPECT_EQ(win[1].id, "a3");
  // The root given with the turn is used for the thread, while the last turn id remains the turn's
  // own.
  EXPECT_EQ(win[0].thread_root, "R");
  EXPECT_EQ(win[0].last_turn_id, "T");

  // A new turn empties the window, so a2 and a3 are no longer in it. No root is given here, which
  // makes the turn's own id "U" the thread root.
  push(h, "u?", "U");
  h.record_question("b1", "b1", AudioSource::Loopback);
  EXPECT_TRUE(h.window().empty());
  h.with_asked_questions([](std::span<const AskedQuestion> asked) { EXPECT_EQ(asked.back().thread_root, "U"); });
}

TEST(LivePolicyHistory, TopicChangeOpeners) {
  struct Case {
    const char* text;
    bool expected;
  };
  // The phrase has to open the text, so "what is next?" does not count. "last" needs a fitting
  // word after it: "last point" changes the topic, but "last time we met" and a bare "last?" do
  // not.
  const Case cases[] = {
      {"let's move on to caching", true}, {"Finally, how do you test it", true}, {"Lastly?", true},
      {"last point: the cache", true},    {"Moving on, what about logs?", true}, {"on to the next one", true},
      {"last?", false},                   {"", false},                           {"what is next?", false},
      {"last time we met", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opens_with_topic_change(c.text), c.expected) << c.text;
}

TEST(LivePolicyHistory, TermSharingTests) {
  EXPECT_TRUE(determiner_names_term("why is that cache slow", "how does the cache work"));
  // "that cache" is present here too, but the text has eleven words and the result is false, so a
  // shared term after a determiner is not sufficient.
  EXPECT_FALSE(determiner_names_term("what about that cache in the hot path with many readers", "how does the cache work"));
  EXPECT_FALSE(determiner_names_term("why is it slow", "how does the cache work"));
  // Two words after the determiner are looked at, not three.
  EXPECT_TRUE(determiner_names_term("is the big cache full", "the caches"));
  EXPECT_FALSE(determiner_names_term("is the very big cache full", "the caches"));

  // "why" must be the first word, in either case, and a content word must be shared. "why?" has no
  // such word, so it fails although the earlier question also starts with "why".
  EXPECT_TRUE(why_shares_term("Why the retries?", "how do retries work"));
  EXPECT_FALSE(why_shares_term("so why the retries?", "how do retries work"));
  EXPECT_FALSE(why_shares_term("why?", "why is it"));
}

TEST(LivePolicyHistory, WindowLookups) {
  ConversationHistory h;
  EXPECT_FALSE(h.why_follows_recent_question("why the cache?", AudioSource::Mic));
  EXPECT_FALSE(h.question_after_topic_change(AudioSource::Mic));
  // After this turn a1 takes the first place, which the window leaves out, so a2 about the cache
  // is the one question the lookups below can find.
  push(h, "how does it scale?", "T");
  h.record_question("how does it scale?", "a1", AudioSource::Loopback);
  h.record_question("how does the cache work?", "a2", AudioSource::Loopback);
  // Only questions from the other source count.
  EXPECT_TRUE(h.why_follows_recent_question("why the cache?", AudioSource::Mic));
  EXPECT_FALSE(h.why_follows_recent_question("why the cache?", AudioSource::Loopback));
  EXPECT_TRUE(h.refers_to_recent_question("is that cache shared?", AudioSource::Mic));
  EXPECT_FALSE(h.refers_to_recent_question("is that cache shared?", AudioSource::Loopback));
  // The first question of the turn is not in the window.
  EXPECT_FALSE(h.why_follows_recent_question("why does it scale?", AudioSource::Mic));

  // No topic change in the window yet.
  EXPECT_FALSE(h.question_after_topic_change(AudioSource::Mic));
  // This question opens a new topic but does not count as a question after the change, so the next
  // check still finds nothing.
  h.record_question("next question: what is a mutex", "a3", AudioSource::Loopback);
  EXPECT_FALSE(h.question_after_topic_change(AudioSource::Mic));
  h.record_question("what is a lock?", "a4", AudioSource::Loopback);
  h.record_question("and a latch?", "a5", AudioSource::Mic);
  // The lookup returns the latest question after the change that came from the other source: a4
  // for the microphone and a5 for the loopback. Once a6 is recorded it takes the place of a4.
  EXPECT_EQ(h.question_after_topic_change(AudioSource::Mic), "a4");
  EXPECT_EQ(h.question_after_topic_change(AudioSource::Loopback), "a5");
  h.record_question("how do they differ?", "a6", AudioSource::Loopback);
  EXPECT_EQ(h.question_after_topic_change(AudioSource::Mic), "a6");
}

TEST(LivePolicyHistory, RecordNames) {
  EXPECT_EQ(suppress_reason_name(SuppressReason::SourceNotEligible), "source_not_eligible");
  EXPECT_EQ(suppress_reason_name(SuppressReason::DirectedAtUser), "directed_at_user");
  EXPECT_EQ(suppress_reason_name(SuppressReason::LowConfidence), "low_confidence");
  EXPECT_EQ(question_relation_name(QuestionRelation::FollowsUp), "follows_up");
  EXPECT_EQ(question_relation_name(QuestionRelation::Clarifies), "clarifies");
  // A decision's name depends on which kind of record it holds and not on the record's fields, so
  // default-built records are enough here.
  EXPECT_EQ(trigger_decision_name(TriggerDecision{SuppressedQuestion{}}), "suppressed");
  EXPECT_EQ(trigger_decision_name(TriggerDecision{TriggeredQuestion{}}), "triggered");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
