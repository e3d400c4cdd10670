#include "keychain/keyring_gate.hpp"

namespace bv::keychain {

template <class Call>
auto KeyringGate::through(Call&& call) const -> decltype(call()) {
  std::lock_guard lock(mutex_);
  if (refused_) return store_fail(SecureStoreError::denied(*refused_));
  auto answer = call();
  if (!answer && answer.error().kind == SecureStoreErrorKind::Denied) refused_ = answer.error().message;
  return answer;
}

StoreResult<std::optional<Secret>> KeyringGate::read(std::string_view service, std::string_view account) const {
  return through([&] { return store_->read(service, account); });
}

StoreResult<void> KeyringGate::write(std::string_view service, std::string_view account, std::string_view label,
                                     const Secret& secret) const {
  return through([&] { return store_->write(service, account, label, secret); });
}

StoreResult<void> KeyringGate::remove(std::string_view service, std::string_view account) const {
  return through([&] { return store_->remove(service, account); });
}

StoreResult<std::vector<std::string>> KeyringGate::list(std::string_view service) const {
  return through([&] { return store_->list(service); });
}

std::uint64_t KeyringGate::refusal_epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void KeyringGate::try_again() const {
  std::lock_guard lock(mutex_);
  if (!refused_) return;
  refused_.reset();
  ++epoch_;
}

std::optional<std::string> KeyringGate::refusal() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::shared_ptr<const KeyringGate> keyring_gate(std::shared_ptr<const SecureStore> store) {
  return std::make_shared<const KeyringGate>(std::move(store));
}

}  // namespace bv::keychain
