#pragma once
// Bodies of the device commands. Each makes its own signer, so the recovery
// setting is read again every time; the key is read from the secret store
// on every call and nothing of it stays in memory. Failures are the texts of
// secure_store_error_text ("key_missing: ...", "no_secure_store: ...").
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "keychain/device_key.hpp"
#include "records/results.hpp"

namespace bv::private_stores {

// The public key in unpadded base64url, the algorithm and the recovered flag.
records::DeviceKeyInfo device_key_info(const keychain::DevicePublicKey& key);

// The key's public half, making the key when none is stored.
Result<records::DeviceKeyInfo> ensure_device_key_pair(
    std::shared_ptr<const keychain::SecureStore> store = keychain::secret_service_store());
// The DER signature of the message's bytes, in unpadded base64url.
Result<std::string> sign_with_device_key(std::string_view message,
                                         std::shared_ptr<const keychain::SecureStore> store =
                                             keychain::secret_service_store());
// A new key in place of the stored one (recovered true).
Result<records::DeviceKeyInfo> reset_device_key(
    std::shared_ptr<const keychain::SecureStore> store = keychain::secret_service_store());

// The machine's node name (uname), ill-formed UTF-8 replaced by U+FFFD.
std::string local_hostname();
// The text of a node name as local_hostname gives it.
std::string hostname_text(std::string_view nodename);

}  // namespace bv::private_stores
