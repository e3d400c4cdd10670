#pragma once
// Small word and line utilities of the text checks and the question
// comparison: contrast words before a mention, per-line accessors over a
// list of line spans, distinct phrase collection, initialism collapse and
// the reference-word and filler-word filters.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv::core_algo {

// True when one of the last two white-space pieces of `before` (each
// trimmed to letters and digits) is a contrasting word such as "not",
// "unlike" or "instead". Callers lowercase first.
bool preceded_by_contrast_word(std::string_view before);

// Byte spans (start, end) of the lines of one text, in order.
using LineSpans = std::vector<std::pair<std::size_t, std::size_t>>;
// The line `index` is neither blank nor a comment or marker line.
bool is_code_body_line(std::string_view text, const LineSpans& lines, std::size_t index);
// The text of line `index`.
std::string_view line_text(std::string_view text, const LineSpans& lines, std::size_t index);

// Words gathered one by one and the distinct phrases finished so far.
struct PhraseCollector {
  std::vector<std::string> words;
  std::vector<std::string> phrases;
};
// Joins the gathered words with single spaces into a new phrase unless an
// equal phrase is already listed; the words are cleared either way.
void push_joined_phrase(PhraseCollector& collector);

// Replaces, for each initialism in order, its first expansion (n words
// starting with its n letters) by the initialism itself.
std::vector<std::string> collapse_initialisms(std::vector<std::string> words,
                                              std::span<const std::string> initialisms);
// False for the 20 reference words ("the", "this", "it", "you", ...);
// words of 6 bytes or more are always true.
bool is_contrast_word(std::string_view word);
// False for the 15 filler words ("oh", "um", "so", "well", "actually", ...).
bool is_not_filler_word(std::string_view word);

}  // namespace bv::core_algo
