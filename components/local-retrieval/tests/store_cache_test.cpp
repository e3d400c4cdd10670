// The embedding cache, the egress ledger rows and the wipe.
#include <gtest/gtest.h>

#include <limits>

#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::scalar;

class StoreCache : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / STORE_FILE_NAME;
    store_ = std::make_unique<RetrievalStore>(testing::open_or_die(path_));
  }
  sqlite3* db() { return store_->db(); }
  testing::TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<RetrievalStore> store_;
};

TEST_F(StoreCache, LookupInBatchesStampsFoundRowsAndSkipsMissing) {
  std::vector<std::pair<std::string, std::vector<float>>> entries;
  std::vector<std::string> hashes;
  for (int i = 0; i < 1200; ++i) {
    entries.emplace_back("h" + std::to_string(i), std::vector<float>{static_cast<float>(i), 0.5F});
    hashes.push_back("h" + std::to_string(i));
  }
  ASSERT_OK(store_cache_embeddings(*store_, "m", entries));
  EXPECT_EQ(scalar(db(), "SELECT MAX(used_at) FROM embedding_cache"), "1");
  hashes.push_back("h3");       // twice
  hashes.push_back("missing");  // not cached
  auto found = store_cached_embeddings(*store_, "m", hashes);
  ASSERT_OK(found);
  EXPECT_EQ(found->size(), 1200U);
  EXPECT_EQ(found->at("h7"), (std::vector<float>{7.0F, 0.5F}));
  // Batches of 500, 500 and 202 stamp counters 2, 3 and 4.
  EXPECT_EQ(scalar(db(), "SELECT used_at FROM embedding_cache WHERE content_hash = 'h0'"), "2");
  EXPECT_EQ(scalar(db(), "SELECT used_at FROM embedding_cache WHERE content_hash = 'h999'"), "3");
  EXPECT_EQ(scalar(db(), "SELECT used_at FROM embedding_cache WHERE content_hash = 'h1100'"), "4");
  EXPECT_TRUE(store_cached_embeddings(*store_, "other-model", {"h1"})->empty());
  EXPECT_TRUE(store_cached_embeddings(*store_, "m", {})->empty());
}

TEST_F(StoreCache, StoreKeepsFirstVectorAndTrimsLeastRecentlyUsed) {
  std::vector<std::pair<std::string, std::vector<float>>> entries;
  for (int i = 0; i < EMBEDDING_CACHE_MAX_ROWS; ++i) entries.emplace_back("h" + std::to_string(i), std::vector<float>{1.0F});
  ASSERT_OK(store_cache_embeddings(*store_, "m", entries));
  ASSERT_OK(store_cached_embeddings(*store_, "m", {"h0", "h1", "h2", "h3"}));  // recently used now
  ASSERT_OK(store_cache_embeddings(*store_, "m", {{"n1", {2.0F}}, {"n2", {2.0F}}, {"n3", {2.0F}}}));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM embedding_cache"), "10000");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM embedding_cache WHERE content_hash IN ('h4', 'h5', 'h6')"), "0");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM embedding_cache WHERE content_hash IN ('h0', 'h7', 'n1')"), "3");
  // Already cached entries only get a new counter.
  ASSERT_OK(store_cache_embeddings(*store_, "m", {{"h7", {9.0F}}}));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM embedding_cache"), "10000");
  EXPECT_EQ(store_cached_embeddings(*store_, "m", {"h7"})->at("h7"), (std::vector<float>{1.0F}));
  // A BLOB with a ragged tail drops its last bytes.
  testing::exec(db(), "UPDATE embedding_cache SET embedding = x'0000803f0000' WHERE content_hash = 'h8'");
  EXPECT_EQ(store_cached_embeddings(*store_, "m", {"h8"})->at("h8"), (std::vector<float>{1.0F}));
}

TEST_F(StoreCache, EgressRowsNewestFirstPageByPageWithinTheReadBoundAndTotalsIncludeBothEnds) {
  for (int i = 0; i < 60; ++i) ASSERT_OK(store_record_egress(*store_, "d" + std::to_string(i), "outbound", i, "p", "content"));
  auto recent = *store_recent_egress(*store_, 200);
  ASSERT_EQ(recent.size(), 60U);
  EXPECT_EQ(recent.front().destination, "d59");
  EXPECT_TRUE(store_recent_egress(*store_, 0)->empty());
  // Past the newest rows come the older ones, down to the oldest.
  auto older = *store_recent_egress(*store_, 25, 50);
  ASSERT_EQ(older.size(), 10U);
  EXPECT_EQ(older.front().destination, "d9");
  EXPECT_EQ(older.back().destination, "d0");
  EXPECT_TRUE(store_recent_egress(*store_, 25, 60)->empty());
  testing::exec(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                      "INSERT INTO egress_ledger (destination, direction, byte_count, purpose) "
                      "SELECT 'bulk', 'outbound', i, 'p' FROM n");
  EXPECT_EQ(store_recent_egress(*store_, std::numeric_limits<std::uint32_t>::max())->size(), EGRESS_READ_MAX_ROWS);
  EXPECT_EQ(store_recent_egress(*store_, std::numeric_limits<std::uint32_t>::max(), 500)->size(), 60U);
  EXPECT_FALSE(store_record_egress(*store_, "x", "sideways", 1, "p", "content"));
  EXPECT_FALSE(store_record_egress(*store_, "x", "inbound", 1, "p", "gossip"));

  testing::exec(db(), "DELETE FROM egress_ledger;"
                      "INSERT INTO egress_ledger (occurred_at, destination, direction, byte_count, purpose, category) "
                      "VALUES ('2026-01-01 00:00:00', 'a', 'outbound', 10, 'p', 'model'),"
                      "('2026-01-01 00:01:00', 'a', 'outbound', 5, 'p', 'model'),"
                      "('2026-01-01 00:01:00', 'b', 'inbound', 7, 'p', 'account'),"
                      "('2026-01-01 00:02:00', 'c', 'inbound', 99, 'p', 'content');");
  const std::int64_t start = 1767225600;  // 2026-01-01 00:00:00 UTC
  EXPECT_EQ(*store_egress_summary(*store_, start, start + 60),
            (std::vector<EgressTotal>{{"account", "inbound", 7, 1}, {"model", "outbound", 15, 2}}));
  EXPECT_TRUE(store_egress_summary(*store_, start + 1000, start + 2000)->empty());
  // Up to a row: the rows a page of the newest ones showed, not those recorded since.
  const std::int64_t through = std::stoll(testing::scalar(db(), "SELECT id FROM egress_ledger WHERE byte_count = 7"));
  EXPECT_EQ(*store_egress_summary(*store_, start, start + 120, through),
            (std::vector<EgressTotal>{{"account", "inbound", 7, 1}, {"model", "outbound", 15, 2}}));
}

TEST_F(StoreCache, WipeEmptiesEverythingKeepsCountersAndReopens) {
  ASSERT_OK(store_upsert_source(*store_, "s", "S", "local_only"));
  ASSERT_OK(store_write_file_chunks(*store_, "s", "a.md", {testing::chunk("s", "a.md", "a", "alpha")}, std::nullopt));
  ASSERT_OK(store_record_egress(*store_, "d", "outbound", 1, "p", "content"));
  ASSERT_OK(store_cache_embeddings(*store_, "m", {{"h", {1.0F}}}));
  ASSERT_OK(store_set_account(*store_, std::string("u")));
  const std::string quant_before = scalar(db(), "SELECT MAX(qid) FROM chunk_quant");

  ASSERT_OK(store_wipe_all(*store_, {"egress_ledger"}));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM egress_ledger"), "1");
  ASSERT_OK(store_wipe_all(*store_, {}));
  for (auto table : {"sources", "chunks", "chunk_vectors", "chunk_quant", "embedding_cache", "egress_ledger"}) {
    EXPECT_EQ(scalar(db(), std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'alpha'"), "0");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM temp.current_account"), "1");
  testing::expect_intact(db());
  ASSERT_OK(store_upsert_source(*store_, "s", "S", "local_only"));
  ASSERT_OK(store_write_file_chunks(*store_, "s", "b.md", {testing::chunk("s", "b.md", "b", "beta")}, std::nullopt));
  EXPECT_GT(std::stoi(scalar(db(), "SELECT MAX(qid) FROM chunk_quant")), std::stoi(quant_before));

  store_.reset();
  auto reopened = testing::open_or_die(path_);
  testing::expect_intact(reopened.db());
  EXPECT_EQ(scalar(reopened.db(), "SELECT COUNT(*) FROM chunks"), "1");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
