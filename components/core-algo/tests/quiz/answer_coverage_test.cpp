/*
 * Checks answer coverage from the bottom up: notes are cut into points and sentences, a checklist
 * is chosen from them, and an answer is judged against it by vector similarity, shared words and
 * contradictions. The hand-picked vectors make each cosine easy to work out, so a test can turn
 * off one signal and watch the other. Results are indices into the checklist or the answer
 * sentences, plus the covered fraction.
 */
#include "core-algo/quiz/answer_coverage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Strings = std::vector<std::string>;
using Vectors = std::vector<std::vector<float>>;
using Indices = std::vector<std::size_t>;

// Table cells are joined by commas and separator rows vanish. Wrapped lines join their paragraph
// or list item, and list markers stay in the text. A marker needs a space after it, so "-dash"
// continues the item above, and "1.5 seconds" starts no list.
TEST(CoveragePoints, TablesListsHeadingsAndBlocks) {
  struct Case {
    std::string_view text;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"| Name | Value |\n|---|---|\n| a | 1 |", {"Name, Value", "a, 1"}},
      {"- first item\n  more text\n- second", {"- first item more text", "- second"}},
      {"# Title\nline one\r\nline two\n\nnext block", {"# Title", "line one line two", "next block"}},
      {"intro\n1.5 seconds is the limit\n2024", {"intro", "1.5 seconds is the limit 2024"}},
      {"open text\n| x |\nafter", {"open text", "x", "after"}},
      {"* star\n+ plus\n3) three\n-dash", {"* star", "+ plus", "3) three -dash"}},
      {"| : | - |\n||", {}},
      {"\n\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(material_points(c.text), c.want) << c.text;
}

// A sentence that is just a number with punctuation is dropped, but a letter anywhere keeps it. In
// the notes, "- 3." survives because its list marker is part of the point.
TEST(CoverageSentences, KeepRuleDropsBareListNumbers) {
  for (std::string_view bare : {"1.", "2)", "12.)", "...", ""}) EXPECT_TRUE(split_answer_sentences(bare).empty()) << bare;
  for (std::string_view kept : {"Step 2.", "x2.", "2a."}) EXPECT_EQ(split_answer_sentences(kept), Strings{std::string(kept)});
  EXPECT_EQ(source_sentences("# Setup\n\nRun it. Then stop.\n- 3."), (Strings{"# Setup", "Run it.", "Then stop.", "- 3."}));
  EXPECT_TRUE(split_answer_sentences("").empty());
}

TEST(CoverageChecklist, StartIndexSkipsAndLimit) {
  const Strings names = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                         "golf",  "hotel", "india",   "juliet", "kilo", "lima"};
  // The heading, the title-case line and the two-word sentence must all be passed over, so the
  // checklist starts at the first replica sentence.
  std::string material = "# Replication\n\nDeployment Guide Overview\n\nShort one.\n\n";
  Strings sentences;
  for (const auto& n : names) {
    sentences.push_back("Replica " + n + " copies every change quickly.");
    material += sentences.back() + " ";
  }
  // Twelve sentences qualify but the checklist stops at ten.
  Strings first_ten(sentences.begin(), sentences.begin() + 10);
  EXPECT_EQ(coverage_checklist(material, ""), first_ten);
  EXPECT_EQ(coverage_checklist(material, "Nothing like it. At all."), first_ten);
  // The first sentence of the second argument sets the start, and it matches although "Replica" is
  // missing. It is found at index 3, which leaves nine sentences, below the limit of ten.
  EXPECT_EQ(coverage_checklist(material, "  delta copies every change quickly. More text."),
            Strings(sentences.begin() + 3, sentences.end()));
  EXPECT_TRUE(coverage_checklist("# Only\n\nTwo words.", "").empty());
  EXPECT_TRUE(is_substantive_sentence("Replica alpha copies every change."));
  EXPECT_FALSE(is_substantive_sentence("Replica Alpha Copies"));
  EXPECT_FALSE(is_substantive_sentence("## Replica alpha copies every change"));
}

TEST(CoverageCosine, ShorterLengthsZeroNormsNaNAndNoCandidate) {
  std::vector<float> q = {1, 0, 0, 0};
  // The norm of {7, 7, 1, 1} is the root of 49 + 49 + 1 + 1, which is 10, so the cosine is exactly
  // 0.7.
  EXPECT_EQ(max_cosine_similarity(q, Vectors{{7, 7, 1, 1}}), 0.7f);
  // A zero vector scores 0 instead of dividing by zero, and so beats the opposite vector at -1.
  EXPECT_EQ(max_cosine_similarity(q, Vectors{{0, 0, 0, 0}, {-1, 0, 0, 0}}), 0.0f);
  EXPECT_EQ(max_cosine_similarity(q, Vectors{}), std::numeric_limits<float>::lowest());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN score is passed over, which leaves the same result as having no candidates.
  EXPECT_EQ(max_cosine_similarity(q, Vectors{{nan, 0, 0, 0}}), std::numeric_limits<float>::lowest());
  EXPECT_EQ(max_cosine_similarity(q, Vectors{{nan, 0, 0, 0}, {2, 0, 0, 0}}), 1.0f);
  // The product covers the shared length, but each norm covers its whole vector. Cutting both to
  // one component would give 1 instead of 1/√2.
  EXPECT_FLOAT_EQ(max_cosine_similarity(std::vector<float>{1, 1}, Vectors{{1}}), 1.0f / std::sqrt(2.0f));
}

// One checklist sentence against one answer sentence with given vectors;
// the material is the checklist sentence itself.
CoverageResult judge(const std::string& point, const std::string& answer, std::vector<float> point_vec,
                     std::vector<float> answer_vec) {
  // Every call overwrites these lists, so a result depends on its own arguments alone.
  static Strings checklist, answers;
  static Vectors cv, av;
  checklist = {point};
  answers = {answer};
  cv = {std::move(point_vec)};
  av = {std::move(answer_vec)};
  CoverageInput in{"What happens?", checklist, cv, answers, av, checklist, cv, checklist};
  return answer_coverage(in);
}

TEST(CoverageJudgement, ThresholdsConflictsAndContradictions) {
  const std::vector<float> unit = {1, 0, 0, 0};
  const std::vector<float> other = {0, 1, 0, 0};
  const std::string point = "leader ships change followers quickly.";
  ASSERT_EQ(coverage_tokens(point).size(), 5u);

  // The two texts share no words, so the vectors decide alone; a similarity of exactly 0.7 is
  // enough.
  auto at_threshold = judge(point, "Tulips bloom everywhere today.", unit, {7, 7, 1, 1});
  EXPECT_EQ(at_threshold.covered, Indices{0});
  // Here the cosine is 6.99 / 9.993, about 0.6995, just under the threshold.
  auto below = judge(point, "Tulips bloom everywhere today.", unit, {6.99f, 7, 1, 1});
  EXPECT_EQ(below.missed, Indices{0});
  EXPECT_EQ(below.coverage, 0.0);
  // With orthogonal vectors the words decide: three of the five tokens cover the point, two of
  // five do not.
  EXPECT_EQ(judge(point, "leader ships change.", unit, other).covered, Indices{0});
  EXPECT_EQ(judge(point, "leader ships.", unit, other).missed, Indices{0});

  // Identical vectors would cover the point, but the opposite direction word overrides them and
  // also marks the answer sentence as not in the notes.
  auto slower = judge("Caching makes reads faster for clients.", "Caching makes reads slower for clients.", unit, unit);
  EXPECT_EQ(slower.missed, Indices{0});
  EXPECT_EQ(slower.not_in_notes, Indices{0});
  // The conflict sits after ", but", so it is found only if the clauses are tested as well as the
  // whole sentence.
  auto in_clause = judge("Caching makes reads faster for clients.",
                         "Caching is simple, but caching makes reads slower for clients.", unit, unit);
  EXPECT_EQ(in_clause.missed, Indices{0});

  auto numbers = judge("The request limit is 10 per second.", "The request limit is 5 per second.", unit, unit);
  EXPECT_EQ(numbers.missed, Indices{0});
  EXPECT_EQ(numbers.not_in_notes, Indices{0});

  auto same = judge(point, point, unit, unit);
  EXPECT_EQ(same, (CoverageResult{{0}, {}, {}, 1.0}));

  EXPECT_EQ(judge(point, "Quantum widgets emit purple noise.", unit, other).not_in_notes, Indices{0});
  // An unsupported sentence this short is not reported, unlike the five-word one above.
  EXPECT_TRUE(judge(point, "Purple noise.", unit, other).not_in_notes.empty());
}

TEST(CoverageJudgement, ShortEmbeddingListsLimitIndicesNotTheDenominator) {
  Strings checklist = {"leader ships change followers quickly.", "backups run nightly across regions.",
                       "replicas vote before leading elections."};
  Strings answers = {"leader ships change followers quickly.", "backups run nightly across regions."};
  Vectors cv = {{1, 0}, {0, 1}};
  // The second answer has no vector, yet it still covers the second point through its words. The
  // third checklist sentence has no vector and is not judged, but it stays in the divisor, hence
  // 2/3.
  Vectors av = {{1, 0}};
  CoverageInput in{"q", checklist, cv, answers, av, checklist, cv, checklist};
  auto got = answer_coverage(in);
  EXPECT_EQ(got.covered, (Indices{0, 1}));
  EXPECT_TRUE(got.missed.empty());
  EXPECT_DOUBLE_EQ(got.coverage, 2.0 / 3.0);

  CoverageInput empty{"q", {}, {}, answers, av, {}, {}, {}};
  EXPECT_EQ(answer_coverage(empty).coverage, 0.0);
  CoverageInput no_answer{"q", checklist, cv, {}, {}, checklist, cv, checklist};
  auto none = answer_coverage(no_answer);
  // Index 2 is absent because a point without a vector is not counted as missed either.
  EXPECT_EQ(none.missed, (Indices{0, 1}));
  EXPECT_EQ(none.coverage, 0.0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
