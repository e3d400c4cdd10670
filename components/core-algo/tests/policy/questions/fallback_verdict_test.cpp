/*
 * Checks the path taken when a transcript line cannot be settled as a question by wording alone. A
 * linear classifier scores a 384-component embedding as weights times vector plus a bias, and the
 * resulting probability maps to a likely, unlikely or uncertain verdict. Text predicates for
 * statements, topic changes and lowercase fragments are tested separately. The last test runs the
 * whole cascade: rules first, then the embedder, then the classifier, with the predicates able to
 * hold back a positive result.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core-algo/policy/questions/fallback_verdict.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using V = QuestionVerdict;

// A complete weight table for exercising the arithmetic: the values the
// product knows at both ends, `fill` everywhere else.
std::array<float, kQuestionEmbeddingDims> test_weights(float fill) {
  // The array starts uninitialised, so the fill has to come before the twelve known values are
  // written over it.
  std::array<float, kQuestionEmbeddingDims> w;
  w.fill(fill);
  const float head[] = {0.0647802427f, 0.845143318f, 0.684601963f, -0.182949334f,
                        0.581252813f,  -0.541490734f, -0.716245055f, 0.844746828f};
  const float tail[] = {-0.815142155f, 0.08574f, -1.10720015f, -0.190828621f};
  for (std::size_t i = 0; i < 8; ++i) w[i] = head[i];
  // The tail occupies indices 380 to 383, which makes -1.1072 the weight of component 382. The
  // later tests steer the score through that component.
  for (std::size_t i = 0; i < 4; ++i) w[380 + i] = tail[i];
  return w;
}

TEST(QuestionsFallback, EmbeddingVerdict) {
  const auto w = test_weights(0.25f);
  const auto other = test_weights(-1.0f);
  const std::vector<float> zero(384, 0.0f);
  // Only the bias counts for a zero vector: p = 1/(1+e^-0.7528) ≈ 0.68.
  EXPECT_EQ(question_embedding_verdict(zero, w), V::LikelyQuestion);
  // A different fill must not change the result, because a zero vector cancels each weight and
  // leaves the bias alone.
  EXPECT_EQ(question_embedding_verdict(zero, other), V::LikelyQuestion);
  // Lengths 383 and 385 sit on either side of the required 384. A vector of the wrong size yields
  // Uncertain instead of being padded or cut.
  EXPECT_EQ(question_embedding_verdict(std::vector<float>(383, 0.0f), w), V::Uncertain);
  EXPECT_EQ(question_embedding_verdict(std::vector<float>(385, 0.0f), w), V::Uncertain);
  EXPECT_EQ(question_embedding_verdict(std::vector<float>{}, w), V::Uncertain);

  // One NaN among otherwise zero components makes the whole sum NaN, which has no place on the
  // probability scale, so the expected answer is Uncertain.
  std::vector<float> nan_vector(384, 0.0f);
  nan_vector[17] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(question_embedding_verdict(nan_vector, w), V::Uncertain);

  // Component 382 (weight -1.1072): z = 0.7528 - 1.1072 k.
  struct Case {
    float k;
    V expected;
  };
  const Case cases[] = {
      {0.5f, V::Uncertain},         // z ≈ 0.199, p ≈ 0.55
      {1.3f, V::LikelyNotQuestion},  // z ≈ -0.686, p ≈ 0.33
      {-0.1f, V::LikelyQuestion},    // z ≈ 0.863, p ≈ 0.70
  };
  for (const auto& c : cases) {
    std::vector<float> v(384, 0.0f);
    v[382] = c.k;
    EXPECT_EQ(question_embedding_verdict(v, w), c.expected) << c.k;
  }
  // The filled components count too: 372 × 0.25 × 0.01 pushes z up by 0.93.
  std::vector<float> spread(384, 0.01f);
  // Zeroing the eight head and four tail components leaves 384 - 12 = 372 that meet the fill
  // value, so this case measures the middle of the table alone.
  for (std::size_t i = 0; i < 8; ++i) spread[i] = 0.0f;
  for (std::size_t i = 380; i < 384; ++i) spread[i] = 0.0f;
  EXPECT_EQ(question_embedding_verdict(spread, w), V::LikelyQuestion);
  // With fill -0.5 the same vector adds 372 × -0.5 × 0.01 = -1.86, so z ≈ 0.7528 - 1.86 = -1.11
  // and p ≈ 0.25, well on the negative side.
  EXPECT_EQ(question_embedding_verdict(spread, test_weights(-0.5f)), V::LikelyNotQuestion);
}

TEST(QuestionsFallback, ShippedClassifierStaysOffWhileItsWeightsAreIncomplete) {
  EXPECT_FALSE(question_classifier_weights().has_value());
  EXPECT_EQ(question_embedding_verdict(std::vector<float>(384, 0.0f)), V::Uncertain);
  int calls = 0;
  // This embedder would hand back a valid vector, so the zero count below proves that the cascade
  // stops before paying for an embedding when there are no weights.
  const QuestionEmbedder embed = [&](std::string_view) -> std::optional<std::vector<float>> {
    ++calls;
    return std::vector<float>(384, 0.0f);
  };
  EXPECT_EQ(fallback_question_verdict("the deployment pipeline for staging", embed), V::Uncertain);
  EXPECT_EQ(calls, 0);
}

TEST(QuestionsFallback, StatementLike) {
  // Neighbouring rows differ by little on purpose. A leading "so" is skipped when words follow it,
  // so "So first" counts, but "so" alone does not. Digits at the start count in "2019" and not in
  // "12a cat sat".
  const std::pair<const char*, bool> cases[] = {
      {"is this correct?", false},
      {"what is it", false},
      {"if it works", false},
      {"whether it works", false},
      {"so the project was done", true},
      {"it was done", true},
      {"they were sent", true},
      {"the code was written", true},
      {"the project is great", true},
      {"my project", true},
      {"the system can you", true},
      {"tell me about yourself", false},
      {"code was written", false},  // "code" is a request verb,
      {"about five years can you see", false},
      {"about five years", true},
      {"about can", true},
      {"in 2019", true},
      {"2019", true},
      {"twenty", true},
      {"12a cat sat", false},
      {"next question", true},
      {"moving on", true},
      {"let's move on", true},
      {"you can do it", false},
      {"so", false},
      {"So first", true},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_statement_like(text), expected) << text;
}

TEST(QuestionsFallback, TopicTransition) {
  // Openers such as "okay" and "great" may precede the cue, while "um" and "well" block it. "last"
  // needs a fitting noun after it: "last point please" passes, "last one" does not.
  const std::pair<const char*, bool> cases[] = {
      {"Next", true},          {"okay, second thing", true}, {"final topic", true},  {"last point please", true},
      {"last", false},         {"last one", false},          {"Moving on", true},    {"turning on now", true},
      {"on to the next", true}, {"Let's talk", true},        {"lets go", true},      {"let's eat", false},
      {"um next", false},      {"well, finally", false},     {"great, lastly", true}, {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_topic_transition(text), expected) << text;
}

TEST(QuestionsFallback, LowercaseStatementFragment) {
  // The text must start directly with a lowercase letter and end in a full stop, so a leading
  // space or an exclamation mark fails. First-person openings "i think" and "i'm" are excluded,
  // yet a bare "i." is accepted.
  const std::pair<const char*, bool> cases[] = {
      {"it works.", true},  {"and then we left.", true}, {"works!", false}, {"Ok.", false}, {" a.", false},
      {"a.", true},         {"i.", true},                {"i think so.", false}, {"i'm done.", false},
      {"", false},          {"it works", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_lowercase_statement_fragment(text), expected) << text;
}

TEST(QuestionsFallback, CascadeOrder) {
  const auto weights = test_weights(0.0f);
  // The span only refers to the array, so the weights must stay alive for as long as it is used.
  const std::span<const float, kQuestionEmbeddingDims> w(weights);
  const std::vector<float> question_like(384, 0.0f);
  std::vector<float> statement_like(384, 0.0f);
  // Component 382 at 2.0 gives z = 0.7528 - 2.2144 = -1.46, p ≈ 0.19, a clear negative. The zero
  // vector above gives p ≈ 0.68, a clear positive.
  statement_like[382] = 2.0f;
  std::vector<std::string> embedded;
  auto embedder = [&](std::optional<std::vector<float>> out) -> QuestionEmbedder {
    // The result is captured by value because the returned callable outlives the factory's
    // parameter. The log is captured by reference so the test can see the texts passed in.
    return [&embedded, out](std::string_view text) {
      embedded.emplace_back(text);
      return out;
    };
  };
  struct Case {
    const char* text;
    std::optional<std::vector<float>> vector;
    V expected;
    bool embeds;
  };
  // A negative classifier result still ends as Uncertain, not LikelyNotQuestion: in these rows the
  // embedding can raise a line to a question but not rule one out.
  const Case cases[] = {
      {"What is your current role?", question_like, V::LikelyQuestion, false},  // the rules decide
      {"Thanks.", question_like, V::LikelyNotQuestion, false},
      {"東京タワー", question_like, V::Uncertain, false},                          // kana never classified
      {"Kubernetes deployment strategy", std::nullopt, V::Uncertain, true},      // no vector
      {"Kubernetes deployment strategy", statement_like, V::Uncertain, true},    // classifier says no
      {"Kubernetes deployment strategy", question_like, V::LikelyQuestion, true},
      {"about five years", question_like, V::Uncertain, true},                   // statement-like
      {"kubernetes deployment strategy.", question_like, V::Uncertain, true},    // lowercase fragment
  };
  for (const auto& c : cases) {
    embedded.clear();
    const V rules = detect_question(c.text);
    if (c.embeds) {
      // Rows that expect an embedding are meaningful only if the rules left the text open. Without
      // this check a rule change could decide the row and hide what the later stages do.
      ASSERT_EQ(rules, V::Uncertain) << c.text;
    }
    EXPECT_EQ(fallback_question_verdict(c.text, embedder(c.vector), w), c.expected) << c.text;
    // The log is cleared for each row, so its size is the number of embedder calls for this text:
    // one when the rules are undecided, none otherwise.
    EXPECT_EQ(embedded.size(), c.embeds ? 1u : 0u) << c.text;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
