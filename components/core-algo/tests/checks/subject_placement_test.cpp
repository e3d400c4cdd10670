/*
 * Tests the later stage of the subject check, which looks at where the question's name or code
 * token stands in relation to the answer sentence. The sentence is searched in its passage; the
 * position found divides the passage into text before, text after and headings, and the kind of
 * mismatch depends on which part holds the name. Most tests go through the whole check, the last
 * two also call the helpers directly. If the sentence is not found, the kinds that need a position
 * drop out and those that compare names remain.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "subject_cases.hpp"
#include "core-algo/checks/subject_check.hpp"
#include "core-algo/checks/subject_placement.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using K = SubjectMismatchKind;

struct Case {
  // Labels the row in a failure message; the check never sees it.
  const char* name;
  const char* question;
  const char* sentence;
  const char* passage;
  std::vector<std::string_view> others;
  std::optional<SubjectMismatch> want;
};

using subject_cases::with;

// Runs the full check and not just the placement stage, so the inputs of a row must pass the
// sentence steps first to reach the code under test.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    subject_cases::expect_mismatch(check_answer_subject(c.question, c.sentence, c.passage, c.others), c.want, c.name);
}

TEST(ChecksSubjectPlacement, CapitalisedCandidates) {
  // Two list items taken as one sentence. It has no single item of its own, so a third item counts
  // as text after it and not as a sibling.
  const char* two_items = "- Atlas: owned by the data team\n- Hermes: owned by ops";
  // A name found only after the sentence suggests that the sentence is about something else; one
  // mention before it, or in a heading, is enough to pass. The sibling kind needs both items in
  // one list. In the last row the heading "Later" divides the list, and the result falls back to
  // the name standing after the sentence.
  expect_cases({
      {"after only", "When does Atlas ship?", "The release ships in May.",
       "The release ships in May.\nAtlas follows later.", {}, with(K::SubjectAfterSentence, "Atlas")},
      {"empty sentence stands at the start", "When does Atlas ship?", "", "Atlas follows later.", {},
       with(K::SubjectAfterSentence, "Atlas")},
      {"before and after", "When does Atlas ship?", "The release ships in May.",
       "Atlas notes.\nThe release ships in May.\nAtlas follows later.", {}, std::nullopt},
      {"heading only", "When does Atlas ship?", "The release ships in May.",
       "# Atlas Notes\nThe release ships in May.", {}, std::nullopt},
      {"sibling item", "Which team owns Zephyr?", "- Atlas: owned by the data team",
       "Owners:\n- Atlas: owned by the data team\n- Zephyr: owned by platform", {},
       with(K::SubjectInSiblingItem, "Zephyr")},
      {"sentence spans two items", "Which team owns Zephyr?", two_items,
       "Owners:\n- Atlas: owned by the data team\n- Hermes: owned by ops\n- Zephyr: owned by platform", {},
       with(K::SubjectAfterSentence, "Zephyr")},
      {"sibling list behind a heading", "Which team owns Zephyr?", "- Atlas: owned by the data team",
       "- Atlas: owned by the data team\n## Later\n- Zephyr: owned by platform", {},
       with(K::SubjectAfterSentence, "Zephyr")},
  });
}

TEST(ChecksSubjectPlacement, CodeTokens) {
  // Prose is the stronger finding and needs a plain line that holds the token. A bullet item, a
  // negation such as "not k2", or a token of the same shape in the sentence, here k3, turns it
  // into the nearby kind. In the last row k2 stands only in a heading, which is no mismatch.
  expect_cases({
      {"plain line after", "When did Acme ship k2?", "Acme shipped it in March.",
       "Acme shipped it in March.\nSee notes.\nThe k2 build followed.", {}, with(K::CodeTokenInProse, "k2")},
      {"bullet item after", "When did Acme ship k2?", "Acme shipped it in March.",
       "Acme shipped it in March.\n- k2 build followed", {}, with(K::CodeTokenNearby, "k2")},
      {"negated in prose", "When did Acme ship k2?", "Acme shipped it in March.",
       "Acme shipped it in March.\nThis is not k2.", {}, with(K::CodeTokenNearby, "k2")},
      {"sibling value in the sentence", "When did Acme ship k2?", "Acme shipped k3 in March.",
       "Acme shipped k3 in March.\nThe k2 build followed.", {}, with(K::CodeTokenNearby, "k2")},
      {"absent around", "When did Acme ship k2?", "Acme shipped it in March.",
       "## k2\nAcme shipped it in March.", {}, std::nullopt},
  });
}

TEST(ChecksSubjectPlacement, EntitiesAndHeadings) {
  const char* globex = "# Globex Licences\nLicences renew every March.\nThe Globex plan is annual.";
  // The text reported depends on the kind: DifferentEntity gives the question's name, Zephyr,
  // while PassageNamesOther gives the passage's, Globex. When one of these tests is skipped or
  // does not apply, a later one may still fire. That is why the "Who" question and the material
  // that names Globex and Zephyr together both end in QuestionNameUnsupported.
  expect_cases({
      {"other heading", "How do refunds work for annual plans?", "Refunds take a week.",
       "## Team Billing\nRefunds take a week.", {"Team Billing covers invoices."},
       with(K::OtherSubjectNamed, "Team Billing")},
      {"different entity", "When does Zephyr renew licences?", "Licences of Globex renew every March.",
       "Licences of Globex renew every March.", {"Zephyr renews in June.", "Hermes notes."},
       with(K::DifferentEntity, "Zephyr")},
      {"who question skips the entity test", "Who renews Zephyr licences?", "Licences of Globex renew every March.",
       "Licences of Globex renew every March.", {"Zephyr renews in June.", "Hermes notes."},
       with(K::QuestionNameUnsupported, "Zephyr")},
      {"name before the same word", "When did Falcon release version 3?", "Heron release 17 came out in 2021",
       "Heron release 17 came out in 2021", {}, with(K::QuestionNameUnsupported, "Falcon")},
      {"passage names another entity", "When does Zephyr renew licences?", "Licences renew every March.", globex,
       {"Our Zephyr plan renews in June.", "Notes on billing."}, with(K::PassageNamesOther, "Globex")},
      {"material ties the two", "When does Zephyr renew licences?", "Licences renew every March.", globex,
       {"Our Zephyr plan renews in June. The Globex and Zephyr plan is one.", "Notes on billing."},
       with(K::QuestionNameUnsupported, "Zephyr")},
  });
}

TEST(ChecksSubjectPlacement, SentenceNotLocated) {
  // The same inputs as located cases above, with the sentence's spacing
  // changed: only the entity kinds remain.
  expect_cases({
      {"candidate kinds skipped", "When does Atlas ship?", "The release  ships in May.",
       "The release ships in May.\nAtlas follows later.", {}, std::nullopt},
      {"heading kind skipped", "How do refunds work for annual plans?", "Refunds  take a week.",
       "## Team Billing\nRefunds take a week.", {"Team Billing covers invoices."}, std::nullopt},
      {"entity kind kept", "When does Zephyr renew licences?", "Licences of Globex  renew every March.",
       "Licences of Globex renew every March.", {"Zephyr renews in June.", "Hermes notes."},
       with(K::DifferentEntity, "Zephyr")},
      {"unsupported name kept", "When did Falcon release version 3?", "Heron release 17  came out",
       "Heron release 17 came out in 2021", {}, with(K::QuestionNameUnsupported, "Falcon")},
  });
}

TEST(ChecksSubjectPlacement, HeadingAboveMatchesQuestion) {
  const std::string passage = "Refunds take a week.\n## Team Billing\nRefunds take a week.";
  // The same sentence occurs twice, so the second one has to be searched from the end; a search
  // from the start would give 0, which has no heading above it.
  const std::size_t second = passage.rfind("Refunds");
  EXPECT_TRUE(heading_above_matches_question(passage, second, "How does Team Billing handle refunds?"));
  EXPECT_FALSE(heading_above_matches_question(passage, 0, "How does Team Billing handle refunds?"));
  // The heading must occur in the question with its case.
  EXPECT_FALSE(heading_above_matches_question(passage, second, "How does team billing handle refunds?"));
  // Offset 15 is the start of the sentence, after 14 characters of heading and the line break. The
  // heading matches the question, but a level-one heading does not count here.
  EXPECT_FALSE(heading_above_matches_question("# Team Billing\nRefunds take a week.", 15,
                                              "How does Team Billing handle refunds?"));

  // The occurrence under the matching heading is the position, so the
  // question's name stands both before and after it; under a level-one
  // heading the first occurrence is the position and the name is only after.
  const char* doubled = "Refunds take a week.\nZephyr first.\n## Team Billing\nRefunds take a week.\nSee Zephyr.";
  EXPECT_EQ(check_answer_subject("How does Team Billing handle Zephyr refunds?", "Refunds take a week.", doubled,
                                 {}),
            std::nullopt);
  // Differs from the text above only in the level of the heading, which moves the chosen position
  // from the second occurrence to the first.
  const char* plain = "Refunds take a week.\nZephyr first.\n# Team Billing\nRefunds take a week.\nSee Zephyr.";
  EXPECT_EQ(check_answer_subject("How does Team Billing handle Zephyr refunds?", "Refunds take a week.", plain, {}),
            with(K::SubjectAfterSentence, "Zephyr"));
}

TEST(ChecksSubjectPlacement, LineHelpers) {
  // Mixes the cases that matter for splitting lines: a CRLF end, an indented heading, an empty
  // line and a last line without a break.
  const char* text = "# Title\nfirst\r\n  ## Part\n\nlast";
  // Headings keep their indentation, while the other lines lose the carriage return but keep the
  // empty line, so paragraphs stay apart.
  EXPECT_EQ(heading_lines(text), "# Title\n  ## Part");
  EXPECT_EQ(non_heading_lines(text), "first\n\nlast");
  EXPECT_EQ(heading_lines(""), "");
  // Every run of digits becomes one sign whatever its length, so 2 and 10 look alike, and the dot
  // and hyphen stay.
  EXPECT_EQ(digit_run_shape("K2.10-RC3"), "k#.#-rc#");
  // Lower case must reach beyond ASCII: the capital letter with an accent changes its second byte
  // from 89 to A9.
  EXPECT_EQ(digit_run_shape("\xC3\x89t\xC3\xA9 2024"), "\xC3\xA9t\xC3\xA9 #");
  // The 0 is the offset of the sentence. The name is found without regard to case, unlike the
  // headings above.
  EXPECT_TRUE(name_in_sibling_bullet("* Atlas", "* Atlas\n* Zephyr", 0, "zephyr"));
  // The sentence is a plain line and not a list item, so the bullet below it is no sibling.
  EXPECT_FALSE(name_in_sibling_bullet("Atlas", "Atlas\n* Zephyr", 0, "Zephyr"));
  // Numbered items with a dot or a bracket are list items like bullets, so a token that occurs
  // only there is not in prose.
  EXPECT_FALSE(code_token_in_prose("It shipped.", "It shipped.\n2. k2 build\n10) k2 again", 0, "k2"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
