#include "core-algo/extract/code_readability.hpp"
#include "core-algo/words/text_tests.hpp"

#include <array>

#include "base/built_once.hpp"
#include "core-algo/extract/code_passage.hpp"
#include "extract/code_chars.hpp"

namespace bv::core_algo {

using code_chars::ascii_lower;
using code_chars::for_each_byte_run;

namespace {

using WordSet = std::unordered_set<std::string_view>;

constexpr std::array<std::string_view, 113> kKeywords = {
    "abstract", "any",      "as",        "async",     "await",    "boolean",    "break",   "case",     "catch",
    "class",    "const",    "constructor", "continue", "default", "delete",     "do",      "else",     "enum",
    "export",   "extends",  "false",     "finally",   "for",      "from",       "function", "get",     "if",
    "implements", "import", "in",        "instanceof", "interface", "let",      "new",     "null",     "number",
    "object",   "of",       "package",   "private",   "protected", "public",    "readonly", "return",  "set",
    "static",   "string",   "super",     "switch",    "this",     "throw",      "true",    "try",      "type",
    "typeof",   "undefined", "var",      "void",      "while",    "yield",      "fn",      "mut",      "impl",
    "struct",   "trait",    "pub",       "use",       "mod",      "crate",      "self",    "match",    "loop",
    "where",    "dyn",      "ref",       "move",      "unsafe",   "extern",     "some",    "none",     "ok",
    "err",      "def",      "lambda",    "pass",      "raise",    "elif",       "except",  "global",   "nonlocal",
    "func",     "go",       "chan",      "defer",     "select",   "range",      "map",     "nil",      "int",
    "bool",     "float",    "char",      "byte",      "usize",    "u8",         "u32",     "u64",      "i32",
    "i64",      "f64",      "vec",       "option",    "result"};

template <std::size_t N>
WordSet set_of(const std::array<std::string_view, N>& words) {
  return WordSet(words.begin(), words.end());
}

const WordSet& keywords() {
  return built_once("code keywords", [] { return set_of(kKeywords); });
}


// Skips a quoted literal that opens at s[i]; returns the index after it.
std::size_t skip_literal(std::string_view s, std::size_t i, bool stop_at_line_feed) {
  char quote = s[i++];
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    ++i;
    if (c == quote || (stop_at_line_feed && c == '\n')) break;
  }
  return std::min(i, s.size());
}

bool readable(std::string_view identifier, const CodeVocabulary& vocabulary) {
  return identifier_has_known_word(identifier_to_words(identifier), vocabulary);
}

}  // namespace

CodeVocabulary::CodeVocabulary(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {
  std::string_view all = *text_;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? all.size() : nl;
    std::string_view line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) words_.insert(line);
    start = end + 1;
  }
}

bool is_vocabulary_word(std::string_view word, const CodeVocabulary& vocabulary) {
  std::size_t n = word.size();
  if (n < 3) return false;
  std::string_view stem = word;
  if (n >= 7 && word.ends_with("ing")) {
    stem = word.substr(0, n - 3);
  } else if (n >= 6 && (word.ends_with("ed") || word.ends_with("es"))) {
    stem = word.substr(0, n - 2);
  } else if (n >= 5 && word.ends_with('s')) {
    stem = word.substr(0, n - 1);
  }
  if (vocabulary.contains(word) || vocabulary.contains(stem)) return true;
  std::string probe;
  probe.reserve(n + 3);
  auto holds = [&](std::string_view base, std::string_view ending) {
    probe.assign(base).append(ending);
    return vocabulary.contains(probe);
  };
  for (std::string_view ending : {"e", "ed", "ing", "s", "es", "d"}) {
    if (holds(stem, ending)) return true;
  }
  return holds(word, "ed") || holds(word, "d");
}

CodeAndComments split_code_and_comments(std::string_view s) {
  CodeAndComments out;
  out.code.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    bool last = i + 1 == s.size();
    if (c == '"' || c == '\'' || c == '`') {
      i = last ? i + 1 : skip_literal(s, i, c != '`');
      out.code += ' ';
    } else if ((c == '/' && !last && s[i + 1] == '/') || (c == '#' && (last || (s[i + 1] != '!' && s[i + 1] != '[')))) {
      std::size_t end = s.find('\n', i);
      if (end == std::string_view::npos) end = s.size();
      out.comments.append(s.substr(i, end - i)).push_back(' ');
      i = end;
    } else if (c == '/' && !last && s[i + 1] == '*') {
      std::size_t end = s.find("*/", i + 2);
      std::size_t stop = end == std::string_view::npos ? s.size() : end;
      out.comments.append(s.substr(i + 2, stop - (i + 2))).push_back(' ');
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      out.code += c;
      ++i;
    }
  }
  return out;
}

CodeReadabilityCounts code_readability_profile(std::string_view code, const CodeVocabulary& vocabulary) {
  std::size_t lines = 0;
  for (char c : code) lines += c == '\n';
  if (code.empty() || code.back() != '\n') ++lines;
  CodeAndComments parts;
  if (code.size() > 2000 && code.size() / lines > 300) {
    // Minified: URLs and operators inside it do not open comments.
    std::string flat(code);
    for (std::size_t i = 0; i + 1 < flat.size(); ++i) {
      if (flat[i] == '/' && (flat[i + 1] == '*' || flat[i + 1] == '/')) {
        flat[i] = flat[i + 1] = ' ';
        ++i;
      }
    }
    parts = split_code_and_comments(flat);
    parts.comments.clear();
  } else {
    parts = split_code_and_comments(code);
  }

  CodeReadabilityCounts counts;
  std::string lower;
  for_each_byte_run(parts.code, code_chars::is_ascii_identifier_char, [&](std::string_view run) {
    if (is_ascii_digit(run[0])) return;
    lower.assign(run);
    for (char& ch : lower) ch = ascii_lower(ch);
    if (keywords().contains(lower)) return;
    ++counts.identifiers;
    if (readable(run, vocabulary)) ++counts.readable_identifiers;
  });
  for_each_byte_run(parts.comments, code_chars::is_ascii_letter_char, [&](std::string_view run) {
    ++counts.words;
    if (run.size() < 3) return;
    ++counts.comment_words;
    lower.assign(run);
    for (char& ch : lower) ch = ascii_lower(ch);
    if (is_vocabulary_word(lower, vocabulary)) ++counts.vocabulary_comment_words;
  });
  for_each_byte_run(parts.code, code_chars::is_ascii_letter_char, [&](std::string_view) { ++counts.words; });
  return counts;
}

}  // namespace bv::core_algo
