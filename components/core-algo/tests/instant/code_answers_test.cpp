/*
 * Checks how lines of source code are matched to questions and shown as answers. Helpers turn a
 * line of a code snippet into a span or a candidate by looking it up in the text, so the offsets
 * always agree with the snippet. The cases then cover the symbol a question names, the question a
 * declaration answers, its display form, and two low-level text helpers for lines and split
 * pieces.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-algo/instant/code_answers.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

SentenceSpan line_unit(std::string_view text, std::string_view line) {
  // The first occurrence gives the start, and the end is exclusive. The line must occur in the
  // text, or npos would spoil both offsets.
  std::size_t at = text.find(line);
  return SentenceSpan{"c", std::string(line), at, at + line.size(), 0};
}

CandidateSentence line_candidate(std::string_view text, std::string_view line) {
  // Built from the same span, so both kinds of input describe identical offsets. The display
  // starts out as the plain line.
  SentenceSpan u = line_unit(text, line);
  CandidateSentence c;
  c.label = u.source;
  c.text = u.text;
  c.start = u.start;
  c.end = u.end;
  c.display = u.text;
  return c;
}

using Opt = std::optional<std::string>;
// Copies the view into an owned string, so that results and expectations have one type and compare
// by content.
Opt opt(std::optional<std::string_view> v) { return v ? Opt(std::string(*v)) : std::nullopt; }

TEST(InstantCodeAnswers, QuestionNamesDeclaredSymbol) {
  const std::string code = "import os\n\ndef parse_config(path):\n    return path\n\ndef run():\n    pass\n";
  struct Case {
    std::string question;
    std::string line;
    Opt expected;
  };
  // Case is ignored, so Parse_Config finds parse_config, but the underscore counts, so parseConfig
  // does not. The plain word "run" is not taken as a symbol even where it is declared, and a body
  // line declares nothing whatever the question names.
  const std::vector<Case> cases = {
      {"what does Parse_Config return?", "def parse_config(path):", "parse_config"},
      {"what does parseConfig return?", "def parse_config(path):", std::nullopt},
      {"where is run defined?", "def run():", std::nullopt},
      {"what does parse_config do", "    return path", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opt(question_names_declared_symbol(c.question, code, line_unit(code, c.line))), c.expected)
        << c.question;
  }
}

TEST(InstantCodeAnswers, CandidateAnswersQuestion) {
  const std::string code = "def parse_config(path):\n    return path\n\ndef run():\n    pass\n";
  struct Case {
    std::string question;
    std::string line;
    bool expected;
  };
  // The question has to cover the words of the name: "parse" and "config" together pass, "parse"
  // alone fails. "parses" counts as "parse", the one-word name run is not enough, and a body line
  // fails because it holds no declaration.
  const std::vector<Case> cases = {
      {"which function parses the config?", "def parse_config(path):", true},
      {"how do I parse the config", "def parse_config(path):", true},
      {"how do I parse", "def parse_config(path):", false},
      {"which function runs it", "def run():", false},
      {"how do I parse the config", "    return path", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_candidate_answers_question(c.question, code, line_candidate(code, c.line)), c.expected)
        << c.question << " / " << c.line;
  }
}

TEST(InstantCodeAnswers, CandidateDisplay) {
  const std::string code = "fn helper() {}\npub fn loadUserProfile(id: u32) -> Profile {\n";
  // The name is split at its capitals and put in lower case ahead of the untouched line, which
  // gives ordinary words for a question to match.
  EXPECT_EQ(code_candidate_display(code, line_candidate(code, "pub fn loadUserProfile(id: u32) -> Profile {")),
            Opt("load user profile: pub fn loadUserProfile(id: u32) -> Profile {"));
  CandidateSentence across = line_candidate(code, "fn helper() {}");
  // Stretches the span over both lines while the text stays one line. A span that crosses a line
  // break has no single declaration to show.
  across.end = code.size();
  EXPECT_EQ(code_candidate_display(code, across), std::nullopt);
}

TEST(InstantCodeAnswers, CodeLineOfSpan) {
  const std::string text = "first\r\nsecond line\nthird";
  EXPECT_EQ(opt(code_line_of_span(text, 0, 5)), Opt("first"));
  // Offsets 7 to 13 cover just "second", yet the whole line comes back. In the first check the
  // line ends before its carriage return.
  EXPECT_EQ(opt(code_line_of_span(text, 7, 13)), Opt("second line"));
  EXPECT_EQ(opt(code_line_of_span(text, 19, 24)), Opt("third"));
  // Offsets 2 to 10 run across the break after "first", and 99 lies past the end of the
  // 24-character text. Both give nothing instead of a shortened line.
  EXPECT_EQ(opt(code_line_of_span(text, 2, 10)), std::nullopt);
  EXPECT_EQ(opt(code_line_of_span(text, 2, 99)), std::nullopt);
}

TEST(InstantCodeAnswers, ShortSplitPiecesSkipLongOnes) {
  const std::string long_piece(200, 'x');
  // One character under the 200 that is skipped, so the pair fixes the limit exactly.
  const std::string almost(199, 'y');
  std::vector<std::string_view> pieces = {"a", long_piece, almost, long_piece};
  std::size_t i = 0;
  auto next = [&]() -> std::optional<std::string_view> {
    // Keeps returning nothing once the list is used up, which lets the last check ask again after
    // the end.
    if (i == pieces.size()) return std::nullopt;
    return pieces[i++];
  };
  EXPECT_EQ(short_split_pieces_next(next), std::optional<std::string_view>("a"));
  EXPECT_EQ(short_split_pieces_next(next), std::optional<std::string_view>(almost));
  // The last piece is too long, so skipping it has to run on to the end of the source and report
  // that, not hand the piece back.
  EXPECT_EQ(short_split_pieces_next(next), std::nullopt);
  EXPECT_EQ(short_split_pieces_next(next), std::nullopt);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
