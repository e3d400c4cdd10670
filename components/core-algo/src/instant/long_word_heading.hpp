#pragma once
// The heading test that the list-line step and the answer variants share:
// a section heading that says nothing the question asks about.
#include <string_view>

#include "core-algo/extract/answer_span.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/words/subject_phrases.hpp"

namespace bv::core_algo::instant_detail {

// Least form of the answer checks' heading test: a heading word of four or
// more characters named in the question rules it out; otherwise the heading
// must read as a title.
inline bool sentence_shares_long_word(std::string_view question, std::string_view, std::string_view heading) {
  std::size_t start = 0;
  while (start <= heading.size()) {
    std::size_t sp = heading.find(' ', start);
    std::string_view w = heading.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (utf8_char_count(w) >= 4 && contains_whole_word(question, w)) return false;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return is_title_case_phrase(heading);
}

}  // namespace bv::core_algo::instant_detail
