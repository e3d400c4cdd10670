#pragma once
// The items of one data folder. Several data folders can share one login's
// secret store (two profiles, a folder deleted to start over); each keeps its
// items under accounts of its own, "<folder id>/<account>", so no folder ever
// reads, replaces or deletes another's sign-in or keys.
//
// An earlier version kept one item per service and account for the whole
// login. A folder may take such an item as its own where the caller can vouch
// that the folder used it (`takes_earlier`): a read that finds no item of the
// folder then copies the earlier one in. The earlier item stays where it was,
// for another folder that used it too.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "keychain/secure_store.hpp"

namespace bv::keychain {

// Whether the folder may take the earlier item of this service and account.
using TakesEarlierItem = std::function<bool(std::string_view service, std::string_view account)>;

// The account under which the folder keeps its item of `account`.
std::string folder_account(std::string_view folder_id, std::string_view account);

// A store of the folder's own items over `store`; its listings name only the
// folder's accounts, without the folder's part.
std::shared_ptr<const SecureStore> folder_store(std::shared_ptr<const SecureStore> store, std::string folder_id,
                                                TakesEarlierItem takes_earlier = {});

}  // namespace bv::keychain
