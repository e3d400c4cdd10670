#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core-algo/policy/live/clarify.hpp"

namespace bv::core_algo {
namespace {

TEST(LivePolicyCompletion, JoinsUnfinishedQuestion) {
  struct Case {
    const char* pending;
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"What time", "is the meeting", "What time is the meeting."},
      {"the deployment", "in production", "the deployment in production."},
      {"the deployment", "is it fast", std::nullopt},
      {"What does it", "do", std::nullopt},
      {"What time?", "is the meeting", std::nullopt},
      {"the deployment", "how long", std::nullopt},
      {"the deployment", "thanks", std::nullopt},
      {"the deployment", "we run it", std::nullopt},
      {"Let me ask about scaling...", "across regions!", "Let me ask about scaling across regions!"},
      {"the deployment", "am I right", "the deployment am I right."},
      {"the deployment", "a b c d e f g h i j k l", "the deployment a b c d e f g h i j k l."},
      {"the deployment", "a b c d e f g h i j k l m", std::nullopt},
      {"デプロイ", "in production", std::nullopt},
      {"   ", "in production", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clarification_question_shape(c.text, c.pending), c.expected) << c.pending << " + " << c.text;
  }
}

}  // namespace
}  // namespace bv::core_algo
