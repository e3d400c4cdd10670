#include "core-algo/text/digest.hpp"

#include "base/sha256.hpp"

namespace bv::core_algo {

std::string sha256_of_parts(std::span<const std::string_view> parts) {
  Sha256 h;
  for (std::string_view p : parts) {
    h.update(p);
    h.update(std::string_view("|"));
  }
  return h.finish_hex();
}

std::string sha256_of_parts(std::initializer_list<std::string_view> parts) {
  return sha256_of_parts(std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace bv::core_algo
