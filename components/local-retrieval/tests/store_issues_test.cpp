// File issues, their groups and pages, and masked files.
#include <gtest/gtest.h>

#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {

std::string path_of(int i) { return "f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".pdf"; }

class StoreIssues : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / STORE_FILE_NAME));
    ASSERT_OK(store_upsert_source(*store_, "s", "S", "local_only"));
  }
  void issue(const std::string& path, const std::string& kind, std::optional<std::string> category) {
    ASSERT_OK(store_set_file_issue(*store_, "s", FileIssue{path, kind, "reason of " + path, category}));
  }
  testing::TempDir dir_;
  std::unique_ptr<RetrievalStore> store_;
};

TEST_F(StoreIssues, GroupsCountFailedFirstAndOtherForUnknownCategories) {
  issue("a.pdf", "failed", "too_large");
  issue("b.pdf", "skipped", "too_large");
  issue("c.pdf", "skipped", std::nullopt);
  issue("d.pdf", "skipped", "weird");
  issue("e.pdf", "skipped", "encrypted");
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(*store_file_issue_counts(*store_, "s"),
            (Counts{{"encrypted", 1}, {"failed", 1}, {"other", 2}, {"too_large", 1}}));
  EXPECT_EQ(*store_file_issues_in_group(*store_, "s", "other", std::nullopt, 10),
            (std::vector<std::string>{"c.pdf", "d.pdf"}));
  // Writing again replaces kind, reason and category.
  ASSERT_OK(store_set_file_issue(*store_, "s", FileIssue{"a.pdf", "skipped", "now skipped", std::nullopt}));
  auto rows = *store_file_issue_rows(*store_, "s");
  EXPECT_EQ(rows.front(), (FileIssue{"a.pdf", "skipped", "now skipped", std::nullopt}));
  auto bad = store_set_file_issue(*store_, "s", FileIssue{"z", "broken", "r", std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code & 0xff, SQLITE_CONSTRAINT);
  ASSERT_OK(store_clear_file_issue(*store_, "s", "a.pdf"));
  EXPECT_EQ(store_file_issue_rows(*store_, "s")->size(), 4U);
}

TEST_F(StoreIssues, PagesAreCutAt50AndContinueAfterTheCursor) {
  for (int i = 0; i < 60; ++i) issue(path_of(i), "failed", std::nullopt);
  EXPECT_TRUE(store_file_issues_in_group(*store_, "s", "failed", std::nullopt, 0)->empty());
  auto first = *store_file_issues_in_group(*store_, "s", "failed", std::nullopt, 1000);
  ASSERT_EQ(first.size(), 50U);
  auto next = *store_file_issues_in_group(*store_, "s", "failed", first.back(), 1000);
  ASSERT_EQ(next.size(), 10U);
  EXPECT_EQ(next.front(), path_of(50));
}

TEST_F(StoreIssues, PruneKeepsCurrentFilesAndEmptySetDeletesAll) {
  issue("keep.md", "failed", std::nullopt);
  issue("gone1.md", "failed", std::nullopt);
  issue("gone2.md", "skipped", "no_text");
  EXPECT_EQ(*store_prune_file_issues(*store_, "s", {"keep.md", "other.md"}), 2U);
  EXPECT_EQ(store_file_issue_rows(*store_, "s")->size(), 1U);
  EXPECT_EQ(*store_prune_file_issues(*store_, "s", {}), 1U);
  EXPECT_TRUE(store_file_issue_rows(*store_, "s")->empty());
}

TEST_F(StoreIssues, MaskedKindsRoundTripAndNoKindsRemoveTheRow) {
  std::vector<std::string> kinds = {"an AWS access key id", "a private key block"};
  ASSERT_OK(store_set_masked_file(*store_, "s", "cfg.env", kinds));
  ASSERT_OK(store_set_masked_file(*store_, "s", "b.env", {"a token"}));
  EXPECT_EQ(testing::scalar(store_->db(), "SELECT kinds FROM masked_files WHERE relative_path = 'cfg.env'"),
            "an AWS access key id; a private key block");
  EXPECT_EQ(*store_masked_files_page(*store_, "s", std::string("b.env"), 10),
            (std::vector<MaskedFile>{{"cfg.env", kinds}}));
  EXPECT_EQ(*store_masked_file_count(*store_, "s"), 2);
  ASSERT_OK(store_set_masked_file(*store_, "s", "cfg.env", {}));
  EXPECT_EQ(*store_masked_file_count(*store_, "s"), 1);
}

}  // namespace
}  // namespace bv::local_retrieval
