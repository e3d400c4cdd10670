#include "records/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace bv::records {
namespace {

// Builds the document without recursion and stops at the depth limit.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(bool keep_duplicates) : keep_duplicates_(keep_duplicates) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  // Non-negative integers arrive as unsigned; a signed zero was written "-0",
  // which reads as the float -0.0 (it keeps its sign).
  bool number_integer(number_integer_t v) { return v == 0 ? put(Json(-0.0)) : put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) {
    if (!std::isfinite(v)) return fail_with("number out of range");
    return put(Json(v));
  }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto at = what.find("] "); at != std::string::npos) what.erase(0, at + 2);
    return fail_with(std::move(what));
  }

  Result<Json> finish(bool parsed) {
    if (!error_.empty()) return fail(error_);
    if (!parsed) return fail("invalid JSON");
    return std::move(root_);
  }

 private:
  // Places a value in the innermost open container (or as the root) and
  // returns where it now lives.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Json::array_t&>();
      arr.push_back(std::move(value));
      return &arr.back();
    }
    auto& obj = top.get_ref<Json::object_t&>();
    if (keep_duplicates_) {
      // ordered_map is a vector of members; appending keeps repeats.
      obj.std::vector<Json::object_t::value_type>::emplace_back(std::move(key_), std::move(value));
      return &obj.back().second;
    }
    Json& slot = obj[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (stack_.size() >= kMaxJsonDepth) return fail_with("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail_with(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool keep_duplicates_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

Result<Json> parse(std::string_view text, bool keep_duplicates) {
  // Only space, tab, line feed and carriage return may surround the value; the
  // library would skip a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  Builder builder(keep_duplicates);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  return builder.finish(ok);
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
