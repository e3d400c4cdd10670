#include "records/json.hpp"

#include "base/json_tree_builder.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace bv::records {
namespace {

Result<Json> parse(std::string_view text, bool keep_duplicates) {
  // Only space, tab, line feed and carriage return may surround the value; the
  // library would skip a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  JsonTreeBuilder<Json> builder(kMaxJsonDepth, keep_duplicates);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (builder.failed()) return fail(builder.error());
  if (!ok) return fail("invalid JSON");
  return builder.take();
}

// Rust-style debug quoting of a string, as error texts show it.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<Json> parse_call_args(std::string_view text) { return parse(text, false); }

Result<Json> parse_document(std::string_view text) { return parse(text, true); }

std::string plain_float_text(double value) {
  std::string shortest = fmt::format("{}", value);
  if (shortest.find_first_of("ni") != std::string::npos) return shortest;  // inf, nan
  std::string sign;
  if (shortest[0] == '-') {
    sign = "-";
    shortest.erase(0, 1);
  }
  int exponent = 0;
  if (auto e = shortest.find('e'); e != std::string::npos) {
    exponent = std::stoi(shortest.substr(e + 1));
    shortest.resize(e);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point
  if (auto dot = shortest.find('.'); dot != std::string::npos) {
    digits = shortest.substr(0, dot) + shortest.substr(dot + 1);
    point = static_cast<int>(dot);
  } else {
    digits = shortest;
    point = static_cast<int>(digits.size());
  }
  point += exponent;
  std::string whole, fraction;
  if (point <= 0) {
    whole = "0";
    fraction = std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    whole = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    whole = digits.substr(0, static_cast<std::size_t>(point));
    fraction = digits.substr(static_cast<std::size_t>(point));
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  return sign + whole + "." + fraction;
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", plain_float_text(value.get<double>()));
    case Json::value_t::string: return "string " + quote(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

}  // namespace bv::records
