#include "private-stores/folder_secrets.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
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
// A copy of a copy names the folders before it too; so many are never made by hand.
constexpr std::size_t kCopiedFromLimit = 8;

constexpr std::string_view kReadFailure = "could not read the data folder's secret-store id: ";
constexpr std::string_view kKeepFailure = "could not keep the data folder's secret-store id: ";
constexpr std::string_view kUnreadable = "the data folder's secret-store id is unreadable";

bool is_folder_id(const records::Json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  return text.size() == 2 * kIdBytes && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

using Place = FolderPlace;

// What "secret-store-folder.json" holds.
struct Kept {
  std::string id;
  bool earlier = false;
  std::optional<Place> place;  // none in a file written before places were kept
  std::string path;            // empty when not known
  std::vector<std::string> copied_from;
};

std::optional<Kept> parse_kept(std::string_view text) {
  auto doc = records::parse_document(text);
  if (!doc || !doc->is_object() || !is_folder_id(doc->value("id", records::Json())) ||
      !doc->value("earlier", records::Json()).is_boolean())
    return std::nullopt;
  Kept kept;
  kept.id = (*doc)["id"].get<std::string>();
  kept.earlier = (*doc)["earlier"].get<bool>();
  const bool has_device = doc->contains("device"), has_inode = doc->contains("inode");
  if (has_device != has_inode) return std::nullopt;
  if (has_device) {
    const auto& device = (*doc)["device"];
    const auto& inode = (*doc)["inode"];
    if (!device.is_number_unsigned() || !inode.is_number_unsigned()) return std::nullopt;
    kept.place = Place{device.get<std::uint64_t>(), inode.get<std::uint64_t>()};
  }
  if (doc->contains("path")) {
    if (!(*doc)["path"].is_string()) return std::nullopt;
    kept.path = (*doc)["path"].get<std::string>();
  }
  if (doc->contains("copied_from")) {
    const auto& from = (*doc)["copied_from"];
    if (!from.is_array() || from.size() > kCopiedFromLimit) return std::nullopt;
    for (const auto& id : from) {
      if (!is_folder_id(id)) return std::nullopt;
      kept.copied_from.push_back(id.get<std::string>());
    }
  }
  return kept;
}

Result<void> write_kept(const fs::path& file, const Kept& kept) {
  records::Json doc{{"id", kept.id}, {"earlier", kept.earlier}};
  if (kept.place) {
    doc["device"] = kept.place->device;
    doc["inode"] = kept.place->inode;
  }
  if (!kept.path.empty()) doc["path"] = kept.path;
  if (!kept.copied_from.empty()) doc["copied_from"] = kept.copied_from;
  if (auto written = write_file_atomic(file, doc.dump() + "\n"); !written)
    return fail(std::string(kKeepFailure) + written.error());
  return {};
}

Result<std::string> new_folder_id() {
  auto random = keychain::random_key_bytes(kIdBytes);
  if (!random) return fail(std::string(kKeepFailure) + random.error().display());
  return to_hex(random->bytes());
}

// The folder's path as the file keeps it: absolute, and only when it is UTF-8.
std::string kept_path(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  std::string text = (ec ? folder : absolute).lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return is_valid_utf8(text) ? text : std::string();
}

// Whether the folder the file names is still where it was, with its own
// device and inode, holding the same id: then a folder elsewhere with that
// file is a copy of it.
bool original_still_there(const Kept& kept, const std::string& here, const PlaceOf& place_of) {
  if (kept.path.empty() || kept.path == here || !kept.place) return false;
  const fs::path there(kept.path);
  auto place = place_of(there);
  if (!place || *place != *kept.place) return false;
  auto text = read_file(there / kFolderIdFile, kIdFileLimit);
  if (!text) return false;
  auto theirs = parse_kept(*text);
  return theirs && theirs->id == kept.id;
}

// A folder at the path its file names, on its device with another inode,
// was put back there (a backup restored in place, a tar extracted) unless a
// folder beside it still has the recorded place: the one it was copied from,
// renamed aside. Only its neighbours are looked at, at most so many.
constexpr std::size_t kNeighboursLooked = 4096;
bool put_back_in_place(const Kept& kept, const fs::path& data_dir, const std::string& here, const PlaceOf& place_of) {
  if (kept.path.empty() || kept.path != here || !kept.place) return false;
  const fs::path parent = fs::path(here).parent_path();
  std::error_code ec;
  std::size_t looked = 0;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (++looked > kNeighboursLooked) return false;
    if (it->path() == data_dir || !it->is_directory(ec)) continue;
    auto place = place_of(it->path());
    if (place && *place == *kept.place) return false;
  }
  return !ec;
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

Result<FolderPlace> folder_place(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(std::strerror(errno));
  return FolderPlace{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FolderSecrets> open_folder_secrets(const fs::path& data_dir, bool earlier_run,
                                          std::shared_ptr<const keychain::SecureStore> login, const PlaceOf& place_of) {
  const auto place = place_of(data_dir);
  if (!place) return fail(std::string(kReadFailure) + place.error());
  const std::string here = kept_path(data_dir);
  const fs::path file = data_dir / kFolderIdFile;

  Kept kept;
  bool copied_now = false;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto text = read_file(file, kIdFileLimit);
    if (!text) return fail(std::string(kReadFailure) + text.error());
    auto parsed = parse_kept(*text);
    if (!parsed) return fail(std::string(kUnreadable));
    kept = std::move(*parsed);
    const bool same_device = kept.place && kept.place->device == place->device;
    const bool copy = kept.place && *kept.place != *place &&
                      (same_device ? !put_back_in_place(kept, data_dir, here, place_of)
                                   : original_still_there(kept, here, place_of));
    if (copy) {
      auto id = new_folder_id();
      if (!id) return fail(id.error());
      kept.copied_from.insert(kept.copied_from.begin(), std::move(kept.id));
      if (kept.copied_from.size() > kCopiedFromLimit) kept.copied_from.resize(kCopiedFromLimit);
      kept.id = std::move(*id);
      copied_now = true;
    }
    if (kept.place != *place || kept.path != here) {
      kept.place = *place;
      kept.path = here;
      if (auto written = write_kept(file, kept); !written) return fail(written.error());
    }
  } else if (ec) {
    return fail(std::string(kReadFailure) + ec.message());
  } else {
    auto id = new_folder_id();
    if (!id) return fail(id.error());
    kept = Kept{std::move(*id), earlier_run, *place, here, {}};
    if (auto written = write_kept(file, kept); !written) return fail(written.error());
  }

  FolderSecrets folder;
  folder.folder_id = kept.id;
  folder.earlier = kept.earlier;
  folder.copied_from = kept.copied_from;
  folder.copied_now = copied_now;
  folder.keyring = keychain::keyring_gate(std::move(login));
  folder.login = folder.keyring;
  keychain::EarlierItems earlier{kept.copied_from, kept.earlier, {}};
  if (kept.earlier || !kept.copied_from.empty()) earlier.takes = vouched_items(data_dir);
  folder.store = keychain::folder_store(folder.login, folder.folder_id, std::move(earlier));
  return folder;
}

}  // namespace bv::private_stores
