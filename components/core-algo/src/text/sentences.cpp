#include "core-algo/text/sentences.hpp"

#include <algorithm>
#include <optional>

#include "core-algo/text/patterns.hpp"
#include "core-algo/text/unicode.hpp"
#include "pieces.hpp"

namespace bv::core_algo {

namespace {

bool is_abbreviation(std::string_view word_as_written, std::string_view lower) {
  for (std::string_view a : SENTENCE_ABBREVIATIONS) {
    if (a != lower) continue;
    // A title before a name, not a unit of milliseconds after a number.
    if (a == "ms.") return word_as_written.front() == 'M';
    return true;
  }
  return false;
}

// Rule c of a sentence mark: the last word of text[from, mark] is an abbreviation.
bool ends_with_abbreviation(std::string_view text, std::size_t from, std::size_t mark) {
  std::string_view sofar = trim_white_space_end(text.substr(from, mark + 1 - from));
  std::size_t word_start = 0;
  for (std::size_t end = sofar.size(); end > 0;) {
    Utf8Char c = decode_utf8_before(sofar, end);
    if (is_white_space(c.cp)) {
      word_start = end;
      break;
    }
    end -= c.len;
  }
  std::string_view word = sofar.substr(word_start);
  std::size_t i = 0;
  while (i < word.size()) {
    Utf8Char c = decode_utf8(word, i);
    if (is_letter_or_digit(c.cp)) break;
    i += c.len;
  }
  word.remove_prefix(i);
  if (word.empty() || word.size() > 16) return false;  // longer than any abbreviation
  return is_abbreviation(word, to_lowercase(word));
}

// Whether text[start, limit) is white space only, for a growing limit: the
// scan resumes where it stopped, so a long sentence or line costs one pass.
class BlankPrefix {
 public:
  explicit BlankPrefix(std::string_view text) : text_(text) {}
  // The first visible character at or after `start`, searched below `limit`;
  // limit when there is none below it.
  std::size_t first_visible(std::size_t start, std::size_t limit) {
    if (start != start_) {
      start_ = scanned_ = start;
      found_ = false;
    }
    while (!found_ && scanned_ < limit) {
      Utf8Char c = decode_utf8(text_, scanned_);
      if (!is_white_space(c.cp)) {
        found_ = true;
        break;
      }
      scanned_ += c.len;
    }
    return found_ ? std::min(scanned_, limit) : limit;
  }
  bool blank(std::size_t start, std::size_t limit) { return limit <= start || first_visible(start, limit) >= limit; }

 private:
  std::string_view text_;
  std::size_t start_ = static_cast<std::size_t>(-1);
  std::size_t scanned_ = 0;
  bool found_ = false;
};

// A role marker found in text[seg_start, end) that ended on a consumed
// character stays matched in every longer segment from the same start, so a
// long unsplit line is searched once rather than at every mark.
struct KnownMarker {
  std::size_t seg_start = static_cast<std::size_t>(-1);
  std::size_t end = 0;
};

bool segment_has_role_marker(std::string_view text, std::size_t seg_start, std::size_t end, KnownMarker& known) {
  if (known.seg_start == seg_start && known.end <= end) return true;
  std::string_view segment = text.substr(seg_start, end - seg_start);
  if (segment.find_first_of("]:") == std::string_view::npos) return false;
  std::optional<RegexMatch> m = role_marker_pattern().find(segment);
  if (!m) return false;
  // A match ending at the segment's end may rest on "$" there; only one that
  // ends on a consumed '.', ':', ';' or ']' is known to persist.
  char last = m->end > m->start ? segment[m->end - 1] : '\0';
  if (last == '.' || last == ':' || last == ';' || last == ']') known = {seg_start, seg_start + m->end};
  return true;
}

// Rule 1a's look-ahead: the first character after white space (line feeds
// included) is an uppercase letter or an ASCII digit.
bool next_starts_upper_or_digit(std::string_view text, std::size_t from) {
  std::string_view rest = trim_white_space_start(text.substr(from));
  if (rest.empty()) return false;
  char32_t c = decode_utf8(rest, 0).cp;
  return is_ascii_digit(c) || is_uppercase(c);
}

// Whether the line that starts at `from` holds more than white space.
bool next_line_has_text(std::string_view text, std::size_t from) {
  std::size_t end = text.find('\n', from);
  return !trim_white_space(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from)).empty();
}

bool is_mark_follower(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

void push_sentence_span(std::string_view source, std::string_view text, std::size_t from, std::size_t to,
                        std::size_t& counter, std::vector<SentenceSpan>& out) {
  if (to <= from) return;
  std::string_view slice = text.substr(from, to - from);
  std::string_view lead_trimmed = trim_white_space_start(slice);
  std::string_view trimmed = trim_white_space_end(lead_trimmed);
  if (trimmed.empty()) return;
  std::size_t start = from + (slice.size() - lead_trimmed.size());
  out.push_back(SentenceSpan{std::string(source), std::string(trimmed), start, start + trimmed.size(), counter});
  ++counter;
}

std::vector<SentenceSpan> split_sentences(std::string_view source, std::string_view text) {
  std::vector<SentenceSpan> out;
  std::size_t sentence_start = 0;
  std::size_t line_start = 0;
  std::size_t counter = 0;
  std::size_t i = 0;
  BlankPrefix sentence_prefix(text), line_prefix(text);
  KnownMarker marker;
  while (i < text.size()) {
    char b = text[i];
    if (b == '\n') {
      std::size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j < text.size() && text[j] == '\n') {
        // A blank line: paragraph break.
        push_sentence_span(source, text, sentence_start, i, counter, out);
        sentence_start = line_start = j + 1;
        i = j + 1;
        continue;
      }
      std::size_t seg_start = std::max(line_start, sentence_start);
      std::string_view segment = text.substr(seg_start, i - seg_start);
      // A one-word heading ends its sentence only over the line right under it.
      bool ends = (sentence_prefix.blank(sentence_start, seg_start) &&
                   (is_title_like_line(segment) || (is_standalone_heading(segment) && next_line_has_text(text, i + 1))) &&
                   next_starts_upper_or_digit(text, i + 1)) ||
                  segment_has_role_marker(text, seg_start, i, marker);
      if (ends) {
        push_sentence_span(source, text, sentence_start, i, counter, out);
        sentence_start = i + 1;
      }
      line_start = i + 1;
    } else if (b == '.' || b == '!' || b == '?') {
      std::size_t visible = line_prefix.first_visible(line_start, i);
      bool ends = !(visible < i && text[visible] == '|') &&
                  (i + 1 == text.size() || is_mark_follower(text[i + 1])) &&
                  !ends_with_abbreviation(text, sentence_start, i);
      if (ends) {
        std::size_t seg_start = std::max(line_start, sentence_start);
        ends = !segment_has_role_marker(text, seg_start, i + 1, marker);
      }
      if (ends) {
        push_sentence_span(source, text, sentence_start, i + 1, counter, out);
        sentence_start = i + 1;
      }
    }
    ++i;
  }
  push_sentence_span(source, text, sentence_start, text.size(), counter, out);
  return out;
}

bool is_markdown_heading(std::string_view line) {
  std::string_view s = trim_white_space_start(line);
  if (s.empty()) return false;
  std::size_t hashes = 0;
  while (hashes < s.size() && s[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6) return false;
  return hashes == s.size() || s[hashes] == ' ';
}

namespace {

bool is_title_char(char32_t c) {
  return c == U' ' || c == U'&' || c == U'\'' || c == U'-' || c == 0x2019 || is_alphabetic(c);
}

bool is_minor_word(std::string_view lower) { return detail::in_table(TITLE_MINOR_WORDS, lower); }

}  // namespace

bool is_title_like_line(std::string_view line) {
  std::string_view s = trim_white_space(line);
  if (s.empty() || s.find('\n') != std::string_view::npos) return false;
  if (!is_alphabetic(decode_utf8(s, 0).cp)) return false;
  bool all_title_chars = true;
  for_each_char(s, [&](char32_t c, std::size_t, std::size_t) { all_title_chars = all_title_chars && is_title_char(c); });
  if (!all_title_chars) return false;
  // Only U+0020 separates words once the other characters are checked.
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t sp = s.find(' ', i);
    if (sp == std::string_view::npos) sp = s.size();
    if (sp > i) words.push_back(s.substr(i, sp - i));
    if (words.size() > 8) return false;
    i = sp + 1;
  }
  if (words.size() < 2) return false;
  if (!is_uppercase(decode_utf8(words[0], 0).cp)) return false;
  for (std::size_t k = 1; k < words.size(); ++k) {
    char32_t first = decode_utf8(words[k], 0).cp;
    if (is_uppercase(first) || !is_alphabetic(first)) continue;
    if (!is_minor_word(to_lowercase(words[k]))) return false;
  }
  return true;
}

bool is_standalone_heading(std::string_view line) {
  if (is_title_like_line(line)) return true;
  // One word: letters only (a hyphen, '&' or an apostrophe inside), at least
  // two of them, the first a capital.
  std::string_view s = trim_white_space(line);
  if (s.empty() || !is_uppercase(decode_utf8(s, 0).cp)) return false;
  std::size_t letters = 0;
  bool word_chars = true;
  for_each_char(s, [&](char32_t c, std::size_t, std::size_t) {
    if (is_alphabetic(c)) ++letters;
    else if (c != U'&' && c != U'\'' && c != U'-' && c != 0x2019) word_chars = false;
  });
  return word_chars && letters >= 2;
}

bool has_role_marker(std::string_view segment) {
  // The pattern cannot match without one of these bytes.
  if (segment.find_first_of("]:") == std::string_view::npos) return false;
  return role_marker_pattern().is_match(segment);
}

}  // namespace bv::core_algo
