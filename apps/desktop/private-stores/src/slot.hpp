#pragma once
// What the services share: the folder check, the header reading and the
// steps both take on their slot once its lock is held.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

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

// The reason a store could not be had: none when there is no secret store
// (the operation answers its empty result), else the text to answer.
using SlotMiss = std::optional<std::string>;

// The slot's store when it is the workspace's; otherwise the slot is emptied,
// the workspace's key fetched (or made) and its store opened into the slot.
// A failure leaves the slot empty.
template <class Store, class Open>
std::expected<Store*, SlotMiss> store_for(StoreSlot<Store>& slot, std::string_view workspace,
                                          keychain::OriginalsKeyStore& keys, Open&& open) {
  if (slot.store && slot.workspace == workspace) return &*slot.store;
  slot.store.reset();
  slot.workspace.clear();
  auto key = keys.get_or_create(workspace);
  if (!key) {
    if (key.error().kind == keychain::SecureStoreErrorKind::NoSecureStore) return std::unexpected(SlotMiss());
    return std::unexpected(SlotMiss(key_error_text(key.error())));
  }
  std::expected<Store, std::string> opened = open(std::span<const std::uint8_t>(key->key));
  if (!opened) return std::unexpected(SlotMiss(std::move(opened.error())));
  slot.store.emplace(std::move(*opened));
  slot.workspace = std::string(workspace);
  return &*slot.store;
}

}  // namespace bv::private_stores::detail
