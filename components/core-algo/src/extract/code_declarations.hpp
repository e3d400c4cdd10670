#pragma once
// The function-like name a declaration line declares: none when the line
// names a type word anywhere, or has no '(' before its first '{' or '='.
#include <optional>
#include <string_view>

namespace bv::core_algo::code_declarations {

std::optional<std::string_view> function_name_of_declaration_line(std::string_view line);

}  // namespace bv::core_algo::code_declarations
