#pragma once
// Line tests over code lines shared by the code-passage operations: comment
// and marker lines, declaration lines and top-level constant assignments.
#include <string_view>

namespace bv::core_algo::code_lines {

// After leading white space the line begins with "//", "#", "/*", "*", three
// double quotes or three single quotes.
bool is_comment_or_marker_line(std::string_view line);
// The first identifier run is a declaration keyword, or the line is an
// unindented upper-case constant assignment.
bool starts_with_declaration_keyword(std::string_view line);
bool is_top_level_constant_assignment(std::string_view line);

}  // namespace bv::core_algo::code_lines
