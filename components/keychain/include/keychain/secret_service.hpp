#pragma once
// The Secret Service behind SecureStore: a table of the D-Bus calls the store
// makes (one session per operation), the classification of the client's
// failures into SecureStoreError, and the store's algorithms over that table.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keychain/secure_store.hpp"

namespace bv::keychain {

// The only transfer algorithm the program accepts: secrets travel encrypted.
inline constexpr std::string_view kSessionAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// The sorts of failure the Secret Service client reports.
enum class ClientFailure {
  Crypto,              // the negotiated encryption of a secret failed
  Bus,                 // D-Bus protocol failure
  BusMethod,           // a D-Bus method answered an error
  Serialization,       // a message could not be (de)serialised
  ObjectLocked,        // the item or collection is locked
  NoResult,            // nothing where an object was required
  PromptDismissed,     // the user dismissed an unlock or delete prompt
  PromptNotCompleted,  // the connection closed before the prompt completed
  Unavailable,         // no Secret Service provider, or no bus
};

struct ClientError {
  ClientFailure kind = ClientFailure::Bus;
  std::string text;  // the client's own wording
};

template <typename T>
using ClientResult = std::expected<T, ClientError>;

using Attributes = std::map<std::string, std::string>;

struct SearchResult {
  std::vector<std::string> unlocked;  // object paths
  std::vector<std::string> locked;
};

// One connected session with an encrypted transfer key. Each call is one
// Secret Service call (prompts run to completion inside the call, or until
// end_keyring_prompts).
class SecretServiceSession {
 public:
  virtual ~SecretServiceSession() = default;
  virtual ClientResult<SearchResult> search_items(const Attributes& attributes) = 0;
  virtual ClientResult<Secret> get_secret(const std::string& item) = 0;
  // Unlocks items or collections with at most one prompt; a prompt the user
  // dismisses, or an unlock that unlocks nothing, is PromptDismissed.
  virtual ClientResult<void> unlock(const std::vector<std::string>& objects) = 0;
  // The collection behind an alias; an alias that names none is NoResult.
  virtual ClientResult<std::string> read_alias(std::string_view alias) = 0;
  // The service's Collections property.
  virtual ClientResult<std::vector<std::string>> collections() = 0;
  virtual ClientResult<bool> collection_locked(const std::string& collection) = 0;
  // CreateItem with the label, the attributes, the secret (content type
  // "application/octet-stream") and replace set.
  virtual ClientResult<void> create_item(const std::string& collection, std::string_view label,
                                         const Attributes& attributes, const Secret& secret) = 0;
  virtual ClientResult<void> delete_item(const std::string& item) = 0;
  virtual ClientResult<Attributes> item_attributes(const std::string& item) = 0;
};

// Connects to the session bus through a fresh service object (never a cached
// one, so a provider started after an earlier call is found) and opens the
// encrypted transfer. A service that would fall back to "plain" is refused
// as NoSecureStore before any secret moves. `operation` is "read", "write",
// "delete" or "list": a prompt failure here is Denied with "the keyring was
// not unlocked for this app ({operation}): {client text}", anything else
// NoSecureStore.
StoreResult<std::unique_ptr<SecretServiceSession>> open_secret_service(std::string_view operation);

// A failure of a later step: locked or prompt failures are Denied with
// "the keyring was not unlocked for this app ({label}): {text}", Unavailable
// is NoSecureStore, anything else Failed with "the keyring failed ({label}): {text}".
SecureStoreError classify_client_error(std::string_view label, const ClientError& error);

// For the program's exit: the unlock and delete prompts that calls of this
// process have open are dismissed, so none stays on screen after the
// program, and every later call that would prompt is refused at once (a
// prompt-not-completed failure) without opening one. Waits up to `wait` for
// those calls to return, which they do once the provider took the
// dismissal; gives whether they all did. gnome-keyring is not sent the
// dismissal (it aborts on one while its unlock prompt shows): its prompt
// stays for the user to answer or cancel, and the call returns at once. Any
// thread; once ended, prompts stay ended for the process.
bool end_keyring_prompts(std::chrono::milliseconds wait);

// What opens a session for an operation; open_secret_service in the program.
using SessionOpener = std::function<StoreResult<std::unique_ptr<SecretServiceSession>>(std::string_view operation)>;

// The store's read, write, delete and list over sessions from `open`.
class SecretServiceStore final : public SecureStore {
 public:
  explicit SecretServiceStore(SessionOpener open = open_secret_service) : open_(std::move(open)) {}
  StoreResult<std::optional<Secret>> read(std::string_view service, std::string_view account) const override;
  StoreResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                          const Secret& secret) const override;
  StoreResult<void> remove(std::string_view service, std::string_view account) const override;
  StoreResult<std::vector<std::string>> list(std::string_view service) const override;

 private:
  SessionOpener open_;
};

}  // namespace bv::keychain
