#pragma once
// A P-256 device key of the test's own, exported and signing as this
// computer's device key does: SPKI DER and DER signatures, unpadded base64url.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace bv::account::testing {

class TestKey {
 public:
  explicit TestKey(const char* curve = "P-256") : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)) {
    if (!key_) throw std::runtime_error("key generation failed");
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  std::string public_key() const {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key_, &der);
    std::vector<std::uint8_t> bytes(der, der + n);
    OPENSSL_free(der);
    return base64url_encode(bytes);
  }

  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::vector<std::uint8_t> sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return base64url_encode(sig);
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace bv::account::testing
