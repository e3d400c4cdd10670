// Full index runs on a real store and a real folder with a manual clock:
// adaptive batch sizes, the pause protocol, cumulative progress, prune, the
// walk's failures and too-large files, and lists of changed paths that must
// come out exactly as the next catch-up would leave them.
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/listings.hpp"
#include "runs_fixture.hpp"
#include "test-support/held_call.hpp"
#include "test-support/poll.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

std::vector<std::string> write_notes(const fs::path& root, int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    const std::string n = std::to_string(i);
    names.push_back("n" + std::string(4 - std::min<std::size_t>(4, n.size()), '0') + n + ".txt");
    write_file(root / names.back(), RunsTest::text_of(i));
  }
  return names;
}

// In these cases the cap is 500 only with at least 8 in the first field, at least 16 GiB in the
// second and the last flag unset. Each 250 case misses just one of the three, the numbers by a
// single unit: 7 instead of 8, and 16 GiB less one byte.
TEST(IndexRunLimits, BatchCapFollowsTheMachineProfile) {
  constexpr std::uint64_t GiB = 1ULL << 30;
  const std::vector<std::pair<MachineProfile, std::uint64_t>> cases = {
      {{8, 16 * GiB, 0, false}, 500},  {{16, 64 * GiB, 0, false}, 500}, {{7, 64 * GiB, 0, false}, 250},
      {{8, 16 * GiB - 1, 0, false}, 250}, {{8, 16 * GiB, 0, true}, 250},
  };
  for (const auto& [profile, cap] : cases) {
    EXPECT_EQ(silent_progress_sink(profile).batch_file_cap(), cap) << profile.describe();
  }
  auto silent = silent_progress_sink(FLOOR_PROFILE);
  EXPECT_FALSE(silent.should_pause());
  EXPECT_EQ(silent.pause_poll_interval(), 200ms);
}

// The extension decides the group, whatever its case: b.PDF moves behind main.rs, and data.csv and
// page.htm count as documents too. Within a group the paths keep the order they came in, so
// pic.png stays ahead of noext and is not sorted by name.
TEST(IndexRunOrder, DocumentsComeAfterPlainFilesInAStableOrder) {
  std::vector<std::string> paths = {"b.PDF", "a.txt", "x/report.docx", "main.rs", "data.csv", "pic.png",
                                    "page.htm", "noext", "z.md"};
  indexer_sort_for_index(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "main.rs", "pic.png", "noext", "z.md", "b.PDF",
                                             "x/report.docx", "data.csv", "page.htm"}));
  // False is the key of a plain file. The extension is looked for in the last part of the path
  // alone, and a name that starts with its only dot has none.
  EXPECT_FALSE(index_order_key("dir.pdf/readme"));
  EXPECT_FALSE(index_order_key(".pdf"));
}

TEST_F(RunsTest, BatchesDoubleFromTwentyFiveUpToTheCapAndProgressIsCumulative) {
  const auto names = write_notes(root_, 1000);
  const TimedEmbedder embedder(clock_, 1ms);
  auto stats = indexer_run_batches(*store_, embedder, kSource, root_, names, {}, sink_, env_);
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(stats->files_indexed, 1000u);
  // The first five batches add up to 775 files, so the sixth takes the 225 that are left. At 1 ms
  // per note even the batch of 400 takes about 0.4 s, well under the five-second target, so
  // nothing slows the doubling.
  EXPECT_EQ(sink_.batch_sizes(), (std::vector<std::uint64_t>{25, 50, 100, 200, 400, 225}));
  std::uint64_t bytes = 0;
  for (const auto& n : names) bytes += fs::file_size(root_ / n);
  for (std::size_t i = 1; i < sink_.progress.size(); ++i) {
    EXPECT_GT(sink_.progress[i].bytes_done, sink_.progress[i - 1].bytes_done);
    EXPECT_GT(sink_.progress[i - 1].seconds_left, 0.0);
  }
  EXPECT_EQ(sink_.progress.back(), (IndexProgress{1000, 1000, bytes, bytes, 0.0}));
  EXPECT_TRUE(sink_.paused_calls.empty());
}

TEST_F(RunsTest, SlowBatchShrinksTheNextInProportionAndTheCapHolds) {
  const auto names = write_notes(root_, 45);
  sink_.cap = 20;
  // 20 files in 10 s: the next batch holds 20 * 5 / 10 files.
  const TimedEmbedder embedder(clock_, 500ms);
  ASSERT_TRUE(indexer_run_batches(*store_, embedder, kSource, root_, names, {}, sink_, env_));
  // The cap of 20 already cuts the first batch, which would otherwise hold 25. The second batch
  // takes 5 s, exactly the target, so 10 * 5 / 5 keeps the size at 10, and the last 5 files fill
  // the fourth.
  EXPECT_EQ(sink_.batch_sizes(), (std::vector<std::uint64_t>{20, 10, 10, 5}));
}

TEST_F(RunsTest, FileBeyondFiveSecondsOfThroughputFormsABatchOfItsOwn) {
  auto names = write_notes(root_, 27);
  // 10 MB of bytes that are not UTF-8: hashed only, so the pass stays quick.
  write_file(root_ / "big.dat", std::string(10'000'000, '\xff'));
  // Placed after 25 notes so that the first batch has given the run a measured throughput. Reading
  // 10 MB in five seconds would need 2 MB/s, more than the short notes reach at 1 ms each, so the
  // file goes alone and the two notes behind it start a new batch.
  names.insert(names.begin() + 25, "big.dat");
  const TimedEmbedder embedder(clock_, 1ms);
  ASSERT_TRUE(indexer_run_batches(*store_, embedder, kSource, root_, names, {}, sink_, env_));
  EXPECT_EQ(sink_.batch_sizes(), (std::vector<std::uint64_t>{25, 1, 2}));
}

TEST_F(RunsTest, TheTimeLeftFollowsTheRunsPaceWhenALargeFileIsOnlyHashed) {
  // A 10 MB file that is only hashed comes first: nearly all of the bytes are
  // done after the first batch, but three quarters of the files, each read
  // and embedded, are still to come.
  auto names = write_notes(root_, 99);
  write_file(root_ / "big.dat", std::string(10'000'000, '\xff'));
  names.insert(names.begin(), "big.dat");
  const TimedEmbedder embedder(clock_, 100ms);
  sink_.clock = &clock_;
  ASSERT_TRUE(indexer_run_batches(*store_, embedder, kSource, root_, names, {}, sink_, env_));
  ASSERT_GE(sink_.progress.size(), 2u);
  const Instant end = sink_.times.back();
  // With 25 files in the first batch, 75 notes of 100 ms remain, about 7.5 s, so an estimate from
  // 4.5 s to 12 s passes. One made from bytes alone would be close to nothing. The last call is
  // left out, since no time remains after it, and is checked for exactly zero below.
  for (std::size_t i = 0; i + 1 < sink_.progress.size(); ++i) {
    const double actual = std::chrono::duration<double>(end - sink_.times[i]).count();
    const double said = sink_.progress[i].seconds_left;
    EXPECT_GE(said, 0.6 * actual) << "after batch " << i << ": " << said << " s left said, " << actual << " s taken";
    EXPECT_LE(said, 1.6 * actual) << "after batch " << i << ": " << said << " s left said, " << actual << " s taken";
  }
  EXPECT_EQ(sink_.progress.back().seconds_left, 0.0);
}

// A look at one file's size that never comes back (a drive that lost that
// one request): the run gives it up within its bound, as it does a read,
// the file's drive does not answer until the look comes back, and the
// files not looked at count as nothing. Once it is back, every file is
// looked at and indexed. On the reach state's own clock, so the hold lasts
// the test.
TEST_F(RunsTest, ASizeLookThatNeverComesBackCostsTheRunOneBound) {
  folder_index::ReachTestClock reach(std::chrono::minutes(1));
  const auto names = write_notes(root_, 3);
  // Shared pointers, copied into the look, keep the gate and the counter alive for a look that
  // outlasts the run that started it.
  auto held = std::make_shared<bv::testing::HeldCall>();
  auto looks = std::make_shared<std::atomic<int>>(0);
  env_.root_check_timeout = 200ms;
  env_.size_look = [held, looks, stuck = root_ / names[1]](const fs::path& path) -> std::optional<std::uint64_t> {
    ++*looks;
    if (path == stuck) held->pass();
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? std::nullopt : std::optional<std::uint64_t>(size);
  };
  const TimedEmbedder embedder(clock_, 1ms);
  auto run = std::async(std::launch::async,
                        [&] { return indexer_run_batches(*store_, embedder, kSource, root_, names, {}, sink_, env_); });
  const bool ended = run.wait_for(60s) == std::future_status::ready;
  // The destructor of a future from std::async waits for its task, so the held look must be let go
  // before the assertion leaves the test, or the test would hang there.
  if (!ended) held->open(60s);
  ASSERT_TRUE(ended) << "the run waited on the look";
  (void)run.get();
  // The first file and the stuck one were looked at; the third was not, as the drive had stopped
  // answering by then. The second run adds three looks, which makes the five at the end.
  EXPECT_EQ(looks->load(), 2);
  ASSERT_FALSE(sink_.progress.empty());
  EXPECT_EQ(sink_.progress.front().bytes_total, fs::file_size(root_ / names[0]));
  EXPECT_TRUE(folder_index::reach_of(root_).not_answering());

  ASSERT_TRUE(held->open(60s));
  EXPECT_TRUE(bv::testing::poll_until([&] { return folder_index::reach_of(root_).in_reach(); },
                                      std::chrono::steady_clock::now() + 60s));
  RecordingSink again;
  auto stats = indexer_run_batches(*store_, embedder, kSource, root_, names, {}, again, env_);
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(stats->files_indexed, 3u);
  std::uint64_t bytes = 0;
  for (const auto& n : names) bytes += fs::file_size(root_ / n);
  ASSERT_FALSE(again.progress.empty());
  EXPECT_EQ(again.progress.back().bytes_total, bytes);
  EXPECT_EQ(looks->load(), 5);
}

// A file whose read never comes back, first of the run: once its drive has
// answered since, the file is read again, after the run's other files, so
// the try that hangs again costs them nothing.
TEST_F(RunsTest, AFileWhoseLastReadIsStillOutIsReadAfterTheRunsOtherFiles) {
  folder_index::ReachTestClock reach(std::chrono::minutes(1));
  const auto names = write_notes(root_, 3);
  const fs::path stuck = root_ / names[0];
  auto held = std::make_shared<bv::testing::HeldCall>();
  struct Order {
    std::mutex mutex;
    std::vector<std::string> files;
  };
  auto order = std::make_shared<Order>();
  env_.root_check_timeout = 200ms;
  // The hook is given a descriptor only, so the path comes from its link in /proc/self/fd. That
  // link shows the resolved path, so the comparison with stuck works only while root_ has no
  // symbolic link in it.
  env_.kept_file_read = [held, order, stuck](int fd, void* into, std::size_t size) -> ssize_t {
    std::error_code ec;
    const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    {
      // This lock ends before the read can hang. A held read that kept it would block the next
      // run, which clears and copies the list under the same mutex.
      std::lock_guard lock(order->mutex);
      auto& seen = order->files;
      // A file may take several reads, up to the one that finds its end, so repeats in a row count
      // once. The name is noted before the hold, so a try that hangs is listed too.
      if (seen.empty() || seen.back() != file.filename().string()) seen.push_back(file.filename().string());
    }
    if (file == stuck) held->pass();
    return ::read(fd, into, size);
  };
  const TimedEmbedder embedder(clock_, 1ms);
  const auto run = [&] {
    {
      std::lock_guard lock(order->mutex);
      order->files.clear();
    }
    (void)indexer_run_batches(*store_, embedder, kSource, root_, names, {}, sink_, env_);
    std::lock_guard lock(order->mutex);
    return order->files;
  };
  // The first file hangs, and the run then reads neither of the others, because the drive counts
  // as not answering.
  EXPECT_EQ(run(), std::vector<std::string>{names[0]});
  reach.clock.advance(reach.fresh + 1s);
  // Its drive answers the run's other reads, then the stuck file is tried.
  EXPECT_EQ(run(), (std::vector<std::string>{names[1], names[2], names[0]}));
  EXPECT_FALSE(folder_index::reach_of(root_).not_answering());
  ASSERT_TRUE(held->open(60s));
}

TEST_F(RunsTest, PauseBeforeTheFirstBatchWaitsInPollStepsWithoutSpinning) {
  const auto names = write_notes(root_, 3);
  const TimedEmbedder embedder(clock_, 1ms);
  struct Case {
    std::chrono::nanoseconds poll, slept;
    std::uint64_t polls;
  };
  // A sink that asks for no wait at all still sleeps between its answers.
  for (const Case c : {Case{200ms, 200ms, 3}, Case{0ns, MIN_PAUSE_POLL, 10'000}}) {
    RecordingSink sink;
    sink.poll = c.poll;
    // Three polls of 200 ms give three sleeps of 200 ms. In the 0 ns case the sink asks for the
    // pause 10,000 times, and the run must sleep MIN_PAUSE_POLL each time.
    sink.pauses_left = c.polls;
    sleeper_.sleeps.clear();
    ASSERT_TRUE(indexer_run_batches(*store_, embedder, kSource, root_, names, {}, sink, env_));
    // The sink hears of the pause once when it starts and once when it ends, however many polls
    // lie between.
    EXPECT_EQ(sink.paused_calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(sleeper_.sleeps, std::vector<std::chrono::nanoseconds>(c.polls, c.slept));
    EXPECT_EQ(sink.batch_sizes(), (std::vector<std::uint64_t>{3}));
  }
}

TEST_F(RunsTest, EmptyFolderMakesNoProgressCallAndGivesEmptyStatistics) {
  auto stats = indexer_index_folder(*store_, model(), kSource, root_, {}, {}, true, sink_, env_);
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_TRUE(sink_.progress.empty());
  const IndexStats empty;
  EXPECT_TRUE(stats->failed.empty() && stats->skipped.empty());
  EXPECT_EQ(std::tie(stats->files_indexed, stats->files_removed, stats->chunks_written, stats->files_without_chunks),
            std::tie(empty.files_indexed, empty.files_removed, empty.chunks_written, empty.files_without_chunks));
}

TEST_F(RunsTest, PruneRemovesVanishedFilesWhileTheFirstIndexOfANewFolderRemovesNothing) {
  write_file(root_ / "keep.txt", text_of(1));
  write_file(root_ / "sub/gone.txt", text_of(2));
  auto first = indexer_index_new_folder(*store_, model(), kSource, root_, {}, sink_, env_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->files_indexed, 2u);
  fs::remove(root_ / "sub/gone.txt");

  // The same call on a folder with a file missing still removes nothing, so sub/gone.txt keeps its
  // live chunk until indexer_index_folder prunes it below.
  auto again = indexer_index_new_folder(*store_, model(), kSource, root_, {}, sink_, env_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files_removed, 0u);
  EXPECT_EQ(live_chunks("sub/gone.txt"), 1);

  auto pruned = indexer_index_folder(*store_, model(), kSource, root_, {}, {}, true, sink_, env_);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->files_removed, 1u);
  EXPECT_EQ(live_chunks("sub/gone.txt"), 0);
  EXPECT_EQ(live_chunks("keep.txt"), 1);
}

TEST_F(RunsTest, AFilePrunedByAWholeRunAndPutBackUnchangedIsIndexedAgain) {
  write_file(root_ / "keep.txt", text_of(1));
  write_file(root_ / "back.txt", text_of(2));
  ASSERT_TRUE(indexer_index_new_folder(*store_, model(), kSource, root_, {}, sink_, env_));
  fs::rename(root_ / "back.txt", dir_.path() / "back.txt");
  auto pruned = indexer_index_folder(*store_, model(), kSource, root_, {}, {}, true, sink_, env_);
  ASSERT_TRUE(pruned) << pruned.error().text();
  EXPECT_EQ(pruned->files_removed, 1u);
  // The hash row has to go along with the chunks. If it stayed, the returning file would match it
  // and the catch-up could take it for already indexed.
  EXPECT_EQ(hash_of("back.txt"), "<no row>");

  fs::rename(dir_.path() / "back.txt", root_ / "back.txt");
  auto caught_up = indexer_catch_up(*store_, provider(), kSource, root_, {}, {}, sink_, env_);
  ASSERT_TRUE(caught_up) << caught_up.error().text();
  EXPECT_EQ(caught_up->files_indexed, 1u);
  EXPECT_EQ(live_chunks("back.txt"), 1);
}

TEST_F(RunsTest, WalkFailuresAndTooLargeFilesAreListedAndStayOnTheIssueList) {
  write_file(root_ / "a.txt", text_of(1));
  fs::create_symlink(root_ / "a.txt", root_ / "link.txt");
  write_file(root_ / "huge.pdf", "%PDF-1.7\n");
  fs::resize_file(root_ / "huge.pdf", folder_index::kWalkSizeLimit + 1);
  const std::string too_large = "too large to extract (50 MB)";

  // The second round shows that an unchanged failure or skip is reported again and keeps its row,
  // instead of counting as settled by the first.
  for (int run = 0; run < 2; ++run) {
    auto stats = indexer_index_folder(*store_, model(), kSource, root_, {}, {}, true, sink_, env_);
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->failed, (std::vector<FailedEntry>{{"link.txt", std::string(folder_index::kNotRegularFileMessage)}}));
    EXPECT_EQ(stats->skipped, (std::vector<SkippedEntry>{{"huge.pdf", too_large, "too_large"}}));
    EXPECT_EQ(issue_of("link.txt"), "failed|" + std::string(folder_index::kNotRegularFileMessage) + "|");
    EXPECT_EQ(issue_of("huge.pdf"), "skipped|" + too_large + "|too_large") << "run " << run;
  }
  // Once the files are fixed their issues go.
  fs::remove(root_ / "link.txt");
  fs::remove(root_ / "huge.pdf");
  ASSERT_TRUE(indexer_index_folder(*store_, model(), kSource, root_, {}, {}, true, sink_, env_));
  EXPECT_EQ(q("SELECT COUNT(*) FROM file_issues"), "0");
}

TEST_F(RunsTest, RootThatCannotBeListedEndsTheRunAndRemovesNothing) {
  write_file(root_ / "a.txt", text_of(1));
  ASSERT_TRUE(indexer_index_folder(*store_, model(), kSource, root_, {}, {}, true, sink_, env_));
  const fs::path away = dir_.path() / "unmounted";
  // Renaming the root away makes the walk fail at its start, as a missing drive would. Taking this
  // for an empty folder would prune every file of the source, so the run must end with an error
  // and keep the chunks and the hash row.
  fs::rename(root_, away);
  auto stats = indexer_index_folder(*store_, model(), kSource, root_, {}, {}, true, sink_, env_);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().text(), "could not read " + root_.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(live_chunks("a.txt"), 1);
  EXPECT_NE(hash_of("a.txt"), "<no row>");
}

TEST_F(RunsTest, ChangedPathsThatTheWalkLeavesOutLoseWhatTheyHadAndAreNotIndexed) {
  const fs::path outside = dir_.path() / "outside.txt";
  write_file(outside, text_of(99));
  const std::vector<std::string> bad = {".git/config", "node_modules/a.js", ".env", "data.bin", "ignored.txt",
                                        "server.key", "package-lock.json", "link.txt"};
  // Every one of them was an indexed file before it became what it is now.
  for (std::size_t i = 0; i < bad.size(); ++i) write_file(root_ / bad[i], text_of(static_cast<int>(i)));
  write_file(root_ / "plain.txt", text_of(50));
  auto all = bad;
  all.push_back("plain.txt");
  // The pass is called directly here, without the walk's filters, which is how names such as .env
  // get chunks in the first place.
  ASSERT_TRUE(pass(all));
  for (const auto& p : all) ASSERT_EQ(live_chunks(p), 1) << p;
  ASSERT_OK(store_set_file_issue(db(), kSource, FileIssue{".env", "failed", "old", std::nullopt}));

  write_file(root_ / ".gitignore", "ignored.txt\n");
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. The length of 7 is given since the string would end at the first zero byte without it.
  write_file(root_ / "data.bin", std::string("\x7f" "ELF\0\0\0", 7));
  fs::remove(root_ / "link.txt");
  fs::create_symlink(outside, root_ / "link.txt");
  write_file(root_ / "plain.txt", text_of(51));

  // A path that leads out of the root, an absolute one and an empty one must add nothing, and
  // plain.txt counts once although two entries lead to it.
  std::vector<std::string> changed = {"../outside.txt", outside.string(), "", "sub/../plain.txt", "plain.txt"};
  changed.insert(changed.end(), bad.begin(), bad.end());
  auto silent = silent_progress_sink(FLOOR_PROFILE);
  auto stats = indexer_index_folder_with_snapshot(*store_, model(), kSource, root_, {}, {}, changed, silent,
                                                  FLOOR_PROFILE, env_);
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(stats->files_indexed, 1u);
  for (const auto& p : bad) {
    EXPECT_EQ(live_chunks(p), 0) << p;
    EXPECT_EQ(hash_of(p), "<no row>") << p;
  }
  EXPECT_EQ(live_chunks("plain.txt"), 1);
  EXPECT_EQ(issue_of(".env"), "<no row>");
  // The link is reported as a full run reports it.
  EXPECT_EQ(stats->failed, (std::vector<FailedEntry>{{"link.txt", std::string(folder_index::kNotRegularFileMessage)}}));
  EXPECT_EQ(issue_of("link.txt"), "failed|" + std::string(folder_index::kNotRegularFileMessage) + "|");
  // Each of the eight paths had a live chunk, so each counts as removed, link.txt among them
  // although it is also listed as failed.
  EXPECT_EQ(stats->files_removed, bad.size());
  // Removed chunks are counted too, so this shows that the text of the file outside the root was
  // never stored, neither through the link nor through the two paths that lead to it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE text LIKE '%number 99%'"), 0);
}

TEST_F(RunsTest, ChangedPathsGoneOrTooLargeEndAsTheNextCatchUpWouldLeaveThem) {
  write_file(root_ / "gone.txt", text_of(1));
  // Text past the walk's 8,000-byte binary test, so the zeros the file
  // grows by read as size alone.
  std::string long_text;
  while (long_text.size() < 9000) long_text += text_of(2) + "\n\n";
  write_file(root_ / "grows.txt", long_text);
  ASSERT_TRUE(pass({"gone.txt", "grows.txt"}));
  fs::remove(root_ / "gone.txt");
  fs::resize_file(root_ / "grows.txt", folder_index::kWalkSizeLimit + 1);

  const std::vector<std::string> changed = {"gone.txt", "grows.txt", "never-was.txt"};
  auto silent = silent_progress_sink(FLOOR_PROFILE);
  auto listed = indexer_index_folder_with_snapshot(*store_, model(), kSource, root_, {}, {}, changed, silent,
                                                   FLOOR_PROFILE, env_);
  ASSERT_TRUE(listed) << listed.error().text();
  // never-was.txt had nothing in the store, so it does not count as removed; grows.txt does, and
  // is listed as skipped as well.
  EXPECT_EQ(listed->files_removed, 2u);
  EXPECT_EQ(listed->skipped, (std::vector<SkippedEntry>{{"grows.txt", "too large to extract (50 MB)", "too_large"}}));
  const std::string after_list = q("SELECT group_concat(relative_path || ':' || kind || ':' || category) FROM "
                                   "file_issues") + "/" + q("SELECT COUNT(*) FROM file_hashes") + "/" +
                                 std::to_string(all_live_chunks());

  // A catch-up now finds nothing left to change.
  auto caught = indexer_catch_up(*store_, provider(), kSource, root_, {}, {}, sink_, env_);
  ASSERT_TRUE(caught) << caught.error().text();
  EXPECT_EQ(caught->files_removed, 0u);
  EXPECT_EQ(provider_calls_, 0);
  EXPECT_EQ(q("SELECT group_concat(relative_path || ':' || kind || ':' || category) FROM file_issues") + "/" +
                q("SELECT COUNT(*) FROM file_hashes") + "/" + std::to_string(all_live_chunks()),
            after_list);
  // The exact value is checked too, since two equal states could both be wrong: one issue, no hash
  // rows, no live chunks.
  EXPECT_EQ(after_list, "grows.txt:skipped:too_large/0/0");
}

TEST_F(RunsTest, ChangedPathsBelowAnUnreadableDirectoryKeepWhatTheyHad) {
  // Root can read a directory whatever its mode, so the check has to run as another user, and
  // switching to one takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  write_file(root_ / "closed/inner.txt", text_of(1));
  write_file(root_ / "open.txt", text_of(2));
  ASSERT_TRUE(pass({"closed/inner.txt", "open.txt"}));
  ::chmod((root_ / "closed").c_str(), 0000);
  // The other user must open the store and write to it, and SQLite may create its side files in
  // the same folder, so both the folder and the files in it are opened up.
  fs::permissions(dir_.path(), fs::perms::all);
  for (const auto& f : fs::directory_iterator(dir_.path())) {
    if (f.is_regular_file()) fs::permissions(f.path(), fs::perms::all);
  }
  const fs::path db_path = dir_.path() / "store.sqlite3";
  const std::string report = as_nobody([&]() -> std::string {
    StoreMutex own("local index", open_or_die(db_path));
    auto silent = silent_progress_sink(FLOOR_PROFILE);
    auto listed = indexer_index_folder_with_snapshot(own, FailingEmbedder(), kSource, root_, {}, {},
                                                     std::vector<std::string>{"closed/inner.txt"}, silent,
                                                     FLOOR_PROFILE, env_);
    if (!listed) return "list run failed: " + listed.error().text();
    // The failure names the directory, not the file asked for. Below a directory that cannot be
    // read, a file cannot be told from a deleted one, so what the store holds for it must stay.
    if (listed->failed.size() != 1 || listed->failed[0].relative_path != "closed") return "no failure for closed";
    auto caught = indexer_catch_up(own, failing_provider("no model"), kSource, root_, {}, {}, sink_, env_);
    if (!caught) return "catch-up failed: " + caught.error().text();
    if (caught->files_removed != 0) return "the catch-up removed files";
    return "";
  });
  ::chmod((root_ / "closed").c_str(), 0755);
  EXPECT_EQ(report, "");
  EXPECT_EQ(live_chunks("closed/inner.txt"), 1);
  EXPECT_NE(hash_of("closed/inner.txt"), "<no row>");
  EXPECT_EQ(issue_of("closed"), "failed|Permission denied (os error 13)|");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing
