// The resident index: threshold and sizes, the fast path, incremental
// refresh against the store's rows, copies under a held snapshot, fallback
// to a full build with backfill, idle dropping and bad rows.
#include <cstdio>
#include <set>

#include "base/clock.hpp"
#include "dense_index/dense_fixture.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

TEST(DenseSizes, ShortlistAndRescoreFollowTheTotal) {
  struct Case {
    std::int64_t total;
    std::size_t shortlist, rescore;
  };
  for (const auto& c : {Case{25001, 2000, 200}, Case{300149, 2000, 200}, Case{300150, 2001, 200},
                        Case{450000, 3000, 300}, Case{900000, 6000, 600}, Case{50'000'000, 6000, 600}}) {
    EXPECT_EQ(dense_shortlist_size(c.total), c.shortlist) << c.total;
    EXPECT_EQ(dense_rescore_size(dense_shortlist_size(c.total)), c.rescore) << c.total;
  }
  EXPECT_EQ(dense_placeholders(1), "?");
  EXPECT_EQ(dense_placeholders(3), "?,?,?");
  EXPECT_EQ(dense_placeholders(500).size(), 999U);
}

std::set<std::int64_t> quant_rowids(sqlite3* db) {
  std::set<std::int64_t> out;
  for (const auto& r : column(db, "SELECT rowid FROM chunk_quant")) out.insert(std::stoll(r));
  return out;
}

void expect_matches_store(const QuantIndex& ix, sqlite3* db) {
  ASSERT_EQ(ix.codes.size(), ix.size());
  ASSERT_EQ(ix.slots.size(), ix.size());
  const std::set<std::int64_t> held(ix.qids.begin(), ix.qids.end());
  EXPECT_EQ(held.size(), ix.size()) << "a qid appears at most once";
  EXPECT_EQ(held, quant_rowids(db));
  // Every entry carries its chunk's versions.
  for (std::size_t i = 0; i < ix.size(); i += 97) {
    const auto q = std::to_string(ix.qids[i]);
    const auto removed = scalar(db, "SELECT IFNULL(c.version_removed, 'live') FROM chunk_quant q JOIN chunks c ON "
                                    "c.source_id = q.source_id AND c.id = q.chunk_id WHERE q.rowid = " + q);
    EXPECT_EQ(removed, ix.version_removed[i] == REMOVED_NEVER ? "live" : std::to_string(ix.version_removed[i]));
    // And its row's code.
    const auto code = ix.codes.code(i);
    std::string hex;
    for (auto b : code) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", b);
      hex += two;
    }
    EXPECT_EQ(scalar(db, "SELECT hex(binary) FROM chunk_quant WHERE rowid = " + q), hex) << q;
  }
}

TEST_F(LargeIndex, BuildsAboveTheThresholdAndDropsAtIt) {
  DenseCache cache;
  auto snap = dense_refresh(cache, store());
  ASSERT_OK(snap);
  ASSERT_TRUE(snap->index);
  EXPECT_EQ(snap->index->size(), 25001U);
  EXPECT_EQ(snap->index->entry_bytes(), 74U * 25001U);
  EXPECT_EQ(snap->shortlist, 2000U);
  EXPECT_EQ(snap->rescore, 200U);
  EXPECT_EQ(snap->index->source_ids, std::vector<std::string>{"s"});
  expect_matches_store(*snap->index, db());
  ASSERT_TRUE(cache.last_used());

  ASSERT_OK(store_remove_file(store(), "s", "f25.md", std::nullopt));  // total 25000
  auto below = dense_refresh(cache, store());
  ASSERT_OK(below);
  EXPECT_FALSE(below->index);
  EXPECT_FALSE(cache.current()) << "the held index is dropped at the threshold";
}

TEST_F(LargeIndex, UnchangedSourcesRunNoChunkStatement) {
  DenseCache cache;
  auto first = refreshed(cache);
  StatementTrace trace(db());
  auto second = refreshed(cache);
  EXPECT_EQ(first, second) << "the same published index";
  EXPECT_FALSE(trace.any_mentions("chunk_quant"));
  EXPECT_FALSE(trace.any_mentions("chunks c"));
  EXPECT_FALSE(trace.any_mentions("chunk_vectors"));
  EXPECT_EQ(trace.statements().size(), 2U);
}

TEST_F(LargeIndex, RefreshFollowsReindexPurgeRevokeAndNewSources) {
  DenseCache cache;
  auto before = refreshed(cache);
  ASSERT_TRUE(before);
  const std::int64_t pin = 1;  // a conversation keeps the old rows visible
  ASSERT_OK(store_write_file_chunks(store(), "s", "f3.md", file_chunks("s", 3, 1200, 1), pin));
  auto reindexed = refreshed(cache);
  ASSERT_TRUE(reindexed);
  EXPECT_EQ(reindexed->size(), 25001U + 1200U);
  expect_matches_store(*reindexed, db());
  std::size_t soft_removed = 0;
  for (auto v : reindexed->version_removed) soft_removed += v != REMOVED_NEVER;
  EXPECT_EQ(soft_removed, 1000U);
  // Entries that stay keep their positions' order; new ones are at the end.
  EXPECT_TRUE(std::equal(before->qids.begin(), before->qids.end(), reindexed->qids.begin()));

  ASSERT_OK(store_purge_removed_chunks(store()));
  auto purged = refreshed(cache);
  EXPECT_EQ(purged->size(), 25201U);
  expect_matches_store(*purged, db());

  // A new source without rows gets no slot; one with rows gets the next.
  ASSERT_OK(store_upsert_source(store(), "empty", "empty", "local_only"));
  ASSERT_OK(store_upsert_source(store(), "t", "t", "local_only"));
  ASSERT_OK(store_write_file_chunks(store(), "t", "f30.md", file_chunks("t", 30, 5), std::nullopt));
  auto grown = refreshed(cache);
  EXPECT_EQ(grown->source_ids, (std::vector<std::string>{"s", "t"}));
  EXPECT_EQ(grown->slots.back(), 1U);
  expect_matches_store(*grown, db());

  // Revoking "s" removes its rows; its slot stays and "t" keeps slot 1.
  ASSERT_OK(store_revoke_folder(store(), "s"));
  ASSERT_OK(store_write_file_chunks(store(), "t", "f31.md", file_chunks("t", 31, 25001), std::nullopt));
  auto revoked = refreshed(cache);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->source_ids, (std::vector<std::string>{"s", "t"}));
  for (auto s : revoked->slots) ASSERT_EQ(s, 1U);
  expect_matches_store(*revoked, db());
}

TEST_F(LargeIndex, HeldSnapshotKeepsItsIndexWhileACopyIsPublished) {
  DenseCache cache;
  auto held = refreshed(cache);
  const auto held_qids = held->qids;
  ASSERT_OK(store_write_file_chunks(store(), "s", "f7.md", file_chunks("s", 7, 1010, 2), std::nullopt));
  auto next = refreshed(cache);
  ASSERT_TRUE(next);
  EXPECT_NE(held.get(), next.get());
  EXPECT_EQ(held->qids, held_qids) << "the published value never changes";
  EXPECT_EQ(held->size(), 25001U);
  EXPECT_EQ(next->size(), 25011U);
  // The search on the old snapshot still completes.
  auto hits = dense_rescore(store(), *held, seeded_vector(seed_of(1, 1)), 5, std::nullopt, 2000, 200);
  ASSERT_OK(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().id, "f1-1");
}

// Denies the first read of chunk_quant prepared after it is armed.
int deny_once(void* armed, int action, const char* table, const char*, const char*, const char*) {
  auto* flag = static_cast<bool*>(armed);
  if (action == SQLITE_READ && *flag && table != nullptr && std::string_view(table) == "chunk_quant") {
    *flag = false;
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

TEST_F(LargeIndex, FailingIncrementalStatementFallsBackToAFullBuild) {
  DenseCache cache;
  ASSERT_TRUE(refreshed(cache));
  ASSERT_OK(store_write_file_chunks(store(), "s", "f2.md", file_chunks("s", 2, 1010, 3), std::nullopt));
  bool armed = true;
  sqlite3_set_authorizer(db(), deny_once, &armed);
  auto snap = dense_refresh(cache, store());
  sqlite3_set_authorizer(db(), nullptr, nullptr);
  EXPECT_FALSE(armed) << "the incremental statement was refused";
  ASSERT_OK(snap);
  ASSERT_TRUE(snap->index);
  EXPECT_EQ(snap->index->size(), 25011U);
  expect_matches_store(*snap->index, db());
}

TEST_F(LargeIndex, FullBuildBackfillsMissingRowsInOneTransaction) {
  exec(db(), "DELETE FROM chunk_quant WHERE rowid % 3 = 0");
  const auto missing = scalar(db(), "SELECT COUNT(*) FROM chunk_vectors v LEFT JOIN chunk_quant q ON q.source_id = "
                                    "v.source_id AND q.chunk_id = v.chunk_id WHERE q.chunk_id IS NULL");
  ASSERT_NE(missing, "0");
  DenseCache cache;
  StatementTrace trace(db());
  auto ix = refreshed(cache);
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->size(), 25001U);
  expect_matches_store(*ix, db());
  EXPECT_EQ(std::count(trace.statements().begin(), trace.statements().end(), "BEGIN DEFERRED"), 1);
  // The backfilled rows hold the codes of their vectors.
  auto hits = dense_rescore(store(), *ix, seeded_vector(seed_of(0, 3)), 1, std::nullopt, 2000, 200);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1U);
  EXPECT_EQ(hits->front().id, "f0-3");
}

TEST_F(LargeIndex, DropIfIdleOnTheInjectedClock) {
  ManualClock clock;
  DenseCache cache(clock);
  const auto idle = std::chrono::seconds(300);
  QuantIndex::drop_if_idle(cache, idle);  // before any use: nothing
  EXPECT_FALSE(cache.last_used());
  ASSERT_TRUE(refreshed(cache));
  clock.advance(idle - std::chrono::nanoseconds(1));
  QuantIndex::drop_if_idle(cache, idle);
  EXPECT_TRUE(cache.current());
  clock.advance(std::chrono::nanoseconds(1));
  QuantIndex::drop_if_idle(cache, idle);
  EXPECT_FALSE(cache.current()) << "exactly the limit counts as idle";
  exec(db(), "DELETE FROM chunk_quant WHERE rowid < 100");
  auto rebuilt = refreshed(cache);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->size(), 25001U) << "the rebuild backfills";
}

TEST_F(LargeIndex, CodesOfAnotherLengthAreLeftOut) {
  exec(db(), "UPDATE chunk_quant SET binary = zeroblob(0) WHERE rowid = 1");
  exec(db(), "UPDATE chunk_quant SET binary = zeroblob(47) WHERE rowid = 2");
  exec(db(), "UPDATE chunk_quant SET binary = zeroblob(49) WHERE rowid = 3");
  DenseCache cache;
  auto ix = refreshed(cache);
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->size(), 24998U);
  EXPECT_EQ(std::count(ix->qids.begin(), ix->qids.end(), 2), 0);
  EXPECT_EQ(ix->codes.size(), ix->size());
  // The same in a refresh: a new row of another length is skipped.
  ASSERT_OK(store_write_file_chunks(store(), "s", "f4.md", file_chunks("s", 4, 1000, 4), std::nullopt));
  exec(db(), "UPDATE chunk_quant SET binary = zeroblob(49) WHERE rowid = (SELECT MAX(rowid) FROM chunk_quant)");
  auto next = refreshed(cache);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 24997U);
  EXPECT_EQ(next->codes.size(), next->size());
}

TEST_F(LargeIndex, MoreSourcesThanSlotsUseTheExactScanUntilSourcesChange) {
  // 65,537 sources with one row each, beside the others.
  const std::string series = "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 65537) ";
  exec(db(), "BEGIN");
  exec(db(), series + "INSERT INTO sources (id, display_path, sync_mode) SELECT 'x' || v, 'x', 'local_only' FROM n");
  exec(db(), series + "INSERT INTO chunks (id, source_id, relative_path, ordinal, text) "
                      "SELECT 'c', 'x' || v, 'a.md', 0, 'x' FROM n");
  exec(db(), series + "INSERT INTO chunk_quant (source_id, chunk_id, binary, int8, scale) "
                      "SELECT 'x' || v, 'c', zeroblob(48), zeroblob(384), 1.0 FROM n");
  exec(db(), "COMMIT");
  DenseCache cache;
  auto snap = dense_refresh(cache, store());
  ASSERT_OK(snap);
  EXPECT_FALSE(snap->index);
  StatementTrace trace(db());
  ASSERT_OK(dense_refresh(cache, store()));
  EXPECT_FALSE(trace.any_mentions("chunk_quant")) << "no build is tried again";
  auto hits = search_passages(store(), &cache, "passage", seeded_vector(seed_of(9, 9)), 3, std::nullopt);
  ASSERT_OK(hits);
}

TEST_F(LargeIndex, ScaleOfTheWrongTypeFailsTheRescoring) {
  DenseCache cache;
  auto ix = refreshed(cache);
  const auto query = seeded_vector(seed_of(5, 5));
  for (const char* bad : {"'half'", "x'00'"}) {
    exec(db(), std::string("UPDATE chunk_quant SET scale = ") + bad);
    auto hits = dense_rescore(store(), *ix, query, 40, std::nullopt, 2000, 200);
    ASSERT_FALSE(hits.has_value()) << bad;
    EXPECT_NE(hits.error().message.find("Invalid column type"), std::string::npos) << hits.error().message;
    auto searched = search_passages(store(), &cache, "passage", query, 5, std::nullopt);
    EXPECT_FALSE(searched.has_value()) << "no fallback on an error";
  }
  exec(db(), "UPDATE chunk_quant SET scale = 1");
  EXPECT_OK(dense_rescore(store(), *ix, query, 40, std::nullopt, 2000, 200));
}

// The connection reads the file through a mapping while the resident index
// serves it, and the rescoring gives the same hits, order and values either
// way, also with a pin that keeps soft-removed rows visible.
TEST_F(LargeIndex, MappedReadsWhileResidentLeaveTheHitsAsTheyWere) {
  auto mapped = [&] { return std::stoll(scalar(db(), "PRAGMA mmap_size")); };
  EXPECT_EQ(mapped(), 0) << "a store opens without a mapping";
  // A conversation pinned before f4 is written again still sees its old rows.
  const std::int64_t pin = std::stoll(scalar(db(), "SELECT current_version FROM sources WHERE id = 's'"));
  ASSERT_OK(store_write_file_chunks(store(), "s", "f4.md", file_chunks("s", 4, 1000, 1), pin));
  DenseCache cache;
  auto ix = refreshed(cache);
  ASSERT_TRUE(ix);
  EXPECT_GT(mapped(), 0);
  const Pins pinned = SourcePins{{"s", pin}};
  for (const Pins& pins : {Pins{}, pinned}) {
    for (auto [file, k] : {std::pair{0, 0}, std::pair{4, 17}, std::pair{19, 999}}) {
      const auto query = seeded_vector(seed_of(file, k));
      ASSERT_OK(store_set_mapped_reads(store(), true));
      auto through_mapping = dense_rescore(store(), *ix, query, 40, pins, 2000, 200);
      ASSERT_OK(store_set_mapped_reads(store(), false));
      EXPECT_EQ(mapped(), 0);
      auto through_reads = dense_rescore(store(), *ix, query, 40, pins, 2000, 200);
      ASSERT_OK(through_mapping);
      ASSERT_OK(through_reads);
      EXPECT_EQ(through_mapping->size(), 40U);
      EXPECT_EQ(*through_mapping, *through_reads) << file << "-" << k;
    }
  }
  EXPECT_TRUE(refreshed(cache));
  EXPECT_GT(mapped(), 0) << "the next search maps again";
  ASSERT_OK(store_remove_file(store(), "s", "f25.md", std::nullopt));
  ASSERT_OK(store_purge_removed_chunks(store()));
  EXPECT_FALSE(refreshed(cache));
  EXPECT_EQ(mapped(), 0) << "no resident index, no mapping";
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing
