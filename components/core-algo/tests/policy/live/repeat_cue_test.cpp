/*
 * Checks three cue helpers on spoken text: one returns what remains of an utterance once a request
 * to repeat is taken out, the other two answer yes or no. The calls share no state, so each row
 * stands alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core-algo/policy/live/repeat_cue.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(LivePolicyRepeatCue, StripRepeatRequest) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // An empty result covers two cases: no repeat request at all ("How do you scale it?") and a
  // request with nothing left beside it ("Pardon?"). Text that does come back is lower-cased.
  const Case cases[] = {
      {"Sorry, can you repeat that?", "that"},
      {"Pardon?", std::nullopt},
      {"What is Kafka again?", "what is kafka"},
      {"How do you scale it?", std::nullopt},
      {"again and again", "and"},
      {"I didn\u2019t catch that", std::nullopt},
      {"I didn't catch that, the sharding part", "the sharding part"},
      {"can you remind me how retries work", "how retries work"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_repeat_request(c.text), c.expected) << c.text;
}

TEST(LivePolicyRepeatCue, Restatement) {
  EXPECT_TRUE(is_restatement_cue("So, you're asking about sharding?"));
  EXPECT_TRUE(is_restatement_cue("you're. asking"));
  EXPECT_TRUE(is_restatement_cue("If I understand it right, the cache?"));
  EXPECT_FALSE(is_restatement_cue("you were asking"));
  EXPECT_FALSE(is_restatement_cue("meaning?"));
}

TEST(LivePolicyRepeatCue, RhetoricalTag) {
  EXPECT_TRUE(is_rhetorical_tag("the cluster isn't that big"));
  EXPECT_FALSE(is_rhetorical_tag("who knows"));
  EXPECT_TRUE(is_rhetorical_tag("Isn\u2019t it?"));
  EXPECT_TRUE(is_rhetorical_tag("It scales, right?"));
  // The comma makes the closing "right" a tag; without it the same words do not count.
  EXPECT_FALSE(is_rhetorical_tag("It scales right?"));
  EXPECT_TRUE(is_rhetorical_tag("WHO CARES"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
