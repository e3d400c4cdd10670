// Keeping and dropping a folder with the generated tiny embedder: the status
// of the first run, keeping again, a revoke during the first run, the pause
// pair before the first batch, a watched edit reaching the index, revoking,
// the estimate without a model, and the launch catch-up, with a root that
// is out of reach at launch and answers later.
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "folder-index/reach.hpp"
#include "folder_fixture.hpp"
#include "folder-index/estimate.hpp"
#include "folder-index/walk.hpp"
#include "local-retrieval/indexer/index_runs.hpp"
#include "local-retrieval/indexer/root_probe.hpp"
#include "records/writer.hpp"
#include "retrieval/folder_status.hpp"
#include "retrieval/passages.hpp"
#include "test-support/held_call.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

namespace lr = local_retrieval;

class KeepFolderTest : public FolderGrantTest {
 protected:
  void SetUp() override {
    use_generated_models();
    install(ModelId::Embedder);
  }
  std::string chunk_texts(const std::string& id) {
    return scalar(db(), "SELECT group_concat(text, '|') FROM chunks WHERE source_id = '" + id +
                            "' AND version_removed IS NULL");
  }
};

TEST_F(KeepFolderTest, KeepingAnswersTheFirstRunsStatusAndKeepingAgainReplacesTheWorker) {
  write_text(kept_ / "a.md", "# Plan\n\nThe team reviewed the quarterly plan and the open questions.\n");
  write_text(kept_ / "b.txt", "Next steps for the launch review.\n");
  write_text(kept_ / ".env", "API_KEY=secret\n");
  const std::string root = picked_root();
  run_in_child([&] {
    load_engine();
    auto created = create_folder_grant(*app_, state_, picks_, root, "~/kept");
    ASSERT_TRUE(created.has_value()) << created.error();
    const records::FolderGrantStatus& s = created->status;
    EXPECT_EQ(s.source_id, folder_source_id(root_));
    EXPECT_EQ(s.source_id.size(), 64u);
    EXPECT_EQ(s.display_path, "~/kept");
    EXPECT_EQ(s.file_count, 2u);
    EXPECT_GT(s.chunk_count, 0u);
    EXPECT_EQ(s.failed_file_count, 0u);
    EXPECT_TRUE(s.scan_duration_ms.has_value());
    EXPECT_FALSE(s.last_indexed_at.has_value());
    EXPECT_FALSE(s.waiting.has_value());
    EXPECT_FALSE(s.reading.has_value());
    EXPECT_FALSE(s.unreachable);
    const std::string json = records::to_json(s);
    const std::vector<std::string> keys = {
        "source_id",   "display_path", "file_count",        "chunk_count",     "failed_file_count",
        "scan_duration_ms", "cloud_read_grant_id", "skipped_files", "failed_files", "last_indexed_at",
        "waiting",     "reading",      "hard_pages",        "hard_file_count", "cloud_reading",
        "cloud_read_pages", "masked_files", "masked_file_count", "code_reads_low", "unreachable"};
    std::size_t at = 0;
    for (const auto& key : keys) {
      const auto found = json.find("\"" + key + "\":", at);
      ASSERT_NE(found, std::string::npos) << key << " in order in " << json;
      at = found;
    }
    EXPECT_NE(chunk_texts(s.source_id).find("quarterly plan"), std::string::npos);
    EXPECT_GE(count_events(records::event::kFolderIndexProgress, s.source_id), 1u);
    const auto first = entry_of(s.source_id);
    ASSERT_TRUE(first.has_value());

    auto again = create_folder_grant(*app_, state_, picks_, (dir_ / "kept" / ".." / "kept").string(), "Kept");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->status.source_id, s.source_id);
    EXPECT_EQ(scalar(db(), "SELECT display_path FROM sources WHERE id = '" + s.source_id + "'"), "Kept");
    EXPECT_TRUE(first->stop->load());
    stop_workers();
  });
}

TEST_F(KeepFolderTest, APinBeforeTheFirstBatchPausesThenARevokeEndsTheRun) {
  write_text(kept_ / "a.txt", "The quarterly plan.\n");
  const std::string root = picked_root();
  run_in_child([&] {
    load_engine();
    live_session_ = true;
    std::optional<Result<FolderGrantCreated>> created;
    std::thread keeping([&] { created = create_folder_grant(*app_, state_, picks_, root, "kept"); });
    ASSERT_TRUE(eventually([&] { return count_events(records::event::kFolderIndexPaused) == 1; }));
    EXPECT_EQ(count_events(records::event::kFolderIndexPaused, R"("paused":true,"reason":"live_session")"), 1u);
    EXPECT_EQ(count_events(records::event::kFolderIndexProgress), 0u);
    const std::string id = folder_source_id(root_);
    ASSERT_TRUE(revoke_folder_grant(*state_, nullptr, id).has_value());
    live_session_ = false;
    keeping.join();
    ASSERT_TRUE(created.has_value());
    ASSERT_FALSE(created->has_value());
    EXPECT_EQ(created->error(), "the folder was revoked while it was being indexed");
    std::vector<Event> seen;
    for (const auto& e : events())
      if (e.name.starts_with("folder-index")) seen.push_back(e);
    ASSERT_EQ(seen.size(), 2u);  // the pair, and no progress of a revoked folder
    EXPECT_EQ(seen[1].name, records::event::kFolderIndexPaused);
    EXPECT_NE(seen[1].json.find(R"("paused":false,"reason":null)"), std::string::npos) << seen[1].json;
  });
}

TEST_F(KeepFolderTest, ARunPausedByASessionContinuesWithProgressAfterIt) {
  write_text(kept_ / "a.txt", "The quarterly plan.\n");
  const std::string root = picked_root();
  run_in_child([&] {
    load_engine();
    live_session_ = true;
    std::optional<Result<FolderGrantCreated>> created;
    std::thread keeping([&] { created = create_folder_grant(*app_, state_, picks_, root, "kept"); });
    ASSERT_TRUE(eventually([&] { return count_events(records::event::kFolderIndexPaused) == 1; }));
    live_session_ = false;
    keeping.join();
    ASSERT_TRUE(created->has_value()) << created->error();
    const auto seen = events();
    std::vector<std::string> names;
    for (const auto& e : seen)
      if (e.name.starts_with("folder-index")) names.push_back(e.name);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], records::event::kFolderIndexPaused);
    EXPECT_EQ(names[1], records::event::kFolderIndexPaused);
    EXPECT_EQ(names[2], records::event::kFolderIndexProgress);
    stop_workers();
  });
}

TEST_F(KeepFolderTest, AFirstIndexIsTimedForTheNextEstimateUnlessItWaitedForASession) {
  write_text(kept_ / "a.md", "# Plan\n\nThe team reviewed the quarterly plan and the open questions.\n");
  write_text(kept_ / "b.txt", "Next steps for the launch review.\n");
  const fs::path other = dir_ / "other";
  write_text(other / "c.txt", "The other folder's notes.\n");
  const std::string root = picked_root();
  const auto other_root = record_folder_pick(picks_, other);
  ASSERT_TRUE(other_root.has_value());
  run_in_child([&] {
    load_engine();
    services_->clock = &system_clock();
    auto runs = [&] {
      auto index = state_->local_index.lock();
      return lr::store_index_runs(**index).value_or(std::vector<lr::IndexRunTiming>{});
    };
    auto created = create_folder_grant(*app_, state_, picks_, root, "kept");
    ASSERT_TRUE(created.has_value()) << created.error();
    auto timed = runs();
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_EQ(timed[0].files, 2u);
    EXPECT_EQ(timed[0].chunks, created->status.chunk_count);
    EXPECT_GT(timed[0].seconds, 0);

    live_session_ = true;
    std::optional<Result<FolderGrantCreated>> waited;
    std::thread keeping([&] { waited = create_folder_grant(*app_, state_, picks_, *other_root, "other"); });
    ASSERT_TRUE(eventually([&] { return count_events(records::event::kFolderIndexPaused) == 1; }));
    live_session_ = false;
    keeping.join();
    ASSERT_TRUE(waited.has_value() && waited->has_value());
    EXPECT_EQ(runs(), timed);
    stop_workers();
  });
}

TEST_F(KeepFolderTest, AnEditedKeptFileReachesTheIndexAfterOneBatch) {
  write_text(kept_ / "a.txt", "The quarterly plan.\n");
  write_text(kept_ / "secret.pem", "-----BEGIN PRIVATE KEY-----\n");
  const std::string root = picked_root();
  run_in_child([&] {
    load_engine();
    auto created = create_folder_grant(*app_, state_, picks_, root, "kept");
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::string id = created->status.source_id;
    write_text(kept_ / "a.txt", "The harvest festival schedule.\n");
    write_text(kept_ / "secret.pem", "-----BEGIN PRIVATE KEY----- harvest\n");
    fs::create_directories(kept_ / "node_modules");
    write_text(kept_ / "node_modules" / "x.txt", "harvest inside a denylisted folder\n");
    ASSERT_TRUE(eventually([&] { return count_events(records::event::kFolderReindexBatch) >= 1; }));
    const std::string texts = chunk_texts(id);
    EXPECT_NE(texts.find("harvest festival"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("quarterly"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("PRIVATE"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("denylisted"), std::string::npos) << texts;
    stop_workers();
  });
}

TEST_F(KeepFolderTest, RevokingRemovesTheRowsAndEndsTheWorker) {
  write_text(kept_ / "a.txt", "The quarterly plan.\n");
  const std::string root = picked_root();
  run_in_child([&] {
    load_engine();
    auto created = create_folder_grant(*app_, state_, picks_, root, "kept");
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::string id = created->status.source_id;
    const auto entry = entry_of(id);
    ASSERT_TRUE(entry.has_value());
    std::vector<std::string> removed;
    const PracticeAttemptsRemover remover = [&](std::string_view source) -> Result<void> {
      removed.emplace_back(source);
      return {};
    };
    ASSERT_TRUE(revoke_folder_grant(*state_, remover, id).has_value());
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chunks WHERE source_id = '" + id + "'"), "0");
    EXPECT_FALSE(entry_of(id).has_value());
    EXPECT_TRUE(entry->stop->load());
    EXPECT_TRUE(eventually([&] { return entry->status.use_count() == 1; }));
    EXPECT_EQ(removed, std::vector<std::string>{id});

    add_source("base", "full");
    EXPECT_EQ(revoke_folder_grant(*state_, remover, "base").error(), kRevokeRefusedText);
    EXPECT_EQ(revoke_folder_grant(*state_, remover, "unknown").error(), kRevokeRefusedText);
    EXPECT_EQ(removed.size(), 1u);
  });
}

TEST_F(KeepFolderTest, AModelThatFailsToLoadKeepsNothing) {
  write_text(kept_ / "a.txt", "The quarterly plan.\n");
  const std::string root = picked_root();
  fail_loads_ = true;
  run_in_child([&] {
    load_engine();
    auto created = create_folder_grant(*app_, state_, picks_, root, "kept");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "the embedding model is not on this computer yet");
    EXPECT_EQ(loads_, 1);
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sources"), "0");
    EXPECT_FALSE(entry_of(folder_source_id(root_)).has_value());
  });
}

TEST_F(KeepFolderTest, AnUnpickedFolderIsRefusedBeforeAnythingIsWritten) {
  auto created = create_folder_grant(*app_, state_, picks_, kept_.string(), "kept");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), kNotPickedText);
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sources"), "0");
}

class DryRunTest : public FolderGrantTest {};

TEST_F(DryRunTest, WithoutAModelTheDefaultSpeedsAreUsedAndNothingIsDownloaded) {
  for (int i = 0; i < 25; ++i) {
    const fs::path big = kept_ / fmt::format("big{:02}.pdf", i);
    std::ofstream(big) << "%PDF";
    fs::resize_file(big, folder_index::kWalkSizeLimit + 1);  // sparse
  }
  write_text(kept_ / "notes.txt", "The quarterly plan and the open questions.\n");
  const std::string root = picked_root();
  auto estimate = dry_run_folder_grant(*app_, *state_, picks_, root);
  ASSERT_TRUE(estimate.has_value()) << estimate.error();
  EXPECT_TRUE(requests().empty());
  const auto snapshot = folder_index::walk_folder_root(root_, {});
  const auto expected = folder_index::estimate_folder_index(snapshot, CHUNK_SECONDS_DEFAULT, IMAGE_SECONDS_DEFAULT);
  EXPECT_DOUBLE_EQ(estimate->estimated_seconds, expected.estimated_seconds + FILE_SECONDS_DEFAULT);
  EXPECT_EQ(estimate->file_count, 1u);
  EXPECT_EQ(estimate->skipped_count, 25u);
  EXPECT_EQ(estimate->skipped_by_reason, (std::map<std::string, std::uint64_t>{{"too_large", 25}}));
  ASSERT_EQ(estimate->skipped_files.size(), 1u);
  EXPECT_EQ(estimate->skipped_files[0].reason, records::SkipReason::TooLarge);
  EXPECT_EQ(estimate->skipped_files[0].count, 25u);
  ASSERT_EQ(estimate->skipped_files[0].files.size(), 20u);
  EXPECT_EQ(estimate->skipped_files[0].files.front(), "big00.pdf");
  EXPECT_FALSE(state_->measured_chunk_seconds.lock().value()->has_value());
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sources"), "0");
}

TEST_F(DryRunTest, AFolderOfSmallNotesIsSaidToTakeAboutAsLongAsItDoes) {
  // 300 one-passage notes keep in about 1.8 s on an ordinary laptop; the first
  // guess may be slower, but not several times over.
  for (int i = 0; i < 300; ++i) {
    write_text(kept_ / fmt::format("note{:03}.txt", i), fmt::format("Note {}: the plan for the week and who does what.\n", i));
  }
  auto estimate = dry_run_folder_grant(*app_, *state_, picks_, picked_root());
  ASSERT_TRUE(estimate.has_value()) << estimate.error();
  EXPECT_EQ(estimate->estimated_chunks, 300u);
  EXPECT_GE(estimate->estimated_seconds, 1.8);
  EXPECT_LE(estimate->estimated_seconds, 3.6);
}

TEST_F(DryRunTest, AStoredMeasurementIsReusedAndScalesBothSpeeds) {
  write_text(kept_ / "notes.txt", std::string(20'000, 'a') + " plan\n");
  const std::string root = picked_root();
  **state_->measured_chunk_seconds.lock() = 0.08;
  auto estimate = dry_run_folder_grant(*app_, *state_, picks_, root);
  ASSERT_TRUE(estimate.has_value()) << estimate.error();
  const auto expected = folder_index::estimate_folder_index(folder_index::walk_folder_root(root_, {}), 0.08, 1.6);
  EXPECT_DOUBLE_EQ(estimate->estimated_seconds, expected.estimated_seconds + FILE_SECONDS_DEFAULT);
  EXPECT_GT(estimate->estimated_seconds, 0);
  EXPECT_FALSE(state_->embedder.is_loaded());
  EXPECT_EQ(dry_run_folder_grant(*app_, *state_, picks_, kept_.string() + "/../x").error().substr(0, 30),
            "could not resolve folder path:");
}

TEST(IndexPace, TheRecordedRunsSayHowMuchLongerIndexingTakesThanTheSpeedsSay) {
  using Runs = std::vector<lr::IndexRunTiming>;
  struct Case {
    const char* what;
    Runs runs;
    double pace;
  };
  // At 0.01 s a file and 0.1 s a passage.
  const Case cases[] = {
      {"no run yet", {}, 1.0},
      {"a run as fast as said", {{100, 10, 2.0}}, 1.0},
      {"a run three times as long", {{100, 10, 6.0}}, 3.0},
      {"a run of files only, its passages all cached", {{200, 0, 1.0}}, 0.5},
      {"a large run outweighs a small one", {{1000, 0, 40.0}, {10, 0, 0.05}}, 40.05 / 10.1},
      {"a run without a time goes by nothing", {{100, 10, 0.0}}, 1.0},
      {"a run of nothing goes by nothing", {{0, 0, 3.0}}, 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(measured_index_pace(c.runs, 0.01, 0.1), c.pace) << c.what;
}

TEST_F(DryRunTest, TheEstimateGoesByHowLongThisComputersLastFirstIndexesTook) {
  write_text(kept_ / "notes.txt", std::string(20'000, 'a') + " plan\n");
  const std::string root = picked_root();
  const auto first_guess = dry_run_folder_grant(*app_, *state_, picks_, root);
  ASSERT_TRUE(first_guess.has_value()) << first_guess.error();
  {
    // A folder of 20,000 files took 2 min 15 s where the first guess said 80 s.
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(lr::store_record_index_run(**index, {20'000, 0, 135.0}).has_value());
  }
  const auto estimate = dry_run_folder_grant(*app_, *state_, picks_, root);
  ASSERT_TRUE(estimate.has_value()) << estimate.error();
  EXPECT_DOUBLE_EQ(estimate->estimated_seconds, first_guess->estimated_seconds * 135.0 / (20'000 * FILE_SECONDS_DEFAULT));
}

TEST_F(KeepFolderTest, AnInstalledModelIsMeasuredOnceAndTheFirstValueStays) {
  write_text(kept_ / "notes.txt", "The quarterly plan.\n");
  const std::string root = picked_root();
  run_in_child([&] {
    load_engine();
    services_->clock = &system_clock();
    ASSERT_TRUE(dry_run_folder_grant(*app_, *state_, picks_, root).has_value());
    const auto measured = **state_->measured_chunk_seconds.lock();
    ASSERT_TRUE(measured.has_value());
    EXPECT_GT(*measured, 0);
    ASSERT_TRUE(dry_run_folder_grant(*app_, *state_, picks_, root).has_value());
    EXPECT_EQ(**state_->measured_chunk_seconds.lock(), measured);
    EXPECT_TRUE(requests().empty());
  });
}

class LaunchCatchUpTest : public FolderGrantTest {};

TEST_F(LaunchCatchUpTest, AGoneRootIsMarkedUnreachableAndTheOtherFoldersAreCaughtUp) {
  fail_loads_ = true;  // empty folders need no model
  fs::create_directories(dir_ / "second");
  const fs::path second = fs::canonical(dir_ / "second");
  const std::string gone = record_kept(dir_ / "gone");
  const std::string kept = record_kept(root_);
  const std::string other = record_kept(second);
  fs::create_directories(dir_ / "fresh");
  const fs::path fresh_root = fs::canonical(dir_ / "fresh");
  // No pipeline version: indexed anew, which needs the model up front, so
  // without one the pass fails, sends nothing and still gets its worker.
  const std::string fresh = record_kept(fresh_root, false);
  const Instant before = folder_clock_.now();
  launch_catch_up_worker(*app_, state_);
  EXPECT_GE(folder_clock_.now() - before, 30s);
  EXPECT_EQ(count_events(records::event::kFolderCatchUp, "\"launch\""), 2u);
  {
    auto index = state_->local_index.lock();
    auto unreachable = lr::unreachable_now(**index);
    ASSERT_TRUE(unreachable.has_value());
    EXPECT_EQ(std::set<std::string>(unreachable->sources.begin(), unreachable->sources.end()),
              std::set<std::string>{gone});
  }
  EXPECT_TRUE(entry_of(kept).has_value());
  EXPECT_TRUE(entry_of(other).has_value());
  EXPECT_TRUE(entry_of(fresh).has_value());
  // The gone root gets the worker that waits for it to be back.
  const auto waiting = entry_of(gone);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->stop->load());
  // A second pass finds all of them watched and sends nothing more.
  launch_catch_up_worker(*app_, state_);
  EXPECT_EQ(count_events(records::event::kFolderCatchUp, "\"launch\""), 2u);
}

// A kept folder whose root is out of reach when the launch looks at it: a
// share that answers only after the launch's bound, or a folder moved away
// and put back. It is out of searches meanwhile, its card says which, and
// once its root answers it is back in searches within the longest pause
// between looks, with its watcher and rescan worker.
TEST_F(LaunchCatchUpTest, ARootOutOfReachAtLaunchIsBackOnceItAnswers) {
  fail_loads_ = true;  // the catch-up after it is back needs the model, which fails
  for (const bool hung : {true, false}) {
    SCOPED_TRACE(hung ? "not answering" : "moved away and back");
    stop_workers();
    auto held = std::make_shared<bv::testing::HeldCall>();
    services_->run_env.root_check_timeout = 100ms;
    services_->run_env.root_facts = [held, hung](const fs::path& root) {
      if (hung) held->pass();
      return lr::read_root_facts(root);
    };
    write_text(root_ / "notes.md", "kept notes");
    const std::string id = record_kept(root_);
    write_file(id, "notes.md", {"n1"});
    const fs::path away = dir_ / "away";
    if (!hung) fs::rename(root_, away);
    const auto found = [&] {
      auto hits = retrieve_passages_for_vector(*state_, *app_, "text", std::vector<float>{0.5F, -1.0F}, 5, false);
      EXPECT_TRUE(hits.has_value()) << hits.error();
      return hits && hits->size() == 1 && (*hits)[0].relative_path == "notes.md";
    };

    launch_catch_up_worker(*app_, state_);
    EXPECT_FALSE(found());
    auto listed = list_folder_grants(*state_, {});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0].status.unreachable);
    EXPECT_EQ((*listed)[0].not_answering, hung);
    auto waiting = entry_of(id);
    ASSERT_TRUE(waiting.has_value());
    // Time passes while it is out of reach: a look then doubles the pause.
    folder_clock_.advance(REACH_RECHECK_FIRST);

    if (hung) {
      ASSERT_TRUE(held->open(60s));
    } else {
      fs::rename(away, root_);
    }
    // Within the longest pause of its clock after it answers, however the
    // looks and this test's steps fall on a busy machine.
    EXPECT_TRUE(eventually([&] {
      folder_clock_.advance(REACH_RECHECK_MAX);
      return found();
    }));
    // Handed over to a rescan worker with a watcher: a change reaches it.
    EXPECT_TRUE(eventually([&] {
      auto entry = entry_of(id);
      return entry && entry->stop != waiting->stop;
    }));
    EXPECT_TRUE(waiting->stop->load());
    const int loads = loads_;
    write_text(root_ / "more.md", "a change");
    EXPECT_TRUE(eventually([&] { return loads_ > loads; }));
    listed = list_folder_grants(*state_, {});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_FALSE((*listed)[0].status.unreachable);
    EXPECT_FALSE((*listed)[0].not_answering);
    waiting.reset();  // the workers' shares are counted next
    stop_workers();
    fs::remove(root_ / "more.md");
  }
}

// A launch's delay held at its first sleep until the test lets it go.
class HeldDelay final : public Sleeper {
 public:
  explicit HeldDelay(ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override {
    if (!passed_.exchange(true)) held.pass();
    clock_.sleep_for(d);
  }
  bv::testing::HeldCall held;

 private:
  ManualClock& clock_;
  std::atomic<bool> passed_ = false;
};

// A kept folder removed while the program was closed is out of searches and
// shown as missing from the start: before the first search, while the
// launch's delay still runs.
TEST_F(LaunchCatchUpTest, AFolderMissingAtStartIsOutOfSearchBeforeTheFirstSearch) {
  fail_loads_ = true;
  write_text(root_ / "notes.md", "kept notes");
  const std::string id = record_kept(root_);
  write_file(id, "notes.md", {"n1"});
  const fs::path away = dir_ / "away";
  fs::rename(root_, away);
  // The launch's delay lasts until the test has searched.
  HeldDelay delay(folder_clock_);
  services_->sleeper = &delay;

  std::thread launch = spawn_launch_catch_up(*app_, state_);
  auto hits = retrieve_passages_for_vector(*state_, *app_, "text", std::vector<float>{0.5F, -1.0F}, 5, false);
  ASSERT_TRUE(hits.has_value()) << hits.error();
  EXPECT_TRUE(hits->empty());
  auto listed = list_folder_grants(*state_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].status.unreachable);
  EXPECT_FALSE((*listed)[0].not_answering);

  EXPECT_TRUE(delay.held.open(60s));
  launch.join();
  stop_workers();
  services_->sleeper = &folder_clock_;
  fs::rename(away, root_);
}

// A drive mounted below a kept folder at its last index and away while the
// program was closed (its directory empty now): its files are out of the
// first search and the folder's card names it, while the launch's delay
// still runs; the folder's other files are found.
TEST_F(LaunchCatchUpTest, ADriveBelowAFolderAwayAtStartIsOutOfTheFirstSearch) {
  fail_loads_ = true;
  write_text(root_ / "notes.md", "kept notes");
  fs::create_directories(root_ / "usb");
  const std::string id = record_kept(root_);
  write_file(id, "notes.md", {"n1"});
  write_file(id, "usb/drive.md", {"d1"});
  {
    const auto facts = lr::read_root_facts(root_);
    ASSERT_TRUE(facts.has_value());
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(lr::store_set_recorded_root(**index, id, lr::RecordedRoot{facts->device, false, {"usb"}}).has_value());
  }
  HeldDelay delay(folder_clock_);
  services_->sleeper = &delay;

  std::thread launch = spawn_launch_catch_up(*app_, state_);
  auto hits = retrieve_passages_for_vector(*state_, *app_, "text", std::vector<float>{0.5F, -1.0F}, 5, false);
  ASSERT_TRUE(hits.has_value()) << hits.error();
  std::vector<std::string> paths;
  for (const auto& hit : *hits) paths.push_back(hit.relative_path);
  EXPECT_EQ(paths, std::vector<std::string>{"notes.md"});
  auto listed = list_folder_grants(*state_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].status.unreachable);
  EXPECT_EQ((*listed)[0].unmounted_dirs, std::vector<std::string>{"usb"});

  EXPECT_TRUE(delay.held.open(60s));
  launch.join();
  stop_workers();
  services_->sleeper = &folder_clock_;
}

// Start-up runs on the window's loop: a root whose look hangs holds it not at
// all. The first search waits for the look instead (within its bound), so a
// folder found missing once its look answers is still out of it: here the
// drive that was mounted at its root is gone, which the root's facts show.
TEST_F(LaunchCatchUpTest, AHungLookAtStartHoldsTheFirstSearchNotStartUp) {
  fail_loads_ = true;
  write_text(root_ / "notes.md", "kept notes");
  const std::string id = record_kept(root_);
  write_file(id, "notes.md", {"n1"});
  {
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(lr::store_set_recorded_root(**index, id, lr::RecordedRoot{1, true, {}}).has_value());
  }
  // The look waits until start-up has returned, so start-up cannot have
  // waited for it; then the test holds it until the first search waits.
  struct Flag {
    std::mutex mutex;
    std::condition_variable set_cv;
    bool set = false;
  };
  auto started_up = std::make_shared<Flag>();
  auto saw_start_up = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<bv::testing::HeldCall>();
  services_->run_env.root_check_timeout = 60s;
  services_->run_env.root_facts = [held, started_up, saw_start_up](const fs::path& root) {
    {
      std::unique_lock lock(started_up->mutex);
      if (started_up->set_cv.wait_for(lock, 60s, [&] { return started_up->set; })) saw_start_up->store(true);
    }
    held->pass();
    return lr::read_root_facts(root);
  };
  auto waited = std::make_shared<std::atomic<int>>(0);
  state_->launch_look.set_wait_hook([held, waited] {
    ++*waited;
    EXPECT_TRUE(held->open(60s));
  });
  HeldDelay delay(folder_clock_);
  services_->sleeper = &delay;

  std::thread launch = spawn_launch_catch_up(*app_, state_);
  {
    std::lock_guard lock(started_up->mutex);
    started_up->set = true;
  }
  started_up->set_cv.notify_all();
  EXPECT_TRUE(held->wait_held(60s));
  // The look is let go only once this search waits for it.
  auto hits = retrieve_passages_for_vector(*state_, *app_, "text", std::vector<float>{0.5F, -1.0F}, 5, false);
  EXPECT_EQ(waited->load(), 1);
  EXPECT_TRUE(held->open(60s));
  ASSERT_TRUE(hits.has_value()) << hits.error();
  EXPECT_TRUE(hits->empty());
  auto listed = list_folder_grants(*state_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].status.unreachable);
  EXPECT_FALSE((*listed)[0].not_answering);
  // Only the first waited: the look had ended by the card's turn.
  EXPECT_EQ(waited->load(), 1);
  EXPECT_TRUE(saw_start_up->load());

  EXPECT_TRUE(delay.held.open(60s));
  launch.join();
  stop_workers();
  services_->sleeper = &folder_clock_;
}

// The launch's look ends however it ends: one that throws (here joining a
// look at the root already out) holds no search and no card after it.
TEST_F(LaunchCatchUpTest, ALaunchLookThatThrowsHoldsNoSearch) {
  fail_loads_ = true;
  write_text(root_ / "notes.md", "kept notes");
  const std::string id = record_kept(root_);
  write_file(id, "notes.md", {"n1"});
  auto held = std::make_shared<bv::testing::HeldCall>();
  services_->run_env.root_check_timeout = 1s;
  services_->run_env.root_facts = [held](const fs::path& root) {
    held->pass();
    return lr::read_root_facts(root);
  };
  const lr::IndexRunEnv env = services_->run_env;
  std::thread first([this, id, env] { (void)lr::indexer_root_reach(state_->local_index, id, root_, env); });
  ASSERT_TRUE(held->wait_held(60s));
  folder_index::set_look_joined_hook([] { throw std::runtime_error("the look broke"); });
  std::thread launch = spawn_launch_catch_up(*app_, state_);
  launch.join();
  folder_index::set_look_joined_hook({});

  auto waited = std::make_shared<std::atomic<int>>(0);
  state_->launch_look.set_wait_hook([waited] { ++*waited; });
  auto hits = retrieve_passages_for_vector(*state_, *app_, "text", std::vector<float>{0.5F, -1.0F}, 5, false);
  ASSERT_TRUE(hits.has_value()) << hits.error();
  auto listed = list_folder_grants(*state_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(waited->load(), 0);

  ASSERT_TRUE(held->open(60s));
  first.join();
  stop_workers();
}

// A look that overruns its bound holds each waiter only until the deadline
// begin set: a waiter after it passes at once.
TEST(LaunchLook, AWaiterAfterTheDeadlineDoesNotWait) {
  LaunchLook look;
  auto waited = std::make_shared<std::atomic<int>>(0);
  look.set_wait_hook([waited] { ++*waited; });
  look.begin(100ms);  // and never ended
  look.wait();
  const int first = waited->load();
  look.wait();
  look.wait();
  EXPECT_EQ(waited->load(), first);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
