#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/policy/live/trigger.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// Vectors on different axes have cosine 0 and on the same axis cosine 1, so the axis number alone
// says whether two questions look alike. The index must be below kQuestionEmbeddingLength.
std::vector<float> axis(std::size_t k) {
  std::vector<float> e(kQuestionEmbeddingLength, 0.0f);
  e[k] = 1.0f;
  return e;
}

// A table whose logistic of axis(0) is clearly positive.
std::vector<float> confident_weights() { return std::vector<float>(kQuestionEmbeddingLength, 6.0f); }

struct TriggerFixture : ::testing::Test {
  // The base class leaves TestBody pure virtual. Defining it lets plain tests create a
  // TriggerFixture as a local object and so start each case with an empty history.
  void TestBody() override {}
  ConversationHistory history;
  int next_id = 0;
  std::optional<double> pair_score;
  std::vector<float> weights = confident_weights();
  // Both callbacks read the fixture when they are called, so a test can change pair_score between
  // decisions. The scorer ignores its two texts and gives the same score to every pair.
  TriggerServices services{
      [this](std::string_view, std::string_view) { return pair_score; },
      [this] { return "id-" + std::to_string(++next_id); },
  };

  // One answered question recorded as the cascade records it.
  void triggered_first() {
    // The question is stored twice under different ids: the decision adds a turn with a generated
    // id, and record_question adds an asked question as "a1". Results refer to turns in
    // related_ids and to asked questions in follows_up_of.
    decide("How does the cache work?", axis(1), 100);
    history.record_question("How does the cache work?", "a1", AudioSource::Loopback);
  }

  // Times are whole seconds. By default the speaker is on Loopback, retriggering is off and
  // microphone questions are off.
  TriggerDecision decide(std::string_view text, std::vector<float> embedding, std::uint64_t at_seconds,
                         AudioSource source = AudioSource::Loopback, bool retrigger = false,
                         std::uint8_t mic_mode = kMicQuestionsOff) {
    return decide_question_trigger(history, source, retrigger, mic_mode, text, std::move(embedding), std::nullopt,
                                   TurnInstant{at_seconds, 0}, services);
  }
};

// The expectation is not fatal, so a decision of another kind must still return something.
// LowConfidence serves because no test here expects it, and the caller's comparison then fails too
// instead of std::get throwing.
SuppressReason reason_of(const TriggerDecision& d) {
  EXPECT_TRUE(std::holds_alternative<SuppressedQuestion>(d));
  return std::holds_alternative<SuppressedQuestion>(d) ? std::get<SuppressedQuestion>(d).reason
                                                       : SuppressReason::LowConfidence;
}

// On a mismatch the message carries the suppress reason as a number, and the empty question
// returned lets the remaining checks run.
TriggeredQuestion triggered(const TriggerDecision& d) {
  EXPECT_TRUE(std::holds_alternative<TriggeredQuestion>(d))
      << "suppressed: " << int(std::holds_alternative<SuppressedQuestion>(d) ? int(std::get<SuppressedQuestion>(d).reason) : -1);
  return std::holds_alternative<TriggeredQuestion>(d) ? std::get<TriggeredQuestion>(d) : TriggeredQuestion{};
}

TEST_F(TriggerFixture, FirstQuestionIsNewAndBecomesTheFirstTurn) {
  // The returned question ends in a question mark, while the turn in the history keeps the full
  // stop as it was heard.
  const auto t = triggered(decide("How does the cache work.", axis(1), 100));
  EXPECT_EQ(t.text, "How does the cache work?");
  EXPECT_EQ(t.correlation_id, "id-1");
  EXPECT_EQ(t.relation, QuestionRelation::New);
  EXPECT_TRUE(t.related_ids.empty());
  history.with_turns([](std::span<const HistoryTurn> turns) {
    // A failed ASSERT_EQ leaves only this lambda, which is enough to keep turns[0] from being read
    // on an empty span.
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].text, "How does the cache work.");
    EXPECT_EQ(turns[0].correlation_id, "id-1");
  });
}

TEST_F(TriggerFixture, RepeatSuppressedOrAnsweredAgainWhenStale) {
  triggered(decide("How does the cache work?", axis(1), 100));
  // One second later the cooldown would apply as well, as CooldownAndSplitGroups shows, but a
  // repeat is reported as Duplicate because that names the earlier turn.
  const auto d = decide("How does the cache work?", axis(1), 101);
  EXPECT_EQ(reason_of(d), SuppressReason::Duplicate);
  EXPECT_EQ(std::get<SuppressedQuestion>(d).duplicate_of, "id-1");

  // Thirty seconds have passed and retriggering is on, so the question goes through again, linked
  // to the turn it repeats.
  const auto again = triggered(decide("How does the cache work?", axis(1), 130, AudioSource::Loopback, true));
  EXPECT_EQ(again.relation, QuestionRelation::Repeat);
  EXPECT_EQ(again.repeat_of, "id-1");
  EXPECT_EQ(again.related_ids, std::vector<std::string>{"id-1"});
  // With retriggering on, a repeat within 20 seconds is still a duplicate.
  triggered(decide("What is a mutex?", axis(2), 200, AudioSource::Loopback, true));
  EXPECT_EQ(reason_of(decide("What is a mutex?", axis(2), 210, AudioSource::Loopback, true)), SuppressReason::Duplicate);
}

TEST_F(TriggerFixture, CooldownAndSplitGroups) {
  triggered(decide("How does the cache work?", axis(1), 100));
  const auto d = decide("What is a mutex?", axis(2), 101);
  EXPECT_EQ(reason_of(d), SuppressReason::Cooldown);
  EXPECT_FALSE(std::get<SuppressedQuestion>(d).duplicate_of);

  // Both pieces arrive in the same second, yet the cooldown does not stop the second one, because
  // they are registered as parts of one utterance.
  const std::vector<std::string> split = {"What is sharding?", "Why is that cache slow then?"};
  history.set_split_questions(split);
  triggered(decide(split[0], axis(3), 200));
  const auto second = triggered(decide(split[1], axis(4), 200));
  EXPECT_EQ(second.relation, QuestionRelation::New);  // not linked to its own utterance
}

TEST_F(TriggerFixture, Incomplete) {
  EXPECT_EQ(reason_of(decide("so how do you handle retries", axis(1), 100)), SuppressReason::Incomplete);
  // The fragment must leave no turn behind, since a stored one could make the finished question
  // look like a repeat.
  history.with_turns([](std::span<const HistoryTurn> turns) { EXPECT_TRUE(turns.empty()); });
}

TEST_F(TriggerFixture, MicrophoneEligibility) {
  EXPECT_EQ(reason_of(decide("I think we should cache more.", axis(1), 10, AudioSource::Mic, false, kMicQuestionsAll)),
            SuppressReason::SourceNotEligible);
  EXPECT_EQ(reason_of(decide("How does it scale?", axis(1), 10, AudioSource::Mic, false, kMicQuestionsClarifyOnly)),
            SuppressReason::SourceNotEligible);
  // The turn comes from Loopback and the repeats below from the microphone, so the search for
  // repeats crosses sources. In clarify-only mode the repeat is found before eligibility can
  // refuse it; with microphone questions off, the source is refused first.
  triggered(decide("How does the cache work?", axis(5), 100));
  struct Case {
    std::uint8_t mode;
    SuppressReason expected;
  };
  for (const Case c : {Case{kMicQuestionsAll, SuppressReason::Duplicate},
                       Case{kMicQuestionsClarifyOnly, SuppressReason::Duplicate},
                       Case{kMicQuestionsOff, SuppressReason::SourceNotEligible}}) {
    EXPECT_EQ(reason_of(decide("How does the cache work?", axis(5), 150, AudioSource::Mic, false, c.mode)), c.expected)
        << int(c.mode);
  }
  const auto t = triggered(decide("How do you test it?", axis(6), 300, AudioSource::Mic, false, kMicQuestionsAll));
  EXPECT_EQ(t.source, AudioSource::Mic);
}

TEST_F(TriggerFixture, RhetoricalAndBehavioural) {
  // Without complete tables neither embedding stage fires.
  triggered(decide("Isn't it obvious, right?", axis(0), 100));
  // Both stages get the same weights, and each axis vector gives the same sum whichever axis it is
  // on. The wording therefore decides which reason comes out: the manager question has no
  // rhetorical tag and falls to the behavioural stage. New axes and gaps of 100 seconds keep
  // repeats and the cooldown out of the way.
  services.rhetorical = {weights, kRhetoricalBias};
  services.behavioural = {weights, kBehaviouralBias};
  EXPECT_EQ(reason_of(decide("Isn't it obvious to you, right?", axis(10), 200)), SuppressReason::Rhetorical);
  EXPECT_EQ(reason_of(decide("Tell me about a time you disagreed with your manager.", axis(11), 300)),
            SuppressReason::DirectedAtUser);
  // Rhetorical wins over behavioural.
  EXPECT_EQ(reason_of(decide("Who cares what you think, right?", axis(12), 400)), SuppressReason::Rhetorical);
}

TEST_F(TriggerFixture, AcronymAndPairScoredRepeats) {
  triggered(decide("What is a content delivery network?", axis(1), 100));
  // The embeddings have cosine 0 and no pair score is set, so the match can come only from the
  // initials of "content delivery network".
  const auto d = decide("What is a CDN?", axis(2), 110);
  EXPECT_EQ(reason_of(d), SuppressReason::Duplicate);
  EXPECT_EQ(std::get<SuppressedQuestion>(d).duplicate_of, "id-1");

  // A similar turn scored by the pair model.
  std::vector<float> close = axis(1);
  close[3] = 1.0f;  // cosine about 0.71
  // The cutoff for the pair score lies between the two values used here: 0.5 makes a duplicate and
  // 0.1 does not.
  pair_score = 0.5;
  EXPECT_EQ(reason_of(decide("What does the network deliver?", close, 120)), SuppressReason::Duplicate);
  pair_score = 0.1;
  // The same text and embedding were suppressed ten seconds earlier. Had that call stored a turn,
  // this one would be a duplicate of it.
  triggered(decide("What does the network deliver?", close, 130));
  // A scorer that cannot score leaves no candidate.
  pair_score.reset();
  // This vector has cosine about 0.71 with the first question and 0.5 with the previous one.
  std::vector<float> near = axis(1);
  near[4] = 1.0f;
  triggered(decide("What does the network cache?", near, 140));
}

TEST(LivePolicyTrigger, ContrastingQuestionIsNoRepeatInEitherSearch) {
  std::vector<float> close = axis(1);
  close[3] = 1.0f;  // cosine about 0.71: only the pair model can call it a repeat
  struct Case {
    const char* name;
    const char* question;
    std::vector<float> embedding;
    bool duplicate;
  };
  // Similarity is set high on purpose: axis(1) against itself gives cosine 1, and the pair score
  // is 0.9 throughout. Where no duplicate is expected, only the wording can prevent it, through
  // read against write or a year found on one side.
  const Case cases[] = {
      {"same text, same embedding", "How do we read from the cache?", axis(1), true},
      {"opposite action, same embedding", "How do we write to the cache?", axis(1), false},
      {"same question reworded, pair model agrees", "How are reads from the cache done?", close, true},
      {"opposite action, pair model agrees", "How do we write to the cache?", close, false},
      {"other year, same embedding", "How do we read from the cache in 2024?", axis(1), false},
  };
  for (const Case& c : cases) {
    TriggerFixture f;
    f.pair_score = 0.9;
    triggered(f.decide("How do we read from the cache?", axis(1), 100));
    const TriggerDecision d = f.decide(c.question, c.embedding, 110);
    if (c.duplicate) {
      EXPECT_EQ(reason_of(d), SuppressReason::Duplicate) << c.name;
      continue;
    }
    const TriggeredQuestion t = triggered(d);
    // Only the repeat link is ruled out; the question may still be related to the first in another
    // way.
    EXPECT_NE(t.relation, QuestionRelation::Repeat) << c.name;
    EXPECT_FALSE(t.repeat_of) << c.name;
  }
}

TEST_F(TriggerFixture, FollowUps) {
  triggered(decide("How many Kafka partitions do you run?", axis(1), 100));
  history.record_question("How many Kafka partitions do you run?", "asked-1", AudioSource::Loopback);
  history.record_question("What is a mutex?", "asked-2", AudioSource::Loopback);
  // The mutex question was asked more recently, so "asked-1" can win only through the words of the
  // back reference, "kafka" and "partitions".
  const auto back = triggered(decide("Going back to the Kafka partitions, how many do you run?", axis(2), 110,
                                      AudioSource::Loopback));
  EXPECT_EQ(back.relation, QuestionRelation::FollowsUp);
  EXPECT_EQ(back.follows_up_of, "asked-1");
  EXPECT_EQ(back.related_ids, std::vector<std::string>{"id-1"});

  // A closing "then" links to the latest turn, id-2, and names no asked question.
  const auto then = triggered(decide("What do we do then?", axis(3), 120));
  EXPECT_EQ(then.relation, QuestionRelation::FollowsUp);
  EXPECT_EQ(then.related_ids, std::vector<std::string>{"id-2"});
  EXPECT_FALSE(then.follows_up_of);

  // Older than two minutes: no previous question.
  const auto late = triggered(decide("What do we do then?", axis(4), 300));
  EXPECT_EQ(late.relation, QuestionRelation::New);
}

// A pronoun whose subject is the previous question links the two; a
// question that names its own subject stands alone.
TEST(LivePolicyTrigger, PronounFollowUpOfThePreviousQuestion) {
  const std::pair<const char*, QuestionRelation> cases[] = {
      {"What are its limits?", QuestionRelation::FollowsUp},
      {"How does it scale?", QuestionRelation::FollowsUp},
      {"Does Redis replace it?", QuestionRelation::New},
  };
  for (const auto& [question, relation] : cases) {
    TriggerFixture f;
    triggered(f.decide("How does Kafka work?", axis(1), 100));
    const auto t = triggered(f.decide(question, axis(2), 110));
    EXPECT_EQ(t.relation, relation) << question;
    EXPECT_EQ(t.related_ids, relation == QuestionRelation::FollowsUp ? std::vector<std::string>{"id-1"}
                                                                      : std::vector<std::string>{})
        << question;
    EXPECT_FALSE(t.follows_up_of) << question;
  }
}

TEST(LivePolicyTrigger, TopicChangeFollowUp) {
  // The other side asked something after the announcement, or only we did.
  for (const AudioSource after : {AudioSource::Mic, AudioSource::Loopback}) {
    TriggerFixture f;
    f.triggered_first();
    // A short pronoun question normally ties itself to the previous turn, here id-1. The announced
    // change of topic cuts that link, so related_ids stays empty in both cases. A later question
    // from Mic can still be its subject, while one from Loopback cannot.
    f.history.record_question("next question: what is a mutex", "a2", AudioSource::Loopback);
    f.history.record_question("what is a lock?", "a3", after);
    const auto t = triggered(f.decide("Why is that?", axis(2), 110, AudioSource::Loopback));
    if (after == AudioSource::Mic) {
      EXPECT_EQ(t.relation, QuestionRelation::FollowsUp);
      EXPECT_EQ(t.follows_up_of, "a3");
    } else {
      EXPECT_EQ(t.relation, QuestionRelation::New);
      EXPECT_FALSE(t.follows_up_of);
    }
    EXPECT_TRUE(t.related_ids.empty());
  }
}

TEST(LivePolicyTriggerWords, Helpers) {
  EXPECT_TRUE(same_question_words("what does a content delivery network do", "what does a CDN do"));
  // Identical wording gives false: the helper reports a match made through an acronym and does not
  // replace a plain comparison.
  EXPECT_FALSE(same_question_words("what does a cache do", "what does a cache do"));
  EXPECT_EQ(back_reference_target("Going back to the Kafka partitions, how many do you run?"),
            (std::vector<std::string>{"kafka", "partitions"}));
  EXPECT_EQ(back_reference_target("the kafka partitions you mentioned, how many are there"),
            (std::vector<std::string>{"kafka", "partitions"}));
  // "back to" must start at a word, so the end of "feedback" does not count.
  EXPECT_FALSE(back_reference_target("feedback to me"));
  // "partition's" counts as "partitions", so two of two words are covered.
  EXPECT_DOUBLE_EQ(reference_coverage("How many Kafka partition's?", std::vector<std::string>{"kafka", "partitions"}), 1.0);
  EXPECT_DOUBLE_EQ(reference_coverage("", std::vector<std::string>{"kafka"}), 0.0);
  EXPECT_TRUE(ends_with_then("what about it then"));
  // A closing "then" is not enough by itself.
  EXPECT_FALSE(ends_with_then("and then"));
  EXPECT_TRUE(short_pronoun_wh_question("why is that?"));
  EXPECT_FALSE(short_pronoun_wh_question("why is that so slow"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
