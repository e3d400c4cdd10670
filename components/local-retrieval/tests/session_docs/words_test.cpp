// The word rules of the session documents.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "local-retrieval/session_docs/words.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

WordSet set(std::initializer_list<const char*> words) {
  WordSet out;
  for (const char* w : words) out.insert(w);
  return out;
}

TEST(SessionWords, RulesMeetTheirEdgeCases) {
  enum class Rule { ContentWords, BaseVerb, ProfileQuestion, MentionsYou };
  struct Case {
    Rule rule;
    std::string input;
    std::variant<WordSet, std::string, bool> want;
  };
  const std::vector<Case> cases = {
      {Rule::ContentWords, "Tell me about your A+ grade in chemistry", set({"a+", "grade", "chemistry"})},
      {Rule::ContentWords, "I worked on R and C", set({"c"})},
      {Rule::ContentWords, "works", set({"work"})},  // "work" is a stopword, "works" is not
      {Rule::ContentWords, "C# and F# devs, C++ too; skills/tools", set({"c#", "f#", "devs", "c++", "too", "skill", "tool"})},
      {Rule::ContentWords, "Led ÉQUIPES of 5, studying Ünïcode", set({"lead", "équip", "study", "ünïcode"})},
      {Rule::ContentWords, "", WordSet{}},
      {Rule::BaseVerb, "Studying", std::string("study")},
      {Rule::BaseVerb, "was", std::string("was")},
      {Rule::BaseVerb, "has", std::string("has")},
      {Rule::BaseVerb, "LED", std::string("lead")},
      {Rule::BaseVerb, "built", std::string("build")},
      {Rule::BaseVerb, "skills", std::string("skill")},
      {Rule::BaseVerb, "tools", std::string("tool")},
      {Rule::BaseVerb, "languages", std::string("languag")},
      {Rule::BaseVerb, "managed", std::string("manag")},
      {Rule::BaseVerb, "leading", std::string("lead")},
      {Rule::BaseVerb, "uses", std::string("uses")},  // four bytes keep their suffix
      {Rule::BaseVerb, "buses", std::string("buse")},
      {Rule::BaseVerb, "boxes", std::string("boxe")},  // five bytes lose only 's'
      {Rule::BaseVerb, "sing", std::string("sing")},
      {Rule::BaseVerb, "string", std::string("string")},  // "ing" needs seven bytes
      {Rule::BaseVerb, "is", std::string("is")},
      {Rule::ProfileQuestion, "Tell me about yourself.", true},
      {Rule::ProfileQuestion, "Walk me through your CV", true},
      {Rule::ProfileQuestion, "What about you?", true},
      {Rule::ProfileQuestion, "So... your   background?", true},
      {Rule::ProfileQuestion, "Describe yourselves", false},
      {Rule::ProfileQuestion, "What about youth sports?", false},
      {Rule::MentionsYou, "You're right", true},
      {Rule::MentionsYou, "what do you think", true},
      {Rule::MentionsYou, "you\u2019d say", true},  // a typographic apostrophe separates
      {Rule::MentionsYou, "YOURSELF", true},
      {Rule::MentionsYou, "youth", false},
      {Rule::MentionsYou, "yourselves", false},
      {Rule::MentionsYou, "", false},
  };
  for (const auto& c : cases) {
    switch (c.rule) {
      case Rule::ContentWords:
        EXPECT_EQ(content_words(c.input), std::get<WordSet>(c.want)) << c.input;
        break;
      case Rule::BaseVerb:
        EXPECT_EQ(base_verb(c.input), std::get<std::string>(c.want)) << c.input;
        break;
      case Rule::ProfileQuestion:
        EXPECT_EQ(is_profile_question(c.input), std::get<bool>(c.want)) << c.input;
        break;
      case Rule::MentionsYou:
        EXPECT_EQ(mentions_you(c.input), std::get<bool>(c.want)) << c.input;
        break;
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
