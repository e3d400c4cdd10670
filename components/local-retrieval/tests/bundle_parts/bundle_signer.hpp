#pragma once
// Signed manifests made apart from the library: the key pair and every
// signature come from the openssl tool, the manifest hash from python3's json
// module, so our canonical writer and our verifier never check themselves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "inference/tests/support.hpp"

// Where manifest_hash.py lies, for test programs of other folders.
#ifndef BV_BUNDLE_TEST_DIR
#define BV_BUNDLE_TEST_DIR BV_TEST_SOURCE_DIR "/bundle_parts"
#endif

namespace bv::local_retrieval::testing {

namespace support = bv::inference::testing;

class BundleSigner {
 public:
  BundleSigner() {
    run({BV_OPENSSL, "genpkey", "-algorithm", "ed25519", "-out", path("key.pem")});
    run({BV_OPENSSL, "pkey", "-in", path("key.pem"), "-pubout", "-outform", "DER", "-out", path("pub.der")});
    auto der = support::read_bytes(dir_ / "pub.der");  // the SubjectPublicKeyInfo ends with the 32 key bytes
    if (der.size() < 32) ADD_FAILURE() << "no public key from openssl";
    auto raw = der.substr(der.size() - 32);
    public_hex_ = to_hex(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  }

  // One key pair per test process: making it costs two program runs.
  static BundleSigner& shared() {
    static BundleSigner signer;
    return signer;
  }

  const std::string& public_key_hex() const { return public_hex_; }

  // The manifest hash of a manifest object's text (manifest_hash and unknown
  // keys, if any, are left out of the hash).
  std::string hash_of(const std::string& manifest_json) {
    auto in = next("manifest.json");
    auto out = next("hash.txt");
    support::write_bytes(dir_ / in, manifest_json);
    run({BV_PYTHON, std::string(BV_BUNDLE_TEST_DIR) + "/manifest_hash.py", path(in), path(out)});
    return support::read_bytes(dir_ / out);
  }

  // The raw 64-byte Ed25519 signature of message.
  std::string sign(const std::string& message) {
    auto in = next("message.bin");
    auto out = next("signature.bin");
    support::write_bytes(dir_ / in, message);
    run({BV_OPENSSL, "pkeyutl", "-sign", "-rawin", "-inkey", path("key.pem"), "-in", path(in), "-out", path(out)});
    return support::read_bytes(dir_ / out);
  }

  // members: the manifest object without manifest_hash. Gives the signed
  // manifest with the hash python computes and the signature of its text.
  std::string signed_manifest(const std::string& members) {
    auto hash = hash_of(members);
    return wrap(members, hash, base64_encode(sign(hash)));
  }

  static std::string with_hash(const std::string& members, const std::string& hash) {
    return members.substr(0, members.rfind('}')) + ",\"manifest_hash\":\"" + hash + "\"}";
  }
  static std::string wrap(const std::string& members, const std::string& hash, const std::string& signature_base64) {
    return "{\"manifest\":" + with_hash(members, hash) + ",\"signature_base64\":\"" + signature_base64 + "\"}";
  }

 private:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string next(const std::string& name) { return std::to_string(counter_++) + "-" + name; }
  static void run(const std::vector<std::string>& argv) {
    int rc = support::run_program(argv);
    if (rc != 0) {
      std::string line;
      for (const auto& a : argv) line += a + " ";
      ADD_FAILURE() << "exit " << rc << ": " << line;
    }
  }

  support::TempDir dir_;
  std::string public_hex_;
  int counter_ = 0;
};

}  // namespace bv::local_retrieval::testing
