#include "private-stores/sign_in.hpp"

namespace bv::private_stores {
namespace {

Result<std::string_view> sign_in_account(std::optional<std::string_view> account) {
  if (!account || *account == kRefreshTokenAccount) return kRefreshTokenAccount;
  if (*account == kDeviceRefreshTokenAccount) return kDeviceRefreshTokenAccount;
  if (*account == kSignInRecordsAccount) return kSignInRecordsAccount;
  return fail("unknown sign-in account");
}

std::string removal_failure(const keychain::SecureStoreError& e) {
  return "could not remove the saved sign-in: " + e.display();
}

}  // namespace

Result<void> store_session_token(keychain::SessionStore& sessions, std::string_view token,
                                 std::optional<std::string_view> account) {
  auto name = sign_in_account(account);
  if (!name) return fail(name.error());
  if (auto saved = sessions.save(*name, token); !saved)
    return fail("could not keep the sign-in: " + saved.error().display());
  return {};
}

Result<std::optional<std::string>> load_session_token(keychain::SessionStore& sessions,
                                                      std::optional<std::string_view> account) {
  auto name = sign_in_account(account);
  if (!name) return fail(name.error());
  auto loaded = sessions.load(*name);
  if (!loaded) {
    if (loaded.error().kind == keychain::SecureStoreErrorKind::Denied)
      return fail("denied: the OS refused the saved sign-in");
    return fail("could not read the saved sign-in: " + loaded.error().display());
  }
  return std::move(*loaded);
}

Result<void> clear_session_token(keychain::SessionStore& sessions, std::optional<std::string_view> account) {
  auto name = sign_in_account(account);
  if (!name) return fail(name.error());
  if (auto gone = sessions.remove(*name); !gone) return fail(removal_failure(gone.error()));
  return {};
}

Result<void> remove_saved_sign_in(keychain::SessionStore& sessions) {
  for (std::string_view account : {kRefreshTokenAccount, kDeviceRefreshTokenAccount, kSignInRecordsAccount}) {
    auto gone = sessions.remove(account);
    if (!gone && gone.error().kind == keychain::SecureStoreErrorKind::NoSecureStore) return {};
    if (!gone) return fail(removal_failure(gone.error()));
  }
  return {};
}

}  // namespace bv::private_stores
