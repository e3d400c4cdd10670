#pragma once
// Small steps inside larger operations of other areas: the similarity of a
// new question to the earlier turns of the live conversation, the records of
// the candidate-sentence step, the join of fused search scores, per-item
// mappings (stems, contrast terms, answer sentences without a named person)
// and the compilation of fixed pattern triples. The tests these steps apply
// that belong to other areas are passed in by the caller. Pure functions.
#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/instant_answer_records.hpp"
#include "core-algo/text/regex.hpp"
#include "core-algo/text/sentences.hpp"

namespace bv::core_algo {

// The cosine of two embeddings in single precision, widened: the dot product
// runs over the shorter length, each squared norm over its own full length;
// 0 when `turn` is empty or either norm is zero.
double embedding_cosine(std::span<const float> question, std::span<const float> turn);

// A turn's similarity to the question: 0 when the cosine is above 0 and
// is_contrasting_repeat(turn text, question text) holds, else the cosine.
// Turn is a history turn with `embedding`, `text` and `correlation_id`.
template <typename Turn, typename IsContrastingRepeat>
double turn_similarity(const Turn& turn, std::span<const float> question_embedding, std::string_view question,
                       IsContrastingRepeat&& is_contrasting_repeat) {
  double cosine = embedding_cosine(question_embedding, std::span<const float>(turn.embedding));
  // A turn at or below 0 never counts as a match either way, so the costly
  // text test runs only where it can change the outcome.
  if (!(cosine > 0.0)) return cosine;
  return is_contrasting_repeat(std::string_view(turn.text), question) ? 0.0 : cosine;
}

// Every turn, in list order, with its similarity when that is above 0.
template <typename Turn, typename IsContrastingRepeat>
std::vector<std::pair<double, const Turn*>> earlier_turn_matches(std::span<const Turn> turns,
                                                                 std::span<const float> question_embedding,
                                                                 std::string_view question,
                                                                 IsContrastingRepeat&& is_contrasting_repeat) {
  std::vector<std::pair<double, const Turn*>> out;
  for (const Turn& t : turns) {
    double s = turn_similarity(t, question_embedding, question, is_contrasting_repeat);
    if (s > 0.0) out.emplace_back(s, &t);
  }
  return out;
}

struct BestTurnMatch {
  double similarity = 0.0;
  std::optional<std::string> correlation_id;  // absent when the similarity is 0

  bool operator==(const BestTurnMatch&) const = default;
};
// The first turn with the strictly greatest similarity above 0.
template <typename Turn, typename IsContrastingRepeat>
BestTurnMatch best_earlier_turn_match(std::span<const Turn> turns, std::span<const float> question_embedding,
                                      std::string_view question, IsContrastingRepeat&& is_contrasting_repeat) {
  BestTurnMatch best;
  for (const Turn& t : turns) {
    double s = turn_similarity(t, question_embedding, question, is_contrasting_repeat);
    if (s > best.similarity) {
      best.similarity = s;
      best.correlation_id = std::string(t.correlation_id);
    }
  }
  return best;
}

// One sentence unit of the candidate-sentence step.
struct WorkingSentence {
  std::string label;
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t ordinal = 0;
  std::string companion_text;
  std::optional<std::string> first_clause;
  std::optional<std::string> second_clause;

  bool operator==(const WorkingSentence&) const = default;
};
WorkingSentence working_sentence_from_span(const SentenceSpan& span);

// The clause tests of the candidate-sentence step.
struct ClauseTests {
  std::function<bool(const WordSet& terms, std::string_view clause, std::string_view companion)> by_terms;
  std::function<bool(std::string_view question, std::string_view clause, std::string_view companion)> for_question;
  std::function<bool(std::string_view question, std::string_view clause)> first_clause;
};
// The second clause when either of its tests accepts it (by terms first),
// else the first clause when its test accepts it, else none.
std::optional<std::string_view> choose_answer_clause(const WorkingSentence& sentence, std::string_view question,
                                                     const WordSet& terms, const ClauseTests& tests);

// The distinct alphanumeric_words of each sentence's text.
std::vector<WordSet> sentence_word_sets(std::span<const WorkingSentence> sentences);

// The candidate record of sentence i: display from its lead-in, else its
// prefix, else fallback_display(text, first clause, question); the lead-in
// kept only when it differs from the second clause.
using FallbackDisplay =
    std::function<std::string(std::string_view text, std::optional<std::string_view> first_clause,
                              std::string_view question)>;
CandidateSentence map_sentence_records(std::size_t i, double score, std::span<const WorkingSentence> sentences,
                                       std::span<const std::optional<std::string_view>> lead_ins,
                                       std::span<const std::optional<std::string>> prefixes,
                                       std::string_view question, const FallbackDisplay& fallback_display);

template <typename Detail>
struct FusedEntry {
  std::string identifier;
  std::vector<Detail> details;
  double fused_score = 0.0;

  bool operator==(const FusedEntry&) const = default;
};
// One entry per fused score, in byte-wise ascending order of identifiers,
// each taking its details out of `details` (empty when it has none).
// Details without a fused score stay in the map.
template <typename ScoreMap, typename DetailMap>
auto join_fused_scores(ScoreMap scores, DetailMap& details)
    -> std::vector<FusedEntry<typename DetailMap::mapped_type::value_type>> {
  using Detail = typename DetailMap::mapped_type::value_type;
  std::vector<std::pair<std::string, double>> rows;
  rows.reserve(scores.size());
  for (const auto& [id, score] : scores) rows.emplace_back(std::string(id), score);
  // std::string orders its characters as unsigned bytes.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FusedEntry<Detail>> out;
  out.reserve(rows.size());
  for (auto& [id, score] : rows) {
    FusedEntry<Detail> e{std::move(id), {}, score};
    if (auto it = details.find(e.identifier); it != details.end()) {
      e.details = std::move(it->second);
      details.erase(it);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// stem_word of every member of each set; members whose stems coincide merge.
std::vector<WordSet> stem_word_sets(std::span<const WordSet> sets);

// Per text, the values match(context, term) gives for its terms, in order.
template <typename Context, typename TermsOf, typename Match>
auto contrast_term_matches_per_text(std::span<const std::string_view> texts, const Context& context,
                                    TermsOf&& terms_of, Match&& match) {
  using Value = typename std::invoke_result_t<Match&, const Context&, const std::string&>::value_type;
  std::vector<std::vector<Value>> out;
  out.reserve(texts.size());
  for (std::string_view t : texts) {
    std::vector<Value>& values = out.emplace_back();
    for (const std::string& term : terms_of(t))
      if (auto v = match(context, term)) values.push_back(std::move(*v));
  }
  return out;
}

// The answer sentences of every passage, in order, except those whose text
// mentions(name pairs of `text`, sentence text); the pairs are found afresh
// for each sentence.
template <typename SentencesOf, typename NamePairs, typename Mentions>
std::vector<AnswerSentence> answer_sentences_not_naming(std::span<const InstantAnswerPassage> passages,
                                                        std::string_view text, SentencesOf&& sentences_of,
                                                        NamePairs&& name_pairs, Mentions&& mentions) {
  std::vector<AnswerSentence> out;
  for (const InstantAnswerPassage& p : passages)
    for (AnswerSentence& s : sentences_of(p))
      if (!mentions(name_pairs(text), std::string_view(s.text))) out.push_back(std::move(s));
  return out;
}

// Three built-in patterns compiled in order; a failure's text begins with
// "static pattern compiles" (meant as the builder of bv::built_once).
Result<std::array<Regex, 3>> compile_three_patterns(const std::array<std::string_view, 3>& patterns);

}  // namespace bv::core_algo
