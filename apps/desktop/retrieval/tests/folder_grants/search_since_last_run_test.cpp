// A search in the first moments after a start, before the launch catch-up has
// looked at a kept folder: a file deleted while the program was closed is
// still in the index, and the search must not show it as found.
#include "folder_fixture.hpp"
#include "retrieval/folder_status.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

using SearchSinceLastRunTest = FolderGrantTest;

TEST_F(SearchSinceLastRunTest, AFileDeletedWhileTheProgramWasClosedIsNotFoundBeforeTheCatchUpLooks) {
  fs::create_directories(dir_ / "handed");
  const fs::path handed_root = fs::canonical(dir_ / "handed");
  write_text(root_ / "kept.md", "still here");
  write_text(root_ / "sub" / "also.md", "still here too");
  write_text(handed_root / "there.md", "here as well");
  const std::string id = record_kept(root_);
  const std::string handed = record_kept(handed_root);
  write_file(id, "kept.md", {"k1"});
  write_file(id, "sub/also.md", {"a1"});
  write_file(id, "gone.md", {"g1"});  // deleted while the program was closed
  write_file(handed, "there.md", {"t1"});
  // Kept when the program started; the catch-up has handed over only the other folder.
  **state_->launch_unseen.lock() = {id, handed};
  WatcherEntry entry{std::make_shared<std::atomic<bool>>(false), std::make_shared<RescanStatus>()};
  (*state_->watcher_registry.lock())->emplace(handed, entry);
  auto unseen = folders_not_looked_at_since_start(*state_);
  ASSERT_TRUE(unseen.has_value()) << unseen.error();
  EXPECT_EQ(*unseen, (std::set<std::string, std::less<>>{id}));

  EXPECT_EQ(found_files(), (std::vector<std::string>{"kept.md", "sub/also.md", "there.md"}));
  // The index itself is left to the catch-up.
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chunks WHERE version_removed IS NULL AND relative_path = 'gone.md'"),
            "1");
  (*state_->watcher_registry.lock())->clear();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
