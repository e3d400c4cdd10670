#pragma once
// Line and word helpers shared by the subject check sources.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../words/word_helpers.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/words/subject_phrases.hpp"

namespace bv::core_algo::subject_detail {

using namespace words_detail;

// The pieces between line feeds, every piece kept, a final "\r" dropped.
inline std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_piece(text, [](char32_t c) { return c == U'\n'; }, [&](std::string_view line) {
    if (ends_with(line, "\r")) line.remove_suffix(1);
    out.push_back(line);
  });
  return out;
}

inline bool is_heading_line(std::string_view line) { return starts_with(trim_white_space_start(line), "#"); }
inline bool is_section_heading(std::string_view line) { return starts_with(trim_white_space_start(line), "##"); }
inline bool is_bullet_line(std::string_view line) {
  std::string_view s = trim_white_space_start(line);
  return starts_with(s, "- ") || starts_with(s, "* ");
}

// The line without leading white space and leading '#', trimmed.
inline std::string_view heading_text(std::string_view line) {
  std::string_view s = trim_white_space_start(line);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return trim_white_space(s);
}

using detail::white_space_words;

inline bool all_letters(std::string_view w) {
  bool ok = !w.empty();
  for_each_char(w, [&](char32_t c, std::size_t, std::size_t) { ok = ok && is_alphabetic(c); });
  return ok;
}

// How many texts hold the phrase (contains_whole_phrase).
inline std::size_t texts_containing(std::span<const std::string_view> texts, std::string_view phrase) {
  std::size_t n = 0;
  for (std::string_view t : texts) n += contains_whole_phrase(t, phrase) ? 1 : 0;
  return n;
}

// The passage followed by the other texts.
inline std::vector<std::string_view> passage_and_others(std::string_view passage,
                                                        std::span<const std::string_view> others) {
  std::vector<std::string_view> out{passage};
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

}  // namespace bv::core_algo::subject_detail
