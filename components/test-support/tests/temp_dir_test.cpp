// A test's folder goes whole even while another thread removes files of it,
// as a database closing on a thread of its own removes its journal files as
// the test's folder is removed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test-support/temp_dir.hpp"

namespace bv::testing {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

TEST(TempDir, GoesWholeWhileAnotherThreadRemovesItsFiles) {
  for (int round = 0; round < 20; ++round) {
    std::optional<TempDir> dir(std::in_place);
    const fs::path path = dir->path();
    const fs::path inner = path / "home" / "user";
    fs::create_directories(inner);
    std::vector<fs::path> files;
    for (int i = 0; i < 400; ++i) {
      files.push_back(inner / ("f" + std::to_string(i)));
      write_text(files.back(), "x");
    }
    // Lets the removal start first; the other thread then removes the same
    // files in the order the listing gives them.
    std::atomic<bool> go{false};
    std::thread other([&] {
      while (!go.load()) std::this_thread::yield();
      std::error_code ec;
      for (fs::directory_iterator it(inner, ec), end; !ec && it != end; it.increment(ec)) fs::remove(it->path(), ec);
    });
    go.store(true);
    dir.reset();
    other.join();
    EXPECT_FALSE(fs::exists(path)) << "round " << round;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::testing
