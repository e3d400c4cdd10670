#pragma once
// Sentence splitting for plain text and light markdown, with the exact byte
// range of every sentence, and the line tests that go with it.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

// One sentence of a text. `text` is trimmed of white space at both ends
// (line breaks inside stay); the input's bytes [start, end) equal `text`;
// `ordinal` counts the spans of one call from 0 without gaps.
struct SentenceSpan {
  std::string source;
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t ordinal = 0;

  bool operator==(const SentenceSpan&) const = default;
};

// Words that do not end a sentence (lower case, final period included);
// "ms." only when written with a capital M.
inline constexpr std::array<std::string_view, 15> SENTENCE_ABBREVIATIONS = {
    "mr.", "ms.", "vs.", "dr.", "sr.", "jr.", "st.", "no.", "e.g.", "i.e.", "etc.", "mrs.", "fig.", "prof.", "approx."};

// Words that may stand uncapitalised inside a title line (lower case).
inline constexpr std::array<std::string_view, 17> TITLE_MINOR_WORDS = {
    "a", "an", "and", "as", "at", "by", "for", "from", "in", "of", "on", "or", "per", "the", "to", "vs", "with"};

// The sentences of `text` in order, each labelled with `source`. Never
// fails; an empty or blank text gives no spans.
std::vector<SentenceSpan> split_sentences(std::string_view source, std::string_view text);

// Appends the span text[from, to) trimmed of white space, unless nothing is
// left; then `counter` grows by one.
void push_sentence_span(std::string_view source, std::string_view text, std::size_t from, std::size_t to,
                        std::size_t& counter, std::vector<SentenceSpan>& out);

// One to six '#' after leading white space, then a space or nothing.
bool is_markdown_heading(std::string_view line);
// A short line of capitalised words (2 to 8) that reads as a title.
bool is_title_like_line(std::string_view line);
// A line that heads the text after it: a title line, or one capitalised
// word with no end punctuation ("Pricing"), as a document's headings read
// once their type size is gone.
bool is_standalone_heading(std::string_view line);
// A bracketed admin/system/developer marker or a system/developer role line.
bool has_role_marker(std::string_view segment);

}  // namespace bv::core_algo
