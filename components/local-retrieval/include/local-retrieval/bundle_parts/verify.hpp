#pragma once
// Checking a synced base's signed manifest: the verification key, the
// manifest's canonical form and hash, the Ed25519 signature over the hash
// text, the structural checks, and BundleError, the one error of every
// synced-base operation. All of it is pure; any thread may call it.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "local-retrieval/bundle_parts/records.hpp"
#include "local-retrieval/store/store.hpp"

namespace bv::local_retrieval {

struct BundleError {
  enum Kind : std::uint8_t {
    ManifestHashMismatch,
    SignatureRejected,
    InvalidManifest,  // text: a reader's description or one of the structural texts
    BadEmbedding,     // text: the chunk's id
    BadPublicKey,
    PartHashMismatch,  // first: the part's ordinal
    PartOutOfOrder,    // first: the ordinal received, second: the one expected
    MissingParts,      // first: parts staged, second: parts in the manifest
    NotSyncing,
    Store,  // db: the database error
  };
  Kind kind = InvalidManifest;
  std::string text;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  DbError db;

  static BundleError of(Kind kind, std::string text = {}, std::uint32_t first = 0, std::uint32_t second = 0) {
    BundleError e;
    e.kind = kind;
    e.text = std::move(text);
    e.first = first;
    e.second = second;
    return e;
  }
  static BundleError invalid_manifest(std::string text) { return of(InvalidManifest, std::move(text)); }
  static BundleError bad_embedding(std::string chunk_id) { return of(BadEmbedding, std::move(chunk_id)); }
  static BundleError part_hash_mismatch(std::uint32_t ordinal) { return of(PartHashMismatch, {}, ordinal); }
  static BundleError part_out_of_order(std::uint32_t received, std::uint32_t expected) {
    return of(PartOutOfOrder, {}, received, expected);
  }
  static BundleError missing_parts(std::uint32_t staged, std::uint32_t total) {
    return of(MissingParts, {}, staged, total);
  }
  static BundleError store(DbError error) {
    BundleError e = of(Store);
    e.db = std::move(error);
    return e;
  }

  // The display text the application reports.
  std::string message() const;
  bool operator==(const BundleError&) const = default;
};

template <typename T>
using BundleResult = std::expected<T, BundleError>;

inline constexpr std::string_view PARTS_MISMATCH_TEXT = "the parts do not match the manifest";
inline constexpr std::string_view OTHER_BASE_TEXT = "the manifest is for another knowledge base";

// A reader failure as the InvalidManifest error carrying its description.
BundleError bundle_error_from_display(const JsonReadError& error);

using BundlePublicKey = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits (either case) of an Ed25519 public key that decodes
// to a point of the curve; anything else is BadPublicKey.
BundleResult<BundlePublicKey> parse_bundle_public_key(std::string_view hex);

// The canonical form of the manifest (its six hashed members in bytewise key
// order, compact), written by our own writer; its SHA-256 in lowercase hex.
std::string bundle_manifest_canonical_json(const PartsManifest& manifest);
std::string bundle_manifest_hash(const PartsManifest& manifest);

// The hash check first, then the signature: strict base64 of exactly 64
// bytes, verified with Ed25519 over the 64 characters of the hash text.
BundleResult<void> verify_bundle_signature(std::string_view computed_hash, std::string_view declared_hash,
                                           std::string_view signature_base64, const BundlePublicKey& key);

// The key, the reading, the hash and signature, then the structural checks.
BundleResult<PartsManifest> bundle_verify_manifest(std::string_view signed_manifest, std::string_view key_hex);

}  // namespace bv::local_retrieval
