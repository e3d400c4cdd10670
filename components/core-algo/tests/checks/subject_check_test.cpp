/*
 * Tests the check that compares what a question asks for with what the chosen answer sentence
 * speaks of. It first removes a leading question number, then runs its steps in a fixed order and
 * returns the first mismatch as a kind with an optional text, or nullopt if no step objects. Some
 * steps read the sentence alone, others also its passage or the other passages. The tables cover
 * one step or a few each; a row must therefore not set off an earlier step, or it would report
 * that kind instead.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "subject_cases.hpp"
#include "core-algo/checks/subject_check.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using K = SubjectMismatchKind;

// The row holds only pointers and views, so any string built at run time must outlive the call
// that gets the table.
struct Case {
  const char* question;
  const char* sentence;
  const char* passage;  // nullptr: the sentence is the whole passage
  std::vector<std::string_view> others;
  // nullopt means that no step may object; otherwise the kind and the text must both match, and a
  // kind without text must have none.
  std::optional<SubjectMismatch> want;
};

// The view is taken from either pointer and copies nothing. An empty passage is not the same as
// nullptr: it stays empty.
std::optional<SubjectMismatch> run(const Case& c) {
  std::string_view passage = c.passage ? c.passage : c.sentence;
  return check_answer_subject(c.question, c.sentence, passage, c.others);
}

using subject_cases::bare;
using subject_cases::with;

// The label carries question and sentence because a failure is reported from inside the helper,
// where the row is not visible. A failed assertion there leaves only the helper, so the remaining
// rows still run.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    subject_cases::expect_mismatch(run(c), c.want, std::string(c.question) + " | " + c.sentence);
}

TEST(ChecksSubjectCheck, QuestionNumberIsRemoved) {
  struct Prefix {
    const char* in;
    const char* want;
  };
  // A number is removed with or without a label word, but it needs a closing mark and a space
  // after it. "Q3 How" lacks the mark, "Q4.x" lacks the space and 1234 has too many digits.
  // "Question 3:" followed only by spaces is left alone, since nothing would remain to be asked.
  const Prefix cases[] = {
      {"Question 3: How much does the plan cost?", "How much does the plan cost?"},
      {"  q2) What is it?", "What is it?"},
      {"12. What is the limit?", "What is the limit?"},
      {"Q3 How much does it cost?", "Q3 How much does it cost?"},
      {"Question 1234. What is it?", "Question 1234. What is it?"},
      {"Quick question: what is it?", "Quick question: what is it?"},
      {"Question 3:   ", "Question 3:   "},
      {"Q4.x", "Q4.x"},
  };
  for (const Prefix& c : cases) EXPECT_EQ(strip_question_number(c.in), c.want) << c.in;
  // The stripped question is what the steps read: the price form only
  // shows once the number is gone.
  EXPECT_EQ(check_answer_subject("Question 3: How much does the plan cost?", "It depends on the region.",
                                 "It depends on the region.", {}),
            bare(K::PriceWithoutAmount));
  // Without the mark Q3 stays in front, so the question does not begin with the price form and the
  // same sentence passes.
  EXPECT_EQ(check_answer_subject("Q3 How much does the plan cost?", "It depends on the region.",
                                 "It depends on the region.", {}),
            std::nullopt);
}

TEST(ChecksSubjectCheck, PriceAndCountQuestions) {
  // A price question is satisfied by an amount in any of the shown currency forms, or by a word
  // such as "waived" that answers without one. "Price of the plan?" does not have the form of a
  // price question, so a missing amount is no fault there. For counts, Twelve is as good as 12,
  // but "A handful" is not a number.
  expect_cases({
      {"How much is the fee?", "The fee is waived for students.", nullptr, {}, std::nullopt},
      {"How much is the fee?", "It depends on the region.", nullptr, {}, bare(K::PriceWithoutAmount)},
      {"How much is the fee?", "It is $20 a month.", nullptr, {}, std::nullopt},
      {"What is the price of the plan?", "Es kostet 20 \xE2\x82\xAC im Monat.", nullptr, {}, std::nullopt},
      {"What is the price of the plan?", "The plan varies by region.", nullptr, {}, bare(K::PriceWithoutAmount)},
      {"Price of the plan?", "The plan varies by region.", nullptr, {}, std::nullopt},
      {"How much does it cost?", "", "", {}, bare(K::PriceWithoutAmount)},
      {"How many engineers are on call?", "Twelve engineers.", nullptr, {}, std::nullopt},
      {"How many engineers are on call?", "A handful.", nullptr, {}, bare(K::CountWithoutNumber)},
      {"How many engineers are on call?", "About 12 of them.", nullptr, {}, std::nullopt},
  });
}

TEST(ChecksSubjectCheck, NounOnlyInsideAName) {
  // Appended to the passages of the rows that expect no mismatch, so that the question's word
  // "nearby" is present and only "bank" is being tested.
  const char* nearby = " It is nearby.";
  // The strings are named variables because the rows below keep just their character pointers.
  std::string p1 = std::string("Harlow Bank is a bank.") + nearby;
  std::string p2 = std::string("Bank of Corvia opened in 1783.") + nearby;
  std::string p3 = std::string("Bank, Corvia branch opened in 1783.") + nearby;
  // In the first row the noun occurs only as part of Harlow Bank, which does not say that it is a
  // bank. The second row adds the plain noun. In the last two the word opens the sentence, where a
  // capital is normal and proves no name.
  expect_cases({
      {"Is there a bank nearby?", "Harlow Bank opened in 1836.", nullptr, {}, with(K::NounOnlyInName, "bank")},
      {"Is there a bank nearby?", "Harlow Bank is a bank.", p1.c_str(), {}, std::nullopt},
      {"Is there a bank nearby?", "Bank of Corvia opened in 1783.", p2.c_str(), {}, std::nullopt},
      {"Is there a bank nearby?", "Bank, Corvia branch opened in 1783.", p3.c_str(), {}, std::nullopt},
  });
}

TEST(ChecksSubjectCheck, CommentLineAlone) {
  // The step fires when the comment line opens the passage and is followed by a blank line or by
  // nothing. Indentation and CRLF line ends make no difference. Text directly below the comment,
  // or before it, makes it part of something larger and the step stays silent.
  expect_cases({
      {"How do I set up the tool?", "# Setup", "# Setup\n\nRun the installer.", {}, bare(K::CommentOnly)},
      {"How do I set up the tool?", "// setup", "  // setup\r\n\r\nRun it.", {}, bare(K::CommentOnly)},
      {"How do I set up the tool?", "# Setup", "# Setup", {}, bare(K::CommentOnly)},
      {"How do I set up the tool?", "# Setup", "# Setup\nRun the installer.", {}, std::nullopt},
      {"How do I set up the tool?", "# Setup", "Intro text.\n# Setup\n\nRun the installer.", {}, std::nullopt},
  });
}

TEST(ChecksSubjectCheck, YesNoTermsAndKeywords) {
  // A term missing from the sentence is excused as soon as another passage holds it. The comma
  // after "Is" breaks the yes/no form, so that row is not tested for terms. For a bare keyword
  // query one hit is enough: "eviction" saves the second query, while the first has none and
  // reports its first keyword.
  expect_cases({
      {"Does the cluster support autoscaling?", "The cluster supports manual scaling.", nullptr, {},
       with(K::TermMissing, "autoscaling")},
      {"Does the cluster support autoscaling?", "The cluster supports manual scaling.", nullptr,
       {"Autoscaling is planned."}, std::nullopt},
      {"Does Orbit scale?", "It scales well.", nullptr, {}, std::nullopt},
      {"Is, the cluster autoscaling?", "The cluster is fixed.", nullptr, {}, std::nullopt},
      {"cache eviction policy", "Backups run nightly.", nullptr, {}, with(K::KeywordsMissing, "cache")},
      {"cache eviction policy", "The eviction runs nightly.", nullptr, {}, std::nullopt},
      {"cache please", "Backups run nightly.", nullptr, {}, std::nullopt},
  });
}

TEST(ChecksSubjectCheck, TermFoundInAnotherPassage) {
  // Used as sentence and passage at once in these rows. It names Orbit but not the rolling
  // deployment asked for.
  const char* passage = "Orbit handles blue green releases.";
  // The phrase is reported because the passage that has it speaks of Zephyr, so it says nothing
  // about Orbit. Without any other passage there is nowhere to find the phrase, and the step has
  // nothing to report.
  expect_cases({
      {"How does Orbit handle rolling deployment?", passage, nullptr,
       {"Zephyr supports rolling deployment out of the box."}, with(K::TermInOtherPassage, "rolling deployment")},
      // The other passage names the question's entity too.
      {"How does Orbit handle rolling deployment?", passage, nullptr,
       {"Orbit supports rolling deployment out of the box."}, std::nullopt},
      {"How does Orbit handle rolling deployment?", passage, nullptr, {}, std::nullopt},
  });
}

TEST(ChecksSubjectCheck, PossessiveOwnerMissing) {
  // The owner is searched in the whole passage, so the first line matters: here it names Globex,
  // and in the third row, where it names Acme, the mismatch goes away.
  const char* passage = "Globex report\nAnnual revenue was 4M.";
  expect_cases({
      {"What is Acme's annual revenue?", "Annual revenue was 4M.", passage, {}, with(K::OwnerMissing, "Acme")},
      // Another passage repeats the line and names the owner.
      {"What is Acme's annual revenue?", "Annual revenue was 4M.", passage,
       {"Acme annual report\nAnnual revenue was 4M."}, std::nullopt},
      {"What is Acme's annual revenue?", "Annual revenue was 4M.", "Acme report\nAnnual revenue was 4M.", {},
       std::nullopt},
      // The sentence is the whole passage: the step does not apply.
      {"What is Acme's annual revenue?", "Annual revenue was 4M.", nullptr, {}, std::nullopt},
  });
}

TEST(ChecksSubjectCheck, DifferentTimeFrame) {
  // The step knows opposites: non-production and production, last and this, target and current. It
  // fires when the sentence has only the opposite side, and it reports the sentence's wording. A
  // sentence that names both sides passes, and so does "last month" against "last quarter", since
  // the period differs and not the side.
  expect_cases({
      {"Which non-production databases are backed up?", "Production databases are backed up nightly.", nullptr, {},
       with(K::DifferentTimeFrame, "production")},
      {"Which non-production databases are backed up?", "Non-production and production databases are backed up.",
       nullptr, {}, std::nullopt},
      {"What was revenue last quarter?", "Revenue this quarter was 4M.", nullptr, {},
       with(K::DifferentTimeFrame, "this quarter")},
      {"What was revenue last quarter?", "Revenue last quarter was 3M and this quarter 4M.", nullptr, {},
       std::nullopt},
      {"What was revenue last quarter?", "Revenue last month was 3M.", nullptr, {}, std::nullopt},
      {"What is the target latency?", "Current latency is 40 ms.", nullptr, {},
       with(K::DifferentTimeFrame, "current")},
      {"What is the target latency?", "Current latency is 40 ms against a target of 30.", nullptr, {},
       std::nullopt},
      {"What is the target latency?", "Latency next month is 40 ms.", nullptr, {}, std::nullopt},
  });
}

TEST(ChecksSubjectCheck, DifferentCodeToken) {
  // Two tokens clash when they have the same shape but another value, as x200 and x300 do. Ledger
  // 15 and Ledger 16 do not clash, because a bare number has no shape. The text reported is the
  // token found in the sentence, in its own case, as E3 shows.
  expect_cases({
      {"Is x200 supported?", "x300 is supported.", nullptr, {}, with(K::DifferentCodeToken, "x300")},
      {"What changed in k2.3?", "Version k2.4 adds retries.", nullptr, {}, with(K::DifferentCodeToken, "k2.4")},
      // The passage holds the asked token: the step passes it on to the placement stage.
      {"Is x200 supported?", "x300 is supported.", "x300 is supported. The x200 is not.", {},
       with(K::CodeTokenNearby, "x200")},
      {"What does Ledger 15 add?", "Ledger 16 adds exports.", nullptr, {}, std::nullopt},
      {"E2 limits?", "E3 limits are 10 per second.", nullptr, {}, with(K::DifferentCodeToken, "E3")},
  });
}

TEST(ChecksSubjectCheck, FirstStepThatFiresWins) {
  // Each row breaks two rules at once, so a changed step order shows up as a wrong kind. The later
  // steps on their own would point to the missing count, to k2.4 and to the Atlas that follows the
  // sentence.
  expect_cases({
      // Price and count both apply: the price step runs first.
      {"How much does it cost and how many seats?", "It depends.", nullptr, {}, bare(K::PriceWithoutAmount)},
      // Time frame and code token both apply: the time frame comes first.
      {"What changed in k2.3 last quarter?", "k2.4 changed this quarter.", nullptr, {},
       with(K::DifferentTimeFrame, "this quarter")},
      // A sentence step wins over the placement stage.
      {"Does Atlas support autoscaling?", "It supports scaling by hand.",
       "It supports scaling by hand.\nAtlas is next.", {},
       with(K::TermMissing, "autoscaling")},
  });
}

TEST(ChecksSubjectCheck, TokenShapesAndCandidates) {
  struct Shape {
    const char* in;
    std::optional<std::string> want;
  };
  // A shape is the token in lower case with each run of digits replaced by one sign. Ordinals
  // share a single shape whatever their ending, so 2nd and 4th can be compared. Digits alone or
  // letters alone have none.
  const Shape shapes[] = {{"2nd", "#th"}, {"4th", "#th"}, {"k2.3", "k#.#"}, {"x200", "x#"},
                          {"K12B7", "k#b#"}, {"15", std::nullopt}, {"alpha", std::nullopt}};
  for (const Shape& s : shapes) EXPECT_EQ(token_shape(s.in), s.want) << s.in;

  // The flag is true for a code token and false for a capitalised name. Acme loses its possessive
  // ending, and the single letters are dropped.
  std::vector<SubjectCandidate> want = {{"E2", true}, {"Orbit", false}, {"Acme", false}};
  EXPECT_EQ(question_subject_candidates("E2 limits for Orbit and Acme's I a X?"), want);
  // The first word has a capital in any question, so Orbit is no candidate here; E2 above is one
  // in the same place because it is a code token.
  EXPECT_TRUE(question_subject_candidates("Orbit lag?").empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
