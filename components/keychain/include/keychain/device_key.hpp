#pragma once
// This computer's ECDSA P-256 key pair. The private scalar lives only in the
// secret store (service "Brisvander Device Key", account "this-computer", 32
// big-endian bytes); nothing of it is kept in memory between operations.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keychain/secure_store.hpp"

namespace bv::keychain {

inline constexpr std::string_view kDeviceKeyService = "Brisvander Device Key";
inline constexpr std::string_view kDeviceKeyAccount = "this-computer";
inline constexpr std::string_view kDeviceKeyLabel = "Brisvander device key";
inline constexpr std::string_view kDeviceKeyAlgorithm = "ES256";

// What to do with a saved key that cannot be used: report it (Never) or
// replace it (Auto).
enum class KeyRecovery { Never, Auto };

// Trimmed of Unicode white space, ASCII letters lowered: "auto" is Auto,
// anything else (none, text that is not UTF-8, "never", "") is Never.
KeyRecovery parse_key_recovery(std::optional<std::string_view> value);
// BRISVANDER_KEYCHAIN_RECOVERY, read now.
KeyRecovery keychain_recovery_setting();

struct DevicePublicKey {
  std::vector<std::uint8_t> public_key;  // DER SubjectPublicKeyInfo, 91 bytes
  std::string algorithm{kDeviceKeyAlgorithm};
  bool recovered = false;  // this call made a new key in place of a stored one
};

// The device key operations. All of them, in every signer of the process,
// run one at a time: two first uses at once would otherwise both make a key
// and the later write would orphan a public key already handed out.
class DeviceKeySigner {
 public:
  virtual ~DeviceKeySigner() = default;
  // The stored key's public key, making the key when none is stored.
  virtual StoreResult<DevicePublicKey> public_key() = 0;
  // The DER ECDSA signature of SHA-256(message); never makes or replaces a key.
  virtual StoreResult<std::vector<std::uint8_t>> sign(std::string_view message) = 0;
  // Deletes the stored key and makes a new one (recovered true).
  virtual StoreResult<DevicePublicKey> reset() = 0;
};

std::unique_ptr<DeviceKeySigner> make_device_key_signer(std::shared_ptr<const SecureStore> store = secret_service_store(),
                                                        KeyRecovery recovery = keychain_recovery_setting());

// Makes, stores and exports a new key.
StoreResult<DevicePublicKey> create_device_key(const SecureStore& store, bool recovered);

}  // namespace bv::keychain
