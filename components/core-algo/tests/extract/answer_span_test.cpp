/*
 * Checks how a matched range of a passage is trimmed and then widened until it reads as a complete
 * answer. Spans carry their text along with half-open byte offsets into the passage, so text and
 * offsets have to agree. The extraction tests go through span_of, which locates a sentence and
 * hands its range to extract_answer_span, while the sequel and code tests build a starting span
 * with make_answer_span and pass it to an extender. Other tests check the line and word predicates
 * by themselves.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-algo/extract/answer_span.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// Span of the first occurrence of `sentence` in `passage`.
AnswerSpan span_of(const std::string& passage, const std::string& sentence) {
  std::size_t at = passage.find(sentence);
  // ASSERT macros work only in functions returning void, so this helper uses EXPECT and streams
  // the sentence to show which table row has a mismatch with its passage.
  EXPECT_NE(at, std::string::npos) << sentence;
  return extract_answer_span(passage, at, at + sentence.size());
}

// Offsets move together with the trimmed text: range 2 to 8 covers "  cd \n" and shrinks to 4 to
// 6. A range of blanks only collapses to an empty span at its end, here 4, not at its start.
TEST(AnswerSpan, MakeTrimsAndPlacesOffsets) {
  const std::string p = "ab  cd \n";
  EXPECT_EQ(make_answer_span(p, 2, 8), (AnswerSpan{"cd", 4, 6}));
  EXPECT_EQ(make_answer_span(p, 2, 4), (AnswerSpan{"", 4, 4}));
  EXPECT_EQ(make_answer_span(p, 0, 2), (AnswerSpan{"ab", 0, 2}));
}

// Ranges leave out the newline but keep a carriage return, so the first line of "a\r\nbc" is 0 to
// 2. There is always at least one line, and a trailing newline opens a last empty one, such as 2
// to 2 for "a\n".
TEST(AnswerSpan, LineRanges) {
  EXPECT_EQ(line_ranges(""), (LineRanges{{0, 0}}));
  EXPECT_EQ(line_ranges("a\n"), (LineRanges{{0, 1}, {2, 2}}));
  EXPECT_EQ(line_ranges("a\r\nbc"), (LineRanges{{0, 2}, {3, 5}}));
}

// Each row searches for a sentence that is unique in its passage or meant to match at its first
// occurrence, because span_of takes the first hit. The row name is printed on failure.
TEST(AnswerSpan, ExtractRules) {
  struct Case {
    const char* name;
    std::string passage;
    std::string sentence;
    std::string want;
  };
  const std::string fenced = "Intro\n```\nline one\nrun it now\nmore\n```\nAfter.";
  // A hit inside a backtick fence takes the whole block with its markers, or runs to the end when
  // the fence is never closed. A hit in a list item reaches back to the item's marker, but a blank
  // line stops that walk. Openers such as "However" or "This" pull in the sentence before, though
  // not a heading or text from an earlier paragraph; the dot in 2.5 does not end a sentence. A
  // label on its own line takes the table or list below it, unless text stands directly above or
  // the span ends mid-line.
  const std::vector<Case> cases = {
      {"fence closed", fenced, "run it now", "```\nline one\nrun it now\nmore\n```"},
      {"fence open to end", "```\nx\nrun it now\nmore", "run it now", "```\nx\nrun it now\nmore"},
      {"tilde fences do not count", "~~~\nrun it now\n~~~", "run it now", "run it now"},
      {"list continuation", "Steps:\n- Install the agent\non every host\n- Next", "on every host",
       "- Install the agent\non every host"},
      {"numbered item", "1) Open the panel\n2) Click save", "Click save", "2) Click save"},
      {"blank stops list walk", "- Item\n\nStandalone text here.", "Standalone text here.", "Standalone text here."},
      {"referring opener", "The default limit is 10. However, the limit is 50.", "However, the limit is 50.",
       "The default limit is 10. However, the limit is 50."},
      {"heading not prepended", "## Limits\nHowever, the limit is 50.", "However, the limit is 50.",
       "However, the limit is 50."},
      {"decimal does not stop", "Version 2.5 is current. This applies to all hosts.", "This applies to all hosts.",
       "Version 2.5 is current. This applies to all hosts."},
      {"ellipsis", "He waited... It was late.", "It was late.", ". It was late."},
      {"paragraph break", "Old text.\n\nFirst part\nthen second.", "then second.", "First part\nthen second."},
      {"opener at start", "It works.", "It works.", "It works."},
      {"table follows label", "Intro.\n\nPorts\n\n| a | b |\n| 1 | 2 |\n| 3 | 4 |\nAfter", "Ports",
       "Ports\n\n| a | b |\n| 1 | 2 |\n| 3 | 4 |"},
      {"list follows", "Options:\n- one\n- two\nend", "Options:", "Options:\n- one\n- two\nend"},
      {"plain line follows", "Ports\n\nSome words.", "Ports", "Ports"},
      {"mid-line span not extended", "Ports are: here\n| a |", "Ports are:", "Ports are:"},
      {"line above not blank", "Above\nPorts\n| a |", "Ports", "Ports"},
  };
  for (const auto& c : cases) EXPECT_EQ(span_of(c.passage, c.sentence).text, c.want) << c.name;

  // Twelve table rows are the most that get attached to a label. With thirteen the table is left
  // out altogether instead of being cut short, so the answer is just "Ports".
  std::string big = "Ports\n\n";
  for (int i = 0; i < 13; ++i) big += "| r |\n";
  EXPECT_EQ(span_of(big, "Ports").text, "Ports");
  std::string twelve = "Ports\n";
  for (int i = 0; i < 12; ++i) twelve += "| r |\n";
  // The expected end is one less than the size because the newline after the last row stays
  // outside the span.
  EXPECT_EQ(span_of(twelve, "Ports").end, twelve.size() - 1);
}

// The passage is 10 bytes long, so 5 to 10 includes the final newline, which is trimmed, and 10 to
// 10 is an empty range at the very end. Both, and an empty passage, must give a result without
// failing.
TEST(AnswerSpan, ExtractOddRangesDoNotFail) {
  const std::string p = "One.\nTwo.\n";
  EXPECT_EQ(extract_answer_span(p, 5, 10).text, "Two.");
  EXPECT_EQ(extract_answer_span(p, 10, 10).text, "");
  EXPECT_EQ(extract_answer_span("", 0, 0).text, "");
}

// The cue has to be a whole word in any letter case: "afterwards" counts, while "aftermath" and
// "sincerely" only share its first letters.
TEST(AnswerSpan, AsksAboutSequel) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"What happened after the launch?", true}, {"Since when?", true}, {"And AFTERWARDS?", true},
      {"What is the aftermath?", false},         {"", false},            {"sincerely yours", false}};
  for (const auto& [q, want] : cases) EXPECT_EQ(asks_about_sequel(q), want) << q;
}

// Only the directly following sentence is added, and only if it opens by referring back, as "Since
// then" does. "Since 2020" names its own date, and "After thatcher's" merely begins with the
// letters of "after that". A paragraph break blocks the extension, and a sentence without a full
// stop runs to the end of the passage.
TEST(AnswerSpan, ExtendWithSequel) {
  const std::string first = "She joined in 2019.";
  struct Case {
    std::string rest;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" Since then, she has led the group. Other.", first + " Since then, she has led the group."},
      {" SINCE THEN she led it", first + " SINCE THEN she led it"},
      {" Since 2020 the group has grown.", first},
      {" After thatcher's visit, it rained.", first},
      {"\n\nSince then, she has led the group.", first},
      {"", first},
  };
  for (const auto& c : cases) {
    std::string p = first + c.rest;
    // The starting span covers exactly the first sentence, so whatever is gained comes from the
    // row's rest.
    EXPECT_EQ(extend_span_with_sequel(p, make_answer_span(p, 0, first.size())).text, c.want) << c.rest;
  }
}

// A comment grows downwards over the declaration below it, even across a blank line, up to the end
// of that block. A docstring grows both ways: up to the def line above and down through the body.
// Without a declaration in the right place, or when the span is code already, the text stays as it
// was.
TEST(AnswerSpan, ExtendCodeSpan) {
  struct Case {
    const char* name;
    std::string passage;
    std::string span;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"comment above fn", "// Returns the port.\npub fn port(&self) -> u16 {\n    self.port\n}\nrest",
       "// Returns the port.", "// Returns the port.\npub fn port(&self) -> u16 {\n    self.port\n}"},
      {"comment above let", "// Limit.\n\nlet limit = 10;\nx", "// Limit.", "// Limit.\n\nlet limit = 10;"},
      {"no declaration", "// Compute.\nx = compute()", "// Compute.", "// Compute."},
      {"code span unchanged", "let a = 1;\nlet b = 2;", "let a = 1;", "let a = 1;"},
      {"docstring under def",
       "def handler(event):\n    \"\"\"Handle it.\"\"\"\n    return 1\n\nother = 2", "\"\"\"Handle it.\"\"\"",
       "def handler(event):\n    \"\"\"Handle it.\"\"\"\n    return 1"},
      {"docstring without declaration", "x = 1\n\"\"\"Doc.\"\"\"", "\"\"\"Doc.\"\"\"", "\"\"\"Doc.\"\"\""},
      {"docstring on line 0", "\"\"\"Doc.\"\"\"\ndef f():\n  pass", "\"\"\"Doc.\"\"\"", "\"\"\"Doc.\"\"\""},
  };
  for (const auto& c : cases) {
    std::size_t at = c.passage.find(c.span);
    AnswerSpan s = make_answer_span(c.passage, at, at + c.span.size());
    EXPECT_EQ(extend_code_span(c.passage, s).text, c.want) << c.name;
  }
  // A body that runs past eight lines after the def keeps the span's own end.
  std::string longer = "def f(a):\n    '''Doc.'''\n";
  for (int i = 0; i < 9; ++i) longer += "    x = 1\n";
  // The first line takes 10 bytes with its newline and the indent 4, so the 10-byte docstring lies
  // at 14 to 24. The result still starts at the def line.
  AnswerSpan doc = make_answer_span(longer, 14, 24);
  EXPECT_EQ(extend_code_span(longer, doc).text, "def f(a):\n    '''Doc.'''");
}

TEST(AnswerSpan, CodeBlockEnd) {
  struct Case {
    std::string passage;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"if (ok) { return 1; }", std::nullopt},
      {"const total =\n  a + b;", 1},
      {"fn f() {\n  x\n}\n", 2},
      {"def f():\n  a\n\n  b\nc", 3},
      {"def f():\nc", std::nullopt},
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"fn f() {\n1\n2\n3\n4\n5\n6\n7\n8\n9\n}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(code_block_end(c.passage, line_ranges(c.passage), 0), c.want) << c.passage;
}

// All four predicates run on each line, because they are not exclusive: "* item" is both a comment
// line and a list item, and a constant also counts as a declaration. Constants must start in the
// first column, have an all-capital name longer than one letter, and be followed by a single
// equals sign; a later "==" in the value does no harm. A list marker needs a blank after it, which
// rules out "-item" and "3.5 apples".
TEST(AnswerSpan, LineTests) {
  struct Case {
    std::string line;
    bool comment, declaration, constant, list_item;
  };
  const std::vector<Case> cases = {
      {"  // note", true, false, false, false},
      {"*", true, false, false, false},
      {"/", false, false, false, false},
      {"\"\"\"Doc", true, false, false, false},
      {"pub fn x()", false, true, false, false},
      {"  async def f():", false, true, false, false},
      {"publicity = 1", false, false, false, false},
      {"MAX_RETRIES = 5", false, true, true, false},
      {"API_KEY: str = 'x'", false, true, true, false},
      {"URL = a == b", false, true, true, false},
      {"X = 1", false, false, false, false},
      {"    MAX = 5", false, false, false, false},
      {"MAX == 5", false, false, false, false},
      {"Max = 5", false, false, false, false},
      {"* item", true, false, false, true},
      {"- item", false, false, false, true},
      {"  12. item", false, false, false, true},
      {"3) item", false, false, false, true},
      {"3.5 apples", false, false, false, false},
      {"-item", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_comment_or_marker_line(c.line), c.comment) << c.line;
    EXPECT_EQ(starts_with_declaration_keyword(c.line), c.declaration) << c.line;
    EXPECT_EQ(is_top_level_constant_assignment(c.line), c.constant) << c.line;
    EXPECT_EQ(is_list_item_line(c.line), c.list_item) << c.line;
  }
}

// This match is case-sensitive and treats a hyphen as part of the word, so "launch" is not found
// in "pre-launch". The search has to go on after a rejected hit, as "relaunch launch" shows. An
// accented letter also continues a word, which keeps "caf" from matching in "café".
TEST(AnswerSpan, ContainsWholeWord) {
  struct Case {
    std::string text, term;
    bool want;
  };
  const std::vector<Case> cases = {
      {"pre-launch checks", "launch", false}, {"launch, then", "launch", true}, {"Launch", "launch", false},
      {"relaunch launch", "launch", true},    {"aaa", "aa", false},            {"x", "", false},
      {"café bar", "caf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_whole_word(c.text, c.term), c.want) << c.text << "|" << c.term;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
