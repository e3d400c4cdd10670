// P-256 signing against RFC 6979's published vectors and OpenSSL's verifier.
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "es256_verify.hpp"
#include "keychain/p256.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 6979 appendix A.2.5: P-256, SHA-256.
const auto kKey = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
const std::string kUx = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
const std::string kUy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

struct Vector {
  std::string message, k, r, s;
};
const Vector kVectors[] = {
    {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
     "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
     "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
};

// DER INTEGER of a 32-byte unsigned value: leading zeros dropped, a zero
// added when the top bit is set.
std::vector<std::uint8_t> der_integer(std::vector<std::uint8_t> v) {
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  std::vector<std::uint8_t> out{0x02, std::uint8_t(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

bool verifies(const std::vector<std::uint8_t>& spki, std::string_view message, const std::vector<std::uint8_t>& der) {
  return testing::es256_verifies(spki, message, der);
}

TEST(P256, PublicKeyIsTheFixedPrefixAndThePoint) {
  auto spki = p256_public_key_spki(kKey);
  ASSERT_EQ(spki.size(), kP256SpkiBytes);
  EXPECT_TRUE(std::equal(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end(), spki.begin()));
  EXPECT_EQ(spki[26], 0x04);
  std::vector<std::uint8_t> x(spki.begin() + 27, spki.begin() + 59), y(spki.begin() + 59, spki.end());
  EXPECT_EQ(x, hex(kUx));
  EXPECT_EQ(y, hex(kUy));
}

TEST(P256, Rfc6979VectorsGiveTheirNonceAndSignature) {
  auto spki = p256_public_key_spki(kKey);
  for (const auto& v : kVectors) {
    Sha256Digest digest = sha256(v.message);
    auto k = p256_rfc6979_nonce(kKey, digest);
    EXPECT_EQ(std::vector<std::uint8_t>(k.begin(), k.end()), hex(v.k)) << v.message;
    auto sig = p256_sign(kKey, v.message);
    auto r = der_integer(hex(v.r)), s = der_integer(hex(v.s));
    std::vector<std::uint8_t> want{0x30, std::uint8_t(r.size() + s.size())};
    want.insert(want.end(), r.begin(), r.end());
    want.insert(want.end(), s.begin(), s.end());
    EXPECT_EQ(sig, want) << v.message;
    EXPECT_TRUE(verifies(spki, v.message, sig)) << v.message;
  }
}

TEST(P256, ScalarsOutsideTheGroupAreUnusable) {
  auto n = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  auto n_minus_1 = n;
  n_minus_1.back() -= 1;
  struct Row {
    std::vector<std::uint8_t> scalar;
    bool usable;
  };
  const Row rows[] = {{std::vector<std::uint8_t>(32, 0), false},
                      {std::vector<std::uint8_t>(31, 1), false},
                      {std::vector<std::uint8_t>(33, 1), false},
                      {n, false},
                      {std::vector<std::uint8_t>(32, 0xFF), false},
                      {n_minus_1, true},
                      {kKey, true}};
  for (const auto& row : rows) {
    EXPECT_EQ(p256_scalar_usable(row.scalar), row.usable);
    EXPECT_EQ(p256_public_key_spki(row.scalar).empty(), !row.usable);
    EXPECT_EQ(p256_sign(row.scalar, "abc").empty(), !row.usable);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain
