// The resident dense index over a store just above the size at which it stays
// in memory: dropped by an idle pass (the store's mapped reads with it), a
// wipe and the forgetting of the synced bases (only when that succeeded) or
// of one of them. The store is written once and copied for each test. Below that size the exact arm's resident
// vectors go with the same idle pass.
#include <sqlite3.h>

#include <random>

#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/search/hybrid.hpp"
#include "retrieval/source_bundles.hpp"
#include "state_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using local_retrieval::MachineProfile;
using local_retrieval::MemoryProbe;

class ResidentIndexTest : public RetrievalStateTest {
 protected:
  static void SetUpTestSuite() {
    template_dir_ = new TempDir();
    auto store = local_retrieval::store_open(template_path());
    ASSERT_TRUE(store.has_value());
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    ASSERT_OK(local_retrieval::store_upsert_source(*store, "s", "/kept/s", "local_only"));
    const int files = static_cast<int>(local_retrieval::RESIDENT_THRESHOLD / 1000) + 1;
    for (int f = 0; f < files; ++f) {
      const std::string path = "f" + std::to_string(f) + ".md";
      std::vector<local_retrieval::ChunkInput> items;
      for (int k = 0; k < 1000; ++k) {
        std::vector<float> v(inference::kEmbeddingDim);
        for (float& x : v) x = normal(rng);
        const std::string id = "f" + std::to_string(f) + "-" + std::to_string(k);
        items.push_back(local_retrieval::testing::chunk("s", path, id, "passage " + id, k, std::move(v)));
      }
      ASSERT_OK(local_retrieval::store_write_file_chunks(*store, "s", path, items, std::nullopt));
    }
    for (const char* base : {"base1", "base2"}) {
      ASSERT_OK(local_retrieval::store_upsert_source(*store, base, base, "full"));
      ASSERT_OK(local_retrieval::store_write_file_chunks(
          *store, base, "b.md", {local_retrieval::testing::chunk(base, "b.md", "b1", "synced text")}, std::nullopt));
    }
  }
  static void TearDownTestSuite() {
    delete template_dir_;
    template_dir_ = nullptr;
  }
  static fs::path template_path() { return template_dir_->path() / "local-retrieval.sqlite3"; }

  void SetUp() override {
    const fs::path copy = dir_ / "resident.sqlite3";
    fs::copy_file(template_path(), copy);
    auto store = local_retrieval::store_open(copy);
    ASSERT_TRUE(store.has_value());
    state_ = std::make_shared<RetrievalState>(std::move(*store), state_clock_);
    auto index = state_->local_index.lock();
    auto snapshot = local_retrieval::dense_refresh(state_->dense_cache, **index);
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_NE(snapshot->index, nullptr);
  }
  bool resident() { return state_->dense_cache.current() != nullptr; }
  // The store connection's mapping of the file, in bytes.
  std::int64_t mapped_bytes() {
    auto index = state_->local_index.lock();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2((*index)->db(), "PRAGMA mmap_size", -1, &st, nullptr);
    const std::int64_t bytes = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return bytes;
  }

  static inline TempDir* template_dir_ = nullptr;
};

TEST_F(ResidentIndexTest, APassDropsTheDenseCacheWhenIdleForTheLimit) {
  const MachineProfile strong{8, 17179869184ull, 0, false};
  EXPECT_GT(mapped_bytes(), 0) << "the resident index's store reads through a mapping";
  state_clock_.advance(299s);
  (void)idle_unload_pass(*state_, false, MemoryProbe{}, strong);
  (void)idle_unload_pass(*state_, true, MemoryProbe{0, 0, true}, strong);  // capturing: nothing
  EXPECT_TRUE(resident());
  EXPECT_GT(mapped_bytes(), 0);
  state_clock_.advance(1s);
  (void)idle_unload_pass(*state_, false, MemoryProbe{}, strong);
  EXPECT_FALSE(resident());
  EXPECT_EQ(mapped_bytes(), 0) << "the mapped pages go with the index";
}

// Below the threshold the exact arm's resident vectors go with the same pass.
class IdleVectorCopyTest : public RetrievalStateTest {};

TEST_F(IdleVectorCopyTest, APassDropsTheExactArmsVectorsWhenIdleForTheLimit) {
  const MachineProfile strong{8, 17179869184ull, 0, false};
  {
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_OK(local_retrieval::store_upsert_source(**index, "s", "/kept/s", "local_only"));
    ASSERT_OK(local_retrieval::store_write_file_chunks(
        **index, "s", "a.md", {local_retrieval::testing::chunk("s", "a.md", "a1", "passage")}, std::nullopt));
    ASSERT_OK(local_retrieval::search_passages(**index, &state_->dense_cache, "passage", std::vector<float>{0.5F, -1.0F},
                                               5, std::nullopt));
  }
  ASSERT_NE(state_->dense_cache.vector_copy_bytes(), 0u);
  state_clock_.advance(299s);
  (void)idle_unload_pass(*state_, false, MemoryProbe{}, strong);
  EXPECT_NE(state_->dense_cache.vector_copy_bytes(), 0u);
  state_clock_.advance(1s);
  (void)idle_unload_pass(*state_, false, MemoryProbe{}, strong);
  EXPECT_EQ(state_->dense_cache.vector_copy_bytes(), 0u);
}

TEST_F(ResidentIndexTest, AWipeDropsTheDenseCache) {
  ASSERT_TRUE(state_->wipe_local_index({}).has_value());
  EXPECT_FALSE(resident());
}

TEST_F(ResidentIndexTest, ForgettingTheSyncedBasesCountsThemAndDropsTheDenseCache) {
  EXPECT_EQ(state_->synced_bundle_ids(), (std::vector<std::string>{"base1", "base2"}));
  auto forgotten = state_->forget_synced_bundles();
  ASSERT_TRUE(forgotten.has_value()) << forgotten.error();
  EXPECT_EQ(*forgotten, 2u);
  EXPECT_FALSE(resident());
  EXPECT_EQ(state_->synced_bundle_ids(), std::vector<std::string>{});
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chunks WHERE source_id LIKE 'base%'"), "0");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sources WHERE id = 's'"), "1");
}

TEST_F(ResidentIndexTest, AFailedForgetKeepsTheDenseCacheAndAnswersTheStoreText) {
  exec(db(), "DROP TABLE bundle_staging");
  auto forgotten = state_->forget_synced_bundles();
  ASSERT_FALSE(forgotten.has_value());
  EXPECT_EQ(forgotten.error(), "no such table: bundle_staging");
  EXPECT_TRUE(resident());
}

TEST_F(ResidentIndexTest, ForgettingOneSyncedBaseDropsTheDenseCacheAndAKeptFolderIdKeepsIt) {
  auto kept = forget_bundle(*app_, *state_, nullptr, "s");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(resident());
  auto base = forget_bundle(*app_, *state_, nullptr, "base1");
  ASSERT_TRUE(base.has_value()) << base.error();
  EXPECT_TRUE(*base);
  EXPECT_FALSE(resident());
  EXPECT_EQ(state_->synced_bundle_ids(), std::vector<std::string>{"base2"});
}

TEST_F(ResidentIndexTest, SyncedBaseCallsNameAPoisonedIndex) {
  poison(state_->local_index);
  EXPECT_EQ(state_->forget_synced_bundles().error(), "local index lock poisoned");
  EXPECT_EQ(state_->synced_bundle_ids().error(), "local index lock poisoned");
  EXPECT_TRUE(resident());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
