#pragma once
// The number forms of office markup: an optional leading "+", then digits
// only, nothing else (no sign, no spaces), within the width asked for.
#include <cstdint>
#include <optional>
#include <string_view>

namespace bv::doc_extract {

inline std::optional<std::uint64_t> parse_plus_number(std::string_view s, std::uint64_t base, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : s) {
    std::uint64_t d = base;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<std::uint64_t>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = static_cast<std::uint64_t>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = static_cast<std::uint64_t>(ch - 'A' + 10);
    }
    if (d >= base || value > (max - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

// Unsigned decimal that fits 64 bits.
inline std::optional<std::uint64_t> parse_plus_decimal(std::string_view s) { return parse_plus_number(s, 10, UINT64_MAX); }

// The true forms of an on/off attribute.
inline bool is_on_value(std::string_view v) { return v == "1" || v == "on" || v == "true"; }

}  // namespace bv::doc_extract
