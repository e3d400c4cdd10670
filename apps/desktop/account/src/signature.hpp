#pragma once
// ES256 checks over OpenSSL: the public key as a DER SubjectPublicKeyInfo of
// a P-256 key, the signature as DER over SHA-256 of the message.
#include <cstdint>
#include <span>
#include <string_view>

namespace bv::account::detail {

bool is_p256_public_key(std::span<const std::uint8_t> spki_der);
bool verify_es256(std::span<const std::uint8_t> spki_der, std::string_view message,
                  std::span<const std::uint8_t> der_signature);

}  // namespace bv::account::detail
