// The device command bodies against the real test keyring.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>

#include "base/base64.hpp"
#include "es256_verify.hpp"
#include "keychain/p256.hpp"
#include "private-stores/device_key.hpp"
#include "test_keyring.hpp"

namespace bv::private_stores {
namespace {
namespace BV_UNITY_ID {

using keychain::kDeviceKeyAccount;
using keychain::kDeviceKeyLabel;
using keychain::kDeviceKeyService;
using keychain::Secret;
using keychain::testing::TestKeyring;

constexpr const char* kRecoveryVariable = "BRISVANDER_KEYCHAIN_RECOVERY";
constexpr const char* kUnreadable = "key_unreadable: the saved device key is not a P-256 key";

// Text that does not decode gives an empty vector, so the caller's check on size or signature
// fails instead of the test reading a missing value.
std::vector<std::uint8_t> decoded(std::string_view text) {
  auto bytes = base64url_decode(text);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

bool verifies(const std::string& public_key, std::string_view message, const std::string& signature) {
  return keychain::testing::es256_verifies(decoded(public_key), message, decoded(signature));
}

// The variable is cleared before and after each test, so neither the developer's environment nor a
// test that stopped halfway decides whether a bad key is replaced.
struct DeviceKeyBodies : ::testing::Test {
  TestKeyring keyring;
  const keychain::SecureStore& store = *keychain::secret_service_store();
  void SetUp() override { unsetenv(kRecoveryVariable); }
  void TearDown() override { unsetenv(kRecoveryVariable); }
};

TEST_F(DeviceKeyBodies, TheFirstKeyIsMadeOnceAndSignsDeterministically) {
  auto first = ensure_device_key_pair();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->public_key.find('='), std::string::npos);
  auto spki = decoded(first->public_key);
  // The DER form of an uncompressed P-256 public key is 26 bytes of header and 65 of point, 91 in
  // all. It is asserted first so that the prefix comparison stays within the bytes.
  ASSERT_EQ(spki.size(), 91u);
  EXPECT_TRUE(std::equal(keychain::kP256SpkiPrefix.begin(), keychain::kP256SpkiPrefix.end(), spki.begin()));
  EXPECT_EQ(first->key_alg, "ES256");
  EXPECT_FALSE(first->recovered);

  auto second = ensure_device_key_pair();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_FALSE(second->recovered);
  // Looked up by attributes with an outside tool, so the item is checked as other programs see it
  // and not only through the store's own code.
  std::string seen = keyring.secret_tool({"search", "--all", "service", "Brisvander Device Key", "account",
                                          "this-computer"});
  EXPECT_NE(seen.find("label = Brisvander device key"), std::string::npos) << seen;

  auto signature = sign_with_device_key("abc");
  ASSERT_TRUE(signature) << signature.error();
  auto der = decoded(*signature);
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(der[0], 0x30);
  // The longest DER form has two integers of 33 bytes, each with a 2-byte header, in a sequence
  // with another 2: 2 + 2 * 35 = 72.
  EXPECT_LE(der.size(), 72u);
  EXPECT_TRUE(verifies(first->public_key, "abc", *signature));
  // ECDSA with a random nonce would give a different signature each time; an equal one shows that
  // the nonce is derived.
  EXPECT_EQ(sign_with_device_key("abc").value(), *signature);
  auto other = sign_with_device_key("abd").value();
  EXPECT_NE(other, *signature);
  EXPECT_FALSE(verifies(first->public_key, "abc", other));
}

TEST_F(DeviceKeyBodies, SigningBeforeAnyKeyIsMissingAndCreatesNothing) {
  EXPECT_EQ(sign_with_device_key("abc").error(), "key_missing: no device key exists (keyring)");
  // A missing item is a successful read without a value, which shows that the failed signing left
  // no key behind.
  EXPECT_EQ(store.read(kDeviceKeyService, kDeviceKeyAccount).value(), std::nullopt);
}

TEST_F(DeviceKeyBodies, UnusableSecretsAreReportedUnderNeverAndReplacedUnderAuto) {
  // The length is given because the bytes include zeros, at which a plain C string would end.
  std::string n("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                "\xBC\xE6\xFA\xAD\xA7\x17\x9E\x84\xF3\xB9\xCA\xC2\xFC\x63\x25\x51",
                32);
  // A private key is 32 bytes and its value at least 1: the first is a byte short and the second
  // is zero. The third has the right length and is refused all the same.
  const std::string secrets[] = {std::string(31, '\x01'), std::string(32, '\0'), n};
  for (const auto& secret : secrets) {
    ASSERT_TRUE(store.write(kDeviceKeyService, kDeviceKeyAccount, kDeviceKeyLabel, Secret(secret)));
    // Anything but "auto" leaves the saved key alone, and so does the unset variable below.
    for (const char* never : {"", "yes", "NEVER"}) {
      setenv(kRecoveryVariable, never, 1);
      EXPECT_EQ(ensure_device_key_pair().error(), kUnreadable) << never;
    }
    unsetenv(kRecoveryVariable);
    EXPECT_EQ(ensure_device_key_pair().error(), kUnreadable);
    EXPECT_EQ(sign_with_device_key("abc").error(), kUnreadable);

    // Spaces around the word and its letter case do not matter.
    setenv(kRecoveryVariable, " AUTO\t", 1);
    EXPECT_EQ(sign_with_device_key("abc").error(), kUnreadable);  // signing never repairs
    auto replaced = ensure_device_key_pair();
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_TRUE(replaced->recovered);
    // The replacement is saved, not just returned, so the signing on the next line uses it.
    EXPECT_EQ(store.read(kDeviceKeyService, kDeviceKeyAccount).value()->size(), 32u);
    EXPECT_TRUE(verifies(replaced->public_key, "abc", sign_with_device_key("abc").value()));
    unsetenv(kRecoveryVariable);
  }
}

TEST_F(DeviceKeyBodies, AResetMakesANewKeyAndOldSignaturesStopVerifying) {
  auto first = ensure_device_key_pair().value();
  auto old_signature = sign_with_device_key("abc").value();
  auto reset = reset_device_key();
  ASSERT_TRUE(reset) << reset.error();
  // A reset counts as recovered even when the old key was fine, unlike the first creation, which
  // reports false.
  EXPECT_TRUE(reset->recovered);
  EXPECT_NE(reset->public_key, first.public_key);
  EXPECT_FALSE(verifies(reset->public_key, "abc", old_signature));
  EXPECT_TRUE(verifies(reset->public_key, "abc", sign_with_device_key("abc").value()));
  // The new key is the saved one, so a later start does not bring the old one back.
  EXPECT_EQ(ensure_device_key_pair().value().public_key, reset->public_key);
}

TEST_F(DeviceKeyBodies, AMessageAtTheCommandBodyLimitSigns) {
  auto key = ensure_device_key_pair().value();
  // The shell refuses command bodies above 128 MiB; the message is hashed once.
  std::string message((128u << 20) - 64, 'm');
  auto signature = sign_with_device_key(message);
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_TRUE(verifies(key.public_key, message, *signature));
}

TEST_F(DeviceKeyBodies, WithoutAProviderEachBodySaysSo) {
  keyring.stop();
  const std::string none = "no_secure_store: no OS secure store is available on this platform";
  EXPECT_EQ(ensure_device_key_pair().error(), none);
  EXPECT_EQ(sign_with_device_key("abc").error(), none);
  EXPECT_EQ(reset_device_key().error(), none);
}

TEST_F(DeviceKeyBodies, ARefusedUnlockIsKeyDenied) {
  // The key has to exist before the keyring is locked, or the failure could be that of a missing
  // key.
  ASSERT_TRUE(ensure_device_key_pair());
  keyring.lock_all();
  TestKeyring::expect_unlock(false);
  auto got = sign_with_device_key("abc");
  ASSERT_FALSE(got);
  // Only the start is compared, as the rest is the reason that comes from below.
  EXPECT_TRUE(got.error().starts_with("key_denied: the keyring was not unlocked for this app (unlock): "))
      << got.error();
}

TEST(Hostname, IllFormedBytesBecomeReplacementCharacters) {
  EXPECT_EQ(hostname_text("desk-01"), "desk-01");
  EXPECT_EQ(hostname_text("caf\xc3\xa9"), "caf\xc3\xa9");
  // A byte that can never occur in UTF-8 is replaced in place, and the letters around it stay.
  EXPECT_EQ(hostname_text("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(hostname_text("a\xe2\x82"), "a\xef\xbf\xbd");  // a cut-off character is one U+FFFD
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(local_hostname(), hostname_text(names.nodename));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
