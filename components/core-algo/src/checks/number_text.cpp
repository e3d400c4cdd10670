#include "core-algo/checks/number_text.hpp"

#include <cmath>
#include <limits>

namespace bv::core_algo {

namespace {

bool is_digit_byte(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string remove_digit_group_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // ',' and ASCII digits never occur inside a multi-byte UTF-8 sequence.
    if (text[i] == ',' && i > 0 && i + 1 < text.size() && is_digit_byte(text[i - 1]) && is_digit_byte(text[i + 1]))
      continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string normalize_number_text(std::string_view number) {
  std::size_t dot = number.find('.');
  std::string_view whole = number.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
  std::size_t last = fraction.find_last_not_of('0');
  fraction = last == std::string_view::npos ? std::string_view{} : fraction.substr(0, last + 1);
  std::string out = whole.empty() ? std::string("0") : std::string(whole);
  if (!fraction.empty()) {
    out.push_back('.');
    out.append(fraction);
  }
  return out;
}

std::vector<std::string> number_tokens(std::string_view text) {
  std::string plain = remove_digit_group_commas(text);
  std::vector<std::string> out;
  std::string current;
  auto finish = [&] {
    if (!current.empty()) out.push_back(normalize_number_text(current));
    current.clear();
  };
  for (std::size_t i = 0; i < plain.size(); ++i) {
    char c = plain[i];
    if (is_digit_byte(c)) {
      current.push_back(c);
    } else if (c == '.' && !current.empty() && i + 1 < plain.size() && is_digit_byte(plain[i + 1])) {
      current.push_back(c);
    } else {
      finish();
    }
  }
  finish();
  return out;
}

std::string rounded_decimal_text(double value) {
  double r = std::round(value);
  if (!(r > 0)) return "0";
  // 2^64 as a double; every double below it converts exactly.
  if (r >= 18446744073709551616.0) return std::to_string(std::numeric_limits<std::uint64_t>::max());
  return std::to_string(static_cast<std::uint64_t>(r));
}

}  // namespace bv::core_algo
