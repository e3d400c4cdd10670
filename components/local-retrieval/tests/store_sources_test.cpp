// Sources, revocation, the signed-in account, consent and reachability.
#include <gtest/gtest.h>

#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::scalar;

class StoreSources : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / STORE_FILE_NAME));
    ASSERT_OK(store_upsert_source(*store_, "f", "beta", "local_only"));
    ASSERT_OK(store_set_root_path(*store_, "f", "/home/u/beta"));
    ASSERT_OK(store_upsert_source(*store_, "kb", "Alpha base", "full"));
  }
  std::vector<std::string> ids(const DbResult<std::vector<SourceSummary>>& list) {
    std::vector<std::string> out;
    for (const auto& s : *list) out.push_back(s.id);
    return out;
  }
  testing::TempDir dir_;
  std::unique_ptr<RetrievalStore> store_;
};

TEST_F(StoreSources, UpsertKeepsModeAndListsSortBinary) {
  ASSERT_OK(store_upsert_source(*store_, "kb", "Renamed", "local_only"));
  EXPECT_EQ(scalar(store_->db(), "SELECT sync_mode || ' ' || display_path FROM sources WHERE id = 'kb'"), "full Renamed");
  ASSERT_OK(store_upsert_source(*store_, "g", "Gamma", "local_only"));
  ASSERT_OK(store_upsert_source(*store_, "e", std::string_view(), "local_only"));  // an empty name is text, not NULL
  ASSERT_OK(store_revoke_folder(*store_, "e"));
  EXPECT_EQ(ids(store_list_sources(*store_)), (std::vector<std::string>{"g", "kb", "f"}));  // "Gamma" < "Renamed" < "beta"
  EXPECT_EQ(ids(store_list_folders(*store_)), (std::vector<std::string>{"g", "f"}));
  ASSERT_OK(store_upsert_source(*store_, "f", "beta", "local_only"));
  EXPECT_EQ(*store_folder_root(*store_, "f"), "/home/u/beta");
  EXPECT_EQ(*store_folder_root(*store_, "kb"), std::nullopt);
  EXPECT_EQ(*store_rescan_sources(*store_), (std::vector<RescanSource>{{"f", "/home/u/beta", std::nullopt}}));
  EXPECT_EQ(*store_live_source_versions(*store_), (std::map<std::string, std::int64_t>{{"f", 1}, {"g", 1}, {"kb", 1}}));
}

TEST_F(StoreSources, RevokeDeletesDerivedRowsAndKeepsTombstone) {
  ASSERT_OK(store_set_account(*store_, std::string("u1")));
  ASSERT_OK(store_set_cloud_read_consent(*store_, "f", std::string("consent-1")));
  ASSERT_OK(store_set_pipeline_version(*store_, "f", "p3"));
  ASSERT_OK(store_write_file_chunks(*store_, "f", "a.md", {testing::chunk("f", "a.md", "a", "alpha words")}, std::nullopt));
  ASSERT_OK(store_set_file_issue(*store_, "f", FileIssue{"b.pdf", "skipped", "no text", "no_text"}));
  ASSERT_OK(store_cache_embeddings(*store_, "m", {{"h", {1.0F}}}));
  ASSERT_OK(store_write_file_chunks(*store_, "kb", "k.md", {testing::chunk("kb", "k.md", "k", "kept words")}, std::nullopt));

  auto revoked = store_revoke_folder(*store_, "f");
  ASSERT_OK(revoked);
  EXPECT_TRUE(*revoked);
  sqlite3* db = store_->db();
  EXPECT_EQ(scalar(db, "SELECT (revoked_at IS NOT NULL) || current_version || ifnull(root_path, 'N') || "
                       "ifnull(pipeline_version, 'N') || ifnull(cloud_read_consent_id, 'N') FROM sources WHERE id = 'f'"),
            "13NNN");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks WHERE source_id = 'f'"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM file_issues") + scalar(db, "SELECT COUNT(*) FROM embedding_cache"), "00");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'alpha'"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks WHERE source_id = 'kb'"), "1");
  EXPECT_EQ(scalar(db, "PRAGMA secure_delete"), "1");
  EXPECT_TRUE(*store_is_revoked(*store_, "f"));
  EXPECT_EQ(ids(store_list_folders(*store_)), std::vector<std::string>{});
  EXPECT_TRUE(store_rescan_sources(*store_)->empty());
  // Revoking again raises the version once more; synced bases and unknown ids refuse.
  EXPECT_TRUE(*store_revoke_folder(*store_, "f"));
  EXPECT_EQ(scalar(db, "SELECT current_version FROM sources WHERE id = 'f'"), "4");
  EXPECT_FALSE(*store_revoke_folder(*store_, "kb"));
  EXPECT_FALSE(*store_revoke_folder(*store_, "nope"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks WHERE source_id = 'kb'"), "1");
  // Kept anew: live again with its raised version.
  ASSERT_OK(store_unrevoke_source(*store_, "f"));
  EXPECT_FALSE(*store_is_revoked(*store_, "f"));
  EXPECT_FALSE(*store_is_revoked(*store_, "nope"));
  testing::expect_intact(db);
}

TEST_F(StoreSources, ConsentCountsOnlyForTheAccountThatGaveIt) {
  // Nobody signed in: a consent cannot be set, clearing works.
  EXPECT_FALSE(*store_set_cloud_read_consent(*store_, "f", std::string("c1")));
  EXPECT_TRUE(*store_set_cloud_read_consent(*store_, "f", std::nullopt));
  EXPECT_TRUE(store_cloud_read_grants(*store_)->empty());

  ASSERT_OK(store_set_account(*store_, std::string("A")));
  EXPECT_TRUE(*store_set_cloud_read_consent(*store_, "f", std::string("c1")));
  EXPECT_FALSE(*store_set_cloud_read_consent(*store_, "kb", std::string("c2")));
  EXPECT_TRUE(*store_set_cloud_reading(*store_, "f", true));
  EXPECT_TRUE(*store_cloud_reading_enabled(*store_, "f"));
  EXPECT_EQ(*store_cloud_read_grants(*store_), (std::map<std::string, std::string>{{"f", "c1"}}));
  EXPECT_EQ((*store_list_folders(*store_))[0].cloud_read_consent_id, "c1");

  ASSERT_OK(store_set_account(*store_, std::string("B")));
  EXPECT_FALSE(*store_cloud_reading_enabled(*store_, "f"));
  EXPECT_TRUE(store_cloud_read_grants(*store_)->empty());
  EXPECT_EQ((*store_list_folders(*store_))[0].cloud_read_consent_id, std::nullopt);
  EXPECT_FALSE(*store_set_cloud_reading(*store_, "f", true)) << "B holds no consent";
  ASSERT_OK(store_set_account(*store_, std::nullopt));
  EXPECT_FALSE(*store_cloud_reading_enabled(*store_, "f"));
  ASSERT_OK(store_set_account(*store_, std::string("A")));
  EXPECT_TRUE(*store_cloud_reading_enabled(*store_, "f"));

  // A consent stored without an account is claimed by the next sign-in.
  testing::exec(store_->db(), "UPDATE sources SET cloud_read_user_id = NULL WHERE id = 'f'");
  ASSERT_OK(store_set_account(*store_, std::string("C")));
  EXPECT_EQ(*store_cloud_read_grants(*store_), (std::map<std::string, std::string>{{"f", "c1"}}));
  // Clearing turns the switch off.
  EXPECT_TRUE(*store_set_cloud_read_consent(*store_, "f", std::nullopt));
  EXPECT_EQ(scalar(store_->db(), "SELECT cloud_reading FROM sources WHERE id = 'f'"), "0");
}

TEST_F(StoreSources, ListFailsWholeOnAStoredValueOfTheWrongType) {
  testing::exec(store_->db(), "UPDATE sources SET file_count = 'many' WHERE id = 'f'");
  auto list = store_list_folders(*store_);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message.find("Invalid column type"), std::string::npos);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
