#pragma once
// Answer spans: the text cut around a chosen candidate sentence (a whole
// fenced block, a list item with its continuation, the sentence a referring
// opener points back to, a table or list the sentence introduces), the
// follow-up sentence that says what happened next, and the declaration that
// a comment documents. Also the whole-word and code-line tests shared by the
// answer checks and the code-passage analysis. Offsets are byte offsets on
// character boundaries; pure functions.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv::core_algo {

struct AnswerSpan {
  std::string text;  // never begins or ends with white space
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const AnswerSpan&) const = default;
};

inline constexpr std::array<std::string_view, 11> REFERRING_OPENERS = {
    "it", "so", "thus", "this", "that", "then", "these", "those", "which", "however", "therefore"};
inline constexpr std::array<std::string_view, 9> SEQUEL_CUES = {
    "since then", "ever since", "since that", "after that", "after this",
    "afterwards", "afterward", "from then on", "from that point"};
inline constexpr std::array<std::string_view, 30> DECLARATION_KEYWORDS = {
    "pub",   "export", "async", "fn",     "func",   "def",      "function", "class",   "interface", "struct",
    "enum",  "type",   "const", "let",    "var",    "static",   "public",   "private", "protected", "final",
    "impl",  "trait",  "abstract", "fun", "val",    "override", "internal", "suspend", "sealed",    "object"};

using LineRanges = std::vector<std::pair<std::size_t, std::size_t>>;

// passage[from, to) trimmed of white space; a blank range is empty at `to`.
AnswerSpan make_answer_span(std::string_view passage, std::size_t from, std::size_t to);
// One (start, end) per line-feed-separated line; k line feeds give k + 1 lines.
LineRanges line_ranges(std::string_view text);

AnswerSpan extract_answer_span(std::string_view passage, std::size_t start, std::size_t end);
bool asks_about_sequel(std::string_view question);
AnswerSpan extend_span_with_sequel(std::string_view passage, const AnswerSpan& span);
AnswerSpan extend_code_span(std::string_view passage, const AnswerSpan& span);

// Case-sensitive; letters, digits and '-' are word characters.
bool contains_whole_word(std::string_view text, std::string_view term);
bool is_comment_or_marker_line(std::string_view line);
bool starts_with_declaration_keyword(std::string_view line);
bool is_top_level_constant_assignment(std::string_view line);
bool is_list_item_line(std::string_view line);
// Last line of the block that line `index` opens, none when there is none.
std::optional<std::size_t> code_block_end(std::string_view passage, const LineRanges& lines, std::size_t index);

}  // namespace bv::core_algo
