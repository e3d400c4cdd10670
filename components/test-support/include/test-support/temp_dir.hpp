#pragma once
// A fresh folder per test, removed afterwards (its permissions given back
// first, so a test that closed a folder to its owner leaves nothing behind),
// and the small file helpers tests use on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace bv::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "bv-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;  // moved from
    std::error_code ec;
    give_back_permissions(path_);
    // The removal stops at an entry another thread or process removed
    // meanwhile (a database closing on a thread of its own removes its
    // journal files): what is left is removed again, for as long as others
    // still remove entries.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      ec.clear();
      std::filesystem::remove_all(path_, ec);
    } while (ec == std::errc::no_such_file_or_directory && std::chrono::steady_clock::now() < give_up);
  }
  // Moving hands the folder over; only its last owner removes it.
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  static void give_back_permissions(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
  }

  std::filesystem::path path_;
};

// Where a child process of a test makes its temporary folders: a forked
// child that ends with _exit, or a test program killed on purpose, never
// removes its own (a TempDir made on first use and kept for the process).
// The child's TMPDIR and TEST_TMPDIR name this folder (enter() in a forked
// child, environment() for one started), and the folder goes with this
// object in the parent, whatever the child left in it.
class ChildTempDir {
 public:
  ChildTempDir() : dir_("bv-child") {}

  void enter() const {
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    ::setenv("TEST_TMPDIR", dir_.path().c_str(), 1);
  }
  // This process's environment with the child's temporary folder in place.
  std::vector<std::string> environment() const {
    std::vector<std::string> out = {"TMPDIR=" + dir_.path().string(), "TEST_TMPDIR=" + dir_.path().string()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("TMPDIR=") && !entry.starts_with("TEST_TMPDIR=")) out.emplace_back(entry);
    }
    return out;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The file's bytes, or what could be read of them: empty when it cannot be
// opened, cut where a read fails. A /proc file of a process that ended after
// the open fails its read with ESRCH, which a filebuf would throw as an
// exception out of the caller's loop over processes.
inline std::string read_text(const std::filesystem::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The permission bits of the path itself (a link is not followed); 0 when it is missing.
inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace bv::testing
