#pragma once
// Diagnostics are single lines on standard error: "[AREA-NN] key=value ...".
// They never carry a secret, a token or the user's text.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace bv {

using DiagField = std::pair<std::string_view, std::string>;

// "[TR-01] key=value key2=value2"; code is the bracketed part without brackets.
std::string format_diag_line(std::string_view code, std::initializer_list<DiagField> fields);

// Writes the line and a newline to standard error in one write.
void emit_diag(std::string_view code, std::initializer_list<DiagField> fields);

// The rule for opt-in diagnostics: the value is set, not empty and not "0".
bool diagnostics_flag_on(const char* value);

// diagnostics_flag_on(getenv("BRISVANDER_DIAGNOSTICS")), read on every call.
bool diagnostics_enabled();

}  // namespace bv
