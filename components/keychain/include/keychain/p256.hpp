#pragma once
// ECDSA over P-256 with SHA-256 (ES256) and deterministic nonces (RFC 6979,
// HMAC-SHA-256), on OpenSSL's BIGNUM and EC point code: OpenSSL 3.0 has no
// deterministic ECDSA of its own.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace bv::keychain {

inline constexpr std::size_t kP256ScalarBytes = 32;
inline constexpr std::size_t kP256SpkiBytes = 91;

// The 26 bytes in front of the uncompressed point in a P-256
// SubjectPublicKeyInfo (id-ecPublicKey, prime256v1, a 66-byte BIT STRING).
inline constexpr std::array<std::uint8_t, 26> kP256SpkiPrefix{0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                              0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                              0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// 32 big-endian bytes whose value lies in 1 ..= n - 1.
bool p256_scalar_usable(std::span<const std::uint8_t> scalar);

// The DER SubjectPublicKeyInfo of d·G; empty when the scalar is not usable.
std::vector<std::uint8_t> p256_public_key_spki(std::span<const std::uint8_t> scalar);

// The RFC 6979 nonce for a scalar and a SHA-256 digest, as 32 bytes.
std::array<std::uint8_t, 32> p256_rfc6979_nonce(std::span<const std::uint8_t> scalar,
                                                std::span<const std::uint8_t, 32> digest);

// The DER signature (SEQUENCE of r and s) of SHA-256(message); empty when the
// scalar is not usable.
std::vector<std::uint8_t> p256_sign(std::span<const std::uint8_t> scalar, std::string_view message);

}  // namespace bv::keychain
