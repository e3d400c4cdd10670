/*
 * Makes Ed25519 key pairs and writes the key and signature files that the updater's readers parse.
 * A test generates a pair under a key id of its choice, then asks it for its public key file and
 * for signature files over any bytes.
 */
#pragma once
// A minisign signer of our own over OpenSSL: key pairs and signatures in the
// published minisign formats, pre-hashed or legacy, so tests can make exact
// cases and check them against the minisign tool.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace bv::updater::testing {

struct OwnKeyPair {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  // Copies of the pair share this private key, which is freed with the last of them.
  std::shared_ptr<EVP_PKEY> pkey;

  // The key id is simply stored, not derived from the key, so two different keys can be given the
  // same id.
  static OwnKeyPair generate(std::array<std::uint8_t, 8> key_id) {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw) throw std::runtime_error("Ed25519 key generation failed");
    OwnKeyPair k;
    k.key_id = key_id;
    k.pkey.reset(raw, EVP_PKEY_free);
    // `len` passes the buffer's capacity in and receives the key's length.
    std::size_t len = k.public_key.size();
    EVP_PKEY_get_raw_public_key(raw, k.public_key.data(), &len);
    return k;
  }

  // The base64 key line of the public-key file.
  std::string key_line() const {
    // 2 + 8 + 32 bytes make 42, which is 56 base64 characters without padding.
    std::vector<std::uint8_t> b{'E', 'd'};
    b.insert(b.end(), key_id.begin(), key_id.end());
    b.insert(b.end(), public_key.begin(), public_key.end());
    return bv::base64_encode(b);
  }
  std::string public_key_file() const {
    return "untrusted comment: minisign public key: test\n" + key_line() + "\n";
  }

  // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes. The
  // null digest leaves hashing to the algorithm.
  std::array<std::uint8_t, 64> sign_raw(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> sig{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = sig.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
      throw std::runtime_error("Ed25519 signing failed");
    return sig;
  }

  // A whole signature file for `archive`.
  std::string signature_file(std::span<const std::uint8_t> archive, const std::string& trusted_comment,
                             bool prehashed = true) const {
    // Declared outside the branch because `signed_bytes` may point into it until sign_raw has run.
    std::array<std::uint8_t, 64> digest{};
    std::span<const std::uint8_t> signed_bytes = archive;
    if (prehashed) {
      unsigned int dlen = 0;
      EVP_Digest(archive.data(), archive.size(), digest.data(), &dlen, EVP_blake2b512(), nullptr);
      signed_bytes = digest;
    }
    const auto sig = sign_raw(signed_bytes);
    std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id.begin(), key_id.end());
    line.insert(line.end(), sig.begin(), sig.end());
    // The archive signature has to exist first, as the second one covers it. The comment is signed
    // without its "trusted comment: " label or line end, just as the verifier rebuilds it.
    std::vector<std::uint8_t> global_message(sig.begin(), sig.end());
    global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
    const auto global = sign_raw(global_message);
    return "untrusted comment: signature from our own signer\n" + bv::base64_encode(line) + "\ntrusted comment: " +
           trusted_comment + "\n" + bv::base64_encode(std::span<const std::uint8_t>(global)) + "\n";
  }
};

// The span only refers to the string's bytes, so the string must outlive it and stay unchanged.
inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace bv::updater::testing
