// Folders kept for later: the user's choice to keep a folder once the search
// model is on this computer, held in the data folder so a quit or a sign-out
// before then loses nothing. The file is the user's disk: it is read once,
// bounded, and a damaged one holds no folder rather than stopping anything.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/atomic_file.hpp"
#include "records/json.hpp"
#include "retrieval/folder_grants.hpp"
#include "folder_try.hpp"

namespace bv::retrieval {

namespace fs = std::filesystem;

namespace {

bool plain_path_text(const records::Json& v, bool absolute) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  if (text.empty() || text.size() > FOLDER_FOR_LATER_PATH_MAX) return false;
  if (text.find('\0') != std::string::npos) return false;
  return !absolute || fs::path(text).is_absolute();
}

FoldersForLater unreadable(std::string_view why) { return {{}, std::string(why)}; }

FoldersForLater parse_later(std::string_view text) {
  const auto doc = records::Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return unreadable(kLaterFileDamagedText);
  const auto rows = doc.find("folders");
  if (rows == doc.end() || !rows->is_array() || rows->size() > FOLDERS_FOR_LATER_MAX)
    return unreadable(kLaterFileDamagedText);
  FoldersForLater out;
  for (const auto& row : *rows) {
    if (!row.is_object()) return unreadable(kLaterFileDamagedText);
    const auto root = row.find("root_path");
    const auto display = row.find("display_path");
    if (root == row.end() || display == row.end() || !plain_path_text(*root, true) ||
        !plain_path_text(*display, false))
      return unreadable(kLaterFileDamagedText);
    FolderForLater folder{root->get<std::string>(), display->get<std::string>()};
    if (std::ranges::none_of(out.folders, [&](const auto& f) { return f.root_path == folder.root_path; }))
      out.folders.push_back(std::move(folder));
  }
  return out;
}

FoldersForLater read_file_later(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    if (ec && ec != std::errc::no_such_file_or_directory) return unreadable(kLaterFileUnreadableText);
    return {};
  }
  // Only a plain file is read: a pipe or a device there would never end.
  if (status.type() != fs::file_type::regular) return unreadable(kLaterFileUnreadableText);
  const auto size = fs::file_size(file, ec);
  if (ec) return unreadable(kLaterFileUnreadableText);
  if (size > FOLDERS_FOR_LATER_BYTES_MAX) return unreadable(kLaterFileTooLargeText);
  auto text = read_file(file, FOLDERS_FOR_LATER_BYTES_MAX);
  if (!text) return unreadable(text.error().find("larger") != std::string::npos ? kLaterFileTooLargeText
                                                                                 : kLaterFileUnreadableText);
  return parse_later(*text);
}

// A file that holds no folder is said once: it is set aside beside the
// data folder's own files (its bytes kept, for whoever looks), so the next
// start neither says it again nor finds its place taken.
FoldersForLater read_later(const fs::path& file) {
  FoldersForLater read = read_file_later(file);
  if (read.unreadable) {
    std::error_code ec;
    fs::path aside = file;
    aside += kLaterSetAsideSuffix;
    fs::remove_all(aside, ec);
    fs::rename(file, aside, ec);
  }
  return read;
}

Result<void> write_later(const fs::path& file, const std::vector<FolderForLater>& folders) {
  records::Json rows = records::Json::array();
  for (const auto& f : folders) rows.push_back({{"root_path", f.root_path}, {"display_path", f.display_path}});
  const records::Json doc = {{"folders", std::move(rows)}};
  return write_file_atomic(file, doc.dump());
}

using LaterGuard = Guarded<std::optional<FoldersForLater>>::Guard;

// The held folders, read from their file at the first call.
Result<LaterGuard> held_for_later(FolderPicks& picks) {
  BV_TRY_ASSIGN(auto held, lock_part(picks.later));
  if (!*held) *held = picks.later_file ? read_later(*picks.later_file) : FoldersForLater{};
  return held;
}

// Writes the folders, and holds them once written: a write that fails keeps
// what was held before.
Result<FoldersForLater> replace_later(FolderPicks& picks, LaterGuard& held, std::vector<FolderForLater> folders) {
  if (!picks.later_file) return fail(std::string(kLaterNotKeptText));
  BV_TRY(write_later(*picks.later_file, folders));
  **held = FoldersForLater{std::move(folders), std::nullopt};
  return **held;
}

// The canonical form of a path given by the page, for finding it among the
// held ones; a folder no longer there resolves to its text as given.
std::string later_key(std::string_view root_path) {
  std::error_code ec;
  const fs::path given{std::string(root_path)};
  fs::path canonical = fs::canonical(given, ec);
  return ec ? std::string(root_path) : path_text(canonical);
}

}  // namespace

void write_json(records::JsonWriter& w, const FoldersForLater& r) {
  w.begin_object();
  w.key("folders");
  w.begin_array();
  for (const auto& f : r.folders) {
    w.begin_object();
    w.key("root_path");
    w.string(f.root_path);
    w.key("display_path");
    w.string(f.display_path);
    w.end_object();
  }
  w.end_array();
  w.key("unreadable");
  if (r.unreadable)
    w.string(*r.unreadable);
  else
    w.null();
  w.end_object();
}

Result<FoldersForLater> folders_for_later(FolderPicks& picks) {
  BV_TRY_ASSIGN(auto held, held_for_later(picks));
  return **held;
}

Result<FoldersForLater> keep_folder_for_later(FolderPicks& picks, std::string_view root_path,
                                              std::string_view display_path) {
  BV_TRY_ASSIGN(fs::path root, require_picked_folder(picks, root_path));
  if (display_path.empty() || display_path.size() > FOLDER_FOR_LATER_PATH_MAX ||
      display_path.find('\0') != std::string_view::npos)
    return fail(std::string(kNotPickedText));
  BV_TRY_ASSIGN(auto held, held_for_later(picks));
  const std::string key = path_text(root);
  std::vector<FolderForLater> folders = (*held)->folders;
  std::erase_if(folders, [&](const auto& f) { return f.root_path == key; });
  if (folders.size() >= FOLDERS_FOR_LATER_MAX) return fail(std::string(kLaterTooManyText));
  folders.push_back({key, std::string(display_path)});
  return replace_later(picks, held, std::move(folders));
}

Result<fs::path> require_picked_or_later_folder(FolderPicks& picks, std::string_view root_path) {
  auto picked = require_picked_folder(picks, root_path);
  if (picked || picked.error() != kNotPickedText) return picked;
  bool held_now = false;
  {
    BV_TRY_ASSIGN(auto held, held_for_later(picks));
    const std::string key = later_key(root_path);
    held_now = std::ranges::any_of((*held)->folders, [&](const auto& f) { return f.root_path == key; });
  }
  if (!held_now) return picked;
  BV_TRY(record_folder_pick(picks, fs::path(std::string(root_path))));
  return require_picked_folder(picks, root_path);
}

Result<FoldersForLater> cancel_folder_for_later(FolderPicks& picks, std::string_view root_path) {
  BV_TRY_ASSIGN(auto held, held_for_later(picks));
  const std::string key = later_key(root_path);
  std::vector<FolderForLater> folders = (*held)->folders;
  const auto before = folders.size();
  std::erase_if(folders, [&](const auto& f) { return f.root_path == key || f.root_path == root_path; });
  if (folders.size() == before) return **held;
  return replace_later(picks, held, std::move(folders));
}

Result<void> forget_folders_for_later(FolderPicks& picks) {
  BV_TRY_ASSIGN(auto held, lock_part(picks.later));
  if (picks.later_file) {
    fs::path aside = *picks.later_file;
    aside += kLaterSetAsideSuffix;
    for (const fs::path& file : {*picks.later_file, aside}) {
      std::error_code ec;
      fs::remove_all(file, ec);
      if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(std::string("couldn't remove the folders kept for later: ") + ec.message());
    }
  }
  *held = FoldersForLater{};
  return {};
}

}  // namespace bv::retrieval
