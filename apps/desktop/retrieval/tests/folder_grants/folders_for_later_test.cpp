// Folders kept for later: the user's choice outlives the program, passes as a
// pick once the program starts again, is kept once the search model is here
// and then lets go, is called off on asking, and a file the program did not
// write whole holds nothing and says why.
#include "folder_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

class FoldersForLaterTest : public FolderGrantTest {
 protected:
  fs::path file_ = dir_ / "folders-for-later.json";

  FoldersForLater read_back() {
    FolderPicks restarted(file_);
    auto held = folders_for_later(restarted);
    EXPECT_TRUE(held.has_value()) << held.error();
    return held.value_or(FoldersForLater{});
  }
};

TEST_F(FoldersForLaterTest, AFolderKeptForLaterOutlivesARestartAndIsKeptOnceTheModelIsHere) {
  use_generated_models();
  write_text(kept_ / "a.md", "# Plan\n\nThe team reviewed the quarterly plan.\n");
  {
    FolderPicks first_run(file_);
    ASSERT_TRUE(record_folder_pick(first_run, kept_).has_value());
    auto held = keep_folder_for_later(first_run, kept_.string(), "~/kept");
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_EQ(held->folders, (std::vector<FolderForLater>{{root_.string(), "~/kept"}}));
  }
  // The next run picked nothing: the folder held for later is all it has.
  FolderPicks next_run(file_);
  const auto after_restart = read_back();
  EXPECT_EQ(after_restart.folders, (std::vector<FolderForLater>{{root_.string(), "~/kept"}}));
  EXPECT_FALSE(after_restart.unreadable.has_value());
  run_in_child([&] {
    load_engine();
    // While the model is away, keeping fails and the folder still waits.
    EXPECT_FALSE(create_folder_grant(*app_, state_, next_run, root_.string(), "~/kept").has_value());
    EXPECT_EQ(read_back().folders.size(), 1u);
    install(ModelId::Embedder);
    auto created = create_folder_grant(*app_, state_, next_run, root_.string(), "~/kept");
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->status.file_count, 1u);
    EXPECT_EQ(created->status.display_path, "~/kept");
    auto now = folders_for_later(next_run);
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(now->folders.empty());
    EXPECT_TRUE(read_back().folders.empty());
    stop_workers();
  });
}

TEST_F(FoldersForLaterTest, OnlyAPickedFolderIsKeptForLaterAndOnlyAHeldOnePassesAsPicked) {
  fs::create_directories(dir_ / "other");
  FolderPicks picks(file_);
  EXPECT_EQ(keep_folder_for_later(picks, kept_.string(), "~/kept").error(), kNotPickedText);
  EXPECT_EQ(require_picked_or_later_folder(picks, (dir_ / "other").string()).error(), kNotPickedText);
  EXPECT_FALSE(fs::exists(file_));
  ASSERT_TRUE(record_folder_pick(picks, kept_).has_value());
  ASSERT_TRUE(keep_folder_for_later(picks, kept_.string(), "~/kept").has_value());
  FolderPicks restarted(file_);
  EXPECT_EQ(require_picked_or_later_folder(restarted, (dir_ / "other").string()).error(), kNotPickedText);
  auto held = require_picked_or_later_folder(restarted, (dir_ / "other" / ".." / "kept").string());
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(*held, root_);
  // Held once, it is a pick of this run: the estimate asks for it too.
  EXPECT_TRUE(require_picked_folder(restarted, root_.string()).has_value());
}

TEST_F(FoldersForLaterTest, AFolderCalledOffIsGoneAfterARestartAndOthersStay) {
  fs::create_directories(dir_ / "other");
  FolderPicks picks(file_);
  for (const fs::path& p : {kept_, dir_ / "other"}) {
    ASSERT_TRUE(record_folder_pick(picks, p).has_value());
    ASSERT_TRUE(keep_folder_for_later(picks, p.string(), p.filename().string()).has_value());
  }
  // Kept for later again, the folder's place and name are replaced, not doubled.
  ASSERT_TRUE(keep_folder_for_later(picks, kept_.string(), "Kept").has_value());
  const fs::path other = fs::canonical(dir_ / "other");
  EXPECT_EQ(read_back().folders, (std::vector<FolderForLater>{{other.string(), "other"}, {root_.string(), "Kept"}}));
  auto cancelled = cancel_folder_for_later(picks, root_.string());
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ(cancelled->folders, (std::vector<FolderForLater>{{other.string(), "other"}}));
  // A folder gone from the disk is still called off by the path it was kept under.
  fs::remove(dir_ / "other");
  ASSERT_TRUE(cancel_folder_for_later(picks, other.string()).has_value());
  EXPECT_TRUE(read_back().folders.empty());
}

TEST_F(FoldersForLaterTest, AFileNotWrittenWholeHoldsNothingSaysWhyAndIsWrittenAnew) {
  std::string many = R"({"folders":[)";
  for (int i = 0; i <= static_cast<int>(FOLDERS_FOR_LATER_MAX); ++i)
    many += (i ? "," : "") + fmt::format(R"({{"root_path":"/f{}","display_path":"f"}})", i);
  many += "]}";
  const struct {
    std::string name;
    std::optional<std::string> bytes;  // none: a folder in the file's place
    std::string_view why;
  } cases[] = {
      {"cut short", std::string(R"({"folders":[{"root_path":"/home/u/notes","disp)"), kLaterFileDamagedText},
      {"not a list", std::string(R"({"folders":"/home/u/notes"})"), kLaterFileDamagedText},
      {"a relative root", std::string(R"({"folders":[{"root_path":"notes","display_path":"notes"}]})"),
       kLaterFileDamagedText},
      {"a root holding a NUL", std::string("{\"folders\":[{\"root_path\":\"/a\\u0000b\",\"display_path\":\"a\"}]}"),
       kLaterFileDamagedText},
      {"no display path", std::string(R"({"folders":[{"root_path":"/home/u/notes"}]})"), kLaterFileDamagedText},
      {"more folders than are ever held", many, kLaterFileDamagedText},
      {"larger than ever written", std::string(FOLDERS_FOR_LATER_BYTES_MAX + 1, ' '), kLaterFileTooLargeText},
      {"a folder", std::nullopt, kLaterFileUnreadableText},
  };
  fs::path aside = file_;
  aside += kLaterSetAsideSuffix;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file_);
    fs::remove_all(aside);
    if (c.bytes)
      write_text(file_, *c.bytes);
    else
      fs::create_directories(file_);
    const auto held = read_back();
    EXPECT_TRUE(held.folders.empty());
    EXPECT_EQ(held.unreadable, std::optional<std::string>(c.why));
    // Said once: the file is set aside with its bytes, and the next start holds nothing and says nothing.
    EXPECT_FALSE(fs::exists(file_));
    if (c.bytes) {
      EXPECT_EQ(fs::file_size(aside), c.bytes->size());
    }
    const auto next = read_back();
    EXPECT_TRUE(next.folders.empty());
    EXPECT_FALSE(next.unreadable.has_value());
    // Keeping a folder for later writes the file anew, and it reads whole.
    FolderPicks picks(file_);
    ASSERT_TRUE(record_folder_pick(picks, kept_).has_value());
    auto kept = keep_folder_for_later(picks, kept_.string(), "~/kept");
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_FALSE(kept->unreadable.has_value());
    const auto again = read_back();
    EXPECT_EQ(again.folders, (std::vector<FolderForLater>{{root_.string(), "~/kept"}}));
    EXPECT_FALSE(again.unreadable.has_value());
  }
  fs::remove_all(file_);
  fs::remove_all(aside);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
