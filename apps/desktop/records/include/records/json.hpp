#pragma once
// The JSON document model shared by the argument decoders and the program's
// small JSON files, and the two parsers that build it from outside text.
//
// Both parsers bound nesting: an array or object 128 levels deep fails the
// parse, so no later walk over the document can exhaust the stack.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace bv::records {

// Members keep the order of the text: values copied unchanged to the front end
// come back in the order they were given.
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that a parse accepts.
inline constexpr std::size_t kMaxJsonDepth = 127;

// Parses the JSON arguments of one command call. A member name given twice
// keeps its last value. Fails on bad text, on anything but whitespace after
// the value, and on nesting deeper than kMaxJsonDepth.
Result<Json> parse_call_args(std::string_view text);

// Parses one of the program's own JSON documents. Unlike parse_call_args a
// repeated member name is kept as a second member, so that a record decoder
// can refuse a field given twice while a map decoder lets the later one win.
Result<Json> parse_document(std::string_view text);

// How a decoding error names the value it found: `string "x"`,
// "integer `5`", "floating point `2.5`", "boolean `true`", "null",
// "sequence" or "map".
std::string describe_value(const Json& value);

// A 64-bit float as plain decimal digits with at least one digit after the
// point and no exponent ("3.0", "0.0000001"): the form error texts use.
std::string plain_float_text(double value);

}  // namespace bv::records
