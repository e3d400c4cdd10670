// Reading a kept file for viewing: the folder must still be kept and the file
// indexed, the path must stay beneath the folder through links and "..",
// and 50 MiB is the most that is read.
#include <unistd.h>

#include "../folder_grants/folder_fixture.hpp"
#include "retrieval/folder_status.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

namespace lr = local_retrieval;

class KeptFileReadTest : public FolderGrantTest {
 protected:
  KeptFileReadTest() { id_ = record_kept(root_); }
  // A file on disk with live chunks, as an index pass leaves it.
  void indexed(const std::string& path, std::string_view text) {
    write_text(kept_ / path, text);
    write_file(id_, path, {path + "#0"});
  }
  std::string error_of(const std::string& path) {
    auto read = read_kept_file(*state_, id_, path);
    return read ? std::string("<read>") : read.error();
  }
  std::string id_;
};

TEST_F(KeptFileReadTest, AnIndexedFileIsReadWhole) {
  indexed("notes/plan.md", "# Plan\nship it\n");
  auto read = read_kept_file(*state_, id_, "notes/plan.md");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(std::string(read->begin(), read->end()), "# Plan\nship it\n");
}

TEST_F(KeptFileReadTest, GoneFoldersAndFilesAreNamed) {
  indexed("a.txt", "alpha");
  indexed("b.txt", "beta");
  write_text(kept_ / "unindexed.txt", "never indexed");
  fs::remove(kept_ / "b.txt");
  EXPECT_EQ(error_of("b.txt"), "the file was moved or deleted");
  EXPECT_EQ(error_of("unindexed.txt"), "this file isn't in the folder");
  {
    auto index = state_->local_index.lock();
    ASSERT_OK(lr::store_revoke_folder(**index, id_));
  }
  EXPECT_EQ(error_of("a.txt"), "this folder is no longer kept on this computer");
}

TEST_F(KeptFileReadTest, PathsLeadingOutOfTheFolderAreRefused) {
  write_text(dir_ / "outside" / "secret.txt", "not kept");
  write_text(kept_ / "inner.txt", "kept");
  ASSERT_EQ(::symlink((dir_ / "outside" / "secret.txt").c_str(), (kept_ / "link.txt").c_str()), 0);
  write_file(id_, "link.txt", {"link#0"});
  write_file(id_, "../outside/secret.txt", {"up#0"});
  EXPECT_EQ(error_of("link.txt"), "this file isn't in the folder");
  EXPECT_EQ(error_of("../outside/secret.txt"), "this file isn't in the folder");
  // A link that stays inside the folder is fine.
  ASSERT_EQ(::symlink("inner.txt", (kept_ / "inner-link.txt").c_str()), 0);
  write_file(id_, "inner-link.txt", {"inner#0"});
  EXPECT_EQ(error_of("inner-link.txt"), "<read>");
}

TEST_F(KeptFileReadTest, FiftyMebibytesAreReadAndOneByteMoreIsRefused) {
  const std::size_t limit = 52'428'800;
  indexed("exact.bin", std::string(limit, 'x'));
  indexed("over.bin", std::string(limit + 1, 'x'));
  auto exact = read_kept_file(*state_, id_, "exact.bin");
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->size(), limit);
  EXPECT_EQ(error_of("over.bin"), "the file is too large to show here");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
