/*
 * Wraps another SecureStore, adds one to a counter for each call and passes the call on unchanged,
 * so tests can tell a cached answer from one that reached the store.
 */
#pragma once
// A SecureStore decorator that counts the calls reaching the real store.
#include <atomic>
#include <memory>

#include "keychain/secure_store.hpp"

namespace bv::keychain::testing {

class CountingStore final : public SecureStore {
 public:
  explicit CountingStore(std::shared_ptr<const SecureStore> inner) : inner_(std::move(inner)) {}
  StoreResult<std::optional<Secret>> read(std::string_view service, std::string_view account) const override {
    // Counted before the call is passed on, so failed calls count too.
    ++reads;
    return inner_->read(service, account);
  }
  StoreResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                          const Secret& secret) const override {
    ++writes;
    return inner_->write(service, account, label, secret);
  }
  StoreResult<void> remove(std::string_view service, std::string_view account) const override {
    ++removes;
    return inner_->remove(service, account);
  }
  StoreResult<std::vector<std::string>> list(std::string_view service) const override {
    ++lists;
    return inner_->list(service);
  }
  // Adds four separate loads, so compare totals while no other thread is calling.
  int calls() const { return reads + writes + removes + lists; }

  // Mutable because the SecureStore operations are const.
  mutable std::atomic<int> reads{0}, writes{0}, removes{0}, lists{0};

 private:
  std::shared_ptr<const SecureStore> inner_;
};

}  // namespace bv::keychain::testing
