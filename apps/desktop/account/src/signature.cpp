#include "signature.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace bv::account::detail {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr read_p256(std::span<const std::uint8_t> der) {
  PkeyPtr none(nullptr, EVP_PKEY_free);
  if (der.empty() || der.size() > 1024) return none;
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  if (!key || p != der.data() + der.size() || !EVP_PKEY_is_a(key.get(), "EC")) return none;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
    return none;
  if (std::string_view(group, len) != "prime256v1") return none;
  return key;
}

}  // namespace

bool is_p256_public_key(std::span<const std::uint8_t> spki_der) { return read_p256(spki_der) != nullptr; }

bool verify_es256(std::span<const std::uint8_t> spki_der, std::string_view message,
                  std::span<const std::uint8_t> der_signature) {
  PkeyPtr key = read_p256(spki_der);
  if (!key || der_signature.empty() || der_signature.size() > 128) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace bv::account::detail
