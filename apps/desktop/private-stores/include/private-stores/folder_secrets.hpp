#pragma once
// What the data folder keeps in the secret store (its saved sign-in, the
// device key, its workspaces' store keys) is bound to the folder by an id the
// folder itself keeps, so it survives a rename of the folder's path and no
// other data folder under the same login ever finds it. The id is made once,
// in "secret-store-folder.json": {"id": 32 hex digits, "earlier": whether an
// earlier version had used the folder by then, "device" and "inode": the
// folder's own, "path": where it was (when the path is UTF-8), "copied_from":
// the ids of the folders it is a copy of, nearest first (left out when none)}.
//
// The id is bound to the folder's place as well as its file: a copy (cp -a, a
// backup put back beside the original) holds the same file in another folder.
// A folder found with its own device and inode is the one that made the id;
// moved within one file system it keeps both, and the id. With the same
// device and another inode it is a copy, unless it is at the path its file
// names and no folder beside it has the recorded device and inode: then it
// was put back there (a backup restored in place) and keeps its id. On another device it was moved to
// another disk (the id stays) unless the folder it names is still at its
// path, with that device and inode and the same id: then it is a copy too. A
// copy makes an id of its own and so opens signed out, with a device key of
// its own; of the folders it was copied from it takes only the store key of a
// workspace whose sealed items it holds, when it first needs it. A file
// written before places were kept is taken for this folder's.
//
// That earlier version kept one set of items for the whole login. A folder it
// used takes what it can vouch for: a workspace's store key (a copy) while the
// folder holds kept items or cached originals of that workspace; the saved
// sign-in with the device key when the page's own records match it
// (take_earlier_sign_in). A folder made since takes nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "keychain/keyring_gate.hpp"
#include "keychain/secure_store.hpp"

namespace bv::private_stores {

inline constexpr std::string_view kFolderIdFile = "secret-store-folder.json";

struct FolderSecrets {
  std::string folder_id;
  bool earlier = false;
  // The folders this one is a copy of, nearest first; empty for an original.
  std::vector<std::string> copied_from;
  // This start took the folder for a copy (and made its id).
  bool copied_now = false;
  // The folder's own items.
  std::shared_ptr<const keychain::SecureStore> store;
  // The items of the whole login, as an earlier version kept them.
  std::shared_ptr<const keychain::SecureStore> login;
  // What both reach the login's keyring through: it asks the user once per
  // need (see keyring_gate.hpp).
  std::shared_ptr<const keychain::KeyringGate> keyring;
};

// Where a folder is: its file system and its own node there.
struct FolderPlace {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderPlace&) const = default;
};
// The folder's place, or the system's text; stat(2) in the program.
using PlaceOf = std::function<Result<FolderPlace>(const std::filesystem::path&)>;
Result<FolderPlace> folder_place(const std::filesystem::path& folder);

// Reads the folder's id, or makes and keeps it (anew for a copy, and with
// the folder's place when it moved); `earlier_run` (whether an earlier run
// left the folder's local index) counts only when the id is first made. Fails with
// "could not read the data folder's secret-store id: {}", "the data folder's
// secret-store id is unreadable" or "could not keep the data folder's
// secret-store id: {}".
Result<FolderSecrets> open_folder_secrets(const std::filesystem::path& data_dir, bool earlier_run,
                                          std::shared_ptr<const keychain::SecureStore> login =
                                              keychain::secret_service_store(),
                                          const PlaceOf& place_of = folder_place);

}  // namespace bv::private_stores
