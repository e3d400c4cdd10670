// The folder rescan worker over a real watcher and store: holds for a live
// session and a low battery, the wake and periodic catch-ups, a revoked
// folder's work dropped, work put back with doubling pauses while the
// embedder cannot load, stopped workers ending, and searches and a stop
// while the folder's root does not answer. These use a loader that fails, so
// no model runs.
#include <future>

#include "folder_fixture.hpp"
#include "local-retrieval/store/listings.hpp"
#include "retrieval/passages.hpp"
#include "test-support/held_call.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

class RescanWorkerTest : public FolderGrantTest {
 protected:
  void SetUp() override {
    fail_loads_ = true;
    id_ = record_kept(root_);
    status_ = spawn_worker(id_, root_);
    ASSERT_TRUE(status_);
  }
  bool pending_held(std::uint64_t files, std::uint8_t held) {
    return eventually([&] { return status_->pending_files == files && status_->held_for == held; }, 10s);
  }

  std::string id_;
  std::shared_ptr<RescanStatus> status_;
};

TEST_F(RescanWorkerTest, ALiveSessionHoldsTheWorkUntilItEnds) {
  live_session_ = true;
  write_text(root_ / "notes.txt", "a changed note");
  EXPECT_TRUE(pending_held(1, 1));
  EXPECT_EQ(loads_, 0);
  live_session_ = false;
  EXPECT_TRUE(eventually([&] { return loads_ > 0; }, 10s));
}

TEST_F(RescanWorkerTest, HeldChangesCountTheFilesThatChangedAndAreThereOrTheIndexHolds) {
  live_session_ = true;
  {
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(local_retrieval::store_upsert_file_hash(**index, id_, "kept.txt", "h").has_value());
  }
  write_text(root_ / "kept.txt", "an indexed file");
  write_text(root_ / "notes.txt", "a note written in place");
  ASSERT_TRUE(pending_held(2, 1));
  // An atomic save: a temporary file beside the note, renamed over it.
  write_text(root_ / ".notes.txt.tmp", "the note saved again");
  ASSERT_TRUE(pending_held(3, 1));
  fs::rename(root_ / ".notes.txt.tmp", root_ / "notes.txt");
  EXPECT_TRUE(pending_held(2, 1)) << "the temporary file is gone, the note counts once";
  // A file written and removed again before the pass changed nothing.
  write_text(root_ / "sedAbc123", "scratch");
  ASSERT_TRUE(pending_held(3, 1));
  fs::remove(root_ / "sedAbc123");
  EXPECT_TRUE(pending_held(2, 1));
  // A file the index holds, removed, is a change still to take in: counted
  // when the file written after it is.
  fs::remove(root_ / "kept.txt");
  write_text(root_ / "after.txt", "written after the removal");
  EXPECT_TRUE(pending_held(3, 1));
  EXPECT_EQ(loads_, 0);
}

TEST_F(RescanWorkerTest, ALowBatteryHoldsTheWork) {
  low_battery_ = true;
  write_text(root_ / "notes.txt", "a changed note");
  EXPECT_TRUE(pending_held(1, 2));
  EXPECT_EQ(loads_, 0);
  low_battery_ = false;
  EXPECT_TRUE(eventually([&] { return loads_ > 0; }, 10s));
}

TEST_F(RescanWorkerTest, AFailedLoadPutsTheWorkBackAndRetriesAfterDoublingPauses) {
  write_text(root_ / "notes.txt", "a changed note");
  ASSERT_TRUE(eventually([&] { return loads_ == 1; }, 10s));
  EXPECT_TRUE(pending_held(1, 0));  // put back, not held
  std::this_thread::sleep_for(200ms);  // many rounds, no time passed
  EXPECT_EQ(loads_, 1);
  folder_clock_.advance(2s);
  ASSERT_TRUE(eventually([&] { return loads_ == 2; }, 10s));
  folder_clock_.advance(2s);  // the second pause is 4 s
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(loads_, 2);
  folder_clock_.advance(2s);
  ASSERT_TRUE(eventually([&] { return loads_ == 3; }, 10s));
  EXPECT_EQ(status_->pending_files, 1u);
  EXPECT_EQ(count_events(records::event::kFolderReindexBatch), 0u);
}

TEST_F(RescanWorkerTest, AWallClockJumpIsAWakeCatchUpAndSixHoursArePeriodic) {
  // The worker read both clocks when it was spawned, before this jump.
  folder_clock_.set_wall(folder_clock_.wall_now() + 120s);
  EXPECT_TRUE(eventually([&] { return count_events(records::event::kFolderCatchUp, "\"wake\"") == 1; }, 10s));
  folder_clock_.advance(21'600s);
  EXPECT_TRUE(eventually([&] { return count_events(records::event::kFolderCatchUp, "\"periodic\"") == 1; }, 10s));
  EXPECT_EQ(count_events(records::event::kFolderCatchUp), 2u);
}

TEST_F(RescanWorkerTest, ARevokedFolderWorkIsDroppedWithoutAnEvent) {
  {
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(local_retrieval::store_revoke_folder(**index, id_).value_or(false));
  }
  write_text(root_ / "notes.txt", "a changed note");
  // The change arrives, is taken and dropped: nothing stays pending, nothing loads.
  std::this_thread::sleep_for(services_->debounce * 5);
  EXPECT_TRUE(pending_held(0, 0));
  EXPECT_EQ(loads_, 0);
  EXPECT_EQ(count_events(records::event::kFolderReindexBatch), 0u);
}

TEST_F(RescanWorkerTest, KeepingAgainStopsTheEarlierWorkerAndARevokedOneIsStoppedAtOnce) {
  const auto first = entry_of(id_);
  auto watch = start_folder_watcher(root_, services_->debounce);
  ASSERT_TRUE(watch.has_value());
  ASSERT_TRUE(spawn_folder_rescan(state_, *app_, id_, root_, std::move(*watch)).has_value());
  EXPECT_TRUE(first->stop->load());
  const auto second = entry_of(id_);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->stop->load());
  EXPECT_TRUE(eventually([&] { return first->status.use_count() == 2; }));  // the worker let go

  {
    auto index = state_->local_index.lock();
    ASSERT_TRUE(local_retrieval::store_revoke_folder(**index, id_).value_or(false));
  }
  auto again = start_folder_watcher(root_, services_->debounce);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(spawn_folder_rescan(state_, *app_, id_, root_, std::move(*again)).has_value());
  EXPECT_TRUE(second->stop->load());
  EXPECT_FALSE(entry_of(id_).has_value());
  // The stopped workers end within a round: the second lets go of its
  // status (this copy is the last), the third of the state.
  EXPECT_TRUE(eventually([&] { return second->status.use_count() == 1; }));
  EXPECT_TRUE(workers_let_go());
}

// A kept folder whose root stops answering, as a hard-mounted network share
// does, while its worker's first round looks at it, bounded as the program
// bounds it or for longer than any test runs.
class HungRootTest : public FolderGrantTest {
 protected:
  explicit HungRootTest(std::chrono::nanoseconds bound = local_retrieval::ROOT_CHECK_TIMEOUT) {
    services_->run_env.root_check_timeout = bound;
  }
  void SetUp() override {
    fail_loads_ = true;
    id_ = record_kept(root_);
    write_file(id_, "notes.md", {"n1"});
    services_->run_env.root_facts = [held = held_](const fs::path& root) {
      held->pass();
      return local_retrieval::read_root_facts(root);
    };
    status_ = spawn_worker(id_, root_);
    ASSERT_TRUE(status_);
    ASSERT_TRUE(held_->wait_held(60s));
  }
  ~HungRootTest() override {
    EXPECT_TRUE(held_->open(60s));
    status_.reset();
    stop_workers();
    EXPECT_TRUE(workers_let_go());
  }

  std::shared_ptr<bv::testing::HeldCall> held_ = std::make_shared<bv::testing::HeldCall>();
  std::string id_;
  std::shared_ptr<RescanStatus> status_;
};

class HungRootSearchTest : public HungRootTest {
 protected:
  HungRootSearchTest() : HungRootTest(std::chrono::minutes(10)) {}
};

TEST_F(HungRootSearchTest, ASearchAnswersWhileTheRootDoesNotAnswer) {
  auto search = std::async(std::launch::async, [&] {
    return retrieve_passages_for_vector(*state_, *app_, "text", std::vector<float>{0.5F, -1.0F}, 5, false);
  });
  const bool answered = search.wait_for(1s) == std::future_status::ready;
  ASSERT_TRUE(held_->open(60s));  // before the search is waited for, whatever it did
  EXPECT_TRUE(answered) << "the search waited for the root";
  auto hits = search.get();
  ASSERT_TRUE(hits.has_value()) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].relative_path, "notes.md");
}

TEST_F(HungRootTest, AStoppedWorkerEndsWhileItsRootDoesNotAnswer) {
  {
    auto registry = state_->watcher_registry.lock();
    ASSERT_TRUE(registry.has_value());
    auto it = (*registry)->find(id_);
    ASSERT_NE(it, (*registry)->end());
    it->second.stop->store(true);
    (*registry)->erase(it);
  }
  EXPECT_TRUE(eventually([&] { return status_.use_count() == 1; }));  // the worker let go
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
