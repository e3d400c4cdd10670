#include "core-algo/checks/question_terms.hpp"

#include "check_words.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"

namespace bv::core_algo {

std::vector<std::string> question_code_words(std::string_view question, const WordTest& is_code_word) {
  std::vector<std::string> out;
  detail::for_each_nonempty_piece(
      question, [](char32_t c) { return !is_letter_or_digit(c) && c != U'-'; },
      [&](std::string_view w) {
        if (is_code_word(w)) out.push_back(to_lowercase(w));
      });
  return out;
}

bool is_table_unit(const SentenceSpan& unit, std::string_view passage_label) {
  if (unit.source != passage_label) return false;
  for (std::string_view line : text_lines(unit.text))
    if (!is_blank(line) && !trim_white_space_start(line).starts_with('|')) return false;
  return true;
}

}  // namespace bv::core_algo
