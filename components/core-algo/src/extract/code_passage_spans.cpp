// Span operations of code passages: units of a code passage, the declaration
// a span contains or documents, and the span filters of the instant answer.
#include <algorithm>

#include "core-algo/extract/code_passage.hpp"
#include "extract/code_chars.hpp"
#include "extract/code_declarations.hpp"
#include "core-algo/extract/answer_span.hpp"

namespace bv::core_algo {

using namespace code_chars;

namespace {

enum class LineClass { Comment, Code, Neutral };

bool opens_docstring(std::string_view line) {
  std::string_view t = trim_white_space_start(line);
  return t.starts_with("\"\"\"") || t.starts_with("'''");
}

bool is_comment_line(std::string_view line) { return is_comment_or_marker_line(line); }
bool is_declaration_line(std::string_view line) { return starts_with_declaration_keyword(line); }

bool has_letter_or_digit(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char d = decode_utf8(s, i);
    if (is_letter_or_digit(d.cp)) return true;
    i += d.len;
  }
  return false;
}

// Whether byte s lies inside a block comment opened before it.
bool inside_block_comment_at(std::string_view text, std::size_t s) {
  std::string_view before = text.substr(0, s);
  std::size_t open = before.rfind("/*");
  if (open == std::string_view::npos) return false;
  std::size_t close = before.rfind("*/");
  return close == std::string_view::npos || close < open;
}

void emit(std::vector<SentenceSpan>& out, std::string_view label, std::string_view text, std::size_t from,
          std::size_t to) {
  std::string_view slice = text.substr(from, to - from);
  std::string_view lead_trimmed = trim_white_space_start(slice);
  std::string_view t = trim_white_space_end(lead_trimmed);
  if (!has_letter_or_digit(t)) return;
  SentenceSpan span;
  span.source = std::string(label);
  span.text = std::string(t);
  span.start = from + (slice.size() - lead_trimmed.size());
  span.end = span.start + t.size();
  out.push_back(std::move(span));
}

// The nearest non-blank line of the text before `start`, walking backwards.
std::optional<std::string_view> nearest_line_above(std::string_view passage, std::size_t start) {
  std::string_view before = passage.substr(0, start);
  while (true) {
    std::size_t nl = before.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? before : before.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) return line;
    if (nl == std::string_view::npos) return std::nullopt;
    before = before.substr(0, nl);
  }
}

// The first passage with this label whose path names a code file.
const InstantAnswerPassage* code_passage_of(const SentenceSpan& span, std::span<const InstantAnswerPassage> passages) {
  for (const InstantAnswerPassage& p : passages) {
    if (p.label == span.source && is_code_file_path(p.path)) return &p;
  }
  return nullptr;
}

}  // namespace

std::vector<SentenceSpan> code_passage_units(std::string_view label, std::string_view text) {
  std::vector<SentenceSpan> out;
  for (const SentenceSpan& sentence : split_sentences(label, text)) {
    std::size_t s = sentence.start, e = sentence.end;
    bool in_block = inside_block_comment_at(text, s);
    std::size_t group = s;
    std::optional<LineClass> previous;
    std::size_t line_start = s;
    while (line_start <= e) {
      std::size_t nl = text.substr(0, e).find('\n', line_start);
      std::size_t line_end = nl == std::string_view::npos ? e : nl;
      std::string_view line = text.substr(line_start, line_end - line_start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_blank(line)) {
        LineClass c = in_block                  ? LineClass::Comment
                      : !is_comment_line(line)  ? LineClass::Code
                      : opens_docstring(line)   ? LineClass::Neutral
                                                : LineClass::Comment;
        if (previous && c != LineClass::Neutral && c != *previous && group < line_start) {
          emit(out, label, text, group, line_start);
          group = line_start;
        }
        if (c != LineClass::Neutral) previous = c;
        std::size_t open = line.rfind("/*");
        if (open != std::string_view::npos && line.substr(open).find("*/") == std::string_view::npos) {
          in_block = true;
        } else if (line.find("*/") != std::string_view::npos) {
          in_block = false;
        }
      }
      if (nl == std::string_view::npos) break;
      line_start = nl + 1;
    }
    emit(out, label, text, group, e);
  }
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0 && out[i].source != out[i - 1].source) ordinal = 0;
    out[i].ordinal = ordinal++;
  }
  return out;
}

std::optional<std::string_view> declaration_line_of_span(std::string_view passage, std::size_t start, std::size_t end) {
  end = std::min(end, passage.size());
  start = std::min(start, end);
  std::string_view slice = passage.substr(start, end - start);
  std::optional<std::string_view> result;
  bool any_code = false;
  for_each_line(slice, [&](Line l) {
    if (is_blank(l.text) || is_comment_line(l.text)) return true;
    if (is_declaration_line(l.text)) {
      result = l.text;
      return false;
    }
    any_code = true;
    return true;
  });
  if (result) return result;
  if (any_code) return std::nullopt;
  if (opens_docstring(slice)) {
    auto above = nearest_line_above(passage, start);
    if (above && is_declaration_line(*above)) return above;
    return std::nullopt;
  }
  bool first = true;
  for_each_line(passage.substr(end), [&](Line l) {
    if (first) {
      first = false;
      return true;
    }
    if (is_blank(l.text) || is_comment_line(l.text)) return true;
    if (is_declaration_line(l.text)) result = l.text;
    return false;
  });
  return result;
}

std::optional<std::string_view> declared_symbol_of_line(std::string_view passage, const SentenceSpan& span) {
  auto line = declaration_line_of_span(passage, span.start, span.end);
  if (!line) return std::nullopt;
  return code_declarations::function_name_of_declaration_line(*line);
}

bool declaration_has_comment_above(std::string_view passage, const SentenceSpan& span) {
  std::optional<std::string_view> first;
  for_each_line(span.text, [&](Line l) {
    if (is_blank(l.text)) return true;
    first = l.text;
    return false;
  });
  if (!first || is_comment_line(*first) || !is_declaration_line(*first)) return false;
  std::string_view l = trim_white_space_end(*first);
  std::size_t start = std::min(span.start, passage.size());
  std::optional<std::string_view> above;
  if (l.find('=') != std::string_view::npos && l.find('(') == std::string_view::npos && !l.ends_with('{')) {
    std::string_view before = passage.substr(0, start);
    while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
    if (before.ends_with('\n')) before.remove_suffix(1);
    if (before.ends_with('\r')) before.remove_suffix(1);
    std::size_t nl = before.rfind('\n');
    above = nl == std::string_view::npos ? before : before.substr(nl + 1);
  } else {
    above = nearest_line_above(passage, start);
  }
  if (!above || !is_comment_line(*above)) return false;
  std::string_view t = trim_white_space_start(*above);
  return t.size() < 3 || !opens_docstring(t);
}

void drop_documented_declarations_and_imports(std::vector<SentenceSpan>& spans, std::string_view passage) {
  std::erase_if(spans, [&](const SentenceSpan& s) {
    return declaration_has_comment_above(passage, s) || is_import_block(s.text);
  });
}

void keep_spans_with_declared_symbol(std::vector<SentenceSpan>& spans, std::span<const InstantAnswerPassage> passages) {
  std::erase_if(spans, [&](const SentenceSpan& s) {
    const InstantAnswerPassage* p = code_passage_of(s, passages);
    return p && !declared_symbol_of_line(p->text, s);
  });
}

void keep_spans_for_named_symbols(std::vector<SentenceSpan>& spans, std::span<const InstantAnswerPassage> passages,
                                  std::span<const std::string_view> names) {
  std::erase_if(spans, [&](const SentenceSpan& s) {
    const InstantAnswerPassage* p = code_passage_of(s, passages);
    if (!p) return false;
    auto symbol = declared_symbol_of_line(p->text, s);
    if (!symbol) return false;
    return std::find(names.begin(), names.end(), *symbol) == names.end();
  });
}

}  // namespace bv::core_algo
