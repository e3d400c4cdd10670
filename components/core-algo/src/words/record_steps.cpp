#include "core-algo/words/record_steps.hpp"

#include <cmath>

#include "core-algo/extract/context_match.hpp"
#include "core-algo/text/patterns.hpp"

namespace bv::core_algo {

double embedding_cosine(std::span<const float> question, std::span<const float> turn) {
  std::size_t n = std::min(question.size(), turn.size());
  // One pass runs the three sums side by side: each keeps its own order of
  // additions (so the value is the same as three separate loops), but they no
  // longer wait on one another. This is the hot loop of the trigger decision.
  float dot = 0.0f;
  float nq = 0.0f;
  float ne = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    dot += question[i] * turn[i];
    nq += question[i] * question[i];
    ne += turn[i] * turn[i];
  }
  for (std::size_t i = n; i < question.size(); ++i) nq += question[i] * question[i];
  for (std::size_t i = n; i < turn.size(); ++i) ne += turn[i] * turn[i];
  if (turn.empty() || nq == 0.0f || ne == 0.0f) return 0.0;
  float cosine = dot / (std::sqrt(nq) * std::sqrt(ne));
  return static_cast<double>(cosine);
}

WorkingSentence working_sentence_from_span(const SentenceSpan& span) {
  return WorkingSentence{span.source, span.text, span.start, span.end, span.ordinal, {}, std::nullopt, std::nullopt};
}

std::optional<std::string_view> choose_answer_clause(const WorkingSentence& sentence, std::string_view question,
                                                     const WordSet& terms, const ClauseTests& tests) {
  if (sentence.second_clause) {
    std::string_view clause = *sentence.second_clause;
    if (tests.by_terms(terms, clause, sentence.companion_text) ||
        tests.for_question(question, clause, sentence.companion_text)) {
      return clause;
    }
  }
  if (sentence.first_clause && tests.first_clause(question, *sentence.first_clause)) {
    return std::string_view(*sentence.first_clause);
  }
  return std::nullopt;
}

std::vector<WordSet> sentence_word_sets(std::span<const WorkingSentence> sentences) {
  std::vector<WordSet> out;
  out.reserve(sentences.size());
  for (const WorkingSentence& s : sentences) {
    std::vector<std::string> words = alphanumeric_words(s.text);
    out.emplace_back(std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  }
  return out;
}

CandidateSentence map_sentence_records(std::size_t i, double score, std::span<const WorkingSentence> sentences,
                                       std::span<const std::optional<std::string_view>> lead_ins,
                                       std::span<const std::optional<std::string>> prefixes,
                                       std::string_view question, const FallbackDisplay& fallback_display) {
  const WorkingSentence& s = sentences[i];
  CandidateSentence c;
  c.label = s.label;
  c.text = s.text;
  c.start = s.start;
  c.end = s.end;
  c.ordinal = s.ordinal;
  const std::optional<std::string_view>& lead_in = lead_ins[i];
  if (lead_in) {
    c.display = std::string(*lead_in) + " " + s.text;
  } else if (prefixes[i]) {
    c.display = *prefixes[i] + " " + s.text;
  } else {
    std::optional<std::string_view> first;
    if (s.first_clause) first = *s.first_clause;
    c.display = fallback_display(s.text, first, question);
  }
  if (lead_in && (!s.second_clause || *s.second_clause != *lead_in)) c.lead_in = std::string(*lead_in);
  c.lexical_score = score;
  c.has_lead_in = lead_in.has_value();
  return c;
}

std::vector<WordSet> stem_word_sets(std::span<const WordSet> sets) {
  std::vector<WordSet> out;
  out.reserve(sets.size());
  for (const WordSet& set : sets) {
    WordSet& stems = out.emplace_back();
    stems.reserve(set.size());
    for (const std::string& w : set) stems.emplace(stem_word(w));
  }
  return out;
}

Result<std::array<Regex, 3>> compile_three_patterns(const std::array<std::string_view, 3>& patterns) {
  auto first = compile_builtin_pattern(patterns[0]);
  if (!first) return std::unexpected(first.error());
  auto second = compile_builtin_pattern(patterns[1]);
  if (!second) return std::unexpected(second.error());
  auto third = compile_builtin_pattern(patterns[2]);
  if (!third) return std::unexpected(third.error());
  return std::array<Regex, 3>{std::move(*first), std::move(*second), std::move(*third)};
}

}  // namespace bv::core_algo
