#pragma once
// A SecureStore whose calls end abnormally (a bv::Panic) while `panicking`
// is set, and otherwise answer from a map in memory.
#include <map>
#include <mutex>

#include "base/panic.hpp"
#include "keychain/secure_store.hpp"

namespace bv::keychain::testing {

class PanickingStore final : public SecureStore {
 public:
  bool panicking = true;

  StoreResult<std::optional<Secret>> read(std::string_view service, std::string_view account) const override {
    check();
    std::lock_guard l(m_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::optional<Secret>();
    return std::optional<Secret>(it->second);
  }
  StoreResult<void> write(std::string_view service, std::string_view account, std::string_view,
                          const Secret& secret) const override {
    check();
    std::lock_guard l(m_);
    items_.insert_or_assign(key(service, account), secret);
    return {};
  }
  StoreResult<void> remove(std::string_view service, std::string_view account) const override {
    check();
    std::lock_guard l(m_);
    items_.erase(key(service, account));
    return {};
  }
  StoreResult<std::vector<std::string>> list(std::string_view) const override {
    check();
    return std::vector<std::string>{};
  }

 private:
  void check() const {
    if (panicking) bv::panic("the secret store broke mid-call");
  }
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + '\n' + std::string(account);
  }
  mutable std::mutex m_;
  mutable std::map<std::string, Secret> items_;
};

}  // namespace bv::keychain::testing
