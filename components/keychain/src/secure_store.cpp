/*
 * Reads, writes, deletes and lists secrets in the desktop keyring through a Secret Service
 * session, and turns client failures into the store's own error kinds. Each operation gets a
 * session from open_, addresses items by application, service and account attributes, and unlocks
 * only what it needs. Unlocking may prompt the user, so a keyring left locked comes back as Denied
 * rather than as a plain failure.
 */
#include "keychain/secure_store.hpp"

#include <algorithm>

#include "keychain/secret_service.hpp"
#include "keychain/utf8.hpp"

namespace bv::keychain {

std::string SecureStoreError::display() const {
  if (kind == SecureStoreErrorKind::NoSecureStore) return "no OS secure store is available on this platform";
  return message;
}

// Puts a code for the kind in front, as in "key_denied: " and the message, so the kinds can be
// told apart in the string alone. Failed has no code and gives the bare message.
std::string secure_store_error_text(const SecureStoreError& error) {
  switch (error.kind) {
    case SecureStoreErrorKind::NoSecureStore: return "no_secure_store: " + error.display();
    case SecureStoreErrorKind::Unreadable: return "key_unreadable: " + error.display();
    case SecureStoreErrorKind::Missing: return "key_missing: " + error.display();
    case SecureStoreErrorKind::Denied: return "key_denied: " + error.display();
    case SecureStoreErrorKind::Failed: break;
  }
  return error.display();
}

StoreResult<std::optional<Secret>> SecureStore::read_text(std::string_view service, std::string_view account) const {
  auto secret = read(service, account);
  if (!secret || !*secret) return secret;
  // Bytes that are not valid UTF-8 count as no secret rather than as an error; the item itself
  // stays in the store.
  if (!is_valid_utf8((*secret)->text())) return std::optional<Secret>();  // the read copy is wiped here
  return secret;
}

// A locked object or an unfinished prompt becomes Denied, which the key and session caches hold
// until the refusal epoch changes. Kinds not matched here become Failed, which they do not cache,
// so the next call tries again. label names the step in the message.
SecureStoreError classify_client_error(std::string_view label, const ClientError& error) {
  switch (error.kind) {
    case ClientFailure::ObjectLocked:
    case ClientFailure::PromptDismissed:
    case ClientFailure::PromptNotCompleted:
      return SecureStoreError::denied("the keyring was not unlocked for this app (" + std::string(label) +
                                      "): " + error.text);
    case ClientFailure::Unavailable: return SecureStoreError::no_secure_store();
    default: break;
  }
  return SecureStoreError::failed("the keyring failed (" + std::string(label) + "): " + error.text);
}

namespace {

// Without an account the attribute is left out, not set to empty, so a search matches the
// service's items whatever their account.
Attributes item_attributes(std::string_view service, std::optional<std::string_view> account) {
  Attributes a{{"application", std::string(kApplication)}, {"service", std::string(service)}};
  if (account) a.emplace("account", std::string(*account));
  return a;
}

// Finds the collection new items go to: the one behind "default", else the
// one behind "session", else the first of Collections; the last failure wins.
ClientResult<std::string> target_collection(SecretServiceSession& session) {
  auto found = session.read_alias("default");
  if (found) return found;
  found = session.read_alias("session");
  if (found) return found;
  auto all = session.collections();
  if (!all) return std::unexpected(all.error());
  if (all->empty()) return std::unexpected(ClientError{ClientFailure::NoResult, "the secret service has no collection"});
  return all->front();
}

}  // namespace

StoreResult<std::optional<Secret>> SecretServiceStore::read(std::string_view service, std::string_view account) const {
  auto session = open_("read");
  if (!session) return store_fail(session.error());
  auto found = (*session)->search_items(item_attributes(service, account));
  if (!found) return store_fail(classify_client_error("search", found.error()));
  std::string item;
  // An unlocked match is preferred because it needs no prompt. Otherwise only the first locked one
  // is unlocked, and further matches are ignored.
  if (!found->unlocked.empty()) {
    item = found->unlocked.front();
  } else if (!found->locked.empty()) {
    item = found->locked.front();
    if (auto unlocked = (*session)->unlock({item}); !unlocked)
      return store_fail(classify_client_error("unlock", unlocked.error()));
  } else {
    // No match is a normal outcome, not an error: get_or_create relies on the difference to decide
    // whether to make a key.
    return std::optional<Secret>();
  }
  auto secret = (*session)->get_secret(item);
  if (!secret) return store_fail(classify_client_error("read", secret.error()));
  return std::optional<Secret>(std::move(*secret));
}

StoreResult<void> SecretServiceStore::write(std::string_view service, std::string_view account,
                                            std::string_view label, const Secret& secret) const {
  auto session = open_("write");
  if (!session) return store_fail(session.error());
  auto collection = target_collection(**session);
  if (!collection) return store_fail(classify_client_error("open the keyring", collection.error()));
  auto locked = (*session)->collection_locked(*collection);
  if (!locked) return store_fail(classify_client_error("open the keyring", locked.error()));
  // Creating the item comes after the unlock; if the user refuses that, nothing is written.
  if (*locked)
    if (auto unlocked = (*session)->unlock({*collection}); !unlocked)
      return store_fail(classify_client_error("unlock the keyring", unlocked.error()));
  if (auto made = (*session)->create_item(*collection, label, item_attributes(service, account), secret); !made)
    return store_fail(classify_client_error("save", made.error()));
  return {};
}

StoreResult<void> SecretServiceStore::remove(std::string_view service, std::string_view account) const {
  auto session = open_("delete");
  if (!session) return store_fail(session.error());
  // Deletes each match, not just the first, so that a duplicate does not turn up in a later read.
  // No match counts as success.
  auto found = (*session)->search_items(item_attributes(service, account));
  if (!found) return store_fail(classify_client_error("search", found.error()));
  // Unlocked items go first, without a prompt. If the unlock below is then refused, these stay
  // deleted although the call fails.
  for (const auto& item : found->unlocked)
    if (auto gone = (*session)->delete_item(item); !gone)
      return store_fail(classify_client_error("delete", gone.error()));
  if (found->locked.empty()) return {};
  // A provider refuses to delete a locked item: unlock them all with one prompt.
  if (auto unlocked = (*session)->unlock(found->locked); !unlocked)
    return store_fail(classify_client_error("delete", unlocked.error()));
  for (const auto& item : found->locked)
    if (auto gone = (*session)->delete_item(item); !gone)
      return store_fail(classify_client_error("delete", gone.error()));
  return {};
}

StoreResult<std::vector<std::string>> SecretServiceStore::list(std::string_view service) const {
  auto session = open_("list");
  if (!session) return store_fail(session.error());
  auto found = (*session)->search_items(item_attributes(service, std::nullopt));
  if (!found) return store_fail(classify_client_error("search", found.error()));
  std::vector<std::string> accounts;
  // Locked items are listed without unlocking them, since only their attributes are read. An
  // account found twice is kept once: unlocked a and b with locked a gives a, b.
  for (const auto* list : {&found->unlocked, &found->locked}) {
    for (const auto& item : *list) {
      auto attributes = (*session)->item_attributes(item);
      if (!attributes) return store_fail(classify_client_error("attributes", attributes.error()));
      auto account = attributes->find("account");
      // The other methods address items by account, so one without that attribute is left out.
      if (account == attributes->end()) continue;
      if (std::find(accounts.begin(), accounts.end(), account->second) == accounts.end())
        accounts.push_back(account->second);
    }
  }
  return accounts;
}

std::shared_ptr<const SecureStore> secret_service_store() {
  static const auto store = std::make_shared<const SecretServiceStore>();
  return store;
}

}  // namespace bv::keychain
