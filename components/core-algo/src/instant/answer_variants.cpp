#include "core-algo/instant/answer_variants.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core-algo/extract/answer_span.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/words/text_tests.hpp"
#include "core-algo/words/word_filters.hpp"
#include "core-algo/words/word_tests.hpp"

namespace bv::core_algo {
namespace {

constexpr std::array<std::string_view, 12> kClauseContinuers = {"he",   "it",    "she",   "his",   "her",   "its",
                                                               "who",  "they",  "this",  "their", "which", "whose"};

std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in = false;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t) {
    bool space = is_white_space(c);
    if (!space && !in) {
      start = at;
      in = true;
    } else if (space && in) {
      out.push_back(text.substr(start, at - start));
      in = false;
    }
  });
  if (in) out.push_back(text.substr(start));
  return out;
}

void split_on(std::string_view text, std::string_view sep, std::vector<std::string_view>& out) {
  std::size_t start = 0;
  for (std::size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(text.substr(start));
}

bool starts_upper(std::string_view word) {
  if (word.empty()) return false;
  char32_t c = decode_utf8(word, 0).cp;
  return c < 0x80 ? is_ascii_upper(c) : is_uppercase(c);
}

}  // namespace

bool term_in_question_part(std::string_view text, std::string_view question, std::string_view term) {
  std::string collapsed;
  for (std::string_view w : white_space_words(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += w;
  }
  std::vector<std::string_view> pieces;
  std::vector<std::string_view> semis;
  split_on(collapsed, ";", semis);
  for (std::string_view s : semis) split_on(s, ", and ", pieces);

  std::vector<std::string> parts;
  for (std::string_view piece : pieces) {
    auto words = white_space_words(piece);
    bool continues = !parts.empty() && !words.empty() &&
                     std::ranges::find(kClauseContinuers, to_lowercase(words.front())) != kClauseContinuers.end();
    if (continues) {
      parts.back() += ' ';
      parts.back() += piece;
    } else {
      parts.emplace_back(piece);
    }
  }
  if (parts.size() < 2) return true;

  std::vector<std::string_view> views(parts.begin(), parts.end());
  WordSet q = content_word_set(question);
  std::size_t top = max_word_set_overlap(views, q, 0);
  if (top == 0) return true;
  std::vector<std::string_view> best = strings_with_overlap(views, q, top);
  bool any_name = std::ranges::any_of(best, [](std::string_view p) {
    return std::ranges::any_of(white_space_words(p), starts_upper);
  });
  if (!any_name || best.size() == views.size()) return true;
  return std::ranges::any_of(best, [&](std::string_view p) { return contains_whole_word(p, term); });
}

}  // namespace bv::core_algo
