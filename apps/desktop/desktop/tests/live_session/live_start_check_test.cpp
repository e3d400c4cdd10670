// The live start check through the command table with the machine's probes
// replaced, and the free space of the file system that holds a folder.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/machine.hpp"
#include "live_session/live_session_fixture.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

class LiveStartCheck : public LiveSessionCommands {
 protected:
  // The probes answer the figures set below; the disk probe notes the folder
  // it was asked about.
  LiveStartCheck() {
    auto probes = std::make_shared<LiveStartProbes>();
    probes->memory = [this] { return MemoryProbe{16 * kGiB, available_, false}; };
    probes->free_disk = [this](const fs::path& folder) {
      asked_ = folder;
      return free_disk_;
    };
    ModelsTest::state_->manage(probes);
  }
  void probe(std::uint64_t available, std::optional<std::uint64_t> free_disk) {
    available_ = available;
    free_disk_ = free_disk;
  }
  std::uint64_t available_ = 0;
  std::optional<std::uint64_t> free_disk_;
  std::optional<fs::path> asked_;
};

TEST_F(LiveStartCheck, TheBandsFollowTheAvailableMemoryAndTheDiskItsFreeSpace) {
  struct Case {
    std::uint64_t available;
    std::optional<std::uint64_t> free_disk;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {500 * kMiB, 10 * kGiB, R"({"band":"floor","availableBytes":524288000,"freeDiskBytes":10737418240,"diskLow":false})"},
      {1 * kGiB, 10 * kGiB, R"({"band":"advisory","availableBytes":1073741824,"freeDiskBytes":10737418240,"diskLow":false})"},
      {4 * kGiB, 10 * kGiB, R"({"band":null,"availableBytes":4294967296,"freeDiskBytes":10737418240,"diskLow":false})"},
      {0, 10 * kGiB, R"({"band":null,"availableBytes":null,"freeDiskBytes":10737418240,"diskLow":false})"},
      {4 * kGiB, kGiB - 1, R"({"band":null,"availableBytes":4294967296,"freeDiskBytes":1073741823,"diskLow":true})"},
      {4 * kGiB, kGiB, R"({"band":null,"availableBytes":4294967296,"freeDiskBytes":1073741824,"diskLow":false})"},
      {4 * kGiB, std::nullopt, R"({"band":null,"availableBytes":4294967296,"freeDiskBytes":null,"diskLow":false})"},
  };
  for (const Case& c : cases) {
    probe(c.available, c.free_disk);
    EXPECT_EQ(call("live_start_check"), c.answer) << c.available;
  }
  // The disk asked about is the one that holds the data folder.
  EXPECT_EQ(asked_, dir_ / "data");
}

std::uint64_t statvfs_free(const char* path) {
  struct statvfs fs {};
  if (::statvfs(path, &fs) != 0) return 0;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

TEST(FreeDiskSpace, TheFileSystemThatHoldsTheFolderOrItsNearestParent) {
  // A folder that does not exist yet is measured on its nearest parent's file
  // system: under /proc that is procfs, with no free space at all.
  EXPECT_EQ(free_disk_space_at("/proc/no/such/folder"), std::optional<std::uint64_t>(0));
  // A name that only starts like a mount point is not on that file system:
  // "/procsomething" sits on the root's.
  const auto beside = free_disk_space_at("/procsomething/folder");
  ASSERT_TRUE(beside);
  if (statvfs_free("/") > 0) {
    EXPECT_GT(*beside, 0u);
  }
  // A real folder answers its own figure.
  const auto tmp = free_disk_space_at(fs::temp_directory_path() / "no-such-child" / "deeper");
  ASSERT_TRUE(tmp);
  EXPECT_GT(*tmp, 0u);
  EXPECT_EQ(free_disk_space_at(""), std::nullopt);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
