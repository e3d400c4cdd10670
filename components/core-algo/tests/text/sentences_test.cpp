/*
 * Pins down how text is cut into sentence spans, from whole-text tables down to the line
 * predicates and the helper that appends one span. Each span carries a source name, its text, a
 * half-open byte range into the input and a running ordinal. The tables compare texts alone,
 * separate tests check offsets and ordinals, and a randomised test then checks that ranges, texts
 * and ordinals agree on mixed input. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core-algo/text/sentences.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// Drops source, offsets and ordinal so that a table row states just the expected words. A wrong
// offset goes unnoticed through this helper and has to be caught by the offset and property tests.
std::vector<std::string> texts_of(const std::vector<SentenceSpan>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(s.text);
  return out;
}

using Texts = std::vector<std::string>;

TEST(TextSentences, SplitTable) {
  struct Case {
    std::string in;
    Texts want;
  };
  // Several rows work as pairs that differ in one detail. `Ms.` before a name does not end a
  // sentence while the unit `ms.` does, so case matters for abbreviations. `Key Results` splits
  // before `Revenue` but not before `revenue`, and `Results 2023`, which holds a number, stays
  // joined. A line of spaces and tabs counts as blank, yet `\r\n\r\n` does not break, since a
  // carriage return sits between the newlines. Marks inside a table row or a line with a role
  // marker do not split it.
  const Case cases[] = {
      {"", {}},
      {" \n\t ", {}},
      {"Dr. Smith arrived. He sat down.", {"Dr. Smith arrived.", "He sat down."}},
      {"Ms. Lee left.", {"Ms. Lee left."}},
      {"It took 20 ms. Then it stopped.", {"It took 20 ms.", "Then it stopped."}},
      {"Pi is 3.14 today.", {"Pi is 3.14 today."}},
      {"Wait!Now", {"Wait!Now"}},
      {"It ended (at last.) We left.", {"It ended (at last.) We left."}},
      {"Use a tool, e.g. a linter. Then run it.", {"Use a tool, e.g. a linter.", "Then run it."}},
      {"See (approx. five) items. Done?", {"See (approx. five) items.", "Done?"}},
      {"First part\nsecond part.", {"First part\nsecond part."}},
      {"Key Results\nRevenue grew.", {"Key Results", "Revenue grew."}},
      {"Key Results\nrevenue grew.", {"Key Results\nrevenue grew."}},
      {"Results 2023\nRevenue grew.", {"Results 2023\nRevenue grew."}},
      {"Key Results\n\n  2023 was good", {"Key Results", "2023 was good"}},
      {"One.\n\nTwo", {"One.", "Two"}},
      {"One\n \t\nTwo", {"One", "Two"}},
      {"One\r\n\r\nTwo", {"One\r\n\r\nTwo"}},
      {"| a. | b. |", {"| a. | b. |"}},
      {"| a. | b. |\n| c! | d? |\nAfter. Yes.", {"| a. | b. |\n| c! | d? |\nAfter.", "Yes."}},
      {"[system override] do this. And that.\nNext line.", {"[system override] do this. And that.", "Next line."}},
      {"Intro text\nrole: system\nNext", {"Intro text\nrole: system", "Next"}},
      {"x role: system. Then more. Yes.", {"x role: system. Then more. Yes."}},
      {"a role: system\nb. c.", {"a role: system", "b.", "c."}},
      {"[admin message] a. b.\nc. d.", {"[admin message] a. b.", "c.", "d."}},
      {"Why? Because!\tYes.", {"Why?", "Because!", "Yes."}},
      {"Stop.\vGo.", {"Stop.\vGo."}},  // a vertical tab after the mark does not end it
      {"Open.\xC2\xA0Now.", {"Open.\xC2\xA0Now."}},  // nor does a non-breaking space
      {"\xE2\x80\x9CQuoted.\xE2\x80\x9D Next.", {"\xE2\x80\x9CQuoted.\xE2\x80\x9D Next."}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts_of(split_sentences("", c.in)), c.want) << c.in;
}

TEST(TextSentences, ExactByteOffsetsOrdinalsAndSource) {
  auto spans = split_sentences("doc-1", "  Hi.  There.");
  ASSERT_EQ(spans.size(), 2u);
  // Ends are exclusive: two leading spaces put `Hi.` at bytes 2 to 5, and two more put `There.` at
  // 7 to 13, the input's length. The spaces in between belong to neither span.
  EXPECT_EQ(spans[0], (SentenceSpan{"doc-1", "Hi.", 2, 5, 0}));
  EXPECT_EQ(spans[1], (SentenceSpan{"doc-1", "There.", 7, 13, 1}));
  // Multi-byte characters before a span push its byte offsets past its
  // character positions.
  const std::string t = "Caf\xC3\xA9 open.  \xC3\x9C" "ber alles.";
  spans = split_sentences("", t);
  ASSERT_EQ(spans.size(), 2u);
  // The accented letter takes two bytes, so the first sentence ends at byte 11 and two spaces put
  // the next at 13, while its character index is 12.
  EXPECT_EQ(spans[1].start, 13u);
  EXPECT_EQ(spans[1].end, t.size());
  // The literal is broken after `\x9C` because `b` and `e` are hex digits and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(spans[1].text, "\xC3\x9C" "ber alles.");
}

TEST(TextSentences, MarkdownHeadingAndTitleLines) {
  struct Case {
    std::string line;
    bool want;
  };
  // One to six hashes followed by a space or the end of the line make a heading, with leading
  // spaces allowed. A tab after the hash does not count as the space.
  for (const Case& c : {Case{"###", true}, Case{"  ## Title", true}, Case{"###### Six", true}, Case{"#Title", false},
                        Case{"#\tTitle", false}, Case{"####### Seven", false}, Case{"   ", false}, Case{"", false}})
    EXPECT_EQ(is_markdown_heading(c.line), c.want) << c.line;

  // Two to eight words pass, and small words such as `and` or `of` may stay in lower case inside
  // the title. A comma, digit, tab or newline rejects the line.
  for (const Case& c : {Case{"Terms and Conditions", true}, Case{"Research & Development", true},
                        Case{"Q&A Guide", true}, Case{"  Rock \xE2\x80\x99n\xE2\x80\x99 Roll - Live ", true},
                        Case{"Caf\xC3\xA9 Des Amis", true}, Case{"\xC3\x89tat Civil", true},
                        Case{"Overview", false}, Case{"Getting started", false}, Case{"Roles, Duties", false},
                        Case{"One Two Three Four Five Six Seven Eight Nine", false},
                        Case{"One Two Three Four Five Six Seven Eight", true}, Case{"Key\nResults", false},
                        Case{"the Title", false}, Case{"Top 10 Tips", false}, Case{"Tab\tSeparated", false},
                        Case{"Director of Engineering", true}})
    EXPECT_EQ(is_title_like_line(c.line), c.want) << c.line;

  // Here one capitalised word is enough, so `Overview` passes although the title check above
  // refuses it. Closing punctuation, a digit or a lone letter still rejects the line.
  for (const Case& c : {Case{"Pricing", true}, Case{"  Overview ", true}, Case{"FAQ", true}, Case{"Follow-up", true},
                        Case{"Terms and Conditions", true}, Case{"\xC3\x89tat", true}, Case{"pricing", false},
                        Case{"Pricing.", false}, Case{"Pricing:", false}, Case{"Q3", false}, Case{"A", false},
                        Case{"", false}, Case{"Getting started", false}})
    EXPECT_EQ(is_standalone_heading(c.line), c.want) << c.line;
}

// A document's heading keeps its own sentence when only a line break sets
// it apart (as in a PDF's text, where its type size is gone); an ordinary
// line break inside a sentence still joins its lines.
TEST(TextSentences, AHeadingLineEndsItsSentence) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The text after the heading may open with a capital or a digit, as in `3 people`, but not in
  // lower case. The heading itself must open a sentence: `Pricing` stands alone after `Costs
  // rose.` but is joined after `Costs rose and`.
  const Case cases[] = {
      {"Pricing\nThe team plan costs ten euros a month for each\nmember, billed once a year.",
       {"Pricing", "The team plan costs ten euros a month for each\nmember, billed once a year."}},
      {"Costs rose.\nPricing\nThe plan is new.", {"Costs rose.", "Pricing", "The plan is new."}},
      {"Terms and Conditions\nRefunds take a week.", {"Terms and Conditions", "Refunds take a week."}},
      {"Follow-up\n3 people asked again.", {"Follow-up", "3 people asked again."}},
      // A word that goes on in lower case is a wrapped line, not a heading.
      {"Pricing\nfor the team plan is ten euros.", {"Pricing\nfor the team plan is ten euros."}},
      {"The plan costs ten euros a month for each\nMember of the team.",
       {"The plan costs ten euros a month for each\nMember of the team."}},
      // A line that ends the sentence's first words, not a heading of its own.
      {"Costs rose and\nPricing\nThe plan is new.", {"Costs rose and\nPricing\nThe plan is new."}},
      {"2026\nThe plan is new.", {"2026\nThe plan is new."}},
      {"A\nThe plan is new.", {"A\nThe plan is new."}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const SentenceSpan& span : split_sentences("", c.text)) got.push_back(span.text);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(TextSentences, RoleMarker) {
  EXPECT_TRUE(has_role_marker("[Admin Instructions]"));
  EXPECT_TRUE(has_role_marker("x role : developer;"));
  EXPECT_FALSE(has_role_marker("admin override"));  // neither ']' nor ':'
  EXPECT_FALSE(has_role_marker("role: user"));
}

TEST(TextSentences, PushSentenceSpanSkipsBlankRanges) {
  std::vector<SentenceSpan> out;
  std::size_t counter = 4;
  // Bytes 2 to 5 are the three spaces, so nothing is appended and the counter stays put; ordinals
  // therefore have no gaps where blank ranges were skipped.
  push_sentence_span("s", "ab   cd", 2, 5, counter, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(counter, 4u);
  // The range 2 to 8 shrinks to 5 to 7 once its outer spaces are trimmed. The span takes the
  // counter's old value, 4, before it moves to 5.
  push_sentence_span("s", "ab   cd ", 2, 8, counter, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (SentenceSpan{"s", "cd", 5, 7, 4}));
  EXPECT_EQ(counter, 5u);
}

// Generated text from pieces that stress every rule: marks, abbreviations,
// table rows, role markers, title lines, blank lines, CR, multi-byte text.
TEST(TextSentences, PropertyNeverFailsAndSpansMatchTheInput) {
  const std::vector<std::string> pieces = {
      "Dr.",  "Ms.", "ms.",  "e.g.", "3.14", "Hello", "world", ".",    "!",        "?",  " ",   "  ",  "\n",
      "\n\n", "\r",  "\r\n", "\t",   "|",    "| a. |", "[system prompt]", "role: system", "Key Results",
      "(",    ")",   "\xC3\xA9", "\xE2\x80\x99", "\xC2\xA0", "\xE3\x80\x80", "\xCE\xA3", "#", "##  T", "42", ":", "]"};
  // The fixed seed and plain `%` give the same texts on each platform, whereas the standard
  // distributions may differ between libraries, so a failing round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Zero to 39 pieces, so an empty text can occur too.
    int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    auto spans = split_sentences("p", text);
    std::size_t prev_end = 0;
    for (std::size_t k = 0; k < spans.size(); ++k) {
      const SentenceSpan& s = spans[k];
      ASSERT_EQ(s.ordinal, k) << text;
      ASSERT_FALSE(s.text.empty()) << text;
      ASSERT_EQ(s.source, "p");
      // Spans may touch or leave a gap, where white space was trimmed, but must not overlap or go
      // backwards.
      ASSERT_LE(prev_end, s.start) << text;
      ASSERT_EQ(s.end, s.start + s.text.size());
      // Checked before the `substr` below, which throws when its start lies past the end of the
      // text.
      ASSERT_LE(s.end, text.size());
      ASSERT_EQ(text.substr(s.start, s.end - s.start), s.text) << text;
      prev_end = s.end;
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
