#include "keychain/folder_store.hpp"

#include "keychain/device_key.hpp"
#include "keychain/originals_key_store.hpp"
#include "keychain/session_store.hpp"

namespace bv::keychain {
namespace {

// The label an item of the service is written with.
std::string_view label_of(std::string_view service) {
  if (service == kSessionService) return kSessionLabel;
  if (service == kDeviceKeyService) return kDeviceKeyLabel;
  if (service == kOriginalsKeyService) return kOriginalsKeyLabel;
  return kApplication;
}

class FolderStore final : public SecureStore {
 public:
  FolderStore(std::shared_ptr<const SecureStore> store, std::string folder_id, EarlierItems earlier)
      : store_(std::move(store)),
        folder_id_(std::move(folder_id)),
        prefix_(folder_account(folder_id_, "")),
        earlier_(std::move(earlier)) {}

  StoreResult<std::optional<Secret>> read(std::string_view service, std::string_view account) const override {
    auto own = store_->read(service, own_account(account));
    if (!own || *own || !earlier_.takes || !earlier_.takes(service, account)) return own;
    for (const auto& id : earlier_.folder_ids) {
      auto earlier = store_->read(service, folder_account(id, account));
      if (!earlier || *earlier) return take(service, account, std::move(earlier));
    }
    if (!earlier_.login) return own;
    return take(service, account, store_->read(service, account));
  }

  StoreResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                          const Secret& secret) const override {
    return store_->write(service, own_account(account), label, secret);
  }

  StoreResult<void> remove(std::string_view service, std::string_view account) const override {
    return store_->remove(service, own_account(account));
  }

  std::uint64_t refusal_epoch() const override { return store_->refusal_epoch(); }

  StoreResult<std::vector<std::string>> list(std::string_view service) const override {
    auto all = store_->list(service);
    if (!all) return all;
    std::vector<std::string> own;
    for (const auto& account : *all)
      if (account.size() > prefix_.size() && account.starts_with(prefix_)) own.push_back(account.substr(prefix_.size()));
    return own;
  }

 private:
  std::string own_account(std::string_view account) const { return folder_account(folder_id_, account); }

  // An earlier item found becomes the folder's own.
  StoreResult<std::optional<Secret>> take(std::string_view service, std::string_view account,
                                          StoreResult<std::optional<Secret>> earlier) const {
    if (!earlier || !*earlier) return earlier;
    // A copy that can't be written now is made again at the next read.
    (void)store_->write(service, own_account(account), label_of(service), **earlier);
    return earlier;
  }

  std::shared_ptr<const SecureStore> store_;
  std::string folder_id_;
  std::string prefix_;
  EarlierItems earlier_;
};

}  // namespace

std::string folder_account(std::string_view folder_id, std::string_view account) {
  return std::string(folder_id) + "/" + std::string(account);
}

std::shared_ptr<const SecureStore> folder_store(std::shared_ptr<const SecureStore> store, std::string folder_id,
                                                EarlierItems earlier) {
  return std::make_shared<const FolderStore>(std::move(store), std::move(folder_id), std::move(earlier));
}

std::shared_ptr<const SecureStore> folder_store(std::shared_ptr<const SecureStore> store, std::string folder_id,
                                                TakesEarlierItem takes_earlier) {
  return folder_store(std::move(store), std::move(folder_id), EarlierItems{{}, true, std::move(takes_earlier)});
}

}  // namespace bv::keychain
