#include "core-algo/extract/code_terms.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core-algo/extract/code_passage.hpp"
#include "extract/code_chars.hpp"

namespace bv::core_algo {


namespace {

constexpr std::array<std::string_view, 57> kStopWords = {
    "the",  "a",    "an",    "is",    "do",     "does",   "we",      "i",     "my",    "can",  "how",  "what",
    "which", "who", "it",    "its",   "to",     "of",     "in",      "on",    "for",   "and",  "or",   "if",
    "before", "them", "by",  "like",  "s",      "still",  "get",     "be",    "this",  "that", "with", "as",
    "at",   "from", "are",   "most",  "first",  "only",   "when",    "there", "app",   "user", "system", "any",
    "will", "should", "happen", "happens", "they", "their", "you",   "your",  "me"};

bool is_stop_word(std::string_view w) {
  return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

// A token's parts: its identifier words, each cut further into runs of
// letters and runs of digits.
std::vector<std::string> token_parts(std::string_view token) {
  std::vector<std::string> parts;
  std::string words = identifier_to_words(token);
  std::size_t i = 0;
  while (i < words.size()) {
    if (words[i] == ' ') {
      ++i;
      continue;
    }
    bool digit = is_ascii_digit(words[i]);
    std::size_t start = i;
    while (i < words.size() && words[i] != ' ' && is_ascii_digit(words[i]) == digit) ++i;
    parts.emplace_back(words.substr(start, i - start));
  }
  return parts;
}

// Splits at quote characters and yields the pieces at odd positions that
// are shorter than 200 bytes.
template <typename F>
void for_each_literal_piece(std::string_view text, char quote, F&& f) {
  std::size_t index = 0, start = 0;
  while (true) {
    std::size_t q = text.find(quote, start);
    std::size_t end = q == std::string_view::npos ? text.size() : q;
    if (index % 2 == 1 && end - start < 200) f(text.substr(start, end - start));
    if (q == std::string_view::npos) return;
    start = q + 1;
    ++index;
  }
}

}  // namespace

std::string stem_code_term(std::string_view w) {
  std::size_t n = w.size();
  auto cut = [&](std::size_t k) { return std::string(w.substr(0, n - k)); };
  if (n < 5) return std::string(w);
  if (n >= 7 && w.ends_with("ing")) return cut(3);
  if (n >= 6 && (w.ends_with("ed") || w.ends_with("es"))) return cut(2);
  if (w.ends_with('s')) return cut(1);
  return std::string(w);
}

void code_term_candidates(std::string_view text, bool with_initialisms, std::vector<std::string>& terms) {
  code_chars::for_each_byte_run(text, code_chars::is_ascii_identifier_char, [&](std::string_view token) {
    std::vector<std::string> parts = token_parts(token);
    if (with_initialisms && parts.size() > 1) {
      for (std::size_t k = 0; k + 1 < parts.size(); ++k) terms.push_back({parts[k][0], parts[k + 1][0]});
      for (std::size_t k = 0; k + 2 < parts.size(); ++k)
        terms.push_back({parts[k][0], parts[k + 1][0], parts[k + 2][0]});
    }
    for (const std::string& p : parts) {
      if (p.size() >= 2) terms.push_back(stem_code_term(p));
    }
  });
  std::erase_if(terms, [](const std::string& t) { return is_stop_word(t); });
}

std::string code_index_terms(std::string_view path, std::string_view text) {
  std::vector<std::string> terms;
  code_term_candidates(text, true, terms);
  std::string spaced(path);
  std::replace(spaced.begin(), spaced.end(), '/', ' ');
  std::vector<std::string> path_terms;
  code_term_candidates(spaced, true, path_terms);
  terms.insert(terms.end(), path_terms.begin(), path_terms.end());
  terms.insert(terms.end(), path_terms.begin(), path_terms.end());
  for (char quote : {'\'', '"', '`'}) {
    for_each_literal_piece(text, quote, [&](std::string_view piece) { code_term_candidates(piece, false, terms); });
  }
  std::string out;
  for (const std::string& t : terms) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::vector<std::string> search_query_code_terms(std::string_view query) {
  std::vector<std::string> terms;
  code_term_candidates(query, false, terms);
  std::unordered_set<std::string> seen;
  std::erase_if(terms, [&](const std::string& t) { return !seen.insert(t).second; });
  return terms;
}

bool search_query_identifiers(const std::vector<std::string>& terms, std::string_view code_terms) {
  if (terms.empty()) return false;
  std::unordered_set<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    std::size_t sp = code_terms.find(' ', start);
    words.insert(code_terms.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  std::size_t hits = 0;
  for (const std::string& t : terms) hits += words.count(t);
  std::size_t n = terms.size();
  std::size_t need = std::min(n, std::max<std::size_t>(2, (2 * n + 2) / 3));
  return hits >= need;
}

}  // namespace bv::core_algo
