#pragma once
// The code-line tests now live in the public answer-span header; these names
// remain for the text helpers that still spell them with this namespace.
#include "core-algo/extract/answer_span.hpp"

namespace bv::core_algo::code_lines {

using bv::core_algo::is_comment_or_marker_line;
using bv::core_algo::is_top_level_constant_assignment;
using bv::core_algo::starts_with_declaration_keyword;

}  // namespace bv::core_algo::code_lines
