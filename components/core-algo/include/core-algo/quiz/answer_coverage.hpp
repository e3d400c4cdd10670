#pragma once
// Scoring a practice answer against the user's material: the material's key
// sentences as a checklist, each judged covered or missed, and the answer's
// sentences that the material does not support. The caller embeds the
// texts; this only compares vectors and tokens. Pure functions.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/text/coverage.hpp"

namespace bv::core_algo {

// A sentence is covered at this cosine similarity or above...
inline constexpr float kCoverageSimilarity = 0.7f;
// ...or at this share of its coverage tokens found in the other side.
inline constexpr double kCoverageTokenRecall = 0.6;
inline constexpr std::size_t kMaxChecklistSentences = 10;

// All borrowed; every embedding list runs parallel to its text list.
struct CoverageInput {
  std::string_view question;
  std::span<const std::string> checklist;
  std::span<const std::vector<float>> checklist_embeddings;
  std::span<const std::string> answer_sentences;
  std::span<const std::vector<float>> answer_embeddings;
  std::span<const std::string> source_sentences;
  std::span<const std::vector<float>> source_embeddings;
  std::span<const std::string> source_texts;
};

struct CoverageResult {
  std::vector<std::size_t> covered;       // checklist indices, ascending
  std::vector<std::size_t> missed;        // checklist indices, ascending
  std::vector<std::size_t> not_in_notes;  // answer sentence indices, ascending
  double coverage = 0;                    // covered / checklist length
  bool operator==(const CoverageResult&) const = default;
};

// The points of a material text: table rows, headings, list items and runs
// of plain lines, block by block.
std::vector<std::string> material_points(std::string_view text);
// The sentences of every point, bare list numbers and empty ones dropped.
std::vector<std::string> source_sentences(std::string_view text);
// The sentences of an answer, by the same keep rule, without point splitting.
std::vector<std::string> split_answer_sentences(std::string_view text);
// No heading, no title line, 3 coverage tokens or more.
bool is_substantive_sentence(std::string_view sentence);
// At most 10 substantive sentences of the material, from the first one that
// holds the lead's first sentence (from the start when none does).
std::vector<std::string> coverage_checklist(std::string_view material, std::string_view lead);

CoverageResult answer_coverage(const CoverageInput& input);

// The largest cosine of the query with any candidate (dot product over the
// shorter length, each norm over its own vector, 0 for a zero norm); NaN
// cosines skipped; the lowest finite float when there is none.
float max_cosine_similarity(std::span<const float> query, std::span<const std::vector<float>> candidates);

// Whether answer sentence `index` (below both answer lengths) lacks support
// in the material. `source_tokens` is the coverage token set of every source
// sentence; `contradicted` the checklist indices its clauses contradict.
bool is_unsupported_answer_sentence(const CoverageInput& input, std::size_t index, const WordSet& source_tokens,
                                    std::span<const std::size_t> contradicted);

}  // namespace bv::core_algo
