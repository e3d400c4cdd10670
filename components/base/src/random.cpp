#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/panic.hpp"

namespace bv {

void fill_random(std::span<std::uint8_t> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) bv::panic("the system's random source failed");
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace bv
