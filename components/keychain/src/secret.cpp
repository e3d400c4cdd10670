/*
 * Clears memory through OPENSSL_cleanse, which optimisers do not drop as a dead store.
 */
#include "keychain/secret.hpp"

#include <openssl/crypto.h>

namespace bv::keychain {

void wipe(void* data, std::size_t size) noexcept {
  if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace bv::keychain
