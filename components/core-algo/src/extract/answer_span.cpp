#include "core-algo/extract/answer_span.hpp"

#include <algorithm>
#include <cctype>

#include "core-algo/text/sentences.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "extract/answer_words.hpp"

namespace bv::core_algo {

namespace {

std::string_view line_of(std::string_view text, const LineRanges& lines, std::size_t i) {
  return text.substr(lines[i].first, lines[i].second - lines[i].first);
}

std::size_t line_holding(const LineRanges& lines, std::size_t x) {
  // Last line whose start is at most x; line 0 starts at 0.
  auto it = std::upper_bound(lines.begin(), lines.end(), x,
                             [](std::size_t v, const auto& l) { return v < l.first; });
  return static_cast<std::size_t>(it - lines.begin()) - 1;
}

bool is_fence_line(std::string_view line) { return trim_white_space_start(line).starts_with("```"); }

bool is_word_char(char32_t c) { return c == U'-' || is_letter_or_digit(c); }

bool is_sentence_mark(char c) { return c == '.' || c == '!' || c == '?'; }
bool is_break_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_ascii_ci_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(prefix[i]);
    if (a < 0x80 && b < 0x80) {
      if (std::tolower(a) != std::tolower(b)) return false;
    } else if (a != b) {
      return false;
    }
  }
  return true;
}

// Start of the sentence before `start`, for a span that opens with a word
// pointing back at it.
std::size_t previous_sentence_start(std::string_view passage, std::size_t start) {
  std::string_view left = trim_white_space_end(passage.substr(0, start));
  if (left.empty()) return 0;
  if (is_sentence_mark(left.back())) left.remove_suffix(1);
  if (left.empty()) return 0;
  const std::size_t n = left.size();
  for (std::size_t i = n; i-- > 0;) {
    char c = left[i];
    if (c == '\n' && i > 0 && left[i - 1] == '\n') return i + 1;
    if (!is_sentence_mark(c)) continue;
    if (i + 1 == n) return n;
    if (is_break_space(left[i + 1])) {
      std::size_t j = i + 1;
      while (j < n && is_break_space(left[j])) ++j;
      return j;
    }
  }
  return 0;
}

bool is_referring_opener(std::string_view span_text) {
  const auto words = answer_words::white_space_words(span_text);
  if (words.empty()) return false;
  std::string word = to_lowercase(trim_to_alnum(words.front()));
  return std::find(REFERRING_OPENERS.begin(), REFERRING_OPENERS.end(), word) != REFERRING_OPENERS.end();
}

std::optional<std::pair<std::size_t, std::size_t>> fenced_block_range(std::string_view passage, const LineRanges& lines,
                                                                      std::size_t l) {
  bool inside = false;
  std::size_t open = 0;
  for (std::size_t i = 0; i < l; ++i) {
    if (!is_fence_line(line_of(passage, lines, i))) continue;
    inside = !inside;
    if (inside) open = lines[i].first;
  }
  if (!inside) return std::nullopt;
  for (std::size_t i = l; i < lines.size(); ++i) {
    if (is_fence_line(line_of(passage, lines, i))) return std::pair{open, lines[i].second};
  }
  return std::pair{open, passage.size()};
}

std::optional<std::pair<std::size_t, std::size_t>> list_item_range(std::string_view passage, const LineRanges& lines,
                                                                   std::size_t l) {
  for (std::size_t k = l + 1; k-- > 0;) {
    std::string_view line = line_of(passage, lines, k);
    if (is_list_item_line(line)) {
      std::size_t last = k;
      while (last + 1 < lines.size()) {
        std::string_view next = line_of(passage, lines, last + 1);
        if (is_blank(next) || is_list_item_line(next)) break;
        ++last;
      }
      return std::pair{lines[k].first, lines[last].second};
    }
    if (is_blank(line)) return std::nullopt;
  }
  return std::nullopt;
}

// The span plus a table or list that directly follows the line(s) it covers.
std::size_t following_block_end(std::string_view passage, const LineRanges& lines, std::size_t l, std::size_t start,
                                std::size_t end) {
  std::size_t m = line_holding(lines, end == 0 ? start : std::max(end - 1, start));
  if (!is_blank(passage.substr(lines[l].first, start - lines[l].first))) return end;
  if (end < lines[m].second && !is_blank(passage.substr(end, lines[m].second - end))) return end;
  if (l > 0) {
    std::string_view above = line_of(passage, lines, l - 1);
    if (!is_blank(above) && !is_markdown_heading(above)) return end;
  }
  std::size_t n = m + 1;
  if (n < lines.size() && is_blank(line_of(passage, lines, n))) n = m + 2;
  if (n >= lines.size()) return end;
  auto is_row = [&](std::size_t i) { return trim_white_space_start(line_of(passage, lines, i)).starts_with("|"); };
  std::size_t last = n;
  if (is_row(n)) {
    while (last + 1 < lines.size() && !is_blank(line_of(passage, lines, last + 1)) && is_row(last + 1)) ++last;
  } else if (is_list_item_line(line_of(passage, lines, n))) {
    while (last + 1 < lines.size() && !is_blank(line_of(passage, lines, last + 1))) ++last;
  } else {
    return end;
  }
  return last - n <= 11 ? lines[last].second : end;
}

std::size_t leading_space_bytes(std::string_view line) { return line.size() - trim_white_space_start(line).size(); }

bool is_substantive_code(std::string_view line) { return !is_blank(line) && !is_comment_or_marker_line(line); }

}  // namespace

AnswerSpan make_answer_span(std::string_view passage, std::size_t from, std::size_t to) {
  std::string_view slice = passage.substr(from, to - from);
  std::string_view trimmed = trim_white_space(slice);
  AnswerSpan span;
  if (trimmed.empty()) {
    span.start = span.end = to;
    return span;
  }
  span.start = to - trim_white_space_start(slice).size();
  span.end = span.start + trimmed.size();
  span.text = std::string(trimmed);
  return span;
}

LineRanges line_ranges(std::string_view text) {
  LineRanges out;
  std::size_t s = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.emplace_back(s, i);
      s = i + 1;
    }
  }
  out.emplace_back(s, text.size());
  return out;
}

AnswerSpan extract_answer_span(std::string_view passage, std::size_t start, std::size_t end) {
  end = std::min(end, passage.size());
  start = std::min(start, end);
  const LineRanges lines = line_ranges(passage);
  const std::size_t l = line_holding(lines, start);
  if (auto r = fenced_block_range(passage, lines, l)) return make_answer_span(passage, r->first, r->second);
  if (auto r = list_item_range(passage, lines, l)) return make_answer_span(passage, r->first, r->second);
  if (is_referring_opener(passage.substr(start, end - start))) {
    std::size_t prev = previous_sentence_start(passage, start);
    if (!is_markdown_heading(passage.substr(prev, start - prev))) return make_answer_span(passage, prev, end);
  }
  return make_answer_span(passage, start, following_block_end(passage, lines, l, start, end));
}

bool asks_about_sequel(std::string_view question) {
  std::string lower = to_lowercase(question);
  std::string_view s = lower;
  std::size_t word_start = 0;
  auto is_cue = [](std::string_view w) { return w == "after" || w == "since" || w == "afterwards"; };
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = decode_utf8(s, i);
    if (!is_letter_or_digit(c.cp)) {
      if (is_cue(s.substr(word_start, i - word_start))) return true;
      word_start = i + c.len;
    }
    i += c.len;
  }
  return is_cue(s.substr(word_start));
}

AnswerSpan extend_span_with_sequel(std::string_view passage, const AnswerSpan& span) {
  std::string_view after = passage.substr(std::min(span.end, passage.size()));
  std::string_view rest = trim_white_space_start(after);
  std::string_view gap = after.substr(0, after.size() - rest.size());
  if (gap.find("\n\n") != std::string_view::npos) return span;
  const std::size_t rest_offset = passage.size() - rest.size();
  for (std::string_view cue : SEQUEL_CUES) {
    if (!is_ascii_ci_prefix(rest, cue)) continue;
    if (cue.size() < rest.size() && is_letter_or_digit(decode_utf8(rest, cue.size()).cp)) continue;
    std::vector<SentenceSpan> sentences = split_sentences("sequel", rest);
    std::size_t new_end = sentences.empty() ? passage.size() : rest_offset + sentences.front().end;
    return make_answer_span(passage, span.start, new_end);
  }
  return span;
}

AnswerSpan extend_code_span(std::string_view passage, const AnswerSpan& span) {
  if (span.start >= span.end || span.end > passage.size()) return span;
  const LineRanges lines = line_ranges(passage);
  const std::size_t f = line_holding(lines, span.start);
  const std::size_t g = line_holding(lines, span.end - 1);
  for (std::size_t i = f; i <= g; ++i) {
    if (is_substantive_code(line_of(passage, lines, i))) return span;
  }
  std::string_view first = trim_white_space_start(line_of(passage, lines, f));
  if (first.starts_with("\"\"\"") || first.starts_with("'''")) {
    if (f == 0) return span;
    std::size_t d = f;
    do {
      if (d == 0) return span;
      --d;
    } while (is_blank(line_of(passage, lines, d)));
    std::string_view decl = line_of(passage, lines, d);
    if (!starts_with_declaration_keyword(decl) || !trim_white_space_end(decl).ends_with(":")) return span;
    std::optional<std::size_t> b = code_block_end(passage, lines, d);
    std::size_t e = (b && *b > g) ? *b : g;
    return make_answer_span(passage, lines[d].first, lines[e].second);
  }
  for (std::size_t c = g + 1; c < lines.size(); ++c) {
    std::string_view line = line_of(passage, lines, c);
    if (!is_substantive_code(line)) continue;
    if (!starts_with_declaration_keyword(line)) return span;
    std::size_t e = code_block_end(passage, lines, c).value_or(c);
    return make_answer_span(passage, lines[f].first, lines[e].second);
  }
  return span;
}

bool contains_whole_word(std::string_view text, std::string_view term) {
  if (term.empty()) return false;
  std::size_t p = 0;
  while (true) {
    std::size_t a = text.find(term, p);
    if (a == std::string_view::npos) return false;
    std::size_t b = a + term.size();
    bool before = a > 0 && is_word_char(decode_utf8_before(text, a).cp);
    bool after = b < text.size() && is_word_char(decode_utf8(text, b).cp);
    if (!before && !after) return true;
    p = b;
  }
}

bool is_comment_or_marker_line(std::string_view line) {
  std::string_view t = trim_white_space_start(line);
  if (t.empty()) return false;
  if (decode_utf8(t, 0).len == t.size()) return t == "*" || t == "#";
  return t.starts_with("//") || t.starts_with("#") || t.starts_with("/*") || t.starts_with("*") ||
         t.starts_with("\"\"\"") || t.starts_with("'''");
}

bool starts_with_declaration_keyword(std::string_view line) {
  std::string_view t = trim_white_space_start(line);
  std::size_t i = 0;
  while (i < t.size()) {
    Utf8Char d = decode_utf8(t, i);
    if (!(d.cp == U'_' || is_letter_or_digit(d.cp))) break;
    i += d.len;
  }
  std::string_view run = t.substr(0, i);
  if (std::find(DECLARATION_KEYWORDS.begin(), DECLARATION_KEYWORDS.end(), run) != DECLARATION_KEYWORDS.end()) return true;
  return is_top_level_constant_assignment(line);
}

bool is_top_level_constant_assignment(std::string_view line) {
  if (line.empty() || is_white_space(decode_utf8(line, 0).cp)) return false;
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  if (eq + 1 < line.size() && line[eq + 1] == '=') return false;
  std::string_view before = line.substr(0, eq);
  std::size_t colon = before.find(':');
  std::string_view name = trim_white_space(colon == std::string_view::npos ? before : before.substr(0, colon));
  if (name.size() < 2 || !(name[0] >= 'A' && name[0] <= 'Z')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_list_item_line(std::string_view line) {
  std::string_view t = trim_white_space_start(line);
  if (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ")) return true;
  std::size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0 || i + 1 >= t.size()) return false;
  return (t[i] == '.' || t[i] == ')') && t[i + 1] == ' ';
}

std::optional<std::size_t> code_block_end(std::string_view passage, const LineRanges& lines, std::size_t index) {
  if (index >= lines.size()) return std::nullopt;
  std::string_view t = trim_white_space_end(line_of(passage, lines, index));
  if (t.empty()) return std::nullopt;
  if (t.ends_with(":")) {
    const std::size_t indent = leading_space_bytes(line_of(passage, lines, index));
    std::optional<std::size_t> last;
    for (std::size_t j = index + 1; j < lines.size(); ++j) {
      std::string_view line = line_of(passage, lines, j);
      if (is_blank(line)) continue;
      if (leading_space_bytes(line) <= indent) break;
      if (j - index > 8) return std::nullopt;
      last = j;
    }
    return last;
  }
  if (t.ends_with("=>") || t.ends_with("=")) {
    for (std::size_t j = index + 1; j < lines.size() && j <= index + 8; ++j) {
      if (trim_white_space_end(line_of(passage, lines, j)).ends_with(";")) return j;
    }
    return std::nullopt;
  }
  if (t.find('{') != std::string_view::npos) {
    long depth = 0;
    for (std::size_t j = index; j < lines.size() && j <= index + 9; ++j) {
      for (char c : line_of(passage, lines, j)) {
        if (c == '{') ++depth;
        if (c == '}') --depth;
      }
      if (depth <= 0) return j == index ? std::nullopt : std::optional<std::size_t>(j);
    }
  }
  return std::nullopt;
}

}  // namespace bv::core_algo
