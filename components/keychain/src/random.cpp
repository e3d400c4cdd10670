/*
 * Fills a Secret of the asked size from the kernel's random generator, or fails without returning
 * a partly filled one.
 */
#include "keychain/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace bv::keychain {

StoreResult<Secret> random_key_bytes(std::size_t size) {
  Secret out = Secret::zeros(size);
  std::size_t filled = 0;
  while (filled < size) {
    // May deliver fewer bytes than asked, hence the loop.
    ssize_t n = getrandom(out.data() + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return store_fail(SecureStoreError::failed(std::string("no random bytes: ") + std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace bv::keychain
