#include "records/writer.hpp"

#include <fmt/format.h>

#include <cmath>

namespace bv::records {
namespace {

// fmt's shortest form, adjusted: ".0" on whole numbers, "e20" not "e+20",
// "e-7" not "e-07".
std::string tidy(std::string s) {
  auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + (negative ? "e-" : "e") + exponent;
}

// Length of the well-formed UTF-8 sequence starting at v[i], or 0.
std::size_t utf8_length(std::string_view v, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(v[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < v.size() && (b(k) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xf4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Quotes, backslashes and control characters are escaped; a byte that is not
// part of well-formed UTF-8 becomes U+FFFD so the text stays valid JSON.
void escape_into(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < v.size()) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (std::size_t n = utf8_length(v, i); n != 0) {
        i += n;
        continue;
      }
      out.append(v.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    out.append(v.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(v.data() + run, v.size() - run);
  out += '"';
}

}  // namespace

std::string float_text(double value) {
  if (!std::isfinite(value)) return "null";
  return tidy(fmt::format("{}", value));
}

std::string float_text(float value) {
  if (!std::isfinite(value)) return "null";
  return tidy(fmt::format("{}", value));
}

void JsonWriter::key(std::string_view name) {
  separate();
  escape_into(out_, name);
  out_ += ':';
  need_comma_ = false;
}

void JsonWriter::u64(std::uint64_t v) {
  fmt::format_int digits(v);
  atom(std::string_view(digits.data(), digits.size()));
}

void JsonWriter::i64(std::int64_t v) {
  fmt::format_int digits(v);
  atom(std::string_view(digits.data(), digits.size()));
}

void JsonWriter::u128(unsigned __int128 v) {
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string text(digits, digits + n);
  atom(std::string(text.rbegin(), text.rend()));
}

void JsonWriter::string(std::string_view v) {
  separate();
  escape_into(out_, v);
  need_comma_ = true;
}

void JsonWriter::json(const Json& v) {
  // Compact text; floats the way the rest of the writer spells them.
  switch (v.type()) {
    case Json::value_t::object: {
      begin_object();
      for (const auto& [k, member] : v.get_ref<const Json::object_t&>()) {
        key(k);
        json(member);
      }
      end_object();
      return;
    }
    case Json::value_t::array: {
      begin_array();
      for (const auto& element : v) json(element);
      end_array();
      return;
    }
    case Json::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Json::value_t::number_float: f64(v.get<double>()); return;
    case Json::value_t::number_integer: i64(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: u64(v.get<std::uint64_t>()); return;
    case Json::value_t::boolean: boolean(v.get<bool>()); return;
    default: null(); return;
  }
}

}  // namespace bv::records
