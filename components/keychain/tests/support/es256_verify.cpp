#include "es256_verify.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace bv::keychain::testing {

bool es256_verifies(std::span<const std::uint8_t> spki, std::string_view message, std::span<const std::uint8_t> der) {
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(spki.size()));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der.data(), der.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace bv::keychain::testing
