#pragma once
// The 32-byte store key of each workspace, kept as one secret-store item
// (service "Brisvander Originals Key", the workspace id as account). Keys
// and refusals are remembered for the life of the object, so a locked or
// refused store prompts at most once per workspace.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keychain/secure_store.hpp"

namespace bv::keychain {

inline constexpr std::string_view kOriginalsKeyService = "Brisvander Originals Key";
inline constexpr std::string_view kOriginalsKeyLabel = "Brisvander originals key";
inline constexpr std::size_t kStoreKeyBytes = 32;

// A workspace's AES-256 key; its bytes are wiped when released.
struct StoreKey {
  bool created = false;  // true only when this very call made and stored the key
  std::array<std::uint8_t, kStoreKeyBytes> key{};

  StoreKey() = default;
  StoreKey(bool made, std::span<const std::uint8_t, kStoreKeyBytes> bytes) : created(made) {
    std::copy(bytes.begin(), bytes.end(), key.begin());
  }
  StoreKey(const StoreKey&) = default;
  StoreKey& operator=(const StoreKey&) = default;
  ~StoreKey() { wipe(key.data(), key.size()); }
};

// Each operation holds the object's one mutex throughout, secret-store calls
// and prompts included (list excepted). A panic inside leaves the mutex usable.
class OriginalsKeyStore {
 public:
  virtual ~OriginalsKeyStore() = default;
  // The workspace's key, made and stored when none is usable.
  virtual StoreResult<StoreKey> get_or_create(std::string_view account) = 0;
  // The workspace's key (created false), or none when it has no usable key;
  // never creates or deletes an item.
  virtual StoreResult<std::optional<StoreKey>> get(std::string_view account) = 0;
  // The accounts of all items of the service; the cache is not used.
  virtual StoreResult<std::vector<std::string>> list() = 0;
  // Forgets the account's key or refusal and deletes its item. (`delete` in
  // the design's words.)
  virtual StoreResult<void> remove(std::string_view account) = 0;
};

std::shared_ptr<OriginalsKeyStore> make_originals_key_store(
    std::shared_ptr<const SecureStore> store = secret_service_store());

}  // namespace bv::keychain
