#include "private-stores/folder_secrets.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/sha256.hpp"
#include "keychain/folder_store.hpp"
#include "keychain/originals_key_store.hpp"
#include "keychain/random.hpp"
#include "kept-conversations/kept_index.hpp"
#include "private-stores/originals_state.hpp"
#include "records/json.hpp"

namespace bv::private_stores {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kIdFileLimit = 4096;

bool is_folder_id(const records::Json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  return text.size() == 2 * kIdBytes && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The store key of a workspace whose sealed items are in the folder: it is
// the key they were sealed under.
keychain::TakesEarlierItem vouched_items(const fs::path& data_dir) {
  const fs::path originals = data_dir / kOriginalsFolderName;
  return [originals](std::string_view service, std::string_view account) {
    if (service != keychain::kOriginalsKeyService || !kept_conversations::is_valid_item_id(account)) return false;
    const std::string workspace(account);
    return is_folder(originals / workspace) || is_folder(originals / kKeptFolderName / workspace);
  };
}

}  // namespace

Result<FolderSecrets> open_folder_secrets(const fs::path& data_dir, bool earlier_run,
                                          std::shared_ptr<const keychain::SecureStore> login) {
  FolderSecrets folder;
  const fs::path file = data_dir / kFolderIdFile;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto text = read_file(file, kIdFileLimit);
    if (!text) return fail("could not read the data folder's secret-store id: " + text.error());
    auto kept = records::parse_document(*text);
    if (!kept || !kept->is_object() || !is_folder_id(kept->value("id", records::Json())) ||
        !kept->value("earlier", records::Json()).is_boolean())
      return fail("the data folder's secret-store id is unreadable");
    folder.folder_id = (*kept)["id"].get<std::string>();
    folder.earlier = (*kept)["earlier"].get<bool>();
  } else if (ec) {
    return fail("could not read the data folder's secret-store id: " + ec.message());
  } else {
    auto random = keychain::random_key_bytes(kIdBytes);
    if (!random) return fail("could not keep the data folder's secret-store id: " + random.error().display());
    folder.folder_id = to_hex(random->bytes());
    folder.earlier = earlier_run;
    const records::Json kept{{"id", folder.folder_id}, {"earlier", folder.earlier}};
    if (auto written = write_file_atomic(file, kept.dump() + "\n"); !written)
      return fail("could not keep the data folder's secret-store id: " + written.error());
  }
  folder.store = keychain::folder_store(login, folder.folder_id,
                                        folder.earlier ? vouched_items(data_dir) : keychain::TakesEarlierItem{});
  folder.login = std::move(login);
  return folder;
}

}  // namespace bv::private_stores
