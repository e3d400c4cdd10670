// Practice over the session files the front end sends: questions from their
// marked headings (an about-you file without its generic sections, phrased
// "Walk me through"), ids per slot, and the feedback over the file's best
// chunks with its "[PR-01]" line and no stored attempt.
#include <gtest/gtest.h>

#include <regex>

#include "practice/questions.hpp"
#include "support/practice_fixture.hpp"

namespace bv::practice::testing {
namespace {
namespace BV_UNITY_ID {

using records::PracticeSessionFileDto;

constexpr const char* kCv =
    "Experience:\n"
    "Eight years of building payment systems for large retailers and banks across Europe.\n"
    "\n"
    "Skills\n"
    "Distributed systems design, Rust and Go programming, careful incident handling and clear design reviews.\n"
    "\n"
    "Acme Corp\n"
    "Led the checkout team of twelve engineers and cut payment failures by half in one year.\n";

// The name is padded with spaces on purpose: the questions must carry it trimmed, as "my-cv.txt".
PracticeSessionFileDto cv(bool about_you, std::uint8_t slot = 1) { return {slot, "  my-cv.txt ", about_you, kCv}; }

std::vector<std::string> texts_of(const std::vector<records::PracticeQuestionDto>& qs) {
  std::vector<std::string> out;
  for (const auto& q : qs) out.push_back(q.text);
  return out;
}

TEST_F(PracticeTest, AboutYouFileAsksOnlyAboutItsOwnSections) {
  auto about = build_session_file_questions({cv(true)});
  ASSERT_TRUE(about.has_value()) << about.error();
  // Comparing the whole list also shows that an about-you file yields no question of another
  // origin here.
  EXPECT_EQ(texts_of(*about), std::vector<std::string>{"Walk me through Acme Corp."});
  const records::PracticeQuestionDto& q = about->front();
  EXPECT_EQ(q.origin, "heading");
  EXPECT_EQ(q.source_id, "session-file:1");
  EXPECT_EQ(q.relative_path, "my-cv.txt");
  EXPECT_EQ(q.topic, "Acme Corp");
  // A built question has to pass the validation for practice questions, since the front end sends
  // it back with the answer.
  EXPECT_TRUE(validate_practice_question(q).has_value());

  auto plain = build_session_file_questions({cv(false)});
  ASSERT_TRUE(plain.has_value());
  std::vector<std::string> topics;
  // A plain file may give questions of other origins as well, so these are filtered out before the
  // topics are compared. The topic keeps the heading's own colon, as in "Experience:".
  for (const auto& p : *plain)
    if (p.origin == "heading") topics.push_back(*p.topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"Experience:", "Skills", "Acme Corp"}));
  for (const auto& p : *plain) EXPECT_FALSE(p.text.starts_with("Walk me through"));
}

TEST_F(PracticeTest, QuestionIdsDifferPerSlot) {
  auto one = build_session_file_questions({cv(false, 1)});
  auto two = build_session_file_questions({cv(false, 2)});
  ASSERT_TRUE(one && two);
  ASSERT_EQ(one->size(), two->size());
  ASSERT_FALSE(one->empty());
  // The file is the same in both slots, so the texts match pairwise and the slot alone must make
  // the ids differ. The size checks above keep the indexing in range and the loop from passing on
  // nothing.
  for (std::size_t i = 0; i < one->size(); ++i) {
    EXPECT_NE((*one)[i].id, (*two)[i].id);
    EXPECT_EQ((*one)[i].text, (*two)[i].text);
    EXPECT_EQ((*two)[i].source_id, "session-file:2");
  }
}

TEST_F(PracticeTest, SessionFileChecksComeFirst) {
  auto none = build_session_file_questions({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // This list breaks two rules, three files and slot 1 used twice; the count is reported, so it is
  // checked before the slots.
  EXPECT_EQ(build_session_file_questions({cv(true, 1), cv(true, 2), cv(true, 1)}).error(), "2 session files at most");
  EXPECT_EQ(build_session_file_questions({cv(true, 1), cv(true, 1)}).error(), "two session files cannot share a slot");
  // Feedback needs the file its question came from.
  records::PracticeQuestionDto q{std::string(64, 'a'), "Walk me through Acme Corp.", "heading",
                                 std::string("session-file:1"), std::string("my-cv.txt"), std::string("Acme Corp")};
  // An empty list is fine for building questions but an error for feedback, with the same message
  // as too many files.
  EXPECT_EQ(record_session_file_feedback(stand_in_.models(), {q, "An answer.", {}}).error(), "2 session files at most");
}

TEST_F(PracticeTest, FeedbackScoresAgainstTheFileInTheQuestionsSlotWithoutStoring) {
  DiagnosticsOn diagnostics;
  auto questions = build_session_file_questions({cv(true, 2)});
  ASSERT_TRUE(questions.has_value());
  const records::PracticeQuestionDto q = questions->front();
  // The reranker and answer check favour the file's Acme Corp line.
  stand_in_.score = [](std::string_view, std::string_view text) {
    // "checkout" occurs just in the sample's Acme Corp paragraph, so that text gets 0.95 and other
    // text 0.1, whatever the question.
    return text.find("checkout") != std::string_view::npos ? 0.95 : 0.1;
  };
  records::PracticeSessionFileFeedbackArgs args{
      q, "Led the checkout team of twelve engineers and cut payment failures by half in one year.", {cv(true, 2)}};
  Result<records::PracticeFeedback> result;
  std::string err = stderr_of([&] { result = record_session_file_feedback(stand_in_.models(), args); });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->no_answer);
  ASSERT_TRUE(result->source.has_value());
  EXPECT_EQ(result->source->source_id, "session-file:2");
  EXPECT_EQ(result->source->relative_path, "my-cv.txt");
  EXPECT_GT(result->coverage, 0.0);
  // The pattern pins t5 to 0 and the outcome to "checked", and leaves the other timings open
  // because they vary from run to run. The group captures the hit count.
  static const std::regex line(
      "\\[PR-01\\] practice_session_file_feedback t1=\\d+ t2=\\d+ t3=\\d+ t4=\\d+ t5=0 total_ms=\\d+ hits=(\\d+) "
      "n=\\d+ outcome=checked\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  EXPECT_GE(std::stoi(m[1]), 1);
  // The diagnostic line must not carry words from the file or the question.
  EXPECT_EQ(err.find("Acme"), std::string::npos);
  // The material comes from the file sent along, so the search model is never called.
  EXPECT_TRUE(stand_in_.searches.empty());
  EXPECT_EQ(attempts(), "0");

  // Only slot 1 sent: nothing to score against.
  args.files = {cv(true, 1)};
  // The question still names slot 2. A missing file is an ordinary no_answer result with zero
  // hits, not an error.
  err = stderr_of([&] { result = record_session_file_feedback(stand_in_.models(), args); });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->no_answer);
  EXPECT_NE(err.find("hits=0 n=0 outcome=no_answer"), std::string::npos) << err;

  // A failed check writes no line.
  args.answer = "  ";
  // An answer of blanks counts as empty. It is refused before any diagnostic line is written,
  // although diagnostics are still on.
  err = stderr_of([&] { result = record_session_file_feedback(stand_in_.models(), args); });
  EXPECT_EQ(result.error(), "an answer is 1 to 8000 characters");
  EXPECT_EQ(err, "");
}

TEST_F(PracticeTest, TwoLargestSessionFilesFinish) {
  std::string prose, dense;
  while (prose.size() < 119000) prose += "Heading line\nA sentence about payment systems and banks in Europe.\n\n";
  while (dense.size() < 120000) dense += "x";
  // Each prose block is 68 characters, so the loop stops at 1750 blocks, 119000 in all, and substr
  // cuts nothing. The dense file is exactly 120000 characters without a space or line break, the
  // other extreme for splitting into chunks.
  std::vector<PracticeSessionFileDto> files{{1, "prose.txt", true, prose.substr(0, 120000)},
                                            {2, "dense.txt", false, dense}};
  auto questions = build_session_file_questions(files);
  ASSERT_TRUE(questions.has_value()) << questions.error();
  records::PracticeQuestionDto q{std::string(64, 'a'), "Tell me about payment systems.", "heading",
                                 std::string("session-file:1"), std::string("prose.txt"),
                                 std::string("Heading line")};
  auto result = record_session_file_feedback(stand_in_.models(), {q, "Payment systems for banks.", files});
  ASSERT_TRUE(result.has_value()) << result.error();
  files[1].text += "y";
  // One more character makes 120001, just over the limit.
  EXPECT_EQ(build_session_file_questions(files).error(), "a session file is at most 120000 characters");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::practice::testing
