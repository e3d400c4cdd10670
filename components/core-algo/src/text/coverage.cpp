#include "core-algo/text/coverage.hpp"

#include <algorithm>
#include <unordered_map>

#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "pieces.hpp"

namespace bv::core_algo {

namespace {

using detail::ends_with;
using detail::for_each_nonempty_piece;
using detail::not_letter_or_digit;

bool is_coverage_stop_word(std::string_view w) { return detail::in_table(COVERAGE_STOP_WORDS, w); }

std::string_view number_or_unit_token(std::string_view w) {
  for (const auto& [word, token] : NUMBER_AND_UNIT_WORDS)
    if (word.size() == w.size() && word == w) return token;
  return w;
}

// At most one rule, by byte length.
std::string_view stem_by_length(std::string_view w) {
  if (w.size() >= 7 && ends_with(w, "ing")) return w.substr(0, w.size() - 3);
  if (w.size() >= 6 && ends_with(w, "ed")) return w.substr(0, w.size() - 2);
  if (w.size() >= 5 && ends_with(w, "s") && !ends_with(w, "ss")) return w.substr(0, w.size() - 1);
  return w;
}

template <typename F>
void for_each_coverage_token(std::string_view text, F&& f) {
  for_each_nonempty_piece(text, not_letter_or_digit, [&](std::string_view piece) {
    std::string lower = to_lowercase(piece);
    std::string_view w = number_or_unit_token(lower);
    if (is_coverage_stop_word(w)) return;
    if (w.size() <= 2 && !detail::is_all_ascii_digits(w)) return;
    f(std::string(stem_by_length(w)));
  });
}

template <typename IsSep>
std::vector<std::string> pieces_of(std::string_view text, IsSep is_sep, bool lowercase) {
  std::vector<std::string> out;
  for_each_nonempty_piece(text, is_sep,
                          [&](std::string_view p) { out.push_back(lowercase ? to_lowercase(p) : std::string(p)); });
  return out;
}

}  // namespace

std::vector<std::string> coverage_tokens(std::string_view text) {
  std::vector<std::string> out;
  for_each_coverage_token(text, [&](std::string t) { out.push_back(std::move(t)); });
  return out;
}

WordSet coverage_token_set(std::string_view text) {
  WordSet out;
  for_each_coverage_token(text, [&](std::string t) { out.insert(std::move(t)); });
  return out;
}

std::vector<std::string> once_only_tokens(std::string_view text) {
  std::vector<std::string> tokens = coverage_tokens(text);
  std::unordered_map<std::string_view, std::size_t> counts;
  for (const std::string& t : tokens) ++counts[t];
  std::vector<std::string> out;
  for (const std::string& t : tokens)
    if (counts[t] == 1) out.push_back(t);
  return out;
}

WordSet lowercase_word_set(std::string_view text) {
  std::string lower = to_lowercase(text);
  WordSet out;
  for_each_nonempty_piece(lower, not_letter_or_digit, [&](std::string_view p) { out.emplace(p); });
  return out;
}

std::vector<std::string> words_keep_apostrophes(std::string_view text) {
  return pieces_of(
      text, [](char32_t c) { return !(is_letter_or_digit(c) || c == U'\'' || c == 0x2019); }, false);
}

std::vector<std::string> words_letters_digits(std::string_view text) {
  return pieces_of(text, not_letter_or_digit, false);
}

std::vector<std::string> split_on_space_and_punctuation(std::string_view text) {
  return pieces_of(
      text,
      [](char32_t c) {
        return is_white_space(c) || c == U'!' || c == U',' || c == U'.' || c == U':' || c == U';' || c == U'?';
      },
      true);
}

std::vector<std::string> alphanumeric_words(std::string_view text) { return pieces_of(text, not_letter_or_digit, true); }

std::vector<std::string> heading_path_parts(std::string_view text) {
  static constexpr std::string_view kSeparator = " \xE2\x80\xBA ";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(kSeparator, start);
    std::string_view part = trim_white_space(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (!part.empty()) out.emplace_back(part);
    if (at == std::string_view::npos) break;
    start = at + kSeparator.size();
  }
  return out;
}

std::vector<std::string> lowercase_pattern_pieces(std::string_view text) {
  std::vector<std::string> out;
  detail::for_each_white_space_word(text, [&](std::string_view w) {
    std::string_view t = trim_to_alnum(w);
    if (t.size() >= 2 && t.size() <= 5 && detail::is_all_ascii_capitals(t)) out.push_back(to_lowercase(t));
  });
  return out;
}

}  // namespace bv::core_algo
