// The store side of synced bases: staging with its next-part guard, the
// commit's swap (with and without a conversation's pin), the kept-folder
// refusal, the listings and forgetting one base or all of them.
#include <gtest/gtest.h>

#include "local-retrieval/store/bundles.hpp"
#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::column;
using testing::scalar;

class StoreBundles : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / STORE_FILE_NAME)); }

  static ChunkInput bundle_chunk(const std::string& id, const std::string& path, const std::string& text) {
    ChunkInput c = testing::chunk("kb", path, id, text, 0, {1.0F, 0.0F, -0.5F});
    c.origin = std::string(BUNDLE_ORIGIN);
    return c;
  }
  // Begins a sync of "kb" and stages each list as one part, in order.
  void stage(const std::vector<std::vector<ChunkInput>>& parts) {
    ASSERT_OK(store_begin_bundle(*store_, "kb", "{\"m\":1}"));
    for (std::uint32_t i = 0; i < parts.size(); ++i) {
      auto staged = store_stage_bundle_part(*store_, "kb", i, parts[i]);
      ASSERT_OK(staged);
      ASSERT_TRUE(*staged);
    }
  }
  std::uint64_t total(const std::vector<std::vector<ChunkInput>>& parts) {
    std::uint64_t n = 0;
    for (const auto& p : parts) n += p.size();
    return n;
  }
  std::string q(const std::string& sql) { return scalar(store_->db(), sql); }

  testing::TempDir dir_;
  std::unique_ptr<RetrievalStore> store_;
};

TEST_F(StoreBundles, StagingKeepsPartsInOrderAndTheGuardRefusesAnyOtherOrdinal) {
  EXPECT_EQ(*store_bundle_staging_state(*store_, "kb"), std::nullopt);
  EXPECT_FALSE(*store_stage_bundle_part(*store_, "kb", 0, {bundle_chunk("a", "a.md", "alpha")}));  // never begun

  ASSERT_OK(store_begin_bundle(*store_, "kb", "{\"m\":1}"));
  EXPECT_EQ(*store_bundle_staging_state(*store_, "kb"), (BundleStagingRow{"{\"m\":1}", 0}));
  EXPECT_FALSE(*store_stage_bundle_part(*store_, "kb", 1, {bundle_chunk("a", "a.md", "alpha")}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), "0");

  auto code = bundle_chunk("b", "b.rs", "fn beta() {}");
  code.code_span = CodeSpan{"rust", 4, 9};
  code.page = 3;
  code.read_with_cloud = true;
  ASSERT_TRUE(*store_stage_bundle_part(*store_, "kb", 0, {bundle_chunk("a", "a.md", "alpha"), code}));
  EXPECT_FALSE(*store_stage_bundle_part(*store_, "kb", 0, {bundle_chunk("c", "c.md", "gamma")}));  // replayed
  ASSERT_TRUE(*store_stage_bundle_part(*store_, "kb", 1, {bundle_chunk("c", "c.md", "gamma")}));
  EXPECT_EQ(store_bundle_staging_state(*store_, "kb")->value().next_part, 2U);
  EXPECT_EQ(column(store_->db(),
                   "SELECT seq || ' ' || id || ' ' || IFNULL(page, '-') || ' ' || IFNULL(code_language, '-') || ' ' || "
                   "IFNULL(code_line_start, '-') || '-' || IFNULL(code_line_end, '-') || ' ' || read_with_cloud || ' ' "
                   "|| length(embedding) FROM bundle_staging_chunks ORDER BY seq"),
            (std::vector<std::string>{"0 a - - --- 0 12", "1 b 3 rust 4-9 1 12", "2 c - - --- 0 12"}));

  // Beginning again drops the unfinished staging with its chunks.
  ASSERT_OK(store_begin_bundle(*store_, "kb", "{\"m\":2}"));
  EXPECT_EQ(*store_bundle_staging_state(*store_, "kb"), (BundleStagingRow{"{\"m\":2}", 0}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), "0");
}

TEST_F(StoreBundles, CommitSwapsTheWholeBaseInAtOneNewVersion) {
  ASSERT_OK(store_cache_embeddings(*store_, "m", {{"h", {1.0F}}}));
  auto code = bundle_chunk("b", "src/b.rs", "fn beta_value() -> u32 { 7 }");
  code.code_span = CodeSpan{"rust", 1, 1};
  std::vector<std::vector<ChunkInput>> first = {{bundle_chunk("a", "a.md", "alpha words"), code},
                                                {bundle_chunk("c", "a.md", "gamma words")}};
  stage(first);
  // The wrong count changes nothing and keeps the staging.
  EXPECT_EQ(*store_commit_bundle(*store_, "kb", "Team base", 4), BundleCommit::count_differs);
  EXPECT_EQ(q("SELECT COUNT(*) FROM sources"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), "3");

  EXPECT_EQ(*store_commit_bundle(*store_, "kb", "Team base", 3), BundleCommit::committed);
  EXPECT_EQ(q("SELECT display_path || ' ' || sync_mode || ' ' || current_version || ' ' || chunk_count || ' ' || "
              "file_count || ' ' || (last_scan_at IS NOT NULL) FROM sources WHERE id = 'kb'"),
            "Team base full 2 3 2 1");
  EXPECT_EQ(column(store_->db(), "SELECT id || ' ' || origin || ' ' || version_added || ' ' || (code_terms IS NOT "
                                 "NULL) FROM chunks ORDER BY id"),
            (std::vector<std::string>{"a synced_bundle 2 0", "b synced_bundle 2 1", "c synced_bundle 2 0"}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_vectors WHERE length(embedding) = 12"), "3");
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant"), "3");
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'gamma'"), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM code_terms_fts WHERE code_terms_fts MATCH 'beta'"), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging"), "0");
  EXPECT_EQ(*store_bundle_paths(*store_, "kb"), (std::vector<std::string>{"a.md", "src/b.rs"}));
  EXPECT_EQ(*store_bundle_source_ids(*store_), (std::vector<std::string>{"kb"}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), "1");  // a commit leaves the cache alone

  // A resync without a pin: only the new chunks remain, at the next version.
  stage({{bundle_chunk("c", "c.md", "gamma again"), bundle_chunk("d", "d.md", "delta")}});
  ASSERT_OK(store_upsert_source(*store_, "kb", "Old name", "full"));
  EXPECT_EQ(*store_commit_bundle(*store_, "kb", "Team base", 2), BundleCommit::committed);
  EXPECT_EQ(column(store_->db(), "SELECT id || ' ' || version_added || ' ' || IFNULL(version_removed, '-') FROM chunks "
                                 "ORDER BY id"),
            (std::vector<std::string>{"c 3 -", "d 3 -"}));
  EXPECT_EQ(q("SELECT display_path || ' ' || current_version || ' ' || chunk_count FROM sources"), "Team base 3 2");
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_vectors"), "2");
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'alpha'"), "0");
  testing::expect_intact(store_->db());

  // An empty base: the rows go and the source stays with zero counts.
  stage({});
  EXPECT_EQ(*store_commit_bundle(*store_, "kb", "Team base", 0), BundleCommit::committed);
  EXPECT_EQ(q("SELECT chunk_count || ' ' || file_count FROM sources"), "0 0");
  EXPECT_TRUE(store_bundle_paths(*store_, "kb")->empty());
  testing::expect_intact(store_->db());
}

TEST_F(StoreBundles, UnderAPinTheOldBaseStaysVisibleUntilThePurge) {
  stage({{bundle_chunk("a", "a.md", "alpha words"), bundle_chunk("b", "b.md", "beta words")}});
  ASSERT_EQ(*store_commit_bundle(*store_, "kb", "Team base", 2), BundleCommit::committed);
  auto pin = store_live_source_versions(*store_)->at("kb");
  EXPECT_EQ(pin, 2);

  stage({{bundle_chunk("b", "b.md", "beta changed"), bundle_chunk("c", "c.md", "gamma words")}});
  ASSERT_EQ(*store_commit_bundle(*store_, "kb", "Team base", 2, pin), BundleCommit::committed);
  // The pinned reader's view (added <= 2, removed NULL or above 2) is the old base.
  EXPECT_EQ(column(store_->db(), "SELECT id || ' ' || text FROM chunks WHERE source_id = 'kb' AND version_added <= 2 "
                                 "AND (version_removed IS NULL OR version_removed > 2) ORDER BY text"),
            (std::vector<std::string>{"a alpha words", "b#superseded-v3 beta words"}));
  EXPECT_EQ(column(store_->db(), "SELECT id || ' ' || text FROM chunks WHERE version_removed IS NULL ORDER BY id"),
            (std::vector<std::string>{"b beta changed", "c gamma words"}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_vectors WHERE chunk_id = 'b#superseded-v3'"), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant WHERE chunk_id = 'b#superseded-v3'"), "1");
  EXPECT_EQ(q("SELECT chunk_count FROM sources"), "2");
  EXPECT_EQ(*store_bundle_paths(*store_, "kb"), (std::vector<std::string>{"b.md", "c.md"}));
  testing::expect_intact(store_->db());

  ASSERT_OK(store_purge_removed_chunks(*store_));
  EXPECT_EQ(column(store_->db(), "SELECT id FROM chunks ORDER BY id"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_vectors"), "2");
  testing::expect_intact(store_->db());
}

TEST_F(StoreBundles, CommitOntoAKeptFolderIsRefusedAndTheFolderKeepsItsChunks) {
  ASSERT_OK(store_upsert_source(*store_, "kb", "My folder", "local_only"));
  ASSERT_OK(store_write_file_chunks(*store_, "kb", "n.md", {testing::chunk("kb", "n.md", "n", "note words")},
                                    std::nullopt));
  stage({{bundle_chunk("a", "a.md", "alpha")}});
  EXPECT_EQ(*store_commit_bundle(*store_, "kb", "Team base", 1), BundleCommit::held_by_folder);
  EXPECT_EQ(q("SELECT display_path || ' ' || sync_mode || ' ' || current_version FROM sources"), "My folder local_only 2");
  EXPECT_EQ(column(store_->db(), "SELECT id || ' ' || origin FROM chunks"), (std::vector<std::string>{"n local_folder"}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), "1");
  EXPECT_FALSE(*store_forget_bundle(*store_, "kb"));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks"), "1");
}

TEST_F(StoreBundles, DuplicateChunkIdsFailTheCommitAndKeepTheStaging) {
  stage({{bundle_chunk("a", "a.md", "old")}});
  ASSERT_EQ(*store_commit_bundle(*store_, "kb", "Team base", 1), BundleCommit::committed);
  stage({{bundle_chunk("x", "x.md", "one")}, {bundle_chunk("x", "y.md", "two")}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = store_commit_bundle(*store_, "kb", "Team base", 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("UNIQUE"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), "2");
  EXPECT_EQ(q("SELECT id || ' ' || text FROM chunks"), "a old");
  EXPECT_EQ(q("SELECT current_version FROM sources"), "2");
  testing::expect_intact(store_->db());
}

TEST_F(StoreBundles, ForgettingRemovesTheBaseTheCacheAndStagingOnly) {
  ASSERT_OK(store_upsert_source(*store_, "f", "Folder", "local_only"));
  ASSERT_OK(store_write_file_chunks(*store_, "f", "n.md", {testing::chunk("f", "n.md", "n", "note")}, std::nullopt));
  stage({{bundle_chunk("a", "a.md", "alpha")}});
  ASSERT_EQ(*store_commit_bundle(*store_, "kb", "Team base", 1), BundleCommit::committed);
  ASSERT_OK(store_cache_embeddings(*store_, "m", {{"h", {1.0F}}}));

  // Only being synced: the staging goes, nothing else.
  ASSERT_OK(store_begin_bundle(*store_, "other", "{}"));
  EXPECT_FALSE(*store_forget_bundle(*store_, "other"));
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging"), "0");
  EXPECT_FALSE(*store_forget_bundle(*store_, "f"));  // a kept folder is not a base
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), "1");

  ASSERT_OK(store_begin_bundle(*store_, "kb", "{}"));
  EXPECT_TRUE(*store_forget_bundle(*store_, "kb"));
  EXPECT_EQ(q("PRAGMA secure_delete"), "1");
  EXPECT_EQ(column(store_->db(), "SELECT id FROM sources"), (std::vector<std::string>{"f"}));
  EXPECT_EQ(column(store_->db(), "SELECT id FROM chunks"), (std::vector<std::string>{"n"}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_vectors WHERE source_id = 'kb'"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant WHERE source_id = 'kb'"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging"), "0");
  EXPECT_TRUE(store_bundle_source_ids(*store_)->empty());
  testing::expect_intact(store_->db());
}

TEST_F(StoreBundles, ForgettingAllBasesCountsThemAndEmptiesTheStaging) {
  EXPECT_EQ(*store_forget_all_bundles(*store_), 0U);
  for (std::string id : {"kb2", "kb1"}) {
    ASSERT_OK(store_begin_bundle(*store_, id, "{}"));
    auto c = bundle_chunk("a", "a.md", "alpha " + id);
    c.source_id = id;
    ASSERT_TRUE(*store_stage_bundle_part(*store_, id, 0, {c}));
    ASSERT_EQ(*store_commit_bundle(*store_, id, id, 1), BundleCommit::committed);
  }
  ASSERT_OK(store_upsert_source(*store_, "f", "Folder", "local_only"));
  EXPECT_EQ(*store_bundle_source_ids(*store_), (std::vector<std::string>{"kb1", "kb2"}));
  ASSERT_OK(store_begin_bundle(*store_, "pending", "{}"));
  ASSERT_OK(store_begin_bundle(*store_, "kb1", "{}"));

  EXPECT_EQ(*store_forget_all_bundles(*store_), 2U);
  EXPECT_EQ(column(store_->db(), "SELECT id FROM sources"), (std::vector<std::string>{"f"}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'alpha'"), "0");
  testing::expect_intact(store_->db());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
