#include "core-algo/extract/code_passage.hpp"
#include "core-algo/words/text_tests.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core-algo/text/coverage.hpp"
#include "core-algo/text/patterns.hpp"
#include "extract/code_chars.hpp"
#include "extract/code_declarations.hpp"
#include "core-algo/extract/answer_span.hpp"

namespace bv::core_algo {

using namespace code_chars;

namespace {

constexpr std::array<std::string_view, 48> kDeclarationPrefixWords = {
    "pub",      "crate",   "export",   "default", "async",    "fn",     "func",    "def",       "function", "class",
    "interface", "struct", "enum",     "type",    "const",    "let",    "var",     "static",    "public",   "private",
    "protected", "internal", "final",  "impl",    "trait",    "abstract", "fun",   "val",       "override", "suspend",
    "data",     "object",  "sealed",   "open",    "inline",   "readonly", "virtual", "unsafe",  "extern",   "mut",
    "void",     "int",     "bool",     "string",  "decimal",  "double", "float",   "long"};

bool is_prefix_word(std::string_view w) {
  for (std::string_view p : kDeclarationPrefixWords) {
    if (w == p) return true;
  }
  return false;
}

}  // namespace

std::string identifier_to_words(std::string_view identifier) {
  // Words are cut on the text as written, then lowercased as one string.
  std::string spaced;
  spaced.reserve(identifier.size() + 8);
  std::size_t i = 0;
  while (i < identifier.size()) {
    std::size_t piece_end = identifier.find('_', i);
    if (piece_end == std::string_view::npos) piece_end = identifier.size();
    std::string_view piece = identifier.substr(i, piece_end - i);
    i = piece_end + 1;
    if (piece.empty()) continue;
    if (!spaced.empty()) spaced += ' ';
    char32_t prev = 0;
    for (std::size_t k = 0; k < piece.size();) {
      Utf8Char d = decode_utf8(piece, k);
      if (k > 0 && is_uppercase(d.cp)) {
        bool boundary = is_lowercase(prev) || is_numeric(prev);
        if (!boundary && is_uppercase(prev) && k + d.len < piece.size())
          boundary = is_lowercase(decode_utf8(piece, k + d.len).cp);
        if (boundary) spaced += ' ';
      }
      spaced.append(piece.substr(k, d.len));
      prev = d.cp;
      k += d.len;
    }
  }
  return to_lowercase(spaced);
}

std::optional<std::string_view> strip_declaration_keywords(std::string_view line) {
  std::string_view t = trim_white_space(line);
  std::string_view head = t.substr(0, std::min(t.size(), t.find_first_of(";{(:=")));
  int depth = 0;
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i < head.size()) {
    Utf8Char d = decode_utf8(head, i);
    if (is_word_char(d.cp)) {
      std::size_t start = i;
      while (i < head.size()) {
        Utf8Char e = decode_utf8(head, i);
        if (!is_word_char(e.cp)) break;
        i += e.len;
      }
      std::string_view word = head.substr(start, i - start);
      if (depth == 0 && !is_prefix_word(word) && (d.cp == '_' || is_alphabetic(d.cp))) last = word;
      continue;
    }
    if (d.cp == '<' || d.cp == '[') ++depth;
    if (d.cp == '>' || d.cp == ']') --depth;
    i += d.len;
  }
  return last;
}

bool is_import_block(std::string_view text) {
  bool any = false, all = true;
  for_each_line(text, [&](Line l) {
    std::string_view t = trim_white_space(l.text);
    if (t.empty()) return true;
    any = true;
    all = is_import_line(t);
    return all;
  });
  return any && all;
}

std::optional<std::string_view> assignment_line_of(std::string_view text, std::string_view symbol) {
  std::optional<std::string_view> found;
  for_each_line(text, [&](Line l) {
    std::string_view line = l.text;
    if (is_comment_or_marker_line(line)) return true;
    if (!starts_with_declaration_keyword(line) && line.find(" const ") == std::string_view::npos)
      return true;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    std::string_view value = trim_white_space(line.substr(eq + 1));
    if (value.empty() || value[0] == '=' || value[0] == '>') return true;
    if (!(is_ascii_digit(value[0]) || value[0] == '"' || value[0] == '\'' || value[0] == '-')) return true;
    if (line.substr(0, eq).find('(') != std::string_view::npos) return true;
    if (strip_declaration_keywords(line) != symbol) return true;
    found = line;
    return false;
  });
  return found;
}

std::string append_constant_definitions(std::string_view passage, const std::vector<std::string_view>& others) {
  std::string out(passage);
  std::unordered_set<std::string_view> seen;
  int appended = 0;
  for_each_word(passage, [&](std::string_view word, char32_t first) {
    if (word.size() < 2 || !is_alphabetic(first) || !seen.insert(word).second) return true;
    if (assignment_line_of(passage, word)) return true;
    for (std::string_view other : others) {
      if (auto line = assignment_line_of(other, word)) {
        out += '\n';
        out += trim_white_space(*line);
        ++appended;
        break;
      }
    }
    return appended < 2;
  });
  return out;
}

std::string clean_doc_comment_line(std::string_view line) {
  std::string_view t = trim_white_space(line);
  static constexpr std::array<std::string_view, 9> kMarkers = {"/**", "///", "/*", "//", "*/",
                                                               "\"\"\"", "'''", "#", "*"};
  for (std::string_view m : kMarkers) {
    if (t.starts_with(m)) {
      t = trim_white_space_start(t.substr(m.size()));
      break;
    }
  }
  if (t.size() >= 2) {
    if (t.ends_with("*/")) t = trim_white_space_end(t.substr(0, t.size() - 2));
    if (t.size() > 2 && t.ends_with("\"\"\"")) t = trim_white_space_end(t.substr(0, t.size() - 3));
    if (t.size() > 2 && t.ends_with("'''")) t = trim_white_space_end(t.substr(0, t.size() - 3));
  }
  return std::string(trim_white_space(html_tag_pattern().replace_all(t, "")));
}

bool is_code_file_path(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == path.size()) return false;
  std::string ext = ascii_lowercase(path.substr(dot + 1));
  static constexpr std::array<std::string_view, 20> kExtensions = {
      "rs", "go",  "py",  "ts",  "js",  "kt",  "cs",   "rb",    "c",     "h",
      "cc", "cpp", "hpp", "tsx", "jsx", "mjs", "java", "swift", "scala", "php"};
  for (std::string_view e : kExtensions) {
    if (ext == e) return true;
  }
  return false;
}

bool asks_for_code_symbol(std::string_view question) {
  std::vector<std::string> words = alphanumeric_words(question);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if ((words[i] == "which" || words[i] == "what") && (words[i + 1] == "function" || words[i + 1] == "method"))
      return true;
  }
  return !words.empty() && words[0] == "where" && words.size() > 2;
}

}  // namespace bv::core_algo

namespace bv::core_algo::code_declarations {

std::optional<std::string_view> function_name_of_declaration_line(std::string_view line) {
  static constexpr std::array<std::string_view, 9> kTypeWords = {"enum",   "type",  "impl",   "class",    "trait",
                                                                 "struct", "record", "object", "interface"};
  bool type_word = false;
  code_chars::for_each_word(line, [&](std::string_view w, char32_t) {
    type_word = std::find(kTypeWords.begin(), kTypeWords.end(), w) != kTypeWords.end();
    return !type_word;
  });
  if (type_word) return std::nullopt;
  std::string_view head = line.substr(0, std::min(line.size(), line.find_first_of("{=")));
  if (head.find('(') == std::string_view::npos) return std::nullopt;
  return strip_declaration_keywords(line);
}

}  // namespace bv::core_algo::code_declarations
