// The folder list and its pages over a real store: issue groups with the
// failed files apart, the waiting record of a registered worker, the scan
// time, the unreachable mark, a store error failing the whole list, and the
// paging limits and cursors.
#include "folder-index/reach.hpp"
#include "../folder_grants/folder_fixture.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "records/writer.hpp"
#include "retrieval/folder_status.hpp"
#include "../error_text.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

namespace lr = local_retrieval;

// The helpers write issue rows, masked rows and registry entries directly, without starting a
// worker thread, so a test decides exactly what the list has to read back.
class FolderListTest : public FolderGrantTest {
 protected:
  void issue(const std::string& id, const std::string& path, const std::string& kind,
             std::optional<std::string> category) {
    // The guard lasts until the helper returns, so the index is unlocked again before the test
    // asks for the list.
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    // A fatal assertion in a helper leaves only the helper: the failure is recorded, but the
    // calling test runs on.
    ASSERT_OK(lr::store_set_file_issue(**index, id, lr::FileIssue{path, kind, "why", std::move(category)}));
  }
  void masked(const std::string& id, const std::string& path) {
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_OK(lr::store_set_masked_file(**index, id, path, {"api_key"}));
  }
  // On an error this records a failure and returns an empty vector, so callers check the size
  // before they index into it.
  std::vector<FolderStatus> list() {
    auto listed = list_folder_grants(*state_, {});
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed.value_or(std::vector<FolderStatus>{});
  }
  // Puts a bare entry in the registry, as a running worker would have one. The held codes used
  // here read back as "live_session" for 1 and "low_battery" for 2.
  void register_worker(const std::string& id, std::uint64_t pending, bool whole, std::uint8_t held) {
    WatcherEntry entry{std::make_shared<std::atomic<bool>>(false), std::make_shared<RescanStatus>()};
    entry.status->pending_files = pending;
    entry.status->whole_folder = whole;
    entry.status->held_for = held;
    (*state_->watcher_registry.lock())->emplace(id, entry);
    entries_.push_back(entry);
  }
  std::vector<WatcherEntry> entries_;  // kept alive so the tear-down's wait sees only these
};

// An error cannot pass for an empty list here, because list() records a failure of its own in that
// case.
TEST_F(FolderListTest, NoKeptFoldersGiveAnEmptyList) { EXPECT_TRUE(list().empty()); }

TEST_F(FolderListTest, FailedFilesStandApartFromTheSkippedGroups) {
  const std::string id = record_kept(root_);
  // The two-digit numbers make text order equal number order, so the first twenty paths are
  // failed/00.txt to failed/19.txt.
  for (int i = 0; i < 30; ++i) issue(id, fmt::format("failed/{:02}.txt", i), "failed", std::nullopt);
  for (int i = 0; i < 3; ++i) issue(id, fmt::format("broken/{}.pdf", i), "skipped", "corrupt");
  // A category without a description of its own must still show up, gathered under "other".
  issue(id, "odd.bin", "skipped", "a_new_reason");
  const auto folders = list();
  ASSERT_EQ(folders.size(), 1u);
  const FolderStatus& f = folders[0];
  EXPECT_EQ(f.status.source_id, id);
  // The count covers the 30 recorded failures while the paths stop at 20, so the size of the path
  // list must not be used as the total.
  EXPECT_EQ(f.status.failed_file_count, 30u);
  ASSERT_EQ(f.status.failed_files.size(), 20u);
  EXPECT_EQ(f.status.failed_files.front(), "failed/00.txt");
  EXPECT_EQ(f.status.failed_files.back(), "failed/19.txt");
  // 34 issues were recorded, but the 30 failed ones form no group: only "corrupt" with 3 files and
  // "other" with 1 remain.
  ASSERT_EQ(f.skipped_groups.size(), 2u);
  EXPECT_EQ(f.skipped_groups[0],
            (IssueGroup{"corrupt", "could not be parsed", {"broken/0.pdf", "broken/1.pdf", "broken/2.pdf"}, 3}));
  EXPECT_EQ(f.skipped_groups[1], (IssueGroup{"other", "could not be indexed", {"odd.bin"}, 1}));
  EXPECT_FALSE(f.status.waiting.has_value());
  EXPECT_FALSE(f.status.last_indexed_at.has_value());
  EXPECT_FALSE(f.status.unreachable);

  const std::string json = records::to_json(f);
  // The JSON names differ from the members: skipped_groups is written as "skipped_files". Matching
  // a run of neighbouring keys also pins their order.
  EXPECT_NE(json.find(R"("skipped_files":[{"reason":"corrupt","description":"could not be parsed","files":[)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("failed_file_count":30,"scan_duration_ms":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("code_reads_low":false,"unreachable":false,"unmounted_dirs":[],"not_answering":false,"not_answering_dirs":[]})"), std::string::npos) << json;
}

TEST_F(FolderListTest, AFileThatRanOutOfTimeIsListedAsNotFinishedNotAsTooLarge) {
  const std::string id = record_kept(root_);
  issue(id, "slow.html", "skipped", "timed_out");
  issue(id, "big.pdf", "skipped", "too_large");
  const auto folders = list();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].skipped_groups,
            (std::vector<IssueGroup>{{"timed_out", "did not finish in time", {"slow.html"}, 1},
                                     {"too_large", "too large to extract", {"big.pdf"}, 1}}));
  // The reason shown in the list is also the key for paging through that group's files.
  auto page = list_file_issues(*state_, id, "timed_out", std::nullopt, 50);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(*page, (std::vector<std::string>{"slow.html"}));
}

TEST_F(FolderListTest, WaitingComesFromTheRegisteredWorkerOnly) {
  fs::create_directories(dir_ / "b");
  fs::create_directories(dir_ / "c");
  const std::string held = record_kept(root_);
  const std::string idle = record_kept(fs::canonical(dir_ / "b"));
  const std::string unregistered = record_kept(fs::canonical(dir_ / "c"));
  live_session_ = true;
  // Both entries carry the hold code 1 and differ in the pending count: 4 gives a waiting record,
  // 0 gives none, so a hold alone does not make a folder wait.
  register_worker(held, 4, false, 1);
  register_worker(idle, 0, false, 1);
  std::map<std::string, std::optional<records::WaitingFiles>> waiting;
  for (auto& f : list()) waiting[f.status.source_id] = f.status.waiting;
  // operator[] adds an empty value for an absent key, so the size is checked first; otherwise a
  // folder absent from the list would look like one that is not waiting.
  ASSERT_EQ(waiting.size(), 3u);
  ASSERT_TRUE(waiting[held].has_value());
  EXPECT_EQ(waiting[held]->files, 4u);
  EXPECT_FALSE(waiting[held]->whole_folder);
  EXPECT_EQ(waiting[held]->held_for, "live_session");
  EXPECT_FALSE(waiting[idle].has_value());
  EXPECT_FALSE(waiting[unregistered].has_value());

  // Zero pending files still count as waiting when the whole folder is due. No folder is recorded
  // under this id, so the registry is read directly: "held" and "whole" come back, and the idle
  // entry is left out.
  register_worker("whole", 0, true, 2);
  const auto collected = collect_waiting_statuses(**state_->watcher_registry.lock());
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_TRUE(collected.at("whole").whole_folder);
  EXPECT_EQ(collected.at("whole").held_for, "low_battery");
  (*state_->watcher_registry.lock())->clear();
}

TEST_F(FolderListTest, AFolderTheLaunchCatchUpHasNotLookedAtWaitsForWhatChangedSinceTheLastRun) {
  fs::create_directories(dir_ / "b");
  fs::create_directories(dir_ / "c");
  fs::create_directories(dir_ / "d");
  const std::string handed = record_kept(root_);
  const std::string unseen = record_kept(fs::canonical(dir_ / "b"));
  const std::string gone = record_kept(fs::canonical(dir_ / "c"));
  // Kept since the start, its first indexing under way: the catch-up has nothing of it to look at.
  const std::string kept_now = record_kept(fs::canonical(dir_ / "d"));
  // The directory still exists on disk; the state told here is what sets this folder apart from
  // the unseen one.
  folder_index::reach_tell(fs::canonical(dir_ / "c"), folder_index::Reach::Missing, std::chrono::steady_clock::now());
  register_worker(handed, 0, false, 1);
  bool session = true;
  bool battery = false;
  // The lambdas capture by reference, so each case below changes what the holds report by
  // assigning the two flags.
  const WorkHolds holds{[&] { return session; }, [&] { return battery; }};
  const auto waiting = [&] {
    std::map<std::string, std::optional<records::WaitingFiles>> out;
    auto listed = list_folder_grants(*state_, holds);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    for (auto& f : listed.value_or(std::vector<FolderStatus>{})) out[f.status.source_id] = f.status.waiting;
    return out;
  };
  // held_for alone cannot say whether the folder waits: it is empty both when work is due without
  // a hold and when nothing is due, hence the separate flag.
  struct Case {
    bool due, session, battery;
    std::optional<std::string> held_for;  // of the folder not looked at; nullopt: nothing waits
    bool waits;
  };
  // In the first three cases three folders are due, yet only the unseen one may wait: "handed" has
  // a registry entry and "gone" is marked missing. The last case empties the set, and a live
  // session by itself must then produce no waiting record.
  for (const Case& c : {Case{true, true, false, "live_session", true}, Case{true, false, true, "low_battery", true},
                        Case{true, false, false, std::nullopt, true}, Case{false, true, false, std::nullopt, false}}) {
    **state_->launch_unseen.lock() =
        c.due ? std::set<std::string, std::less<>>{handed, unseen, gone} : std::set<std::string, std::less<>>{};
    session = c.session;
    battery = c.battery;
    auto w = waiting();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_FALSE(w[handed].has_value()) << "its worker looked at it and holds nothing";
    EXPECT_FALSE(w[kept_now].has_value()) << "it did not exist when the program last ran";
    EXPECT_FALSE(w[gone].has_value()) << "its card says it is missing instead";
    // This stops the test on a mismatch, and the next line skips the case where nothing waits, so
    // the optional is never dereferenced while empty.
    ASSERT_EQ(w[unseen].has_value(), c.waits) << c.due;
    if (!c.waits) continue;
    EXPECT_TRUE(w[unseen]->since_last_run);
    // Nothing has been counted for this folder yet, so the file count stays 0 and since_last_run
    // carries the message.
    EXPECT_EQ(w[unseen]->files, 0u);
    EXPECT_FALSE(w[unseen]->whole_folder);
    EXPECT_EQ(w[unseen]->held_for, c.held_for);
  }
  (*state_->watcher_registry.lock())->clear();
}

TEST_F(FolderListTest, ScanTimeAndUnreachableMarkAreShown) {
  const std::string id = record_kept(root_);
  // The time is set by SQL since no scan runs here. The stored "2025-03-01 09:15:00" must come out
  // as "2025-03-01T09:15:00Z".
  exec(db(), "UPDATE sources SET last_scan_at = '2025-03-01 09:15:00' WHERE id = '" + id + "'");
  // As a look that finds the root gone tells it.
  folder_index::reach_tell(root_, folder_index::Reach::Missing, std::chrono::steady_clock::now());
  const auto folders = list();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].status.last_indexed_at, "2025-03-01T09:15:00Z");
  EXPECT_TRUE(folders[0].status.unreachable);
}

TEST_F(FolderListTest, AStoreErrorFailsTheWholeList) {
  fs::create_directories(dir_ / "b");
  record_kept(root_);
  record_kept(fs::canonical(dir_ / "b"));
  // The folder records stay readable and only the masked files cannot be read. The list must
  // return the error, not the folders without that part.
  exec(db(), "DROP TABLE masked_files");
  auto listed = list_folder_grants(*state_, {});
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().find("masked_files"), std::string::npos) << listed.error();
}

TEST_F(FolderListTest, APoisonedRegistryFailsTheListBeforeTheIndex) {
  record_kept(root_);
  // Only the registry is poisoned. The waiting records come from it, so the list fails instead of
  // showing folders as if nothing waited.
  poison(state_->watcher_registry);
  auto listed = list_folder_grants(*state_, {});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "watcher registry lock poisoned");
}

TEST_F(FolderListTest, PagesHoldOneToFiftyRows) {
  const std::string id = record_kept(root_);
  // 0 and 51 lie just outside the accepted range. or_error turns the results, whose row types
  // differ, into one text type so that a single loop can compare them.
  for (std::uint32_t limit : {0u, 51u}) {
    for (auto result : {list_file_issues(*state_, id, "failed", std::nullopt, limit) | or_error(""),
                        list_masked_files(*state_, id, std::nullopt, limit) | or_error(""),
                        list_hard_files(*state_, id, std::nullopt, limit) | or_error("")})
      EXPECT_EQ(result, "a page holds 1 to 50 rows") << limit;
  }
  // The folder has no rows at all, so this also shows that an empty page is a success.
  EXPECT_TRUE(list_file_issues(*state_, id, "failed", std::nullopt, 50).has_value());
  EXPECT_TRUE(list_masked_files(*state_, id, std::nullopt, 50).has_value());
  EXPECT_TRUE(list_hard_files(*state_, id, std::nullopt, 50).has_value());
}

TEST_F(FolderListTest, PagesContinueStrictlyAfterTheCursorWithBoundTexts) {
  const std::string id = record_kept(root_);
  for (int i = 0; i < 5; ++i) masked(id, fmt::format("m{}.env", i));
  for (int i = 0; i < 5; ++i) issue(id, fmt::format("f{}.txt", i), "failed", std::nullopt);
  auto first = list_masked_files(*state_, id, std::nullopt, 2);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  // The cursor is the last path of the page before: the first page holds m0.env and m1.env, so the
  // next starts at m2.env, without repeating m1.env.
  auto second = list_masked_files(*state_, id, first->back().relative_path, 50);
  ASSERT_TRUE(second.has_value());
  std::vector<std::string> paths;
  for (const auto& m : *second) paths.push_back(m.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"m2.env", "m3.env", "m4.env"}));
  EXPECT_EQ(second->front().kinds, std::vector<std::string>{"api_key"});

  EXPECT_EQ(list_file_issues(*state_, id, "failed", "f3.txt", 50).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"f4.txt"});
  // The group is compared as plain text, quotes included, and an unknown or empty one gives an
  // empty page, not an error.
  for (std::string_view group : {"nonsense", "failed' OR '1'='1", ""})
    EXPECT_EQ(list_file_issues(*state_, id, group, std::nullopt, 50)->size(), 0u) << group;
  // As a plain cursor this text begins with a quote, which sorts before "f", so the five files all
  // follow it. The next cursor sorts after "m4.env" and leaves nothing.
  EXPECT_EQ(list_file_issues(*state_, id, "failed", "' OR 1=1 --", 50)->size(), 5u);
  EXPECT_EQ(list_masked_files(*state_, id, "zzz' OR '1'='1", 50)->size(), 0u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
