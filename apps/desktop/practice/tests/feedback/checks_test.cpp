// The question and answer checks of a feedback: each refusal with its text,
// before anything is searched, embedded, stored or written to standard error.
#include <gtest/gtest.h>

#include <cctype>

#include "core-algo/quiz/practice_questions.hpp"
#include "support/practice_fixture.hpp"

namespace bv::practice::testing {
namespace {
namespace BV_UNITY_ID {

using records::PracticeFeedbackArgs;
using records::PracticeQuestionDto;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// The id is computed from the text before the text is moved into the question; the other order
// would hash an emptied string.
PracticeQuestionDto asked(std::string text) {
  PracticeQuestionDto q;
  q.id = core_algo::asked_question_id(text);
  q.text = std::move(text);
  q.origin = "asked";
  return q;
}

// A question that passes the checks as it stands, so a case that changes one field is refused for
// that field alone. Its id has the right form but is not derived from the text, which is allowed
// for this origin.
PracticeQuestionDto symbol_question() {
  return {std::string(64, 'a'), "What does parse_token do?", "symbol", std::string("kept"), std::string("a.rs"),
          std::string("parse_token")};
}

struct CheckCase {
  const char* name;
  PracticeFeedbackArgs args;
  std::optional<std::string> error;  // none: the checks pass
};

std::vector<CheckCase> check_cases() {
  std::vector<CheckCase> cases;
  // The fixed answer is valid, so a refusal in these cases can come only from the question.
  auto with_question = [](PracticeQuestionDto q) { return PracticeFeedbackArgs{std::move(q), "An answer.", {}, {}}; };
  {
    auto q = symbol_question();
    q.origin = "Heading";
    cases.push_back({"capitalised origin", with_question(q), "unknown question origin"});
  }
  // One character short and one over, on either side of the 64 that is accepted.
  for (std::size_t size : {63u, 65u}) {
    auto q = symbol_question();
    q.id = std::string(size, 'b');
    cases.push_back({"id length", with_question(q), "a question id is 64 hex characters"});
  }
  {
    auto q = symbol_question();
    // The length stays 64 and g is the first letter past the hex digits, so only the digit check
    // can refuse it.
    q.id[10] = 'g';
    cases.push_back({"id with g", with_question(q), "a question id is 64 hex characters"});
  }
  {
    auto q = symbol_question();
    // Capitals are accepted as hex here, so the refusal of the capitalised asked id below comes
    // from comparing it with the id computed from the text.
    q.id = std::string(64, 'F');
    cases.push_back({"upper-case hex of another origin", with_question(q), std::nullopt});
  }
  {
    auto q = asked("How do deploys run?");
    for (char& c : q.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    cases.push_back({"asked id in capitals", with_question(q), "not this question's id"});
  }
  cases.push_back({"asked id right", with_question(asked("How do deploys run?")), std::nullopt});
  {
    auto q = symbol_question();
    // 500 of these are 1500 bytes and still pass, which shows that the limit counts characters,
    // not bytes.
    q.text = repeat("\u20ac", 500);  // three bytes each
    cases.push_back({"500 three-byte characters", with_question(q), std::nullopt});
    q.text = repeat("\u20ac", 501);
    cases.push_back({"501 characters", with_question(q), "a question is 1 to 500 characters"});
    q.text = "   ";
    cases.push_back({"blank question", with_question(q), "a question is 1 to 500 characters"});
  }
  {
    auto q = symbol_question();
    q.origin = "heading";
    // An empty source counts as no source: it is refused for a heading question and accepted for
    // an asked one.
    q.source_id = "";
    cases.push_back({"heading with empty source", with_question(q),
                     "a question from the notes names its source; one asked before names none"});
    auto a = asked("Why now?");
    a.source_id = "";
    cases.push_back({"asked with empty source", with_question(a), std::nullopt});
    a.source_id = "kept";
    cases.push_back({"asked with a source", with_question(a),
                     "a question from the notes names its source; one asked before names none"});
  }
  {
    PracticeFeedbackArgs args{symbol_question(), std::string(8000, 'x'), {}, {}};
    cases.push_back({"8000-character answer", args, std::nullopt});
    args.answer = std::string(8001, 'x');
    cases.push_back({"8001-character answer", args, "an answer is 1 to 8000 characters"});
    // The ideographic space U+3000 is white space too, so the answer is blank although it is not
    // empty.
    args.answer = " \n\t\u3000";
    cases.push_back({"blank answer", args, "an answer is 1 to 8000 characters"});
  }
  return cases;
}

TEST_F(PracticeTest, ChecksRefuseWithTheirTextsBeforeAnyWorkOrDiagnosticLine) {
  DiagnosticsOn diagnostics;
  for (const CheckCase& c : check_cases()) {
    SCOPED_TRACE(c.name);
    // The question check alone knows nothing of the answer, so it must pass for the cases whose
    // error is about the answer.
    EXPECT_EQ(validate_practice_question(c.args.question).has_value(),
              !c.error || c.error->starts_with("an answer"));
    // The cases share one fixture, and a search left by an earlier passing case would fail the
    // emptiness check of the next refused one.
    stand_in_.searches.clear();
    Result<records::PracticeFeedback> result;
    const std::string err = stderr_of([&] { result = feedback(c.args); });
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(err, "");
      EXPECT_TRUE(stand_in_.searches.empty());
    } else {
      // Past the checks: the passage search runs, finds nothing, and the
      // attempt is stored with its line.
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->no_answer);
      EXPECT_NE(err.find("[PR-01] practice_feedback "), std::string::npos);
    }
  }
  // One attempt for each case without an error: the upper-case id, the right asked id, 500
  // characters, the asked question with an empty source and the 8000-character answer.
  EXPECT_EQ(attempts(), "5");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::practice::testing
