/*
 * Derives P-256 public keys and makes ECDSA signatures over SHA-256 from a raw private scalar,
 * with OpenSSL doing the arithmetic. Both operations range-check the scalar first and return an
 * empty result for an unusable one, whereas an OpenSSL failure panics. Signing draws its nonces
 * from an HMAC-based stream seeded with the scalar and the digest, so the same key and message
 * give the same signature.
 */
#include "keychain/p256.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>

#include "base/panic.hpp"
#include "base/sha256.hpp"
#include "keychain/secret.hpp"

namespace bv::keychain {
namespace {

// BN_clear_free zeroes the number before freeing it, as many of these hold key or nonce material.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

Bn secure_bn() {
  Bn b(BN_secure_new());
  if (!b) bv::panic("out of memory for a big number");
  return b;
}

// The curve and its order, built once and only read afterwards.
struct Curve {
  EC_GROUP* group;
  const BIGNUM* order;
};
// The static local is initialised once even under concurrent calls. order points into group, so
// the group must stay allocated as long as the curve is used.
const Curve& curve() {
  static const Curve c = [] {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (!g) bv::panic("OpenSSL has no P-256 group");
    return Curve{g, EC_GROUP_get0_order(g)};
  }();
  return c;
}

// The scalar as a number in 1 ..= n - 1, or null.
Bn scalar_number(std::span<const std::uint8_t> scalar) {
  if (scalar.size() != kP256ScalarBytes) return nullptr;
  Bn d = secure_bn();
  BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get());
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), curve().order) >= 0) return nullptr;
  // Asks OpenSSL for its constant-time paths, as timing could otherwise reveal bits of the key or
  // nonce.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return d;
}

using Block = std::array<std::uint8_t, 32>;

// HMAC-SHA-256 over the concatenated parts.
Block hmac(const Block& key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  // Sized for the longest input, the one that seeds the stream: V, a marker byte, the scalar and
  // the reduced digest, 32 + 1 + 32 + 32 = 97 bytes. The parts must fit in that together.
  std::array<std::uint8_t, 32 + 1 + 32 + 32> buf{};
  std::size_t n = 0;
  for (auto p : parts) {
    std::memcpy(buf.data() + n, p.data(), p.size());
    n += p.size();
  }
  Block out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), buf.data(), n, out.data(), &len) || len != 32)
    bv::panic("HMAC-SHA-256 failed");
  wipe(buf.data(), buf.size());
  return out;
}

// The candidate nonces of RFC 6979 section 3.2 for qlen = hlen = 256, in order.
class NonceStream {
 public:
  NonceStream(std::span<const std::uint8_t> x, std::span<const std::uint8_t, 32> digest) {
    // bits2octets(h1): the digest reduced modulo n.
    Bn h(BN_bin2bn(digest.data(), 32, nullptr));
    Ctx ctx(BN_CTX_new());
    if (!h || !ctx) bv::panic("out of memory for a big number");
    // The digest and n are both 256 bits long, so n is subtracted at most once: a digest of n + 5
    // becomes 5, which is then padded to 32 bytes.
    BN_nnmod(h.get(), h.get(), curve().order, ctx.get());
    Block octets{};
    BN_bn2binpad(h.get(), octets.data(), 32);
    V_.fill(0x01);
    K_.fill(0x00);
    const std::uint8_t zero = 0x00, one = 0x01;
    K_ = hmac(K_, {V_, {&zero, 1}, x, octets});
    V_ = hmac(K_, {V_});
    K_ = hmac(K_, {V_, {&one, 1}, x, octets});
    V_ = hmac(K_, {V_});
  }
  ~NonceStream() {
    wipe(K_.data(), K_.size());
    wipe(V_.data(), V_.size());
  }
  // The next candidate k in 1 ..= n - 1.
  Block next() {
    for (;;) {
      // Skipped for the first candidate only. Before a later one K and V must be stepped, whether
      // the last was out of range or turned down by the signer, to follow the RFC's sequence.
      if (started_) {
        const std::uint8_t zero = 0x00;
        K_ = hmac(K_, {V_, {&zero, 1}});
        V_ = hmac(K_, {V_});
      }
      started_ = true;
      V_ = hmac(K_, {V_});
      if (scalar_number(V_)) return V_;
    }
  }

 private:
  Block K_{}, V_{};
  bool started_ = false;
};

}  // namespace

bool p256_scalar_usable(std::span<const std::uint8_t> scalar) { return scalar_number(scalar) != nullptr; }

std::vector<std::uint8_t> p256_public_key_spki(std::span<const std::uint8_t> scalar) {
  Bn d = scalar_number(scalar);
  if (!d) return {};
  const Curve& c = curve();
  Ctx ctx(BN_CTX_secure_new());
  Point p(EC_POINT_new(c.group));
  if (!ctx || !p || !EC_POINT_mul(c.group, p.get(), d.get(), nullptr, nullptr, ctx.get()))
    bv::panic("P-256 point multiplication failed");
  // The fixed prefix is followed by the uncompressed point: the byte 04, then X and Y at 32 bytes
  // each, 65 in all.
  std::vector<std::uint8_t> out(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end());
  out.resize(kP256SpkiBytes);
  if (EC_POINT_point2oct(c.group, p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data() + kP256SpkiPrefix.size(), 65,
                         ctx.get()) != 65)
    bv::panic("P-256 point encoding failed");
  return out;
}

std::array<std::uint8_t, 32> p256_rfc6979_nonce(std::span<const std::uint8_t> scalar,
                                                std::span<const std::uint8_t, 32> digest) {
  NonceStream nonces(scalar, digest);
  return nonces.next();
}

std::vector<std::uint8_t> p256_sign(std::span<const std::uint8_t> scalar, std::string_view message) {
  Bn d = scalar_number(scalar);
  if (!d) return {};
  const Curve& c = curve();
  Sha256Digest digest = sha256(message);
  Ctx ctx(BN_CTX_secure_new());
  Point R(EC_POINT_new(c.group));
  Bn e(BN_bin2bn(digest.data(), 32, nullptr));
  if (!ctx || !R || !e) bv::panic("out of memory for a signature");
  NonceStream nonces(scalar, digest);
  for (;;) {
    Block kb = nonces.next();
    Bn k = scalar_number(kb);
    wipe(kb.data(), kb.size());
    Bn x = secure_bn(), r(BN_new()), s(BN_new()), kinv = secure_bn(), t = secure_bn();
    if (!r || !s) bv::panic("out of memory for a signature");
    if (!EC_POINT_mul(c.group, R.get(), k.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(c.group, R.get(), x.get(), nullptr, ctx.get()) ||
        !BN_nnmod(r.get(), x.get(), c.order, ctx.get()))
      bv::panic("P-256 nonce point failed");
    // Neither r nor s may be zero. The loop then takes the next nonce from the same stream, which
    // keeps the result deterministic.
    if (BN_is_zero(r.get())) continue;
    // s = k^-1 (e + r d) mod n
    if (!BN_mod_inverse(kinv.get(), k.get(), c.order, ctx.get()) ||
        !BN_mod_mul(t.get(), r.get(), d.get(), c.order, ctx.get()) ||
        !BN_mod_add(t.get(), t.get(), e.get(), c.order, ctx.get()) ||
        !BN_mod_mul(s.get(), kinv.get(), t.get(), c.order, ctx.get()))
      bv::panic("P-256 signature arithmetic failed");
    if (BN_is_zero(s.get())) continue;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // On success the signature owns r and s, so the holders give them up and ECDSA_SIG_free frees
    // them.
    if (!sig || !ECDSA_SIG_set0(sig, r.release(), s.release())) bv::panic("out of memory for a signature");
    // The largest DER size: r and s take up to 33 bytes each, counting a zero byte in front when
    // the top bit is set, plus 2 header bytes, so 2 + 35 + 35 = 72. Smaller encodings are cut to
    // length below.
    std::vector<std::uint8_t> der(72);
    unsigned char* p = der.data();
    int len = i2d_ECDSA_SIG(sig, &p);
    ECDSA_SIG_free(sig);
    if (len <= 0 || len > 72) bv::panic("ECDSA signature encoding failed");
    der.resize(static_cast<std::size_t>(len));
    return der;
  }
}

}  // namespace bv::keychain
