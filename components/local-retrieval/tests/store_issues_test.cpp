// File issues, their groups and pages, and masked files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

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

using Counts = std::vector<std::pair<std::string, std::int64_t>>;

// The groups counted from the issue rows themselves.
Counts full_count(RetrievalStore& store, const std::string& source) {
  Counts out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(store.db(),
                               "SELECT CASE WHEN kind = 'failed' THEN 'failed' WHEN category IN ('too_large', "
                               "'no_text', 'encrypted', 'corrupt', 'unsupported_type', 'not_english', 'timed_out', 'too_large_to_read') "
                               "THEN category ELSE 'other' END AS grp, COUNT(*) FROM file_issues WHERE source_id = ?1 "
                               "GROUP BY grp ORDER BY grp",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, source.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int64(st, 1));
  sqlite3_finalize(st);
  return out;
}

TEST_F(StoreIssues, KeptCountsMatchAFullCountThroughInsertsUpdatesDeletesAndARevoke) {
  ASSERT_OK(store_upsert_source(*store_, "t", "T", "local_only"));
  const std::optional<std::string> categories[] = {"too_large", "no_text", "corrupt", std::nullopt, "odd"};
  for (int i = 0; i < 40; ++i) {
    issue(path_of(i), i % 7 == 0 ? "failed" : "skipped", categories[i % 5]);
    ASSERT_OK(store_set_file_issue(*store_, "t", FileIssue{path_of(i), "skipped", "r", categories[(i + 1) % 5]}));
  }
  auto matches = [&](const char* step) {
    for (const std::string source : {"s", "t"})
      EXPECT_EQ(*store_file_issue_counts(*store_, source), full_count(*store_, source)) << step << " " << source;
  };
  matches("inserts");
  // Updates move rows between groups, a plain UPDATE included.
  for (int i = 0; i < 40; i += 3)
    ASSERT_OK(store_set_file_issue(*store_, "s", FileIssue{path_of(i), "failed", "now failed", std::nullopt}));
  testing::exec(store_->db(), "UPDATE file_issues SET category = 'encrypted' WHERE source_id = 's' AND kind = 'skipped'"
                              " AND relative_path < 'f20'");
  matches("updates");
  for (int i = 1; i < 40; i += 4) ASSERT_OK(store_clear_file_issue(*store_, "s", path_of(i)));
  ASSERT_OK(store_prune_file_issues(*store_, "t", {path_of(2), path_of(3)}));
  matches("deletes");
  EXPECT_EQ(*store_file_issue_counts(*store_, "t"), full_count(*store_, "t"));
  ASSERT_TRUE(*store_revoke_folder(*store_, "s"));
  EXPECT_TRUE(store_file_issue_counts(*store_, "s")->empty());
  matches("revoke");
  // A source removed outright takes its counts along through the cascade.
  testing::exec(store_->db(), "DELETE FROM sources WHERE id = 't'");
  EXPECT_TRUE(store_file_issue_counts(*store_, "t")->empty());
  EXPECT_EQ(testing::scalar(store_->db(), "SELECT COUNT(*) FROM file_issue_counts"), "0");
}

TEST_F(StoreIssues, AStoreMadeBeforeTheKeptCountsGetsThemBuiltOnOpen) {
  for (int i = 0; i < 30; ++i) issue(path_of(i), i % 4 == 0 ? "failed" : "skipped", i % 3 ? "no_text" : "weird");
  // As an older program left the file: issue rows, no counts table, no triggers.
  for (const char* trigger : {"file_issues_count_ai", "file_issues_count_ad", "file_issues_count_au"})
    testing::exec(store_->db(), std::string("DROP TRIGGER ") + trigger);
  testing::exec(store_->db(), "DROP TABLE file_issue_counts");
  testing::exec(store_->db(), "DELETE FROM file_issues WHERE relative_path < 'f05'");
  store_.reset();
  store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / STORE_FILE_NAME));
  EXPECT_EQ(*store_file_issue_counts(*store_, "s"), full_count(*store_, "s"));
  EXPECT_EQ(*store_file_issue_counts(*store_, "s"), (Counts{{"failed", 6}, {"no_text", 13}, {"other", 6}}));
  // And keeps them from then on; opening again builds nothing twice.
  issue("z.pdf", "failed", std::nullopt);
  store_.reset();
  store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / STORE_FILE_NAME));
  EXPECT_EQ(*store_file_issue_counts(*store_, "s"), full_count(*store_, "s"));
}

// As a program that knew no "timed_out" group left the file: its counts'
// triggers and the group index on the groups it knew.
void make_earlier_groups(sqlite3* db) {
  const auto group = [](const std::string& row) {
    return "CASE WHEN " + row + "kind = 'failed' THEN 'failed' WHEN " + row +
           "category IN ('too_large', 'no_text', 'encrypted', 'corrupt', 'unsupported_type', 'not_english') THEN " +
           row + "category ELSE 'other' END";
  };
  const auto add = [&](const std::string& row) {
    return "INSERT INTO file_issue_counts (source_id, grp, n) VALUES (" + row + "source_id, " + group(row) +
           ", 1) ON CONFLICT(source_id, grp) DO UPDATE SET n = n + 1;";
  };
  const auto remove = [&](const std::string& row) {
    return "UPDATE file_issue_counts SET n = n - 1 WHERE source_id = " + row + "source_id AND grp = " + group(row) +
           "; DELETE FROM file_issue_counts WHERE source_id = " + row + "source_id AND grp = " + group(row) +
           " AND n <= 0;";
  };
  testing::exec(db,
                "DROP TRIGGER file_issues_count_ai; DROP TRIGGER file_issues_count_ad; DROP TRIGGER "
                "file_issues_count_au; DROP INDEX file_issues_by_group; "
                "CREATE TRIGGER file_issues_count_ai AFTER INSERT ON file_issues BEGIN " +
                    add("new.") + " END; CREATE TRIGGER file_issues_count_ad AFTER DELETE ON file_issues BEGIN " +
                    remove("old.") + " END; CREATE TRIGGER file_issues_count_au AFTER UPDATE ON file_issues BEGIN " +
                    remove("old.") + " " + add("new.") +
                    " END; CREATE INDEX file_issues_by_group ON file_issues(source_id, " + group("") +
                    ", relative_path)");
}

TEST_F(StoreIssues, AStoreWithTheEarlierGroupsGetsTheTimedOutGroupOnOpen) {
  make_earlier_groups(store_->db());
  issue("a.pdf", "skipped", "too_large");
  issue("b.html", "skipped", "timed_out");
  issue("c.pdf", "failed", std::nullopt);
  // What the earlier program recorded of a file that ran out of time.
  const FileIssue slow{"slow.html", "skipped", "extraction did not finish within 10s", "too_large"};
  ASSERT_OK(store_set_file_issue(*store_, "s", slow));
  for (const char* path : {"a.pdf", "slow.html"}) ASSERT_OK(store_upsert_file_hash(*store_, "s", path, "h"));
  // The earlier triggers count a file that ran out of time as "other".
  EXPECT_EQ(*store_file_issue_counts(*store_, "s"), (Counts{{"failed", 1}, {"other", 1}, {"too_large", 2}}));
  store_.reset();
  store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / STORE_FILE_NAME));
  EXPECT_EQ(*store_file_issue_counts(*store_, "s"), (Counts{{"failed", 1}, {"timed_out", 2}, {"too_large", 1}}));
  EXPECT_EQ(*store_file_issues_in_group(*store_, "s", "timed_out", std::nullopt, 10),
            (std::vector<std::string>{"b.html", "slow.html"}));
  EXPECT_EQ(*store_file_issues_in_group(*store_, "s", "too_large", std::nullopt, 10),
            (std::vector<std::string>{"a.pdf"}));
  EXPECT_TRUE(store_file_issues_in_group(*store_, "s", "other", std::nullopt, 10)->empty());
  // The file that ran out of time is read again at the next pass; the one too large is not.
  EXPECT_EQ(*store_file_hashes(*store_, "s"), (std::vector<std::pair<std::string, std::string>>{{"a.pdf", "h"}}));
  // The group pages read from the index made again on the groups of now.
  EXPECT_NE(testing::scalar(store_->db(), "SELECT sql FROM sqlite_master WHERE name = 'file_issues_by_group'")
                .find("'timed_out'"),
            std::string::npos);
  // The counts stay true from then on, and opening again makes nothing twice.
  issue("d.html", "skipped", "timed_out");
  ASSERT_OK(store_clear_file_issue(*store_, "s", "b.html"));
  ASSERT_OK(store_clear_file_issue(*store_, "s", "slow.html"));
  store_.reset();
  store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / STORE_FILE_NAME));
  EXPECT_EQ(*store_file_issue_counts(*store_, "s"), full_count(*store_, "s"));
  EXPECT_EQ(*store_file_issue_counts(*store_, "s"), (Counts{{"failed", 1}, {"timed_out", 1}, {"too_large", 1}}));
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

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
