/*
 * Exercises the checks that tell whether a sentence or its passage speaks of another subject than
 * the question does. Most of them return an optional name: a value is the heading, owner or entity
 * that stands in the way, and nullopt means the check has no objection. The tests share no state;
 * each one starts from inputs that make a check fire and then changes one input at a time until it
 * stays silent. The other passages are passed as string views over literals, so nothing has to be
 * kept alive for them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-algo/checks/other_subjects.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(ChecksOtherSubjects, HeadingAboveTheSentence) {
  // A heading is reported only if the other material mentions it too. Passing an empty list
  // further down, with the question and passage otherwise alike, gives nullopt.
  const std::vector<std::string_view> billing = {"Team Billing covers invoices."};
  const std::string passage = "## Team Billing\nRefunds take a week.";
  // The check takes a byte offset and looks upwards from it, so the offset must be that of the
  // sentence and not of the heading.
  const std::size_t at = passage.find("Refunds");
  EXPECT_EQ(heading_names_other_subject("How do refunds work for annual plans?", passage, at, billing),
            "Team Billing");
  // The other material covers the question's word under that heading.
  const std::vector<std::string_view> covered = {"Intro.\n\nTeam Billing work is monthly."};
  EXPECT_EQ(heading_names_other_subject("How do refunds work?", passage, at, covered), std::nullopt);
  EXPECT_EQ(heading_names_other_subject("How do refunds work?", passage, at, {}), std::nullopt);
  // The heading directly above the sentence is Overview. Pricing Plans stands further up and is in
  // the other material, yet it must not be reported for this sentence.
  const std::string overview = "## Pricing Plans\nText.\n# Overview\nRefunds take a week.";
  EXPECT_EQ(heading_names_other_subject("How do refunds work?", overview, overview.find("Refunds"),
                                        std::vector<std::string_view>{"Pricing Plans and more."}),
            std::nullopt);
  // The question itself says Billing, a word of the heading, so the heading is no foreign subject.
  const std::string policy = "## Billing Policy\nRefunds take a week.";
  EXPECT_EQ(heading_names_other_subject("How does Billing handle work?", policy, policy.find("Refunds"),
                                        std::vector<std::string_view>{"Billing Policy text."}),
            std::nullopt);
}

TEST(ChecksOtherSubjects, SentenceNamesOtherSubject) {
  const std::vector<std::string_view> billing = {"Team Billing covers invoices."};
  const char* passage = "## Team Billing\nRefunds take a week.";
  // The expected value carries both the kind and the heading text, so a right kind with a wrong
  // heading still fails.
  const SubjectMismatch named{SubjectMismatchKind::OtherSubjectNamed, std::string("Team Billing")};
  EXPECT_EQ(sentence_names_other_subject("How do refunds work?", "Refund answer", "Refunds take a week.", passage,
                                         billing),
            named);
  // Rewritten as "Label: text", found by the part after the label.
  EXPECT_EQ(sentence_names_other_subject("How do refunds work?", "", "Refunds: Refunds take a week.", passage,
                                         billing),
            named);
  // The reference names the heading and the question no other heading.
  EXPECT_EQ(sentence_names_other_subject("How do refunds work?", "From Team Billing", "Refunds take a week.",
                                         passage, billing),
            std::nullopt);
  // A sentence that cannot be found in the passage has no position, hence no heading above it, and
  // the result is nullopt rather than an error.
  EXPECT_EQ(sentence_names_other_subject("How do refunds work?", "", "Not in the passage.", passage, billing),
            std::nullopt);
}

TEST(ChecksOtherSubjects, OtherHeadingWords) {
  // The third argument of both functions is the heading to leave out; the words of the remaining
  // headings are what counts. With Team Billing left out, Support and Hours remain.
  const char* passage = "## Team Billing\nText.\n## Support Hours\nMore.";
  EXPECT_TRUE(other_heading_word_in_text("When are Support desks open?", passage, "Team Billing"));
  // Team occurs only in the heading that is left out, so it does not count.
  EXPECT_FALSE(other_heading_word_in_text("When is Team open?", passage, "Team Billing"));
  // Support belongs to another heading, but Billing belongs to the one left out, and a text that
  // names both is not held to name the other.
  EXPECT_FALSE(text_names_other_heading("Billing and Support", passage, "Team Billing"));
  EXPECT_TRUE(text_names_other_heading("Support only", passage, "Team Billing"));
  // The heading is compared with its case. In lower case it equals no heading of the passage, and
  // the text that gave true above now gives false.
  EXPECT_FALSE(text_names_other_heading("Support only", passage, "team billing"));
}

TEST(ChecksOtherSubjects, QuestionNameUnsupported) {
  struct Case {
    const char* name;
    const char* question;
    const char* passage;
    std::vector<std::string_view> others;
    std::optional<std::string> want;
  };
  // In the first row Falcon stands before "release" in the question while Heron stands before it
  // in the passage, so Falcon is unsupported. The NATO row has the name in one of two other texts
  // and reports it; the next row has it in every other text and reports nothing. In the last row
  // the full stop after Heron parts it from "Release", so there is no rival word.
  const std::vector<Case> cases = {
      {"another word before the same word", "When did Falcon release version 3?", "Heron release 17 came out in 2021",
       {}, "Falcon"},
      {"passage holds the name", "When did Falcon release version 3?", "Falcon release 3 came out", {}, std::nullopt},
      {"held by some other texts", "Does the NATO plan work?", "Plans are fine.", {"NATO plan.", "Other."}, "NATO"},
      {"held by every other text", "When did Falcon ship?", "It shipped.", {"Falcon shipped."}, std::nullopt},
      {"a contrast name", "What came after Falcon release?", "Heron release is out", {}, std::nullopt},
      {"the word before ends a clause", "When did Falcon release it?", "Heron. Release is out", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(question_name_unsupported(c.question, c.passage, c.others), c.want) << c.name;
}

TEST(ChecksOtherSubjects, PassageNamesOtherEntity) {
  // Globex stands in the heading and again in the body, and Zephyr is nowhere in the passage. One
  // of the two other texts names Zephyr, which shows that the question's name is known elsewhere.
  const char* globex = "# Globex Licences\nLicences renew every March.\nThe Globex plan is annual.";
  const std::vector<std::string_view> others = {"Our Zephyr plan renews in June.", "Notes on billing."};
  const char* q = "When does Zephyr renew licences?";
  EXPECT_EQ(passage_names_other_entity(q, globex, others, "Zephyr"), "Globex");
  // The same heading and name come after the first sentence here, so the passage does not open
  // under Globex.
  EXPECT_EQ(passage_names_other_entity(q, "Licences renew.\n# Globex\nThe Globex plan.", others, "Zephyr"),
            std::nullopt);
  // Only the question changes: Zephyr now stands in a clause opened by "Since", and no entity is
  // reported.
  EXPECT_EQ(passage_names_other_entity("Since Zephyr renews, when?", globex, others, "Zephyr"), std::nullopt);
  EXPECT_EQ(passage_names_other_entity(q, globex, {}, "Zephyr"), std::nullopt);
  // Zephyr is again in one of two other texts, but neither of them speaks of renewing, and that is
  // not enough.
  EXPECT_EQ(passage_names_other_entity(q, globex, std::vector<std::string_view>{"Zephyr plan.", "x"}, "Zephyr"),
            std::nullopt);
}

TEST(ChecksOtherSubjects, PossessiveOwner) {
  const char* passage = "Globex report. Annual revenue was 4M.";
  EXPECT_EQ(possessive_owner_unsupported("What is Acme's annual revenue?", "Annual revenue was 4M.", passage),
            "Acme");
  // The bytes are the UTF-8 typographic apostrophe, which must work like the plain one. Outer
  // spaces and the space before the question mark must not hide the owner.
  EXPECT_EQ(possessive_owner_unsupported("  What is Acme\xE2\x80\x99s revenue ?  ", "Revenue was 4M.", passage),
            "Acme");
  // The sentence lacks the owned thing, revenue, so there is no claim whose owner could be wrong.
  EXPECT_EQ(possessive_owner_unsupported("What is Acme's revenue?", "Profit was 4M.", passage), std::nullopt);
  EXPECT_EQ(possessive_owner_unsupported("What is Acme's revenue?", "Revenue was 4M.", "Acme revenue was 4M."),
            std::nullopt);
  // "Who's" has the form of a possessive but is a contraction, so Who must not be taken for an
  // owner.
  EXPECT_EQ(possessive_owner_unsupported("Who's the lead?", "The lead is Kim.", passage), std::nullopt);
  EXPECT_EQ(possessive_owner_unsupported("What is the revenue?", "Revenue was 4M.", passage), std::nullopt);
}

TEST(ChecksOtherSubjects, HeadingSharesNoLongWordWithTheQuestion) {
  struct Case {
    const char* question;
    const char* heading;
    // True means that the heading is a title and has no long word in common with the question; a
    // heading that is no title gives false whatever the question says.
    bool want;
  };
  const Case cases[] = {
      {"What changed in the release?", "Release Notes", true},  // whole words compare with their case
      {"What are the Release Notes?", "Release Notes", false},
      {"What is the API limit?", "API Gateway", true},  // "API" is shorter than four characters
      {"Who leads the Gateway?", "API Gateway", false},
      {"Who is Kim?", "Notes", false},  // one word is no title
      {"Who is Kim?", "The Q3 plan", false},
      {"Who is Kim?", "Team Lead Role", true},
      {"Is the Release-Notes page up?", "Release Notes", true},  // "-" joins no whole word
  };
  // The passage argument is the same in all rows, so the results differ only through the question
  // and the heading.
  for (const Case& c : cases)
    EXPECT_EQ(sentence_shares_long_word(c.question, "any passage", c.heading), c.want) << c.question << " / " << c.heading;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
