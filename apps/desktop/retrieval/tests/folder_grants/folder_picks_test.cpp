// Picks: only folders the chooser answered are accepted, in any form that
// resolves to the same canonical path; the chooser's answer is recorded
// canonically and a cancel records nothing.
#include <cstring>

#include "folder_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

std::string missing_text() { return "could not resolve folder path: " + std::string(std::strerror(ENOENT)); }

// Answers every request with the same choice, on another thread.
class FixedChooser final : public FolderChooser {
 public:
  explicit FixedChooser(FolderChoice choice) : choice_(std::move(choice)) {}
  void ask(std::function<void(FolderChoice)> done) override {
    std::thread([done = std::move(done), choice = choice_] { done(choice); }).detach();
  }

 private:
  FolderChoice choice_;
};

using FolderPicksTest = FolderGrantTest;

TEST_F(FolderPicksTest, OnlyPickedFoldersPassInAnyFormOfTheirPath) {
  fs::create_directories(dir_ / "other");
  EXPECT_EQ(require_picked_folder(picks_, (dir_ / "other").string()).error(), kNotPickedText);

  fs::create_symlink(kept_, dir_ / "link");
  auto recorded = record_folder_pick(picks_, dir_ / "link");
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  EXPECT_EQ(*recorded, root_.string());  // the link's target

  for (const fs::path& form : {fs::path(kept_), dir_ / "link", dir_ / "other" / ".." / "kept"}) {
    auto required = require_picked_folder(picks_, form.string());
    ASSERT_TRUE(required.has_value()) << form << ": " << required.error();
    EXPECT_EQ(*required, root_);
  }
  EXPECT_EQ(require_picked_folder(picks_, (dir_ / "other").string()).error(), kNotPickedText);
}

TEST_F(FolderPicksTest, RecordingRefusesWhatIsNotAFolder) {
  EXPECT_EQ(record_folder_pick(picks_, dir_ / "gone").error(), missing_text());
  write_text(dir_ / "file.txt", "text");
  EXPECT_EQ(record_folder_pick(picks_, dir_ / "file.txt").error(), kNotAFolderText);
  EXPECT_TRUE(picks_.picks.lock().value()->empty());
}

TEST_F(FolderPicksTest, BadRootPathsAreRefused) {
  picked_root();
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());  // "kept" would resolve to the picked folder from here
  const std::string with_nul = std::string(root_.string()) + std::string(1, '\0') + "x";
  const struct {
    std::string root;
    std::string error;
  } cases[] = {
      {"kept", std::string(kNotPickedText)},
      {"", missing_text()},
      {with_nul, missing_text()},
      {(dir_ / "missing").string(), missing_text()},
  };
  for (const auto& c : cases) {
    auto required = require_picked_folder(picks_, c.root);
    ASSERT_FALSE(required.has_value()) << c.root;
    EXPECT_EQ(required.error(), c.error) << c.root;
  }
  fs::current_path(before);
}

TEST_F(FolderPicksTest, TheChooserAnswerIsRecordedCanonicallyAndACancelChangesNothing) {
  FixedChooser cancel{std::optional<std::string>()};
  auto cancelled = folder_pick(cancel, picks_);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_TRUE(picks_.picks.lock().value()->empty());

  fs::create_symlink(kept_, dir_ / "link");
  FixedChooser choose{std::optional<std::string>((dir_ / "link").string())};
  auto chosen = folder_pick(choose, picks_);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->value_or(""), root_.string());
  EXPECT_TRUE(require_picked_folder(picks_, root_.string()).has_value());

  FixedChooser broken{fail("the chosen location is not a local folder")};
  EXPECT_EQ(folder_pick(broken, picks_).error(), "the chosen location is not a local folder");
}

TEST_F(FolderPicksTest, ThePicksLockPoisonedIsNamed) {
  poison(picks_.picks);
  EXPECT_EQ(record_folder_pick(picks_, kept_).error(), "folder picks lock poisoned");
  EXPECT_EQ(require_picked_folder(picks_, kept_.string()).error(), "folder picks lock poisoned");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
