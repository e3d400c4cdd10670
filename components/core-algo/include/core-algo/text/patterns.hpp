#pragma once
// Built-in regular expressions of the text library. Each is a process-wide
// static compiled on first use under a one-time guard and read-only
// afterwards; a built-in pattern that does not compile is a defect of the
// build and stops the process ("static pattern compiles", or "static regex"
// for the definition line and HTML tag patterns).
//
// The pattern texts were written for a linear-time dialect and are kept here
// in their PCRE2 form: an ASCII-only word boundary is spelled out with
// look-around, \u{...} is \x{...}, and "$" outside multi-line mode is \z.
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core-algo/text/regex.hpp"

namespace bv::core_algo {

inline constexpr std::string_view kStaticPatternCompiles = "static pattern compiles";
inline constexpr std::string_view kStaticRegex = "static regex";

// Compiles a built-in pattern; a failure's text begins with `message`, the
// compiler's reason attached. Meant as the builder of bv::built_once.
Result<Regex> compile_builtin_pattern(std::string_view pattern, std::string_view message = kStaticPatternCompiles);
// A list compiled in the given order into a vector of exactly that size.
Result<std::vector<Regex>> compile_builtin_patterns(std::span<const std::string_view> patterns,
                                                    std::string_view message = kStaticPatternCompiles);

// Bracketed admin/system/developer markers and lines declaring a system or
// developer role; multi-line, case-insensitive.
const Regex& role_marker_pattern();
// "<subject> is|are|means|refers to <rest>", named groups "subject" and "rest".
const Regex& definition_line_pattern();
// "<Owner>'s <one to three lower-case words>?": group 1 the owner, group 2 the thing.
const Regex& possessive_question_pattern();
// A role noun before "of"/"for", a possessive role noun, or "<person> who leads ...".
const Regex& role_relation_pattern();
// "who|what is|are|was|were the <role> for|of|...": group 1 the role words.
const Regex& role_question_pattern();
// Freshness words, matched against lower-cased text; case-sensitive.
const Regex& supersession_pattern();
const Regex& past_reference_pattern();
// Earlier-version words (tested on the question by the instant answers).
const Regex& earlier_version_pattern();
const Regex& outdated_statement_pattern();
// An opening or closing tag of lower-case letters with optional attributes.
const Regex& html_tag_pattern();
// The four comparison patterns of the comparison-pair answer check, matched
// against the normalised question (lower case, single spaces): groups 1 and 2
// are the two sides.
const std::vector<Regex>& comparison_pair_patterns();
// The three case-insensitive comparison patterns by which the instant answers
// recognise a comparison question (the comparison sides): groups 1 and 2.
const std::vector<Regex>& comparison_question_patterns();
// A PEM private-key block, dot matching line feeds: group 1 the opening
// boundary, group 2 the shortest body, group 3 the closing boundary or the
// empty end of the text.
const Regex& private_key_block_pattern();

}  // namespace bv::core_algo
