/*
 * Tests how a short follow-up is tied to what was said before. The first test joins an unfinished
 * question with the words that complete it. The second reduces a reply to the bare clarification
 * it carries, with looser limits when it comes within three seconds. In both, an empty optional
 * means that the text should not be treated as a continuation. The last test covers the phrase
 * helpers, which match whole words.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core-algo/policy/live/clarify.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(LivePolicyCompletion, JoinsUnfinishedQuestion) {
  struct Case {
    const char* pending;
    const char* text;
    std::optional<std::string> expected;
  };
  // A join adds a full stop unless the new text brings its own end mark, and the dots after
  // "scaling" are dropped first. A pending text that already ends in a question mark is finished,
  // so nothing is joined. The letter rows pin the limit: twelve words are joined, thirteen are
  // not.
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
    // The new text is the first argument and the pending text the second, the reverse of the field
    // order. Swapping two strings would still compile.
    EXPECT_EQ(clarification_question_shape(c.text, c.pending), c.expected) << c.pending << " + " << c.text;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(LivePolicyClarification, Rewrite) {
  struct Case {
    const char* text;
    bool within_three_seconds;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"not staging, production", false, "not staging, production"},
      {"Specifically Postgres.", false, "Postgres"},
      {"In production.", false, "in production"},
      {"If we double the traffic", true, "if we double the traffic"},
      {"If we double the traffic", false, std::nullopt},
      {"When does it start?", true, std::nullopt},
      {"Thanks, that helps", false, std::nullopt},
      {"Okay, next question", false, std::nullopt},
      {"In production for the backend team that runs the billing jobs", true,
       "in production for the backend team that runs the billing jobs"},
      {"In production for the backend team that runs the billing jobs", false, std::nullopt},
      {"I mean the staging deploy", false, std::nullopt},
      {"I mean.", false, std::nullopt},
      {"so", false, std::nullopt},
      {"Um, so, in production, I mean.", false, "in production"},
      {"only one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen", false,
       "only one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen"},
      {"only one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen",
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    // One question serves the whole table, so differences between rows come from the reply and its
    // timing alone.
    EXPECT_EQ(clarification_rewrite(c.text, "How do you deploy to staging?", c.within_three_seconds), c.expected)
        << c.text;
  }
  // The question names no environment here, and the reply is still accepted.
  EXPECT_EQ(clarification_rewrite("in production", "How do you deploy the service?", false), "in production");
}

TEST(LivePolicyClarification, LeadingPhrase) {
  // Case is ignored, and the comma and space after the phrase go with it.
  EXPECT_EQ(strip_leading_phrase("So, in production", "so"), "in production");
  // "some" begins with "so" but is another word, so nothing is stripped and the optional is empty.
  EXPECT_FALSE(strip_leading_phrase("some regions", "so"));
  EXPECT_TRUE(contains_word_sequence(std::vector<std::string>{"i", "mean", "x"}, "i mean"));
  // A list shorter than the phrase simply does not match.
  EXPECT_FALSE(contains_word_sequence(std::vector<std::string>{"i"}, "i mean"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
