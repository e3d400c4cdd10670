// Generated answers, materials and vectors: answer coverage keeps its index
// and fraction invariants, and long or number-heavy answers finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core-algo/quiz/answer_coverage.hpp"
#include "core-algo/quiz/number_facts.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// Opposed words, negations, number words, clause separators and line markers are mixed so that
// random texts reach many of the rules. The long number is 2^64, one more than an unsigned 64-bit
// integer can hold, and "\xff" is not valid UTF-8.
constexpr std::string_view kWords[] = {
    "cache", "reads", "writes", "faster", "slower", "never", "always", "not", "no", "one", "first", "second",
    "by", "was", "approved", "my", "manager", "i", "we", "five", "minutes", "300", "seconds", "june", "twenty",
    "hundred", "and", "across", "within", "deletes", "shared", ",", ";", ", but", ".", "\n", "- ", "# ", "| x |",
    "\u00e9t\u00e9", "\xff", "n't", "don\u2019t", "18446744073709551616", "0"};

std::string random_text(std::mt19937& rng, std::size_t words) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    out += kWords[pick(rng)];
    // The space keeps neighbouring entries from fusing into one word; it also indents a marker
    // drawn right after a newline.
    out += ' ';
  }
  return out;
}

std::vector<std::vector<float>> random_vectors(std::mt19937& rng, std::size_t count) {
  std::uniform_real_distribution<float> value(-1, 1);
  std::vector<std::vector<float>> out(count);
  for (auto& v : out) {
    // Lengths run from 0 to 5, so empty vectors and vectors of unequal length meet in one
    // comparison.
    v.resize(rng() % 6);
    for (auto& x : v) {
      // About one component in eight is zero and one in eight is NaN, which brings in zero norms
      // and undefined similarities.
      switch (rng() % 8) {
        case 0: x = 0; break;
        case 1: x = std::numeric_limits<float>::quiet_NaN(); break;
        default: x = value(rng);
      }
    }
  }
  return out;
}

bool ascending_below(const std::vector<std::size_t>& v, std::size_t bound) {
  // Sorted order alone would let equal neighbours through, so the second check makes the order
  // strict.
  return std::is_sorted(v.begin(), v.end()) && std::adjacent_find(v.begin(), v.end()) == v.end() &&
         std::all_of(v.begin(), v.end(), [&](std::size_t i) { return i < bound; });
}

TEST(AnswerCoverageGenerated, IndicesInRangeDisjointAndFractionOfTheChecklist) {
  std::mt19937 rng(1216);
  for (int round = 0; round < 200; ++round) {
    std::string material = random_text(rng, 10 + rng() % 80);
    std::string answer = random_text(rng, rng() % 60);
    auto checklist = coverage_checklist(material, random_text(rng, rng() % 6));
    auto answers = split_answer_sentences(answer);
    auto sources = source_sentences(material);
    // The count runs from 0 to one more than the list size, so vectors may be absent, too few or
    // too many.
    auto cv = random_vectors(rng, rng() % (checklist.size() + 2));
    auto av = random_vectors(rng, rng() % (answers.size() + 2));
    auto sv = random_vectors(rng, rng() % (sources.size() + 2));
    std::vector<std::string> texts = {material};
    CoverageInput in{"q", checklist, cv, answers, av, sources, sv, texts};
    CoverageResult got = answer_coverage(in);
    // A checklist sentence without a vector is not judged and appears in neither list.
    std::size_t judged = std::min(checklist.size(), cv.size());
    EXPECT_TRUE(ascending_below(got.covered, judged));
    EXPECT_TRUE(ascending_below(got.missed, judged));
    EXPECT_EQ(got.covered.size() + got.missed.size(), judged);
    EXPECT_TRUE(ascending_below(got.not_in_notes, std::min(answers.size(), av.size())));
    EXPECT_GE(got.coverage, 0.0);
    EXPECT_LE(got.coverage, 1.0);
    // The divisor is the full checklist, not the judged part: with 10 sentences, 4 vectors and all
    // 4 covered, the result is 0.4. An empty checklist gives 0 instead of a division by zero.
    double want = checklist.empty() ? 0.0 : static_cast<double>(got.covered.size()) / checklist.size();
    EXPECT_EQ(got.coverage, want);
  }
}

TEST(AnswerCoverageGenerated, LongAnswersAndLongDigitStringsFinish) {
  std::string clauses;
  while (clauses.size() < 8000) clauses += "cache reads faster, but writes slower; no cache, while reads ";
  std::string digits;
  // Forty digits are far beyond the 20 that a 64-bit integer can need, so these numbers cannot be
  // read as plain integers.
  for (int i = 0; i < 50; ++i) digits += std::string(40, '9') + " minutes and " + std::string(40, '7') + " GB. ";
  std::string checklist_text = "Cache reads are faster than disk reads. Writes go to the shared log first.";
  std::vector<std::string> checklist = coverage_checklist(checklist_text, "");
  ASSERT_FALSE(checklist.empty());
  // These vectors point the same way as the answer vectors below, so the cosine is about 1 for
  // every pair and similarity rules no pair out.
  std::vector<std::vector<float>> cv(checklist.size(), std::vector<float>(8, 0.5f));
  for (const std::string& answer : {clauses, digits, std::string(8000, 'a'), std::string(8000, ',')}) {
    auto answers = split_answer_sentences(answer);
    // Sized from the split result, so an answer that yields no sentences simply has no vectors.
    std::vector<std::vector<float>> av(answers.size(), std::vector<float>(8, 0.25f));
    std::vector<std::string> texts = {checklist_text};
    CoverageInput in{"q", checklist, cv, answers, av, checklist, cv, texts};
    auto got = answer_coverage(in);
    EXPECT_EQ(got.covered.size() + got.missed.size(), checklist.size());
    EXPECT_TRUE(number_facts(answer).size() <= 2 * answer.size());
  }
  // Numbers too long to represent must yield no facts at all, not wrapped or clamped values.
  EXPECT_TRUE(number_facts(digits).empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
