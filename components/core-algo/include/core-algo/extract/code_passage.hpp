#pragma once
// Reading retrieved passages that come from source files: identifier words,
// declared names, import blocks, doc-comment cleaning, constant definitions,
// and the code-file and code-symbol question tests. Pure functions over
// borrowed text; any thread may call them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

// The identifier's words in lowercase joined by single spaces: split at '_'
// and at case changes ("parseXMLResponse" -> "parse xml response").
std::string identifier_to_words(std::string_view identifier);

// The declared name of a code line, as a slice of it: the last identifier at
// bracket depth 0 before the first ';', '{', '(', ':' or '=' that is not a
// declaration prefix word and does not begin with a digit.
std::optional<std::string_view> strip_declaration_keywords(std::string_view line);

// Every non-blank line is an import line (use, import, package, #include,
// "from ... import ...", a closing ')' or a quoted path of an import list).
bool is_import_block(std::string_view text);

// The line of the text that assigns a literal (number, string, negative
// value) to exactly this symbol, or nothing.
std::optional<std::string_view> assignment_line_of(std::string_view text, std::string_view symbol);

// The passage with at most two definition lines, taken from the other passages,
// of constants that it uses but does not define.
std::string append_constant_definitions(std::string_view passage, const std::vector<std::string_view>& others);

// A comment line without its comment marker and lower-case HTML tags, trimmed.
std::string clean_doc_comment_line(std::string_view line);

// Whether the path names a source file by its extension (after the last '.').
bool is_code_file_path(std::string_view path);

// "which"/"what" directly followed by "function"/"method", or a question of
// more than two words that begins with "where".
bool asks_for_code_symbol(std::string_view question);

}  // namespace bv::core_algo
