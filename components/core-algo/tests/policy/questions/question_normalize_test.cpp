/*
 * Checks how a question is cleaned up and made to stand alone when it depends on the one before
 * it. Text typed or transcribed in capitals is folded first, and the result is tested for back
 * references and pronouns. Then either the pronoun is replaced by the previous question's subject
 * or the previous question is quoted in front. If neither applies, or there is no previous
 * question, the cleaned question is returned by itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core-algo/policy/questions/question_normalize.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// Builds the expected wording for the quoting form. The previous question goes in exactly as
// given, so stray spaces in it must survive.
std::string in_context(const std::string& previous, const std::string& question) {
  return "In the context of the previous question \"" + previous + "\", " + question;
}

TEST(QuestionsNormalize, AllCapsRepair) {
  // Folding applies only when the whole text is in capitals, which is why "hello WORLD" and plain
  // digits stay unchanged. Sentence starts and "I" keep their capital, and runs of single letters
  // become one acronym, as in "A P I" to "API". In "Q. WHAT" the full stop ends the run and starts
  // a new sentence. Double spaces are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"WHAT IS THE A P I RATE LIMIT? AND HOW DO I FIX IT", "What is the API rate limit? And how do I fix it"},
      {"HOW DOES S3 WORK", "How does s3 work"},
      {"hello WORLD", "hello WORLD"},
      {"123 456", "123 456"},
      {"I\u2019VE GOT IT", "I\u2019ve got it"},
      {"TELL ME  ABOUT X Y Z.", "Tell me  about XYZ."},
      {"Q. WHAT IS THIS", "Q. What is this"},
      {"A B TESTING IS WHAT", "AB testing is what"},
      {"\u00C9COLE EST O\u00D9", "\u00C9cole est o\u00F9"},
      {"IS IT A B.", "Is it AB."},
      {"I'M DONE", "I'm done"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fold_question_text(in), out) << in;
}

TEST(QuestionsNormalize, BackReference) {
  // A short phrase must match as a unit: "that?" refers back but "that's interesting" does not,
  // and "the first approach" does while "the first person" names something new. "why?" counts only
  // when it stands alone.
  const std::pair<const char*, bool> cases[] = {
      {"that?", true},          {"the previous one", true}, {"the first approach", true}, {"the last", true},
      {"go on", true},          {"What about that?", true}, {"why?", true},               {"really?", true},
      {"compared to what", true}, {"versus Kafka", true},   {"it, then", false},          {"the first person", false},
      {"why is it", false},     {"so what is X", false},    {"that's interesting", false}, {"is it good", false},
      {"", false},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(resolve_back_reference(q), expected) << q;
}

// resolve_pronouns also counts connectors and demonstratives; leaning on the
// previous question takes a back reference or one of the listed pronouns.
TEST(QuestionsNormalize, LeansOnThePreviousQuestion) {
  const std::optional<std::string_view> previous = "How does Kafka work?";
  struct Case {
    const char* question;
    bool pronouns;
    bool leans;
  };
  // The two columns differ where a word merely connects or points. "both" and "but why" register
  // as pronoun-like, yet do not lean on the earlier question. A capitalised name such as Redis
  // gives the question its own subject, but the all-capitals "HOW DOES IT SCALE?" still leans, so
  // shouting is not read as a row of names.
  const Case cases[] = {
      {"but why", true, false},
      {"how about caching", true, true},  // a short «how ...» follow-up is a back reference
      {"what are its limits", true, true},
      {"the one", true, true},
      {"one more", true, true},
      {"each of them", true, true},
      {"both", true, false},
      {"is that true", true, false},
      {"this is hard", true, true},  // opens with a back-reference word
      {"what about Redis", true, false},
      {"Does Redis support it?", false, false},  // names its own subject
      {"next one please", false, false},
      {"both options", false, false},
      {"what do you think I'll do with it", false, false},
      {"   ", false, false},
      {"why?", true, true},
      {"HOW DOES IT SCALE?", true, true},
      {"which ones are faster", true, true},
      {"and the cost", true, true},
      {"tell me more", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_pronouns(c.question, previous), c.pronouns) << c.question;
    EXPECT_EQ(leans_on_previous_question(c.question, previous), c.leans) << c.question;
    // With no previous question there is nothing to refer to, so both functions must answer no for
    // every row, including those that are true above.
    EXPECT_FALSE(resolve_pronouns(c.question, std::nullopt)) << c.question;
    EXPECT_FALSE(leans_on_previous_question(c.question, std::nullopt)) << c.question;
  }
  EXPECT_TRUE(has_capitalised_word_after_first("does it use (Redis)"));
  EXPECT_TRUE(has_capitalised_word_after_first("what do I'll"));
  EXPECT_FALSE(has_capitalised_word_after_first("Can I go"));
}

TEST(QuestionsNormalize, NormalizeQuestion) {
  struct Case {
    std::optional<std::string_view> previous;
    const char* question;
    std::string expected;
  };
  // The subject replaces the pronoun when there is exactly one to take: "Kafka" turns "how does it
  // scale?" into "How does Kafka scale?", and lead-ins like "also," or "and" are dropped. "TCP and
  // UDP" offers two subjects, and "its" is possessive, so those questions stay as they are. A bare
  // "why?" has no pronoun to replace and gets the quoted context instead. The verb is not
  // adjusted, hence "How does vector databases scale?".
  const Case cases[] = {
      {"How does Kafka work?", "how does it scale?", "How does Kafka scale?"},
      {"How does Kafka work?", "also, how is it used?", "How is Kafka used?"},
      {"How does Kafka work?", "why?", in_context("How does Kafka work?", "why?")},
      {"How does Kafka work?", "what are its limits", "what are its limits"},
      {"How does Kafka work?", "which one is faster", "which one is faster"},
      {"What is the difference between TCP and UDP?", "how does it scale?", "how does it scale?"},
      {"What is Apache Kafka?", "how does it scale?", "How does Apache Kafka scale?"},
      {"Tell me about your last project!", "and how does it scale", "How does your last project scale"},
      {"How do vector databases work", "how does it scale?", "How does vector databases scale?"},
      {"How does Kafka work?", "but is it fast, and is it cheap", "but is it fast, and is it cheap"},
      {"How does Kafka work?", "  \t ", ""},
      {std::nullopt, "  HOW DOES IT SCALE  ", "How does it scale"},
      // An alternative word keeps the pronoun; the words are read from the
      // lower-cased text, long enough here to live on the heap.
      {"How does Kafka work?", "how does it compare with the other ones?", in_context("How does Kafka work?", "how does it compare with the other ones?")},
      {"", "one", "one"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_question(c.question, c.previous), c.expected) << c.question;
}

TEST(QuestionsNormalize, ContextualizeFollowUp) {
  // This function quotes the previous question and does not substitute a subject. The follow-up is
  // folded from capitals before it is appended.
  EXPECT_EQ(contextualize_follow_up("WHAT ABOUT IT", "  How does Kafka work?  "),
            in_context("  How does Kafka work?  ", "What about it"));
  // "tell me more" does not lean on the previous question in the table above, so no context is
  // added. Without a previous question the text is just trimmed.
  EXPECT_EQ(contextualize_follow_up("tell me more", "How does Kafka work?"), "tell me more");
  EXPECT_EQ(contextualize_follow_up(" why? ", std::nullopt), "why?");
}

TEST(QuestionsNormalize, RhetoricalIdioms) {
  // The idiom is recognised regardless of case and of what follows it, and a curly apostrophe in
  // "doesn't" does not prevent the match.
  const std::pair<const char*, bool> cases[] = {
      {"Who would've thought that?", true},
      {"WHAT COULD POSSIBLY GO WRONG", true},
      {"makes sense, doesn\u2019t it", true},
      {"how does it work", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_rhetorical_idiom(text), expected) << text;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
