#pragma once
// Real temporary folders for the walk and watcher tests.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace bv::folder_index::testing {

class TempTree {
 public:
  explicit TempTree(const std::string& tag) {
    root_ = base_directory() / ("bv-folder-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::chmod(root_.c_str(), 0755);
  }
  ~TempTree() {
    // rm copes with trees deeper than a path can name.
    const std::string cmd = "chmod -R u+rwx '" + root_.string() + "' 2>/dev/null; rm -rf '" + root_.string() + "'";
    (void)!std::system(cmd.c_str());
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(const std::string& rel) const { return root_ / rel; }

  std::filesystem::path write(const std::string& rel, const std::string& bytes = "text\n") const {
    const auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path mkdir(const std::string& rel) const {
    std::filesystem::create_directories(root_ / rel);
    return root_ / rel;
  }
  std::filesystem::path symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::filesystem::create_symlink(target, root_ / rel);
    return root_ / rel;
  }
  std::filesystem::path fifo(const std::string& rel) const {
    const auto path = root_ / rel;
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    return path;
  }
  // A listening socket file; the descriptor is left open for the test's life.
  std::filesystem::path socket(const std::string& rel) const {
    const auto path = root_ / rel;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    return path;
  }
  // A file of `size` bytes whose first 8,000 are text and the rest a hole.
  std::filesystem::path sized(const std::string& rel, std::uint64_t size) const {
    const auto path = write(rel, std::string(std::min<std::uint64_t>(size, 8000), 'a'));
    std::filesystem::resize_file(path, size);
    return path;
  }

 private:
  // Memory-backed when the machine has it: deep trees are slow to remove on disk.
  static std::filesystem::path base_directory() {
    if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path root_;
};

}  // namespace bv::folder_index::testing
