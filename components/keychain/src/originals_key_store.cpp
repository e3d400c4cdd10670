/*
 * Hands out one fixed-length key per account, kept in a SecureStore and cached in memory. Both
 * lookups take the mutex, note the store's refusal epoch, try the cache and only then go to the
 * store. get_or_create makes a random key where no usable one is stored, while get only reads. A
 * Denied answer is cached with its epoch, so repeated calls do not ask the store again until that
 * epoch changes.
 */
#include "keychain/originals_key_store.hpp"

#include <map>
#include <mutex>
#include <variant>

#include "keychain/random.hpp"

namespace bv::keychain {
namespace {

struct Refusal {
  std::string message;
  std::uint64_t epoch = 0;  // the store's refusal_epoch when it came
};
using Cached = std::variant<StoreKey, Refusal>;

class SecretStoreKeys final : public OriginalsKeyStore {
 public:
  explicit SecretStoreKeys(std::shared_ptr<const SecureStore> store) : store_(std::move(store)) {}

  StoreResult<StoreKey> get_or_create(std::string_view account) override {
    // The lock spans the store calls too, so two threads asking for a new account cannot both
    // create a key: the second finds the first one's in the cache.
    std::lock_guard lock(mutex_);
    // Taken before the store is asked. If the epoch moves from 4 to 5 during the call, a refusal
    // is saved under 4 and the next call tries again.
    const std::uint64_t epoch = store_->refusal_epoch();
    if (auto hit = cached(account, epoch)) return *hit;
    auto key = load_or_create_store_key(account);
    remember(account, key, epoch);
    return key;
  }

  StoreResult<std::optional<StoreKey>> get(std::string_view account) override {
    std::lock_guard lock(mutex_);
    const std::uint64_t epoch = store_->refusal_epoch();
    if (auto hit = cached(account, epoch)) {
      if (!*hit) return store_fail(hit->error());
      return std::optional<StoreKey>(**hit);
    }
    auto secret = store_->read(kOriginalsKeyService, account);
    if (!secret) {
      remember(account, StoreResult<StoreKey>(std::unexpected(secret.error())), epoch);
      return store_fail(secret.error());
    }
    // A secret of another length is left where it is: only get_or_create replaces keys.
    if (!*secret || (*secret)->size() != kStoreKeyBytes) return std::optional<StoreKey>();
    StoreKey key(false, (*secret)->bytes().first<kStoreKeyBytes>());
    cache_.insert_or_assign(std::string(account), key);
    return std::optional<StoreKey>(key);
  }

  StoreResult<std::vector<std::string>> list() override { return store_->list(kOriginalsKeyService); }

  StoreResult<void> remove(std::string_view account) override {
    std::lock_guard lock(mutex_);
    // Dropped before the store is asked, so even after a failed removal the next lookup reads the
    // store again.
    if (auto it = cache_.find(account); it != cache_.end()) cache_.erase(it);
    return store_->remove(kOriginalsKeyService, account);
  }

 private:
  // The remembered outcome: a key (created false) or the cached refusal, as
  // long as the user has not asked to try again since.
  std::optional<StoreResult<StoreKey>> cached(std::string_view account, std::uint64_t epoch) {
    auto it = cache_.find(account);
    if (it == cache_.end()) return std::nullopt;
    if (const auto* key = std::get_if<StoreKey>(&it->second)) {
      // Only the call that made the key reports created as true; the cached entry may still carry
      // that flag.
      StoreKey copy = *key;
      copy.created = false;
      return copy;
    }
    const auto& refusal = std::get<Refusal>(it->second);
    if (refusal.epoch != epoch) {
      cache_.erase(it);
      return std::nullopt;
    }
    return StoreResult<StoreKey>(store_fail(SecureStoreError::denied(refusal.message)));
  }

  // Keys and Denied are remembered; any other failure leaves the cache as it was.
  void remember(std::string_view account, const StoreResult<StoreKey>& outcome, std::uint64_t epoch) {
    if (outcome)
      cache_.insert_or_assign(std::string(account), *outcome);
    else if (outcome.error().kind == SecureStoreErrorKind::Denied)
      cache_.insert_or_assign(std::string(account), Refusal{outcome.error().message, epoch});
  }

  StoreResult<StoreKey> load_or_create_store_key(std::string_view account) {
    auto secret = store_->read(kOriginalsKeyService, account);
    // A failed read stops here, so a key that is merely out of reach is not replaced.
    if (!secret) return store_fail(secret.error());
    if (*secret) {
      if ((*secret)->size() == kStoreKeyBytes) return StoreKey(false, (*secret)->bytes().first<kStoreKeyBytes>());
      // Unusable: replace it. Files sealed under it can no longer be opened.
      if (auto gone = store_->remove(kOriginalsKeyService, account); !gone) return store_fail(gone.error());
    }
    auto fresh = random_key_bytes(kStoreKeyBytes);
    if (!fresh) return store_fail(fresh.error());
    // The write must succeed before the key is returned; otherwise a caller could seal files under
    // a key that is kept nowhere.
    if (auto stored = store_->write(kOriginalsKeyService, account, kOriginalsKeyLabel, *fresh); !stored)
      return store_fail(stored.error());
    return StoreKey(true, fresh->bytes().first<kStoreKeyBytes>());
  }

  std::shared_ptr<const SecureStore> store_;
  std::mutex mutex_;
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, Cached, std::less<>> cache_;
};

}  // namespace

std::shared_ptr<OriginalsKeyStore> make_originals_key_store(std::shared_ptr<const SecureStore> store) {
  return std::make_shared<SecretStoreKeys>(std::move(store));
}

}  // namespace bv::keychain
