#pragma once
// Which words of a practice answer sentence assert something its material
// does not contain: a number, a number word, a month, a capitalised name,
// an acronym, an identifier or a code word. The material is read anew on
// every call. Pure functions.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/checks/number_text.hpp"

namespace bv::core_algo {

// The answer's cleaned words (in their own case) that carry a claim the
// material does not support, each once, in the order of their first such
// claim; empty when everything is supported. `passages` and then `extra`
// are the material; number words assert their numbers when
// `allow_number_words`; derived values of the passages can support a
// number when `use_derived_values`.
std::vector<std::string> check_sentence_support(std::string_view answer, std::span<const std::string_view> passages,
                                                std::optional<std::string_view> extra, bool allow_number_words,
                                                bool use_derived_values);

// Trimmed to letters, digits, '_' and '#', leading '#' off, then a final
// "'s" (or "’s" on words of more than 3 bytes) off; the case is kept.
std::string_view clean_answer_word(std::string_view word);
// "zero" to "twenty", the tens to "ninety", and "hundred", any case.
std::optional<unsigned> number_word_value(std::string_view word);
// A capitalised month name or its 3 or 4 letter opening ("Sept", "Marc").
std::optional<unsigned> month_number(std::string_view word);
// An '_', a lower-case letter before an upper-case one, a file-name shape
// ("report.pdf", "rev2.1"), or a '-' together with an ASCII digit.
bool looks_like_identifier(std::string_view word);
// At least two German function words and no English one, words of capitals
// left out.
bool answer_looks_german(std::string_view text);

}  // namespace bv::core_algo
