#pragma once
// ASCII case folding shared by the question normalisers.
#include <string_view>

namespace bv::core_algo::questions_detail {

inline char ascii_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when compared with ASCII letters folded to lowercase.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_fold(a[i]) != ascii_fold(b[i])) return false;
  return true;
}

}  // namespace bv::core_algo::questions_detail
