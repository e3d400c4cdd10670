// A writer killed in the middle of a large file write leaves a database that
// opens intact and holds either the old or the new chunk set of that file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

constexpr int kChunks = 3000;

std::vector<ChunkInput> file_version(char tag) {
  std::vector<ChunkInput> items;
  items.reserve(kChunks);
  for (int i = 0; i < kChunks; ++i) {
    std::string id = std::string(1, tag) + std::to_string(i);
    std::vector<float> v(384, tag == 'A' ? 0.25F : -0.5F);
    v[static_cast<std::size_t>(i) % 384] = 1.0F;
    items.push_back(testing::chunk("s", "big.md", id, "version " + std::string(1, tag) + " passage " + std::to_string(i),
                                   i, std::move(v)));
  }
  return items;
}

// The child: rewrites the file with alternating versions until it is killed,
// writing one byte to the pipe before each write.
[[noreturn]] void writer_child(const std::filesystem::path& path, int pipe_fd) {
  auto store = store_open(path);
  if (!store) _exit(2);
  auto a = file_version('A');
  auto b = file_version('B');
  for (int round = 0;; ++round) {
    char byte = 'w';
    if (write(pipe_fd, &byte, 1) != 1) _exit(3);
    if (!store_write_file_chunks(*store, "s", "big.md", round % 2 == 0 ? b : a, std::nullopt)) _exit(4);
  }
}

TEST(StoreCrash, KilledWriterLeavesOldOrNewVersionNeverAMix) {
  testing::TempDir dir;
  auto path = dir.path() / STORE_FILE_NAME;
  {
    auto store = testing::open_or_die(path);
    ASSERT_OK(store_upsert_source(store, "s", "S", "local_only"));
    ASSERT_OK(store_write_file_chunks(store, "s", "big.md", file_version('A'), std::nullopt));
  }
  const int delays_ms[] = {0, 3, 11, 27, 45, 80};
  for (int delay : delays_ms) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer_child(path, fds[1]);
    }
    close(fds[1]);
    // Let the child get into its first or second write, then kill it.
    char byte;
    int seen = 0;
    while (seen < 1 + delay % 2 && read(fds[0], &byte, 1) == 1) ++seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with status " << status;

    auto store = testing::open_or_die(path);
    testing::expect_intact(store.db());
    auto tags = testing::column(store.db(),
                                "SELECT substr(id, 1, 1) || ':' || COUNT(*) FROM chunks WHERE relative_path = 'big.md' "
                                "GROUP BY substr(id, 1, 1)");
    ASSERT_EQ(tags.size(), 1U) << "a mix of versions after a kill at " << delay << " ms";
    EXPECT_TRUE(tags[0] == "A:3000" || tags[0] == "B:3000") << tags[0];
    EXPECT_EQ(testing::scalar(store.db(), "SELECT COUNT(*) FROM chunk_vectors"), "3000");
    EXPECT_EQ(testing::scalar(store.db(), "SELECT COUNT(*) FROM chunk_quant"), "3000");
    EXPECT_EQ(testing::scalar(store.db(), "SELECT chunk_count FROM sources"), "3000");
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
