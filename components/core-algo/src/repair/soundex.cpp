#include <string>

#include "core-algo/repair/phonetic.hpp"

namespace bv::core_algo {

namespace {

// Digit of an upper-case letter; '0' for vowels and Y (separators), 'h' for
// H and W (transparent).
char soundex_digit(char c) {
  switch (c) {
    case 'B': case 'F': case 'P': case 'V': return '1';
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z': return '2';
    case 'D': case 'T': return '3';
    case 'L': return '4';
    case 'M': case 'N': return '5';
    case 'R': return '6';
    case 'H': case 'W': return 'h';
    default: return '0';
  }
}

}  // namespace

std::string soundex_code(std::string_view word) {
  std::string letters;
  for (char c : word) {
    if (c >= 'a' && c <= 'z') letters.push_back(static_cast<char>(c - 'a' + 'A'));
    if (c >= 'A' && c <= 'Z') letters.push_back(c);
  }
  if (letters.empty()) return {};
  std::string code(1, letters[0]);
  char first = soundex_digit(letters[0]);
  char last = (first >= '1' && first <= '6') ? first : 0;
  for (std::size_t i = 1; i < letters.size() && code.size() < 4; ++i) {
    char d = soundex_digit(letters[i]);
    if (d == 'h') continue;
    if (d == '0') {
      last = 0;
      continue;
    }
    if (d != last) code.push_back(d);
    last = d;
  }
  code.resize(4, '0');
  return code;
}

}  // namespace bv::core_algo
