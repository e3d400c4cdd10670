// The device key against the real test keyring.
#include <gtest/gtest.h>

#include <thread>

#include "keychain/device_key.hpp"
#include "keychain/p256.hpp"
#include "test_keyring.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

using testing::TestKeyring;

TEST(KeyRecoverySetting, OnlyAutoInAnyCaseAndBlanksRecovers) {
  struct Row {
    std::optional<std::string> value;
    KeyRecovery want;
  };
  const Row rows[] = {
      {std::nullopt, KeyRecovery::Never}, {"", KeyRecovery::Never},       {"yes", KeyRecovery::Never},
      {"NEVER", KeyRecovery::Never},      {"auto", KeyRecovery::Auto},    {" AUTO ", KeyRecovery::Auto},
      {"\t\xc2\xa0" "Auto\xe3\x80\x80\n", KeyRecovery::Auto},             {"au to", KeyRecovery::Never},
      {"auto\xff", KeyRecovery::Never},   {"\xc2\xa0", KeyRecovery::Never},
  };
  for (const auto& row : rows)
    EXPECT_EQ(parse_key_recovery(row.value ? std::optional<std::string_view>(*row.value) : std::nullopt), row.want)
        << (row.value ? *row.value : "(unset)");
}

struct DeviceKeyTest : ::testing::Test {
  TestKeyring keyring;
  std::shared_ptr<const SecureStore> store = secret_service_store();
};

TEST_F(DeviceKeyTest, AHostileItemIsUnreadableNotACrash) {
  ASSERT_TRUE(store->write(kDeviceKeyService, kDeviceKeyAccount, kDeviceKeyLabel, Secret(std::string(1 << 20, '\x5a'))));
  auto signer = make_device_key_signer(store, KeyRecovery::Never);
  EXPECT_EQ(signer->public_key().error(), SecureStoreError::unreadable("the saved device key is not a P-256 key"));
  EXPECT_EQ(signer->sign("abc").error(), SecureStoreError::unreadable("the saved device key is not a P-256 key"));
}

TEST_F(DeviceKeyTest, ConcurrentFirstUsesMakeOneKey) {
  std::vector<std::vector<std::uint8_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen)
    threads.emplace_back([&] {
      auto key = make_device_key_signer(store, KeyRecovery::Never)->public_key();
      if (key) out = key->public_key;
    });
  for (auto& t : threads) t.join();
  auto now = make_device_key_signer(store, KeyRecovery::Never)->public_key();
  ASSERT_TRUE(now);
  for (const auto& key : seen) EXPECT_EQ(key, now->public_key);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain
