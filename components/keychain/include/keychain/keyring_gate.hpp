#pragma once
// The keyring's answer for the whole process. A need of the program asks for
// several items at once (a start reads the saved sign-in, the device's token
// and the page's records; a sign-out writes one and deletes another), and a
// locked keyring would ask the user to unlock it for each, each Cancel only
// bringing the next. Behind the gate the user is asked once: a refusal (an
// unlock prompt dismissed, a keyring that stayed locked) is the answer to
// every later call, given at once without a prompt, until the user asks to
// try again. Calls pass one at a time, so two never prompt together.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keychain/secure_store.hpp"

namespace bv::keychain {

class KeyringGate final : public SecureStore {
 public:
  explicit KeyringGate(std::shared_ptr<const SecureStore> store) : store_(std::move(store)) {}

  StoreResult<std::optional<Secret>> read(std::string_view service, std::string_view account) const override;
  StoreResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                          const Secret& secret) const override;
  StoreResult<void> remove(std::string_view service, std::string_view account) const override;
  StoreResult<std::vector<std::string>> list(std::string_view service) const override;
  std::uint64_t refusal_epoch() const override;

  // The user asks again: a refusal is forgotten, and the next call asks the
  // keyring (and may prompt). Waits for a call under way.
  void try_again() const;
  // The refusal every call is answered with, if there is one.
  std::optional<std::string> refusal() const;

 private:
  template <class Call>
  auto through(Call&& call) const -> decltype(call());

  std::shared_ptr<const SecureStore> store_;
  mutable std::mutex mutex_;  // held for each call, prompts included
  mutable std::optional<std::string> refused_;
  mutable std::uint64_t epoch_ = 0;
};

std::shared_ptr<const KeyringGate> keyring_gate(std::shared_ptr<const SecureStore> store);

}  // namespace bv::keychain
