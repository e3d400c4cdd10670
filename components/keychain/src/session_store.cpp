/*
 * Keeps one text secret per account in a SecureStore and mirrors the last known state in memory:
 * the secret itself, its absence, or a refusal. load answers from that mirror when it can and asks
 * the store otherwise; save and remove go to the store and set the mirror from the outcome. One
 * mutex is held across both steps, so calls on the same object cannot interleave between them.
 */
#include "keychain/session_store.hpp"

#include <map>
#include <mutex>
#include <variant>

#include "keychain/utf8.hpp"

namespace bv::keychain {
namespace {

struct Absent {};
struct Refused {
  std::string message;
  std::uint64_t epoch = 0;  // the store's refusal_epoch when it came
};
using Known = std::variant<Secret, Absent, Refused>;

// Code points below 32 or in 127 ..= 159, in valid UTF-8.
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 ..= U+009F are encoded as C2 80 ..= C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      // C2 is only a lead byte in valid UTF-8, so this pair check cannot start in the middle of a
      // character. C2 85 is reported, while C2 A0, a no-break space, passes.
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

class SecretStoreSessions final : public SessionStore {
 public:
  explicit SecretStoreSessions(std::shared_ptr<const SecureStore> store) : store_(std::move(store)) {}

  StoreResult<void> save(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    auto saved = check_secret_text(secret);
    Secret bytes(secret);
    if (saved) saved = store_->write(kSessionService, account, kSessionLabel, bytes);
    // After a failure the mirrored entry is dropped, so the next load reads the store afresh. That
    // includes a text rejected by the check, which is not written.
    if (saved)
      known_.insert_or_assign(std::string(account), std::move(bytes));
    else
      forget(account);
    return saved;
  }

  StoreResult<std::optional<std::string>> load(std::string_view account) override {
    std::lock_guard lock(mutex_);
    // Taken before the read, so a retry requested meanwhile makes a refusal from this read stale.
    const std::uint64_t epoch = store_->refusal_epoch();
    if (auto it = known_.find(account); it != known_.end()) {
      if (const auto* text = std::get_if<Secret>(&it->second)) return std::string(text->text());
      const auto* refusal = std::get_if<Refused>(&it->second);
      // Remembered absence is answered without the store, unlike in the originals key cache, which
      // reads again each time.
      if (!refusal) return std::optional<std::string>();
      if (refusal->epoch == epoch) return store_fail(SecureStoreError::denied(refusal->message));
      // The user asked to try again since.
      known_.erase(it);
    }
    auto secret = store_->read_text(kSessionService, account);
    if (!secret) {
      if (secret.error().kind == SecureStoreErrorKind::Denied)
        known_.insert_or_assign(std::string(account), Refused{secret.error().message, epoch});
      return store_fail(secret.error());
    }
    if (!*secret) {
      known_.insert_or_assign(std::string(account), Absent{});
      return std::optional<std::string>();
    }
    // Copied out before the Secret is moved into the mirror.
    std::string text((*secret)->text());
    known_.insert_or_assign(std::string(account), std::move(**secret));
    return text;
  }

  StoreResult<void> remove(std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto gone = store_->remove(kSessionService, account);
    // A successful removal is remembered as absence, so the next load needs no store call.
    if (gone)
      known_.insert_or_assign(std::string(account), Absent{});
    else
      forget(account);
    return gone;
  }

 private:
  void forget(std::string_view account) {
    if (auto it = known_.find(account); it != known_.end()) known_.erase(it);
  }

  std::shared_ptr<const SecureStore> store_;
  std::mutex mutex_;
  std::map<std::string, Known, std::less<>> known_;
};

}  // namespace

// The size is checked before the scan, so an oversized text is turned down without being examined.
// A text of exactly kMaxSecretTextBytes is accepted.
StoreResult<void> check_secret_text(std::string_view secret) {
  if (secret.empty()) return store_fail(SecureStoreError::failed("there is no secret to keep"));
  if (secret.size() > kMaxSecretTextBytes)
    return store_fail(SecureStoreError::failed("the secret is longer than " + std::to_string(kMaxSecretTextBytes) +
                                               " bytes"));
  if (holds_control_character(secret))
    return store_fail(SecureStoreError::failed("the secret holds a control character"));
  return {};
}

std::shared_ptr<SessionStore> make_session_store(std::shared_ptr<const SecureStore> store) {
  return std::make_shared<SecretStoreSessions>(std::move(store));
}

}  // namespace bv::keychain
