#pragma once
// What the services share: the folder check, the header reading and the
// steps both take on their slot.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "private-stores/originals_state.hpp"

namespace bv::private_stores::detail {

// A workspace's folder that is not a directory (missing, or a file) has
// nothing to read, so no lock or key is asked for it.
inline bool is_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

// A request header's first value when every byte is visible ASCII or a tab.
inline std::optional<std::string> header_text(const webview_shell::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return value;
}

// The steps of an operation after its ids are checked: a workspace whose
// folder is not there answers the empty result at once (when the operation
// checks it); otherwise the lock is taken for the rest of the work, the slot
// gets the workspace's store (emptied first when it holds another, its key
// fetched or made, the store opened; a failure leaves it empty) and the call
// runs on it. Without a secret store the answer is the empty result.
template <class Store, class T, class Open, class Call>
Result<T> run_on_slot(Guarded<StoreSlot<Store>>& guarded, std::string_view poisoned_text,
                      keychain::OriginalsKeyStore& keys, const std::filesystem::path& folder,
                      std::string_view workspace, bool folder_check, T empty, Open&& open, Call&& call) {
  if (folder_check && !is_folder(folder)) return empty;
  auto held = guarded.lock();
  if (!held) return fail(std::string(poisoned_text));
  StoreSlot<Store>& slot = **held;
  if (!slot.store || slot.workspace != workspace) {
    slot.store.reset();
    slot.workspace.clear();
    auto key = keys.get_or_create(workspace);
    if (!key) {
      if (key.error().kind == keychain::SecureStoreErrorKind::NoSecureStore) return empty;
      return fail(key_error_text(key.error()));
    }
    std::expected<Store, std::string> opened = open(folder, std::span<const std::uint8_t>(key->key));
    if (!opened) return fail(std::move(opened.error()));
    slot.store.emplace(std::move(*opened));
    slot.workspace = std::string(workspace);
  }
  return call(*slot.store);
}

}  // namespace bv::private_stores::detail
