#pragma once
// Text helpers the session-document modules share: runs of characters,
// white-space word counts and the heading part of a section title.
#include <cstddef>
#include <string>
#include <string_view>

#include "core-algo/text/unicode.hpp"

namespace bv::local_retrieval::session_words {

// base_verb of a word that is already lower-case.
std::string base_verb_of_lower(std::string word);

// Calls f(run) for every maximal run of characters for which in_run(c)
// holds, in order.
template <typename Pred, typename F>
void for_each_run(std::string_view text, Pred&& in_run, F&& f) {
  std::size_t start = std::string_view::npos;
  core_algo::for_each_char(text, [&](char32_t c, std::size_t at, std::size_t) {
    const bool inside = in_run(c);
    if (inside && start == std::string_view::npos) start = at;
    if (!inside && start != std::string_view::npos) {
      f(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  });
  if (start != std::string_view::npos) f(text.substr(start));
}

template <typename F>
void for_each_letter_digit_run(std::string_view text, F&& f) {
  for_each_run(text, [](char32_t c) { return core_algo::is_letter_or_digit(c); }, f);
}

// The non-empty pieces between Unicode white space.
template <typename F>
void for_each_white_space_word(std::string_view text, F&& f) {
  for_each_run(text, [](char32_t c) { return !core_algo::is_white_space(c); }, f);
}

inline std::size_t word_count(std::string_view text) {
  std::size_t n = 0;
  for_each_white_space_word(text, [&](std::string_view) { ++n; });
  return n;
}

// The heading part of a section title: up to the first " · ", lower-cased.
inline std::string heading_part(std::string_view title) {
  return core_algo::to_lowercase(title.substr(0, title.find(" · ")));
}

}  // namespace bv::local_retrieval::session_words
