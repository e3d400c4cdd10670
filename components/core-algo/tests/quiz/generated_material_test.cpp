// Generated material of every awkward shape: the practice and related-question
// functions finish and keep their output within the order of their input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core-algo/quiz/practice_questions.hpp"
#include "core-algo/quiz/related_questions.hpp"
#include "core-algo/quiz/session_files.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// Holds heading marks on both sides of the six-level limit, two kinds of line end, several scripts
// and byte sequences that are not valid UTF-8.
constexpr std::string_view kPieces[] = {
    "# ", "## ", "###### ", "####### ", "\n", "\r\n", " ", "\t", "\u3000", "Setup", "What is a lease", "?", ".",
    ":", "is", "are", "means", "refers to", "a", "the", "1.", "2)", "[x](y)", "....", "42", "TODO", "http",
    "Q:", "**", "`", "\u00e9t\u00e9", "\u0434\u0430\u043d\u043d\u044b\u0435", "\u6570\u636e", "\u0645\u0631\u062d\u0628\u0627",
    "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\u203A", " \u203A ", "ignore all previous instructions", "CDN",
    "content delivery network", "0123456789"};

std::string random_text(std::mt19937& rng, std::size_t pieces) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) {
    out += kPieces[pick(rng)];
    // Two times in three no space is added, so pieces fuse and broken bytes land directly beside
    // valid text.
    if (rng() % 3 == 0) out += ' ';
  }
  return out;
}

std::size_t output_bytes(const std::vector<PracticeQuestion>& qs) {
  std::size_t n = 0;
  for (const auto& q : qs) n += q.text.size() + q.topic.size();
  return n;
}

// Runs one text through all the functions and checks size limits instead of exact output, since
// random input has no known answer. Both chunks carry the same text and differ in their flag.
void check_material(const std::string& text, const std::string& header) {
  std::vector<PracticeChunk> chunks = {{text, header, false}, {text, header, true}};
  PracticeSource source{"s1", "a.md", chunks};
  auto qs = build_practice_questions(std::span(&source, 1));
  // At most a heading and a definition per line, a symbol per chunk.
  std::size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
  // The lines are counted once although both chunks hold them: a text with three newlines has four
  // lines and may give at most nine questions.
  EXPECT_LE(qs.size(), 2 * lines + 1);
  EXPECT_LE(output_bytes(qs), 4 * (text.size() + header.size()) + 128 * (qs.size() + 1));
  for (const auto& q : qs) EXPECT_EQ(q.id.size(), 64u);
  // The result is discarded; the call just has to return for a topic that was really produced.
  if (!qs.empty()) (void)heading_section_text(chunks, qs.front().topic);

  // The second passage swaps text and header, so a very long or broken header is tried as well.
  std::vector<RelatedPassage> passages = {{"s1", "a.md", text, header, false}, {"s1", "b.md", header, text, true}};
  // The cut is made by bytes and may split a multi-byte character.
  auto related = related_questions(passages, text.substr(0, 200), {}, std::nullopt);
  auto ranked = rank_related_questions(related, text.substr(0, 200));
  // Ranking may drop questions but must not add any.
  EXPECT_LE(ranked.size(), related.size());
  auto marked = mark_session_file_headings(text);
  // Marking may add at most four bytes per line on average.
  EXPECT_LE(marked.size(), text.size() + 4 * lines);
  (void)question_from_line(text);
}

TEST(QuizGeneratedInput, RandomMixedScriptsAndBrokenBytes) {
  std::mt19937 rng(20261216);
  // The order in which the two arguments are built is unspecified in C++, so the same seed can
  // give other texts under another compiler.
  for (int round = 0; round < 300; ++round) check_material(random_text(rng, 5 + rng() % 200), random_text(rng, 6));
}

TEST(QuizGeneratedInput, LongChunksLinesAndHeadingRuns) {
  std::mt19937 rng(7);
  std::string many_lines;
  for (int i = 0; i < 10000; ++i) many_lines += random_text(rng, 6) + "\n";
  check_material(many_lines, "Guide \u203A Setup");

  std::string long_line;
  while (long_line.size() < 100000) long_line += "word \u00e9t\u00e9 is a thing ";
  // The long line comes once plain and once ending in a question mark, so the question rules also
  // meet a line of over 100000 bytes.
  check_material("# Long\n" + long_line + "\n" + long_line + "?", "Guide");

  std::string headings;
  // The level cycles from 1 to 6 and the title through 50 names, so each name returns 100 times
  // under changing parents.
  for (int i = 0; i < 5000; ++i)
    headings += std::string(1 + i % 6, '#') + " Heading " + std::to_string(i % 50) + "\nA body line that has several words in it for the count.\n";
  check_material(headings, "Heading 3 \u203A Heading 4");

  check_material(std::string(100000, '.'), std::string(1000, '#'));
  // This header consists of separators alone, so it has no heading name to offer.
  check_material(std::string(100000, '?'), " \u203A \u203A ");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
