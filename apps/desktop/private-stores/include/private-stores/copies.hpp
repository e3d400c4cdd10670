#pragma once
// Copies of original documents handed to the user: saved where they choose
// through the desktop's save dialog, or written to a private folder of their
// own and opened with the desktop's default application. The front end sends
// the bytes as a raw request with the file name, base64 of its UTF-8, in
// "x-file-name". Neither touches the originals cache or the secret store.
//
// The open copies live in "open-copies" of the cache folder, in a folder of
// the data folder's own (programs on other data folders share the cache
// folder and run at the same time), one random folder per opening; the data
// folder's copies go at start-up and at exit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dispatch/dispatch.hpp"
#include "webview-shell/save_dialog.hpp"

namespace bv::private_stores {

inline constexpr std::string_view kOpenCopiesFolder = "open-copies";
inline constexpr std::size_t kMaxCleanNameChars = 120;

struct CopyRequest {
  webview_shell::Bytes bytes;
  std::string name;  // cleaned
};

// The body and the cleaned name; "missing x-file-name", "x-file-name is not
// base64" or "x-file-name is not text".
Result<CopyRequest> read_copy_request(dispatch::RawRequest request);

// The text after the last separator, without control characters and
// " * : < > ? |, trimmed, without leading full stops, "file" when nothing is
// left, at most 120 characters (a short extension kept). Valid UTF-8 in.
std::string clean_file_name(std::string_view name);

// Whether the extension (any case) is one of the text, office and
// spreadsheet kinds that the desktop opens in another application.
bool opens_in_another_app(std::string_view clean_name);

// A version-4 UUID from the system's random source, lowercase with hyphens.
std::string random_uuid();

// The name of a data folder's open copies within "open-copies": 32 hex
// digits of SHA-256 of the folder's path, made absolute and canonical, so
// the same however the path is spelled.
std::string open_copies_key(const std::filesystem::path& data_folder);

// "<cache>/open-copies/<key>/<uuid>/<name>": the three folders 0700 and
// checked to be real folders of this user (no link followed), the copy made
// afresh with 0600. The error is the system's text.
Result<std::filesystem::path> write_open_copy(const std::filesystem::path& cache_dir, std::string_view key,
                                              std::string_view clean_name, std::span<const std::uint8_t> bytes);

// Starts "xdg-open" from the search path with the path as its only argument
// (no shell) and does not wait for it; a thread of its own reaps it. The
// error is the system's text for a start that failed.
Result<void> open_with_default_app(const std::filesystem::path& path);

// Removes the data folder's open copies ("open-copies/<key>" with everything
// in it), and what else in "open-copies" is no data folder's of a running
// program: earlier versions' copies, kept there without a folder's key, and
// whatever is not a real folder. Another folder's copies stay, as its
// program may have them open. "open-copies" goes once empty. Links are
// removed rather than followed; every failure is ignored.
void remove_open_copies(const std::filesystem::path& cache_dir, std::string_view key);

// The title of the dialog that saves a copy of the file `name`.
std::string copy_dialog_title(const std::string& name);

// "originals_save_copy": the path the copy was saved to, for the page to
// say where it went; none when the dialog was cancelled (nothing written).
// The dialog is titled for the file and opens in the Documents folder, as
// the export's does. Waits for the dialog, so it runs on the blocking pool,
// never on the event loop.
Result<std::optional<std::string>> save_copy(dispatch::RawRequest request, webview_shell::SaveFileDialog& dialog);

inline constexpr std::string_view kExportDialogTitle = "Save the export of your data";
// "export_save": the export's bytes saved where the user chooses, the dialog
// titled for it and opening in the Documents folder; the path saved, none
// when the dialog was cancelled. On the blocking pool, as save_copy.
Result<std::optional<std::string>> save_export(dispatch::RawRequest request, webview_shell::SaveFileDialog& dialog);

// The application cache folder, or its lookup's error text.
using CacheDirLookup = std::function<Result<std::filesystem::path>()>;

// "originals_open_in_app": writes the open copy among the data folder's
// (`key`) and starts the opener.
Result<void> open_copy_in_app(dispatch::RawRequest request, const CacheDirLookup& cache_dir, std::string_view key);

}  // namespace bv::private_stores
