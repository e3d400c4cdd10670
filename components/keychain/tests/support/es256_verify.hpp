#pragma once
// OpenSSL's own check of an ES256 signature, for the tests.
#include <cstdint>
#include <span>
#include <string_view>

namespace bv::keychain::testing {

// True when `der` is a valid ECDSA P-256 / SHA-256 signature of `message`
// under the DER SubjectPublicKeyInfo `spki`.
bool es256_verifies(std::span<const std::uint8_t> spki, std::string_view message, std::span<const std::uint8_t> der);

}  // namespace bv::keychain::testing
