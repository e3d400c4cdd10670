/*
 * Decides whether a signed bundle manifest is genuine and consistent. bundle_verify_manifest
 * decodes the public key, parses the manifest, rebuilds its canonical JSON, hashes that, compares
 * the hash with the declared one and checks the Ed25519 signature over the hash text. Only then
 * are the part entries compared with the totals. The first step that fails decides the error, and
 * OpenSSL failures count as refusals.
 */
#include "local-retrieval/bundle_parts/verify.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "base/base64.hpp"
#include "base/sha256.hpp"

namespace bv::local_retrieval {

namespace {

// These deleters let unique_ptr release OpenSSL objects with the library's own functions, so the
// many early returns below leak nothing. unique_ptr does not call them for null.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Empty when the allocation fails; the caller has to test it.
Bn bn_new() { return Bn(BN_new()); }

// Takes both letter cases: 'b' and 'B' give 11. Anything that is not a hex digit gives -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The point decoding of RFC 8032 section 5.1.3, as far as it decides whether
// the 32 bytes name a point: y below p, and x^2 = (y^2 - 1) / (d y^2 + 1)
// with a root (x = 0 only with a clear sign bit). OpenSSL's raw key import
// takes any 32 bytes, so the check is ours.
bool is_curve_point(const BundlePublicKey& key) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = bn_new(), d = bn_new(), y = bn_new(), u = bn_new(), v = bn_new(), t = bn_new(), x = bn_new(),
     e = bn_new(), vx2 = bn_new(), one = bn_new(), neg_u = bn_new();
  // A failed allocation refuses the key, as a failed calculation does further down.
  if (!ctx || !p || !d || !y || !u || !v || !t || !x || !e || !vx2 || !one || !neg_u) return false;
  BN_CTX* c = ctx.get();
  // From here each step runs only if the ones before it succeeded, so a failed call never feeds
  // the next one.
  bool ok = BN_set_word(one.get(), 1) == 1;
  // p = 2^255 - 19
  ok = ok && BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1;
  // d = -121665 / 121666 mod p
  ok = ok && BN_set_word(t.get(), 121666) == 1 && BN_mod_inverse(d.get(), t.get(), p.get(), c) != nullptr;
  ok = ok && BN_set_word(t.get(), 121665) == 1 && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), c) == 1;
  // d holds 121665 / 121666 at this point; taking it from p gives the negative as a number between
  // 0 and p.
  ok = ok && BN_sub(d.get(), p.get(), d.get()) == 1;
  if (!ok) return false;

  // Works on a copy, because the sign bit has to be cleared before the bytes can be read as y.
  auto bytes = key;
  // The top bit of the last byte is the sign of x; the other 255 bits are y, little-endian.
  bool sign = (bytes[31] & 0x80) != 0;
  bytes[31] &= 0x7f;
  if (BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), y.get()) == nullptr) return false;
  // Values from p up would be second spellings of smaller ones: p itself would mean 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  ok = BN_mod_sqr(t.get(), y.get(), p.get(), c) == 1;                                  // y^2
  ok = ok && BN_mod_sub(u.get(), t.get(), one.get(), p.get(), c) == 1;                  // u = y^2 - 1
  ok = ok && BN_mod_mul(v.get(), d.get(), t.get(), p.get(), c) == 1;                    // d y^2
  ok = ok && BN_mod_add(v.get(), v.get(), one.get(), p.get(), c) == 1;                  // v = d y^2 + 1
  // x = u v^3 (u v^7)^((p - 5) / 8)
  ok = ok && BN_copy(e.get(), p.get()) != nullptr && BN_sub_word(e.get(), 5) == 1 && BN_rshift(e.get(), e.get(), 3) == 1;
  ok = ok && BN_mod_sqr(t.get(), v.get(), p.get(), c) == 1;                             // v^2
  ok = ok && BN_mod_mul(t.get(), t.get(), v.get(), p.get(), c) == 1;                    // v^3
  // x keeps u v^3 for the final product, while t goes on from v^3 to v^6, v^7 and u v^7.
  ok = ok && BN_mod_mul(x.get(), u.get(), t.get(), p.get(), c) == 1;                    // u v^3
  ok = ok && BN_mod_sqr(t.get(), t.get(), p.get(), c) == 1;                             // v^6
  ok = ok && BN_mod_mul(t.get(), t.get(), v.get(), p.get(), c) == 1;                    // v^7
  ok = ok && BN_mod_mul(t.get(), t.get(), u.get(), p.get(), c) == 1;                    // u v^7
  // The exponent e is (2^255 - 24) / 8 = 2^252 - 3, a whole number, so the shift above lost
  // nothing.
  ok = ok && BN_mod_exp(t.get(), t.get(), e.get(), p.get(), c) == 1;
  ok = ok && BN_mod_mul(x.get(), x.get(), t.get(), p.get(), c) == 1;
  // v x^2 must be u or -u (then x times sqrt(-1) is the root); else no root.
  ok = ok && BN_mod_sqr(vx2.get(), x.get(), p.get(), c) == 1 && BN_mod_mul(vx2.get(), vx2.get(), v.get(), p.get(), c) == 1;
  // Reduced modulo p, so that u = 0 gives 0 and not p; the plain comparisons below need both sides
  // in reduced form.
  ok = ok && BN_mod_sub(neg_u.get(), p.get(), u.get(), p.get(), c) == 1;
  if (!ok) return false;
  bool root = BN_cmp(vx2.get(), u.get()) == 0 || BN_cmp(vx2.get(), neg_u.get()) == 0;
  if (!root) return false;
  // Multiplying by sqrt(-1) keeps zero zero, so x = 0 is known here already.
  return !(BN_is_zero(x.get()) && sign);
}

// The group order L, little-endian; a signature's S must lie below it.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares from the most significant byte, index 31, down to 0; the first difference decides. A
// last byte of 0x0f is below 0x10 and gives true at once, while a value equal to the order gives
// false. The span must hold at least 32 bytes.
bool scalar_below_order(std::span<const std::uint8_t> s) {
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;
}

// The digest arguments are null because Ed25519 does its own hashing and OpenSSL takes the message
// in one call. Only a return of 1 counts as valid, since errors may come back as 0 or as negative
// numbers.
bool ed25519_verify(const BundlePublicKey& key, std::span<const std::uint8_t> signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Ordinals must run 0, 1, 2 and so on, which lets bundle_stage_part use an ordinal as an index
// into parts. Entries of 2000, 2000 and 350 chunks need a total of 4350. An empty list passes only
// with a total of 0.
bool parts_match(const PartsManifest& m) {
  if (m.format != 2) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    const auto& p = m.parts[i];
    if (p.ordinal != i || p.chunk_count < 1 || p.chunk_count > 2000) return false;
    sum += p.chunk_count;  // at most 2000 per entry, so no overflow before it is compared
  }
  return sum == m.chunk_count;
}

}  // namespace

// What text, first and second hold depends on the kind. For MissingParts they are staged and
// total, so 3 and 5 give "3 of 5 staged"; for PartOutOfOrder they are the part given and the part
// expected.
std::string BundleError::message() const {
  switch (kind) {
    case ManifestHashMismatch:
      return "bundle manifest hash does not match its declared hash -- corrupt or tampered download";
    case SignatureRejected: return "bundle signature verification failed -- rejecting an unsigned or tampered bundle";
    case InvalidManifest: return fmt::format("bundle manifest is not valid JSON: {}", text);
    case BadEmbedding:
      return fmt::format("chunk {} has a malformed embedding_base64 field -- not valid base64 or not a whole number of f32s",
                         text);
    case BadPublicKey: return "public key is not valid hex-encoded 32 raw Ed25519 bytes";
    case PartHashMismatch: return fmt::format("bundle part {} does not match its signed hash -- corrupt or tampered download", first);
    case PartOutOfOrder: return fmt::format("bundle part {} is not the part expected next ({})", first, second);
    case MissingParts: return fmt::format("bundle is missing parts: {} of {} staged", first, second);
    case NotSyncing: return "no bundle is being synced for this knowledge base";
    // The database's own message is passed on unchanged.
    case Store: return db.message;
  }
  return "bundle error";
}

// Serves signed manifests, staged manifests and part texts alike, so an unreadable part is also
// reported under the InvalidManifest wording, followed by the reader's description.
BundleError bundle_error_from_display(const JsonReadError& error) {
  return BundleError::invalid_manifest(error.description);
}

// Wrong length, a character that is not hex and bytes that name no curve point all give the same
// error.
BundleResult<BundlePublicKey> parse_bundle_public_key(std::string_view hex) {
  BundleError bad = BundleError::of(BundleError::BadPublicKey);
  // The key must be exactly 64 digits, two for each of its 32 bytes; the loop below relies on that
  // for its indexes.
  if (hex.size() % 2 != 0 || hex.size() != 2 * sizeof(BundlePublicKey)) return std::unexpected(bad);
  BundlePublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hex_digit(hex[2 * i]);
    int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(bad);
    // The shift binds tighter than the bar: "a3" gives 10 << 4 = 160, then 160 | 3 = 163.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (!is_curve_point(key)) return std::unexpected(bad);
  return key;
}

// Writes the exact bytes that are hashed: keys in alphabetical order, no white space, parts in the
// order given. Any change to this layout changes the hash, and manifests already signed would then
// be refused. manifest_hash is left out, since it is the hash of this text.
std::string bundle_manifest_canonical_json(const PartsManifest& m) {
  std::string out = fmt::format("{{\"chunk_count\":{},\"embedding_model_id\":", m.chunk_count);
  // Strings go through the JSON writer so that quotes and the like are escaped and cannot break
  // the layout.
  append_json_string(out, m.embedding_model_id);
  out += fmt::format(",\"format\":{},\"index_version\":{},\"knowledge_base_id\":", m.format, m.index_version);
  append_json_string(out, m.knowledge_base_id);
  out += ",\"parts\":[";
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    const auto& p = m.parts[i];
    if (i > 0) out.push_back(',');
    out += fmt::format("{{\"bytes\":{},\"chunk_count\":{},\"ordinal\":{},\"sha256\":", p.bytes, p.chunk_count, p.ordinal);
    append_json_string(out, p.sha256);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string bundle_manifest_hash(const PartsManifest& manifest) {
  return sha256_hex(bundle_manifest_canonical_json(manifest));
}

// The signature covers the hash as hex text, not the raw digest bytes. The hashes are compared
// first, so a damaged manifest is told apart from a bad signature.
BundleResult<void> verify_bundle_signature(std::string_view computed_hash, std::string_view declared_hash,
                                           std::string_view signature_base64, const BundlePublicKey& key) {
  if (computed_hash != declared_hash) return std::unexpected(BundleError::of(BundleError::ManifestHashMismatch));
  BundleError rejected = BundleError::of(BundleError::SignatureRejected);
  auto signature = base64_decode(signature_base64);
  // 64 bytes are the point R followed by the scalar S, 32 each; the subspan below relies on this
  // length.
  if (!signature || signature->size() != 64) return std::unexpected(rejected);
  // OpenSSL refuses S at or above the order too; checked here so the rule
  // does not rest on the library's version.
  if (!scalar_below_order(std::span(*signature).subspan(32))) return std::unexpected(rejected);
  if (!ed25519_verify(key, *signature, computed_hash)) return std::unexpected(rejected);
  return {};
}

// Gives back the manifest only after all checks have passed.
BundleResult<PartsManifest> bundle_verify_manifest(std::string_view signed_manifest, std::string_view key_hex) {
  auto key = parse_bundle_public_key(key_hex);
  if (!key) return std::unexpected(key.error());
  auto parsed = parse_signed_manifest(signed_manifest);
  if (!parsed) return std::unexpected(bundle_error_from_display(parsed.error()));
  // The hash comes from the parsed fields and not from the received text, so white space or key
  // order in that text plays no part in it.
  auto hash = bundle_manifest_hash(parsed->manifest);
  if (auto ok = verify_bundle_signature(hash, parsed->manifest.manifest_hash, parsed->signature_base64, *key); !ok) {
    return std::unexpected(ok.error());
  }
  // Comes after the signature check: a manifest can be properly signed and still have entries that
  // do not add up.
  if (!parts_match(parsed->manifest)) return std::unexpected(BundleError::invalid_manifest(std::string(PARTS_MISMATCH_TEXT)));
  return std::move(parsed->manifest);
}

}  // namespace bv::local_retrieval
