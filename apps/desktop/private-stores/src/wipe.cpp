#include "base/utf8.hpp"
#include "private-stores/originals_state.hpp"

namespace bv::private_stores {

namespace fs = std::filesystem;

namespace {

// A folder named by a workspace id had that workspace's key; the key's
// deletion may fail (no secret store, a locked keyring) without stopping the wipe.
void forget_key(keychain::OriginalsKeyStore& keys, const fs::path& item) {
  std::string name = item.filename().string();
  if (is_valid_utf8(name) && kept_conversations::is_valid_item_id(name)) (void)keys.remove(name);
}

// The items of a folder; false when it does not exist.
Result<bool> list_folder(const fs::path& dir, std::vector<fs::path>& items, std::string_view failure,
                         bool stop_on_unreadable_item) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) return fail(std::string(failure) + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    items.push_back(it->path());
  }
  if (ec && stop_on_unreadable_item) return fail(std::string(failure) + ec.message());
  return true;
}

}  // namespace

Result<void> wipe_kept_and_originals(OriginalsState& state) {
  // Kept items first, under the kept lock alone.
  {
    auto slot = state.kept.slot_.lock();
    if (!slot) return fail(std::string(kKeptLockPoisoned));
    (*slot)->store.reset();
    (*slot)->workspace.clear();
    const fs::path& root = state.kept.root();
    std::vector<fs::path> items;
    auto listed = list_folder(root, items, "could not read the kept conversations: ", false);
    if (!listed) return fail(listed.error());
    if (*listed) {
      for (const auto& item : items) forget_key(*state.keys_, item);
      std::error_code ec;
      fs::remove_all(root, ec);
      if (ec) return fail("could not remove the kept conversations: " + ec.message());
    }
  }

  // Then the cached originals, under the originals lock alone.
  auto slot = state.slot_.lock();
  if (!slot) return fail(std::string(kOriginalsLockPoisoned));
  (*slot)->store.reset();
  (*slot)->workspace.clear();
  std::vector<fs::path> items;
  auto listed = list_folder(state.originals_root_, items, kOriginalsReadFailure, true);
  if (!listed) return fail(listed.error());
  for (const auto& item : items) {
    std::error_code ec;
    auto target = fs::status(item, ec);  // a link to a folder counts as one
    if (ec && target.type() != fs::file_type::not_found)
      return fail(std::string(kOriginalsReadFailure) + ec.message());
    if (target.type() != fs::file_type::directory) continue;
    auto self = fs::symlink_status(item, ec);
    if (!ec) {
      // Only the link itself goes, never what it points at.
      if (self.type() == fs::file_type::symlink) {
        fs::remove(item, ec);
      } else {
        fs::remove_all(item, ec);
      }
    }
    if (ec) return fail("could not remove the cached originals: " + ec.message());
    forget_key(*state.keys_, item);
  }
  return {};
}

Result<std::uint64_t> originals_folder_bytes(const OriginalsState& state) {
  auto size = originals_cache::folder_size(state.originals_root());
  if (!size) return fail(std::string(kOriginalsReadFailure) + size.error());
  return *size;
}

}  // namespace bv::private_stores
