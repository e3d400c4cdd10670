#include "core-algo/instant/code_answers.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core-algo/extract/code_passage.hpp"
#include "core-algo/extract/code_query_symbol.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_iterators.hpp"

namespace bv::core_algo {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Maximal runs of letters, digits and '_'.
std::vector<std::string_view> identifier_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = std::string_view::npos;
  for_each_char(text, [&](char32_t cp, std::size_t at, std::size_t) {
    bool part = cp == U'_' || is_letter_or_digit(cp);
    if (part && from == std::string_view::npos) from = at;
    if (!part && from != std::string_view::npos) {
      out.push_back(text.substr(from, at - from));
      from = std::string_view::npos;
    }
  });
  if (from != std::string_view::npos) out.push_back(text.substr(from));
  return out;
}

std::unordered_set<std::string> stemmed_term_set(std::string_view text) {
  std::unordered_set<std::string> terms;
  query_content_terms(text, terms);
  return terms;
}

SentenceSpan span_of(const CandidateSentence& c) { return SentenceSpan{c.label, c.text, c.start, c.end, c.ordinal}; }

}  // namespace

std::optional<std::string_view> code_line_of_span(std::string_view text, std::size_t start, std::size_t end) {
  if (start > text.size() || end > text.size() || start > end) return std::nullopt;
  std::size_t from = 0;
  if (start > 0) {
    std::size_t nl = text.rfind('\n', start - 1);
    if (nl != std::string_view::npos) from = nl + 1;
  }
  std::size_t to = text.find('\n', start);
  if (to == std::string_view::npos) to = text.size();
  if (end > to) return std::nullopt;
  std::string_view line = text.substr(from, to - from);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> question_names_declared_symbol(std::string_view question, std::string_view passage_text,
                                                               const SentenceSpan& unit) {
  std::optional<std::string_view> symbol = declared_symbol_of_line(passage_text, unit);
  if (!symbol) return std::nullopt;
  const std::string wanted = ascii_lower(*symbol);
  std::vector<std::string_view> tokens = identifier_tokens(question);
  if (std::none_of(tokens.begin(), tokens.end(), [&](std::string_view t) { return ascii_lower(t) == wanted; })) {
    return std::nullopt;
  }
  if (identifier_to_words(*symbol).find(' ') == std::string::npos) return std::nullopt;
  return symbol;
}

bool code_candidate_answers_question(std::string_view question, std::string_view passage_text,
                                     const CandidateSentence& candidate) {
  std::optional<std::string_view> symbol = declared_symbol_of_line(passage_text, span_of(candidate));
  if (!symbol) return false;
  std::unordered_set<std::string> symbol_terms = stemmed_term_set(identifier_to_words(*symbol));
  if (symbol_terms.size() < 2) return false;
  std::unordered_set<std::string> question_terms = stemmed_term_set(question);
  return std::all_of(symbol_terms.begin(), symbol_terms.end(),
                     [&](const std::string& t) { return question_terms.contains(t); });
}

std::optional<std::string> code_candidate_display(std::string_view passage_text, const CandidateSentence& candidate) {
  std::optional<std::string_view> line = code_line_of_span(passage_text, candidate.start, candidate.end);
  if (!line) return std::nullopt;
  std::optional<std::string_view> name = strip_declaration_keywords(*line);
  if (!name || name->empty()) return std::nullopt;
  std::string words = identifier_to_words(*name);
  if (words.empty()) return std::nullopt;
  std::string out = words + ": ";
  bool first = true;
  for (const std::string& l : cleaned_nonempty_lines(candidate.text)) {
    if (!first) out += ' ';
    out += l;
    first = false;
  }
  return out;
}

}  // namespace bv::core_algo
