#pragma once
// The items of one data folder. Several data folders can share one login's
// secret store (two profiles, a folder deleted to start over); each keeps its
// items under accounts of its own, "<folder id>/<account>", so no folder ever
// reads, replaces or deletes another's sign-in or keys.
//
// An earlier version kept one item per service and account for the whole
// login, and a folder copied from another (a second profile made from the
// first, a backup put back beside it) holds what was sealed under the other's
// keys. A folder may take such an item as its own where the caller can vouch
// that the folder used it (`takes`): a read that finds no item of the folder
// then copies the earlier one in, from the folders it was copied from
// (nearest first), then from the whole login's. The earlier item stays where
// it was, for the folder it belongs to.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keychain/secure_store.hpp"

namespace bv::keychain {

// Whether the folder may take the earlier item of this service and account.
using TakesEarlierItem = std::function<bool(std::string_view service, std::string_view account)>;

// Where a folder's earlier items are, and which it may take.
struct EarlierItems {
  std::vector<std::string> folder_ids;  // the folders it was copied from, nearest first
  bool login = false;                   // the whole login's, as an earlier version kept them
  TakesEarlierItem takes;               // none takes nothing
};

// The account under which the folder keeps its item of `account`.
std::string folder_account(std::string_view folder_id, std::string_view account);

// A store of the folder's own items over `store`; its listings name only the
// folder's accounts, without the folder's part.
std::shared_ptr<const SecureStore> folder_store(std::shared_ptr<const SecureStore> store, std::string folder_id,
                                                EarlierItems earlier);
// The same, taking only the whole login's earlier items.
std::shared_ptr<const SecureStore> folder_store(std::shared_ptr<const SecureStore> store, std::string folder_id,
                                                TakesEarlierItem takes_earlier = {});

}  // namespace bv::keychain
