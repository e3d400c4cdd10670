#pragma once
// What the data folder keeps in the secret store (its saved sign-in, the
// device key, its workspaces' store keys) is bound to the folder by an id the
// folder itself keeps, so it survives a rename of the folder's path and no
// other data folder under the same login ever finds it. The id is made once,
// in "secret-store-folder.json": {"id": 32 hex digits, "earlier": whether an
// earlier version had used the folder by then}.
//
// That earlier version kept one set of items for the whole login. A folder it
// used takes what it can vouch for: a workspace's store key (a copy) while the
// folder holds kept items or cached originals of that workspace; the saved
// sign-in with the device key when the page's own records match it
// (take_earlier_sign_in). A folder made since takes nothing.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "keychain/secure_store.hpp"

namespace bv::private_stores {

inline constexpr std::string_view kFolderIdFile = "secret-store-folder.json";

struct FolderSecrets {
  std::string folder_id;
  bool earlier = false;
  // The folder's own items.
  std::shared_ptr<const keychain::SecureStore> store;
  // The items of the whole login, as an earlier version kept them.
  std::shared_ptr<const keychain::SecureStore> login;
};

// Reads the folder's id, or makes and keeps it; `earlier_run` (whether an
// earlier run left the folder's local index) counts only then. Fails with
// "could not read the data folder's secret-store id: {}", "the data folder's
// secret-store id is unreadable" or "could not keep the data folder's
// secret-store id: {}".
Result<FolderSecrets> open_folder_secrets(const std::filesystem::path& data_dir, bool earlier_run,
                                          std::shared_ptr<const keychain::SecureStore> login =
                                              keychain::secret_service_store());

}  // namespace bv::private_stores
