#include "private-stores/copies.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/child_environment.hpp"
#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/spawn_attributes.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "slot.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace bv::private_stores {

namespace fs = std::filesystem;

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += utf8_step(text, at).len) ++n;
  return n;
}

// The bytes of the first `chars` code points.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t at = 0;
  for (; at < text.size() && chars > 0; --chars) at += utf8_step(text, at).len;
  return text.substr(0, at);
}

bool refused_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

using Fd = UniqueFd;

// Opens a folder without following a link and makes it ours alone: a link,
// a file or someone else's folder in its place is refused.
Result<Fd> open_private_folder(int at, const char* name) {
  Fd dir(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail(system_text(errno == ELOOP ? ENOTDIR : errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(system_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(system_text(ENOTDIR));
  if (st.st_uid != ::geteuid()) return fail(system_text(EPERM));
  if (::fchmod(dir.get(), 0700) != 0) return fail(system_text(errno));
  return dir;
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Whether a name in "open-copies" is a data folder's (open_copies_key).
bool is_copies_key(std::string_view name) {
  return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Writes the whole file and closes it; a failed close is a failed write.
Result<void> write_and_close(Fd fd, std::span<const std::uint8_t> bytes) {
  auto written = write_all(fd.get(), bytes);
  if (::close(fd.release()) != 0 && written) return fail(system_text(errno));
  return written;
}

}  // namespace

std::string clean_file_name(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    auto step = utf8_step(name, at);
    if (!refused_char(step.cp)) kept.append(name.substr(at, step.len));
    at += step.len;
  }
  std::string_view text = trim_unicode_white_space(kept);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  if (text.empty()) return "file";
  if (count_chars(text) <= kMaxCleanNameChars) return std::string(text);
  std::string_view stem = text;
  std::string_view ending;
  if (auto dot = text.rfind('.'); dot != std::string_view::npos && text.size() - dot - 1 <= 8) {
    stem = text.substr(0, dot);
    ending = text.substr(dot);
  }
  std::string out(first_chars(stem, kMaxCleanNameChars - count_chars(ending)));
  out.append(ending);
  return out;
}

bool opens_in_another_app(std::string_view clean_name) {
  auto dot = clean_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(clean_name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 10> kOpens = {"md",   "txt", "csv", "rtf", "doc",
                                                              "docx", "ppt", "pptx", "xls", "xlsx"};
  return std::find(kOpens.begin(), kOpens.end(), ext) != kOpens.end();
}

Result<CopyRequest> read_copy_request(dispatch::RawRequest request) {
  auto header = detail::header_text(request.headers, "x-file-name");
  if (!header) return fail("missing x-file-name");
  auto decoded = base64_decode(*header);
  if (!decoded) return fail("x-file-name is not base64");
  std::string_view name(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!is_valid_utf8(name)) return fail("x-file-name is not text");
  return CopyRequest{std::move(request.body), clean_file_name(name)};
}

std::string random_uuid() {
  std::array<std::uint8_t, 16> raw{};
  fill_random(raw);
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[raw[i] >> 4]);
    out.push_back(kHex[raw[i] & 0x0F]);
  }
  return out;
}

std::string open_copies_key(const fs::path& data_folder) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(data_folder, ec), ec);
  if (ec) folder = fs::absolute(data_folder, ec).lexically_normal();
  std::string text = folder.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return sha256_hex(text).substr(0, 32);
}

Result<fs::path> write_open_copy(const fs::path& cache_dir, std::string_view key, std::string_view clean_name,
                                 std::span<const std::uint8_t> bytes) {
  if (!is_copies_key(key)) return fail(system_text(EINVAL));
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return fail(ec.message());
  fs::path copies = cache_dir / kOpenCopiesFolder;
  if (::mkdir(copies.c_str(), 0777) != 0 && errno != EEXIST) return fail(system_text(errno));
  auto copies_fd = open_private_folder(AT_FDCWD, copies.c_str());
  if (!copies_fd) return fail(copies_fd.error());
  const std::string folder(key);
  if (::mkdirat(copies_fd->get(), folder.c_str(), 0777) != 0 && errno != EEXIST) return fail(system_text(errno));
  auto folder_fd = open_private_folder(copies_fd->get(), folder.c_str());
  if (!folder_fd) return fail(folder_fd.error());
  std::string uuid = random_uuid();
  if (::mkdirat(folder_fd->get(), uuid.c_str(), 0777) != 0) return fail(system_text(errno));
  auto opening_fd = open_private_folder(folder_fd->get(), uuid.c_str());
  if (!opening_fd) return fail(opening_fd.error());
  std::string name(clean_name);
  Fd file(::openat(opening_fd->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(system_text(errno));
  if (::fchmod(file.get(), 0600) != 0) return fail(system_text(errno));
  if (auto written = write_and_close(std::move(file), bytes); !written) return fail(written.error());
  return copies / folder / uuid / name;
}

Result<void> open_with_default_app(const fs::path& path) {
  std::error_code ec;
  // Absolute, so the one argument can never read as an option.
  std::string target = fs::absolute(path, ec).string();
  if (ec) return fail(ec.message());
  std::string program = "xdg-open";
  char* argv[] = {program.data(), target.data(), nullptr};
  pid_t pid = -1;
  ChildEnvironment env;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, SpawnAttributes().get(), argv, env.get());
  if (rc != 0) return fail(system_text(rc));
  try {
    bv::spawn_named("open-reaper", [pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the opener is reaped if it has already ended.
    (void)::waitpid(pid, nullptr, WNOHANG);
  }
  return {};
}

void remove_open_copies(const fs::path& cache_dir, std::string_view key) {
  const fs::path copies = cache_dir / kOpenCopiesFolder;
  std::error_code ec;
  // A link or a file in the folder's place goes itself.
  if (fs::symlink_status(copies, ec).type() != fs::file_type::directory) {
    fs::remove(copies, ec);
    return;
  }
  std::vector<fs::path> going;
  for (auto it = fs::directory_iterator(copies, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code status_error;
    const bool another_folders =
        name != key && is_copies_key(name) && it->symlink_status(status_error).type() == fs::file_type::directory;
    if (!another_folders) going.push_back(it->path());
  }
  for (const auto& path : going) fs::remove_all(path, ec);
  fs::remove(copies, ec);  // only where nothing is left
}

namespace {

// The bytes written where the dialog, titled by `title_of` the file's safe
// name, answers, and the path they went to; none when it was cancelled.
Result<std::optional<std::string>> save_where_chosen(dispatch::RawRequest request,
                                                     webview_shell::SaveFileDialog& dialog,
                                                     std::string (*title_of)(const std::string& name),
                                                     std::string_view failed_text) {
  auto copy = read_copy_request(std::move(request));
  if (!copy) return fail(copy.error());
  auto chosen = webview_shell::wait_for_save_dialog(dialog, webview_shell::SaveRequest(copy->name, title_of(copy->name)));
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  // Written beside it and renamed over it once whole: a full disk or a drive
  // gone mid-write leaves a file the user already had as it was.
  if (auto written = replace_file_atomic(**chosen, copy->bytes); !written)
    return fail(std::string(failed_text) + written.error());
  return std::move(*chosen);
}

}  // namespace

std::string copy_dialog_title(const std::string& name) { return "Save a copy of " + name; }

Result<std::optional<std::string>> save_copy(dispatch::RawRequest request, webview_shell::SaveFileDialog& dialog) {
  return save_where_chosen(std::move(request), dialog, copy_dialog_title, "could not save the copy: ");
}

Result<std::optional<std::string>> save_export(dispatch::RawRequest request, webview_shell::SaveFileDialog& dialog) {
  return save_where_chosen(
      std::move(request), dialog, [](const std::string&) { return std::string(kExportDialogTitle); },
      "could not save the export: ");
}

Result<void> open_copy_in_app(dispatch::RawRequest request, const CacheDirLookup& cache_dir, std::string_view key) {
  auto copy = read_copy_request(std::move(request));
  if (!copy) return fail(copy.error());
  if (!opens_in_another_app(copy->name)) return fail("this type of file doesn't open in another app");
  auto cache = cache_dir();
  if (!cache) return fail(cache.error());
  auto path = write_open_copy(*cache, key, copy->name, copy->bytes);
  if (!path) return fail("could not make the copy to open: " + path.error());
  if (auto opened = open_with_default_app(*path); !opened) return fail("could not open the file: " + opened.error());
  return {};
}

}  // namespace bv::private_stores
