#pragma once
// Phonetic codes for comparing heard words with known terms: American
// Soundex and Double Metaphone (primary and alternate codes). Only ASCII
// letters carry sound; other characters are ignored or pass silently.
#include <cstddef>
#include <string>
#include <string_view>

namespace bv::core_algo {

// The four-character American Soundex code; empty without an ASCII letter.
std::string soundex_code(std::string_view word);

struct DoubleMetaphone {
  std::string primary;
  std::string alternate;

  bool operator==(const DoubleMetaphone&) const = default;
};

// Both codes, each cut to at most `max_length` characters.
DoubleMetaphone double_metaphone(std::string_view word, std::size_t max_length = 4);

}  // namespace bv::core_algo
