#include "extract/code_lines.hpp"

#include <array>
#include <string_view>

#include "extract/code_chars.hpp"

namespace bv::core_algo::code_lines {

using namespace code_chars;

bool is_comment_or_marker_line(std::string_view line) {
  std::string_view t = trim_white_space_start(line);
  if (t.empty()) return false;
  if (decode_utf8(t, 0).len == t.size()) return t == "*" || t == "#";
  return t.starts_with("//") || t.starts_with("#") || t.starts_with("/*") || t.starts_with("*") ||
         t.starts_with("\"\"\"") || t.starts_with("'''");
}

namespace {
constexpr std::array<std::string_view, 30> kDeclarationKeywords = {
    "pub",   "export", "async",  "fn",        "func",     "def",      "function", "class",   "interface", "struct",
    "enum",  "type",   "const",  "let",       "var",      "static",   "public",   "private", "protected", "final",
    "impl",  "trait",  "abstract", "fun",     "val",      "override", "internal", "suspend", "sealed",    "object"};
}  // namespace

bool starts_with_declaration_keyword(std::string_view line) {
  std::string_view t = trim_white_space_start(line);
  std::size_t i = 0;
  while (i < t.size()) {
    Utf8Char d = decode_utf8(t, i);
    if (!(d.cp == '_' || is_letter_or_digit(d.cp))) break;
    i += d.len;
  }
  std::string_view run = t.substr(0, i);
  for (std::string_view k : kDeclarationKeywords) {
    if (run == k) return true;
  }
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
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_')) return false;
  }
  return true;
}

}  // namespace bv::core_algo::code_lines
