#include "extract/code_chars.hpp"

namespace bv::core_algo::code_chars {

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace bv::core_algo::code_chars
