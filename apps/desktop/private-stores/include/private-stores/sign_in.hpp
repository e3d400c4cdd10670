#pragma once
// Bodies of the saved sign-in commands. The account is optional: none means
// the user's "refresh-token"; the others are this computer's enrollment
// token, "device-refresh-token", and the page's copy of its session and
// enrollment records without their tokens, "sign-in-records" (browser
// storage reaches the disk later, and a program ended soon after a sign-in
// could lose it). Any other account fails with "unknown sign-in account"
// before the store is asked.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "keychain/session_store.hpp"
#include "private-stores/folder_secrets.hpp"

namespace bv::private_stores {

inline constexpr std::string_view kRefreshTokenAccount = "refresh-token";
inline constexpr std::string_view kDeviceRefreshTokenAccount = "device-refresh-token";
inline constexpr std::string_view kSignInRecordsAccount = "sign-in-records";

// "could not keep the sign-in: {}" on failure.
Result<void> store_session_token(keychain::SessionStore& sessions, std::string_view token,
                                 std::optional<std::string_view> account = std::nullopt);
// The saved text or none; "denied: the OS refused the saved sign-in" when the
// keyring stayed locked, else "could not read the saved sign-in: {}".
Result<std::optional<std::string>> load_session_token(keychain::SessionStore& sessions,
                                                      std::optional<std::string_view> account = std::nullopt);
// The saved sign-in an earlier version kept for the whole login becomes this
// folder's where the folder can vouch for it: that version used the folder,
// the folder is no copy of another and has no records of its own yet, and the
// earlier records are exactly those the folder's page holds (`vouched`, in
// that version's layout).
// The tokens and the device key their enrollment was made with, then the
// records, are kept as the folder's (an item the folder has already stays),
// and the earlier items are removed, so no other folder takes them. True when
// they moved; failures read as load_session_token's.
Result<bool> take_earlier_sign_in(keychain::SessionStore& sessions, const FolderSecrets& folder,
                                  std::string_view vouched);
// "could not remove the saved sign-in: {}" on failure.
Result<void> clear_session_token(keychain::SessionStore& sessions,
                                 std::optional<std::string_view> account = std::nullopt);

// The first step of the local data wipe: the saved tokens and the records go. Without a
// secret store nothing is saved, so that counts as done (the wipe goes on);
// other failures are "could not remove the saved sign-in: {}".
Result<void> remove_saved_sign_in(keychain::SessionStore& sessions);

}  // namespace bv::private_stores
