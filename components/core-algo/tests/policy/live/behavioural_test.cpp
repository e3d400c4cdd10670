/*
 * Tests how a question is judged to be behavioural, meaning about the person and not about
 * technical facts. A logistic score over an embedding works together with text gates: the prompt
 * or its context must address the person, and a middling score is overruled when the text asks
 * about work. The fixture builds a model and an embedding that yield a chosen score, so the tests
 * can reach a given score band without a trained model. The gates are also tested alone, before
 * the tests that combine them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core-algo/policy/live/behavioural.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// A complete table whose only weight, at index 0, gives the wanted score for
// an embedding that is 1 at index 0.
struct ScoredFixture {
  std::vector<float> weights = std::vector<float>(kQuestionEmbeddingLength, 0.0f);
  std::vector<float> embedding = std::vector<float>(kQuestionEmbeddingLength, 0.0f);
  EmbeddingLogistic model() const { return {weights, kBehaviouralBias}; }
  explicit ScoredFixture(float p) {
    // This inverts the logistic function. For p = 0.9, log(0.9 / 0.1) is about 2.197; taking the
    // bias off here and adding it back in the model leaves 2.197, which scores 0.9. p must lie
    // strictly between 0 and 1, or the weight becomes infinite.
    weights[0] = std::log(p / (1.0f - p)) - kBehaviouralBias;
    embedding[0] = 1.0f;
  }
};

TEST(LivePolicyBehavioural, LogisticNeedsCompleteTableAndEmbedding) {
  const ScoredFixture f(0.9f);
  EXPECT_NEAR(logistic_score(f.model(), f.embedding), 0.9f, 1e-5);
  // The length has to differ from kQuestionEmbeddingLength. A wrong length gives a score of 0, not
  // an error.
  const std::vector<float> short_embedding(383, 1.0f);
  EXPECT_EQ(logistic_score(f.model(), short_embedding), 0.0f);
  // The shipped model has no complete table: the score stage stays inactive.
  EXPECT_EQ(logistic_score(builtin_behavioural_model(), f.embedding), 0.0f);
  // No model is passed here, so the same embedding that scores 0.9 with the fixture does not help
  // even a clearly personal prompt.
  EXPECT_FALSE(is_behavioural_question("Tell me about a time you disagreed with your manager.", "", f.embedding,
                                       std::nullopt));
}

TEST(LivePolicyBehavioural, PersonalPromptGate) {
  EXPECT_TRUE(is_personal_prompt("What motivates you?"));
  EXPECT_TRUE(is_personal_prompt("Describe a time things broke."));
  EXPECT_FALSE(is_personal_prompt("what is a mutex"));
  // "youth" starts with "you", so this row fails if the gate matches parts of words.
  EXPECT_FALSE(is_personal_prompt("what is a youth hostel"));
}

TEST(LivePolicyBehavioural, WorkArtefacts) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Addressing the listener is not enough: "how do you handle stress" is false, while "how does
  // your team handle releases" names work. Without the listener, as in "how does everyone deploy",
  // the answer is false too.
  const Case cases[] = {
      {"how does your team handle releases", true}, {"how do you handle stress", false},
      {"what did you build", false},                {"can you walk me through the pipeline", true},
      {"is that your own team", false},             {"what is your release plan", true},
      {"have you really", false},                   {"are you using kubernetes", true},
      {"how does everyone deploy", false},          {"you mentioned sharding, how?", true},
      {"would you like a break", false},            {"you're on call?", false},
      {"how you scale it", false},                  {"you'll configure what", true},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_about_work_artefacts(c.text), c.expected) << c.text;
}

TEST(LivePolicyBehavioural, ScoreBands) {
  struct Case {
    float p;
    const char* text;
    bool expected;
  };
  // The two rows about releases differ only in score: 0.60 is accepted in spite of the work topic,
  // and 0.45 is not.
  const Case cases[] = {
      {0.30f, "What motivates you?", false},                  // below the band
      {0.60f, "How does your team handle releases?", true},   // confident
      {0.45f, "How does your team handle releases?", false},  // uncertain, about work
      {0.45f, "How do you handle stress?", true},             // uncertain, personal
      {0.90f, "What is a mutex?", false},                     // gate closed
  };
  for (const auto& c : cases) {
    const ScoredFixture f(c.p);
    EXPECT_EQ(is_behavioural_question(c.text, c.text, f.embedding, std::nullopt, f.model()), c.expected) << c.text;
  }
}

TEST(LivePolicyBehavioural, ContextAndRemainder) {
  const ScoredFixture f(0.9f);
  // Zeros cancel the only weight, so the bias alone sets the score.
  const std::vector<float> zero(kQuestionEmbeddingLength, 0.0f);  // scores below the band
  EXPECT_TRUE(is_behavioural_question("What happened next?", "Tell me about a time things went wrong. What happened next?",
                                      f.embedding, std::nullopt, f.model()));
  // The embedding is the same as in the check above; only the personal context is gone, so it was
  // the context that opened the gate.
  EXPECT_FALSE(is_behavioural_question("What happened next?", "What happened next?", f.embedding, std::nullopt,
                                       f.model()));
  // The remainder's score counts when it is higher.
  EXPECT_TRUE(is_behavioural_question("What motivates you?", "", zero, std::span<const float>(f.embedding), f.model()));
  // Without the remainder the zero embedding fails, which shows that the remainder's score decided
  // the check before.
  EXPECT_FALSE(is_behavioural_question("What motivates you?", "", zero, std::nullopt, f.model()));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
