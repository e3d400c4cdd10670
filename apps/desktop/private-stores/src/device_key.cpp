#include "private-stores/device_key.hpp"

#include <sys/utsname.h>

#include "base/base64.hpp"
#include "keychain/utf8.hpp"

namespace bv::private_stores {

using keychain::secure_store_error_text;

records::DeviceKeyInfo device_key_info(const keychain::DevicePublicKey& key) {
  return {base64url_encode(key.public_key), key.algorithm, key.recovered};
}

Result<records::DeviceKeyInfo> ensure_device_key_pair(std::shared_ptr<const keychain::SecureStore> store) {
  auto key = keychain::make_device_key_signer(std::move(store))->public_key();
  if (!key) return fail(secure_store_error_text(key.error()));
  return device_key_info(*key);
}

Result<std::string> sign_with_device_key(std::string_view message, std::shared_ptr<const keychain::SecureStore> store) {
  auto signature = keychain::make_device_key_signer(std::move(store))->sign(message);
  if (!signature) return fail(secure_store_error_text(signature.error()));
  return base64url_encode(*signature);
}

Result<records::DeviceKeyInfo> reset_device_key(std::shared_ptr<const keychain::SecureStore> store) {
  auto key = keychain::make_device_key_signer(std::move(store))->reset();
  if (!key) return fail(secure_store_error_text(key.error()));
  return device_key_info(*key);
}

std::string hostname_text(std::string_view nodename) { return keychain::utf8_lossy(nodename); }

std::string local_hostname() {
  struct utsname names {};
  if (uname(&names) != 0) return {};
  return hostname_text(names.nodename);
}

}  // namespace bv::private_stores
