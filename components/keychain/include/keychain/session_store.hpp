#pragma once
// The saved sign-in: credential texts kept in the secret store under the
// service "Brisvander Session", one item per account. What the object learnt
// of each account (present, absent, refused) is remembered for its life, so a
// locked keyring prompts at most once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keychain/secure_store.hpp"

namespace bv::keychain {

inline constexpr std::string_view kSessionService = "Brisvander Session";
inline constexpr std::string_view kSessionLabel = "Brisvander sign-in";
inline constexpr std::size_t kMaxSecretTextBytes = 2048;

// 1 to 2048 bytes without a control character (below 32, or 127 ..= 159);
// otherwise Failed with "there is no secret to keep", "the secret is longer
// than 2048 bytes" or "the secret holds a control character".
StoreResult<void> check_secret_text(std::string_view secret);

// Each operation holds the object's one mutex throughout, secret-store calls
// and prompts included. A panic inside leaves the mutex usable.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Checks and stores the text; any failure forgets what was known.
  virtual StoreResult<void> save(std::string_view account, std::string_view secret) = 0;
  // The saved text or none; from memory after the first answer.
  virtual StoreResult<std::optional<std::string>> load(std::string_view account) = 0;
  // Deletes the item; a missing item is success. (`delete` in the design's words.)
  virtual StoreResult<void> remove(std::string_view account) = 0;
};

std::shared_ptr<SessionStore> make_session_store(std::shared_ptr<const SecureStore> store = secret_service_store());

}  // namespace bv::keychain
