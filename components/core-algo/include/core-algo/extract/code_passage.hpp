#pragma once
// Reading retrieved passages that come from source files: identifier words,
// declared names, import blocks, doc-comment cleaning, constant definitions,
// and the code-file and code-symbol question tests. Pure functions over
// borrowed text; any thread may call them.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/text/instant_answer_records.hpp"
#include "core-algo/text/sentences.hpp"

namespace bv::core_algo {

// The identifier's words in lowercase joined by single spaces: split at '_'
// and at case changes ("parseXMLResponse" -> "parse xml response").
std::string identifier_to_words(std::string_view identifier);

// The declared name of a code line, as a slice of it: the last identifier at
// bracket depth 0 before the first ';', '{', '(', ':' or '=' that is not a
// declaration prefix word and does not begin with a digit.
std::optional<std::string_view> strip_declaration_keywords(std::string_view line);

// The candidate units of a code passage: its sentences cut further into runs
// of comment lines and runs of code lines (a docstring delimiter line joins
// either), labelled with `label` and numbered from 0.
std::vector<SentenceSpan> code_passage_units(std::string_view label, std::string_view text);

// The declaration line that passage[start, end) contains, or that the comment
// or docstring it holds documents (the line below a comment, the line above a
// docstring); a slice of the passage.
std::optional<std::string_view> declaration_line_of_span(std::string_view passage, std::size_t start,
                                                         std::size_t end);

// The name of the function-like declaration the span contains or documents;
// none for types, variables and constants.
std::optional<std::string_view> declared_symbol_of_line(std::string_view passage, const SentenceSpan& span);

// The span begins with a declaration line that already has a comment (not a
// docstring) above it: for a constant or variable directly above it, for
// anything else on the nearest non-blank line above.
bool declaration_has_comment_above(std::string_view passage, const SentenceSpan& span);

// Removes, keeping the order, the spans that are documented declarations or
// import blocks.
void drop_documented_declarations_and_imports(std::vector<SentenceSpan>& spans, std::string_view passage);

// Removes the spans from code passages (the first passage with the span's
// label whose path names a code file) that declare no function-like symbol.
void keep_spans_with_declared_symbol(std::vector<SentenceSpan>& spans,
                                     std::span<const InstantAnswerPassage> passages);

// Removes the spans from code passages whose declared symbol is none of the
// names; spans that declare nothing stay.
void keep_spans_for_named_symbols(std::vector<SentenceSpan>& spans, std::span<const InstantAnswerPassage> passages,
                                  std::span<const std::string_view> names);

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
