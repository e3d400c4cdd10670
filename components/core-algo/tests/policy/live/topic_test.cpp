#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core-algo/policy/live/topic.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(LivePolicy2TopicShift, FindsTheAnnouncedSubject) {
  struct Case {
    const char* utterance;
    std::optional<TopicShift> expected;
  };
  const Case cases[] = {
      {"Okay, let's talk about pricing for a minute. What does the enterprise plan include for larger teams?",
       TopicShift{"What does the enterprise plan include for larger teams?", "pricing"}},
      {"Moving on to the mobile app. What is the release date of this app?",
       TopicShift{"What is the release date of this app?", "the mobile app"}},
      // The longest lead-in wins; openers go, repeatedly, in order.
      {"So, so, now turning to the Platform Group. How is this team organised these days?",
       TopicShift{"How is this team organised these days?", "the platform group"}},
      // The last sentence of the lead is read, after leading punctuation.
      {"Thanks for that answer. \"Switching over to hiring, quickly\": what is the plan for next year?",
       TopicShift{"What is the plan for next year?", "hiring,"}},
      {"Great answer! -- I want to ask you about the Q3 numbers here. What drove those numbers?",
       TopicShift{"What drove those numbers?", "the q3 numbers"}},
      // Punctuation inside the kept words stays.
      {"Okay, let's talk about pricing, for a minute. What does the enterprise plan include for larger teams?",
       TopicShift{"What does the enterprise plan include for larger teams?", "pricing,"}},
      // Nothing but fillers, or too long a subject.
      {"Okay, let's talk about this for a minute. What does the enterprise plan include for larger teams?",
       std::nullopt},
      {"Let's talk about the one shared data lake we run for every team. What does it cost?", std::nullopt},
      {"Let's talk about the shared data lake we run for every team. What does it cost?",
       TopicShift{"What does it cost?", "the shared data lake we run for every team"}},
      // A lead-in must be followed by a space and something after it.
      {"We have a lot to cover and not much time left. So moving on to. What is the release date of the app?",
       std::nullopt},
      {"We have a lot to cover and not much time left. So moving tools around. What is the release date of it?",
       std::nullopt},
      // ", " never marks a topic shift; a question in the lead neither.
      {"Moving on to the mobile app for a second, what is the release date of this app?", std::nullopt},
      {"Moving on to the mobile app, is it ready? We will see. What is the release date of this app?",
       std::nullopt},
      // No trailing question clause at all.
      {"Moving on to the mobile app. When?", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(topic_shift_subject(c.utterance), c.expected) << c.utterance;
}

TEST(LivePolicy2TopicShift, SubjectQuery) {
  EXPECT_EQ(topic_subject_query({"What does the enterprise plan include for larger teams?", "pricing"}),
            "What does the enterprise plan include for larger teams? (pricing)");
}

TEST(LivePolicy2TopicNoun, RewritesTheDemonstrativePhrase) {
  struct Case {
    const char* clause;
    const char* subject;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // The noun is the subject's head (plural or possessive forms too).
      {"What is the release date of this app?", "the mobile app", "What is the release date of the mobile app?"},
      {"When do these apps ship?", "the mobile app", "When do the mobile app ship?"},
      {"Who owns this app's backlog?", "the mobile app", "Who owns the mobile app's backlog?"},
      {"Who owns This App backlog?", "the mobile apps", "Who owns the mobile apps backlog?"},
      // A topic noun other than the head keeps its own word.
      {"How is this team organised?", "the platform group", "How is the platform group team organised?"},
      {"Who runs that team?", "the platform group", "Who runs the platform group team?"},
      // A plural demonstrative at the end after "of".
      {"What is the release date of those?", "the mobile app", "What is the release date of the mobile app?"},
      {"How many of these", "the mobile app", "How many of the mobile app"},
      {"What do you think of this?", "the mobile app", std::nullopt},
      {"What about those?", "the mobile app", std::nullopt},
      // Punctuation on the demonstrative hides it.
      {"How is (this team) organised?", "the platform group", std::nullopt},
      {"How is this, team organised?", "the platform group", std::nullopt},
      // Only the first replacement is made; other nouns are passed over.
      {"Is this idea better than this team or that team?", "the platform group",
       "Is this idea better than the platform group team or that team?"},
      {"Is this idea any good?", "the platform group", std::nullopt},
      {"How is this team organised?", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(topic_noun_rewrite(c.clause, c.subject), c.expected) << c.clause;
}

TEST(LivePolicy2TopicNoun, SplitTokenCore) {
  struct Case {
    const char* token;
    TokenCore expected;
  };
  const Case cases[] = {
      {"App's?", {"app's", "?"}}, {"(this", {"(this", ""}}, {"team),", {"team", "),"}},
      {"?!", {"", "?!"}},         {"", {"", ""}},          {"\u00c9T\u00c9.", {"\u00e9t\u00e9", "."}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_token_core(c.token), c.expected) << c.token;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
