#include "core-algo/extract/code_query_symbol.hpp"

#include <algorithm>
#include <array>

#include "core-algo/extract/code_passage.hpp"
#include "core-algo/text/coverage.hpp"
#include "extract/code_chars.hpp"
#include "extract/code_declarations.hpp"
#include "core-algo/extract/answer_span.hpp"
#include "core-algo/policy/live/word_reductions.hpp"

namespace bv::core_algo {

namespace {

constexpr std::array<std::string_view, 39> kCodeQuestionWords = {
    "implement", "implemented", "implements", "implementation", "implementing", "define",    "defined",
    "defines",   "definition",  "declared",   "declare",        "located",      "locate",    "location",
    "lives",     "live",        "function",   "functions",      "method",       "methods",   "class",
    "classes",   "module",      "modules",    "code",           "file",         "files",     "logic",
    "find",      "show",        "computed",   "calculated",     "parsed",       "handled",   "generated",
    "called",    "triggered",   "made",       "done"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

std::string stem_term(std::string_view w) {
  std::size_t n = w.size();
  if (n >= 5 && w.ends_with("ies")) return std::string(w.substr(0, n - 3)) + "y";
  if (n >= 6 && w.ends_with("ing")) return std::string(w.substr(0, n - 3));
  if (n >= 5 && w.ends_with("ed")) return std::string(w.substr(0, n - 2));
  if (n >= 4 && w.ends_with('s') && !w.ends_with("ss")) return std::string(w.substr(0, n - 1));
  return std::string(w);
}

void query_content_terms(std::string_view text, std::unordered_set<std::string>& terms) {
  for (const std::string& w : alphanumeric_words(text)) {
    if (utf8_char_count(w) < 2 || in(QUERY_STOP_WORDS, w) || in(kCodeQuestionWords, w)) continue;
    terms.insert(stem_term(w));
  }
}

bool passage_declares_query_symbol(std::string_view query, std::string_view passage) {
  if (!asks_for_code_symbol(query)) return false;
  std::unordered_set<std::string> q;
  query_content_terms(query, q);
  bool found = false;
  code_chars::for_each_line(passage, [&](code_chars::Line l) {
    if (is_comment_or_marker_line(l.text) || !starts_with_declaration_keyword(l.text))
      return true;
    auto name = code_declarations::function_name_of_declaration_line(l.text);
    if (!name) return true;
    std::unordered_set<std::string> t;
    query_content_terms(identifier_to_words(*name), t);
    found = t.size() >= 2 && std::all_of(t.begin(), t.end(), [&](const std::string& w) { return q.contains(w); });
    return !found;
  });
  return found;
}

}  // namespace bv::core_algo
