#include "keychain/device_key.hpp"

#include <cstdlib>
#include <mutex>

#include "keychain/p256.hpp"
#include "keychain/random.hpp"
#include "keychain/utf8.hpp"

namespace bv::keychain {
namespace {

constexpr int kScalarDraws = 8;

std::mutex& device_key_mutex() {
  static std::mutex m;
  return m;
}

SecureStoreError not_p256() { return SecureStoreError::unreadable("the saved device key is not a P-256 key"); }

class SecretStoreSigner final : public DeviceKeySigner {
 public:
  SecretStoreSigner(std::shared_ptr<const SecureStore> store, KeyRecovery recovery)
      : store_(std::move(store)), recovery_(recovery) {}

  StoreResult<DevicePublicKey> public_key() override {
    std::lock_guard lock(device_key_mutex());
    auto secret = store_->read(kDeviceKeyService, kDeviceKeyAccount);
    if (!secret) return store_fail(secret.error());
    if (!*secret) return create_device_key(*store_, false);
    if (auto spki = p256_public_key_spki((*secret)->bytes()); !spki.empty())
      return DevicePublicKey{std::move(spki), std::string(kDeviceKeyAlgorithm), false};
    if (recovery_ == KeyRecovery::Never) return store_fail(not_p256());
    if (auto gone = store_->remove(kDeviceKeyService, kDeviceKeyAccount); !gone) return store_fail(gone.error());
    return create_device_key(*store_, true);
  }

  StoreResult<std::vector<std::uint8_t>> sign(std::string_view message) override {
    std::lock_guard lock(device_key_mutex());
    auto secret = store_->read(kDeviceKeyService, kDeviceKeyAccount);
    if (!secret) return store_fail(secret.error());
    if (!*secret) return store_fail(SecureStoreError::missing("no device key exists (keyring)"));
    auto signature = p256_sign((*secret)->bytes(), message);
    if (signature.empty()) return store_fail(not_p256());
    return signature;
  }

  StoreResult<DevicePublicKey> reset() override {
    std::lock_guard lock(device_key_mutex());
    if (auto gone = store_->remove(kDeviceKeyService, kDeviceKeyAccount); !gone) return store_fail(gone.error());
    return create_device_key(*store_, true);
  }

 private:
  std::shared_ptr<const SecureStore> store_;
  KeyRecovery recovery_;
};

}  // namespace

KeyRecovery parse_key_recovery(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return KeyRecovery::Never;
  std::string word(trim_white_space(*value));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word == "auto" ? KeyRecovery::Auto : KeyRecovery::Never;
}

KeyRecovery keychain_recovery_setting() {
  const char* value = std::getenv("BRISVANDER_KEYCHAIN_RECOVERY");
  return parse_key_recovery(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::unique_ptr<DeviceKeySigner> make_device_key_signer(std::shared_ptr<const SecureStore> store,
                                                        KeyRecovery recovery) {
  return std::make_unique<SecretStoreSigner>(std::move(store), recovery);
}

StoreResult<DevicePublicKey> create_device_key(const SecureStore& store, bool recovered) {
  for (int draw = 0; draw < kScalarDraws; ++draw) {
    auto scalar = random_key_bytes(kP256ScalarBytes);
    if (!scalar) return store_fail(scalar.error());
    if (!p256_scalar_usable(scalar->bytes())) continue;  // the draw is wiped as it goes
    if (auto stored = store.write(kDeviceKeyService, kDeviceKeyAccount, kDeviceKeyLabel, *scalar); !stored)
      return store_fail(stored.error());
    return DevicePublicKey{p256_public_key_spki(scalar->bytes()), std::string(kDeviceKeyAlgorithm), recovered};
  }
  return store_fail(SecureStoreError::failed("could not make a device key"));
}

}  // namespace bv::keychain
