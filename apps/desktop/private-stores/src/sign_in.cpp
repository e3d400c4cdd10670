/*
 * Saves, reads and removes the sign-in entries of a session store, and moves an earlier sign-in
 * from a folder's login store into it. Calls that take an account name first pass it through one
 * allow-list, so an unknown name fails before the store is touched. Store errors become text that
 * says which action failed. The move writes the records entry last, because its presence is what
 * marks the move as done.
 */
#include "private-stores/sign_in.hpp"

#include "keychain/device_key.hpp"

namespace bv::private_stores {
namespace {

// A missing account means the refresh token. The result is one of the constants rather than the
// caller's view, so it does not depend on the caller's buffer.
Result<std::string_view> sign_in_account(std::optional<std::string_view> account) {
  if (!account || *account == kRefreshTokenAccount) return kRefreshTokenAccount;
  if (*account == kDeviceRefreshTokenAccount) return kDeviceRefreshTokenAccount;
  if (*account == kSignInRecordsAccount) return kSignInRecordsAccount;
  return fail("unknown sign-in account");
}

std::string removal_failure(const keychain::SecureStoreError& e) {
  return "could not remove the saved sign-in: " + e.display();
}

std::string keep_failure(const keychain::SecureStoreError& e) { return "could not keep the sign-in: " + e.display(); }

std::string read_failure(const keychain::SecureStoreError& e) {
  // A refusal gets its own text starting with "denied:" and leaves out the store's details; other
  // kinds keep them.
  if (e.kind == keychain::SecureStoreErrorKind::Denied) return "denied: the OS refused the saved sign-in";
  return "could not read the saved sign-in: " + e.display();
}

}  // namespace

Result<void> store_session_token(keychain::SessionStore& sessions, std::string_view token,
                                 std::optional<std::string_view> account) {
  auto name = sign_in_account(account);
  if (!name) return fail(name.error());
  if (auto saved = sessions.save(*name, token); !saved) return fail(keep_failure(saved.error()));
  return {};
}

// An entry that is not there is a success holding an empty optional; only a failed read is an
// error.
Result<std::optional<std::string>> load_session_token(keychain::SessionStore& sessions,
                                                      std::optional<std::string_view> account) {
  auto name = sign_in_account(account);
  if (!name) return fail(name.error());
  auto loaded = sessions.load(*name);
  if (!loaded) return fail(read_failure(loaded.error()));
  return std::move(*loaded);
}

// Returns true only when the move ran to its end, and false when there is nothing to take or the
// records do not match. An error can leave some entries already copied; calling again resumes from
// there.
Result<bool> take_earlier_sign_in(keychain::SessionStore& sessions, const FolderSecrets& folder,
                                  std::string_view vouched) {
  // A copy opens signed out: the sign-in it holds records of is another folder's.
  if (!folder.earlier || !folder.copied_from.empty() || vouched.empty() ||
      vouched.size() > keychain::kMaxSecretTextBytes)
    return false;
  auto own = sessions.load(kSignInRecordsAccount);
  if (!own) return fail(read_failure(own.error()));
  // Records already in the session store mean it has its own sign-in, which must not be
  // overwritten.
  if (*own) return false;
  auto records = folder.login->read_text(keychain::kSessionService, kSignInRecordsAccount);
  if (!records) return fail(read_failure(records.error()));
  // The earlier records must equal the vouched text exactly, otherwise its tokens are not taken.
  if (!*records || (*records)->text() != vouched) return false;
  // The records go last: while the folder has none of its own, a start that
  // ended half-way takes the rest again.
  for (std::string_view account : {kRefreshTokenAccount, kDeviceRefreshTokenAccount}) {
    auto earlier = folder.login->read_text(keychain::kSessionService, account);
    if (!earlier) return fail(read_failure(earlier.error()));
    if (!*earlier) continue;
    auto kept = sessions.load(account);
    if (!kept) return fail(read_failure(kept.error()));
    // An entry already present is kept, whether it came from an interrupted move or was saved
    // since.
    if (*kept) continue;
    if (auto saved = sessions.save(account, (*earlier)->text()); !saved) return fail(keep_failure(saved.error()));
  }
  auto key = folder.login->read(keychain::kDeviceKeyService, keychain::kDeviceKeyAccount);
  if (!key) return fail(read_failure(key.error()));
  if (*key) {
    auto own = folder.store->read(keychain::kDeviceKeyService, keychain::kDeviceKeyAccount);
    if (!own) return fail(read_failure(own.error()));
    // The device key follows the same rule: an existing key in the folder's store wins over the
    // earlier one.
    if (!*own)
      if (auto saved = folder.store->write(keychain::kDeviceKeyService, keychain::kDeviceKeyAccount,
                                           keychain::kDeviceKeyLabel, **key);
          !saved)
        return fail(keep_failure(saved.error()));
  }
  // From here on the check at the top answers false, so everything else must already be in place.
  if (auto saved = sessions.save(kSignInRecordsAccount, vouched); !saved) return fail(keep_failure(saved.error()));
  // Left behind, they are only an unused copy: no other folder's records match them.
  for (std::string_view account : {kRefreshTokenAccount, kDeviceRefreshTokenAccount, kSignInRecordsAccount})
    (void)folder.login->remove(keychain::kSessionService, account);
  (void)folder.login->remove(keychain::kDeviceKeyService, keychain::kDeviceKeyAccount);
  return true;
}

Result<void> clear_session_token(keychain::SessionStore& sessions, std::optional<std::string_view> account) {
  auto name = sign_in_account(account);
  if (!name) return fail(name.error());
  if (auto gone = sessions.remove(*name); !gone) return fail(removal_failure(gone.error()));
  return {};
}

// Stops at the first failure, leaving the later accounts untouched. Having no secure store counts
// as success, since nothing can be saved there, whereas clear_session_token reports it as an
// error.
Result<void> remove_saved_sign_in(keychain::SessionStore& sessions) {
  for (std::string_view account : {kRefreshTokenAccount, kDeviceRefreshTokenAccount, kSignInRecordsAccount}) {
    auto gone = sessions.remove(account);
    if (!gone && gone.error().kind == keychain::SecureStoreErrorKind::NoSecureStore) return {};
    if (!gone) return fail(removal_failure(gone.error()));
  }
  return {};
}

}  // namespace bv::private_stores
