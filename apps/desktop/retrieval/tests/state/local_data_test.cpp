// The wipe of the local index and the egress ledger rows, over a real store.
#include <thread>

#include "base/channel.hpp"
#include "egress/ledger_writer.hpp"
#include "state_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

class LocalDataTest : public RetrievalStateTest {
 protected:
  std::shared_ptr<std::atomic<bool>> register_worker(const std::string& source_id) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    (**state_->watcher_registry.lock())[source_id] = WatcherEntry{stop, std::make_shared<RescanStatus>()};
    return stop;
  }
  void fill() {
    add_source("folder");
    write_file("folder", "a.md", {"a1", "a2"});
    ASSERT_TRUE(state_->record_egress("model-host", "inbound", 1200, "On-device AI: ranking model", "model").has_value());
    ASSERT_TRUE(state_->begin_live_session().has_value());
    (*state_->rerank_scores.lock())->put("k1", {0.5});
    (*state_->answer_check_scores.lock())->put("k2", {0.25});
  }
  std::string rows(const std::string& table) { return scalar(db(), "SELECT COUNT(*) FROM " + table); }
  std::size_t cached(Guarded<ScoreCache>& cache) { return (*cache.lock())->entries().size(); }
};

TEST_F(LocalDataTest, AWipeKeepingTheLedgerKeepsItsRowsAndEmptiesTheRest) {
  fill();
  const std::vector<std::string> keep = {"egress_ledger"};
  ASSERT_TRUE(state_->wipe_local_index(keep).has_value());
  EXPECT_EQ(rows("chunks"), "0");
  EXPECT_EQ(rows("sources"), "0");
  EXPECT_EQ(rows("egress_ledger"), "1");
  EXPECT_FALSE(pinned());
  EXPECT_EQ(cached(state_->rerank_scores), 0u);
  EXPECT_EQ(cached(state_->answer_check_scores), 0u);

  ASSERT_TRUE(state_->wipe_local_index({}).has_value());
  EXPECT_EQ(rows("egress_ledger"), "0");
}

TEST_F(LocalDataTest, AWipeStopsEveryRegisteredFolderWorker) {
  auto first = register_worker("one"), second = register_worker("two");
  ASSERT_TRUE(state_->wipe_local_index({}).has_value());
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
  EXPECT_TRUE((*state_->watcher_registry.lock())->empty());
}

TEST_F(LocalDataTest, AWipeSkipsAPoisonedScoreCache) {
  fill();
  poison(state_->rerank_scores);
  ASSERT_TRUE(state_->wipe_local_index({}).has_value());
  EXPECT_EQ(cached(state_->answer_check_scores), 0u);
  EXPECT_EQ(rows("chunks"), "0");
}

TEST_F(LocalDataTest, AWipeStoppedByAPoisonedLockLeavesTheEarlierStepsDone) {
  fill();
  auto stop = register_worker("one");
  poison(state_->session_pin);
  auto wiped = state_->wipe_local_index({});
  ASSERT_FALSE(wiped.has_value());
  EXPECT_EQ(wiped.error(), "session pin lock poisoned");
  EXPECT_TRUE(*stop);
  EXPECT_TRUE((*state_->watcher_registry.lock())->empty());
  // The later steps did not run.
  EXPECT_EQ(cached(state_->rerank_scores), 1u);
  EXPECT_EQ(rows("chunks"), "2");
}

TEST_F(LocalDataTest, APoisonedIndexStopsTheWipeBeforeTheStore) {
  fill();
  poison(state_->local_index);
  EXPECT_EQ(state_->wipe_local_index({}).error(), "local index lock poisoned");
  EXPECT_FALSE(pinned());
  EXPECT_EQ(cached(state_->rerank_scores), 0u);
}

TEST_F(LocalDataTest, APoisonedRegistryStopsTheWipeAtOnce) {
  fill();
  poison(state_->watcher_registry);
  EXPECT_EQ(state_->wipe_local_index({}).error(), "watcher registry lock poisoned");
  EXPECT_TRUE(pinned());
  EXPECT_EQ(rows("chunks"), "2");
}

TEST_F(LocalDataTest, APoisonedScoreCacheIsNamedToItsUsers) {
  poison(state_->answer_check_scores);
  auto held = lock_part(state_->answer_check_scores);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), "score cache lock poisoned");
  EXPECT_TRUE(lock_part(state_->rerank_scores).has_value());
}

TEST_F(LocalDataTest, RecordEgressStoresOneRowPerKnownCategory) {
  for (const char* category : {"content", "account", "model", "encrypted"})
    ASSERT_TRUE(state_->record_egress("relay", "outbound", 10, "purpose", category).has_value()) << category;
  EXPECT_EQ(column(db(), "SELECT category FROM egress_ledger ORDER BY id"),
            (std::vector<std::string>{"content", "account", "model", "encrypted"}));
  EXPECT_EQ(scalar(db(), "SELECT destination || ' ' || direction || ' ' || byte_count || ' ' || purpose "
                         "FROM egress_ledger ORDER BY id LIMIT 1"),
            "relay outbound 10 purpose");
}

TEST_F(LocalDataTest, RecordEgressRefusesAnUnknownCategoryAndWritesNoRow) {
  for (const char* category : {"other", "Model", ""}) {
    auto recorded = state_->record_egress("relay", "outbound", 10, "purpose", category);
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(recorded.error(), std::string("unknown egress category: ") + category);
  }
  EXPECT_EQ(rows("egress_ledger"), "0");
}

TEST_F(LocalDataTest, RecordEgressStoresAHugeCountAsTheLargestSignedValue) {
  ASSERT_TRUE(state_->record_egress("relay", "inbound", UINT64_MAX, "purpose", "content").has_value());
  EXPECT_EQ(scalar(db(), "SELECT byte_count FROM egress_ledger"), "9223372036854775807");
}

TEST_F(LocalDataTest, RecordEgressNamesAPoisonedIndex) {
  poison(state_->local_index);
  EXPECT_EQ(state_->record_egress("relay", "inbound", 1, "purpose", "content").error(), "local index lock poisoned");
}

TEST_F(LocalDataTest, TheLedgerWritersRowsArriveThroughRecordEgress) {
  auto [sender, receiver] = make_channel<egress::EgressEvent>();
  std::thread writer = egress::spawn_egress_ledger_writer(std::move(receiver), egress_ledger_store(state_));
  sender.send(egress::EgressEvent{"model-host", "On-device AI: search model", 4096, egress::EgressCategory::Model,
                                  egress::EgressDirection::Inbound});
  sender.send(egress::EgressEvent{"relay", "Sarvam relay", 77, egress::EgressCategory::Encrypted,
                                  egress::EgressDirection::Outbound});
  { auto gone = std::move(sender); }
  writer.join();
  EXPECT_EQ(column(db(), "SELECT destination || ' ' || direction || ' ' || byte_count || ' ' || category "
                         "FROM egress_ledger ORDER BY id"),
            (std::vector<std::string>{"model-host inbound 4096 model", "relay outbound 77 encrypted"}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
