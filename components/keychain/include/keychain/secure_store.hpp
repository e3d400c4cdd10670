#pragma once
// The one access layer to the desktop's secret store. An item of the program
// is named by three attributes ("application" = "Brisvander", "service",
// "account"); reads, writes and deletes use all three, a listing the first two.
// Every failure is a SecureStoreError whose display text callers embed in
// their own messages.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keychain/secret.hpp"

namespace bv::keychain {

inline constexpr std::string_view kApplication = "Brisvander";

enum class SecureStoreErrorKind { NoSecureStore, Unreadable, Missing, Denied, Failed };

struct SecureStoreError {
  SecureStoreErrorKind kind = SecureStoreErrorKind::Failed;
  std::string message;  // empty for NoSecureStore

  static SecureStoreError no_secure_store() { return {SecureStoreErrorKind::NoSecureStore, {}}; }
  static SecureStoreError unreadable(std::string m) { return {SecureStoreErrorKind::Unreadable, std::move(m)}; }
  static SecureStoreError missing(std::string m) { return {SecureStoreErrorKind::Missing, std::move(m)}; }
  static SecureStoreError denied(std::string m) { return {SecureStoreErrorKind::Denied, std::move(m)}; }
  static SecureStoreError failed(std::string m) { return {SecureStoreErrorKind::Failed, std::move(m)}; }

  // "no OS secure store is available on this platform", else the message.
  std::string display() const;
  friend bool operator==(const SecureStoreError&, const SecureStoreError&) = default;
};

// The text the device commands return: the kind's prefix ("no_secure_store: ",
// "key_unreadable: ", "key_missing: ", "key_denied: ", none for Failed)
// followed by the display text.
std::string secure_store_error_text(const SecureStoreError& error);

template <typename T>
using StoreResult = std::expected<T, SecureStoreError>;

inline std::unexpected<SecureStoreError> store_fail(SecureStoreError e) { return std::unexpected(std::move(e)); }

// The item operations. Blocking, on the calling thread; an implementation
// keeps no state between calls, so any thread may call at any time.
class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // The secret of the matching item, or none when no item matches.
  virtual StoreResult<std::optional<Secret>> read(std::string_view service, std::string_view account) const = 0;
  // Stores the secret, replacing an item with the same three attributes.
  virtual StoreResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                                  const Secret& secret) const = 0;
  // Removes every matching item; no match is success. (`delete` in the
  // design's words; the name is a C++ keyword.)
  virtual StoreResult<void> remove(std::string_view service, std::string_view account) const = 0;
  // The distinct "account" values of the service's items, in the order found.
  virtual StoreResult<std::vector<std::string>> list(std::string_view service) const = 0;
  // Counts the times the user asked to try a refused keyring again (see
  // keyring_gate.hpp): a refusal remembered in front of the store under an
  // older count is no longer the answer. Stores without a gate never change it.
  virtual std::uint64_t refusal_epoch() const { return 0; }

  // read, then a UTF-8 check: a secret that is not valid UTF-8 is none,
  // exactly like a missing item.
  StoreResult<std::optional<Secret>> read_text(std::string_view service, std::string_view account) const;
};

// The desktop's Secret Service (see secret_service.hpp). One shared object;
// it holds nothing but its connector, every call connects anew.
std::shared_ptr<const SecureStore> secret_service_store();

}  // namespace bv::keychain
