// Catch-up by content hash, the pipeline version's full re-index and the
// launch catch-up over every kept folder, on a real store, real folders,
// real watchers and the generated model.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/sources.hpp"
#include "runs_fixture.hpp"
#include "test-support/private_mounts.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using bv::testing::can_mount_privately;
using bv::testing::enter_private_mounts;

// The text is compared with the version stored for each folder, and any difference causes a full
// re-index. Changing a component's number therefore has to change this line as well.
TEST(PipelineVersion, ReadsFromItsSixComponentNumbers) {
  EXPECT_EQ(indexer_pipeline_version(), "chunker-11+extract-6+ocr-1+code-1+secrets-1+language-1");
}

// Runs a first index and then a catch-up over the same folder and store. The first index takes the
// model directly; the catch-up gets it through a provider, which counts how often it is asked or
// fails on purpose. A test can so tell whether a catch-up needed the model at all.
class CatchUpTest : public RunsTest {
 protected:
  // Does not go through provider(), so provider_calls_ is still 0 when the catch-up starts.
  void index_all() {
    auto r = indexer_index_new_folder(*store_, model(), kSource, root_, {}, sink_, env_);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::expected<IndexStats, IndexError> catch_up(const EmbedderProvider& p) {
    return indexer_catch_up(*store_, p, kSource, root_, {}, {}, sink_, env_);
  }
  // The folder's current version, read before and after a run to show that the run wrote nothing.
  std::int64_t source_version() { return count("SELECT current_version FROM sources WHERE id = 'src1'"); }
};

// One file of each sort: a.txt is deleted, b.txt is edited and c.txt stays as it was. Only the
// edited one may be embedded again.
TEST_F(CatchUpTest, DeletedFileLosesItsChunksAndHashAndAnEditedOneIsIndexedAgain) {
  write_file(root_ / "a.txt", text_of(1));
  write_file(root_ / "b.txt", text_of(2));
  write_file(root_ / "c.txt", text_of(3));
  index_all();
  fs::remove(root_ / "a.txt");
  write_file(root_ / "b.txt", text_of(20));
  auto stats = catch_up(provider());
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(stats->files_removed, 1u);
  EXPECT_EQ(stats->files_indexed, 1u);
  EXPECT_EQ(provider_calls_, 1);
  EXPECT_EQ(live_chunks("a.txt"), 0);
  EXPECT_EQ(hash_of("a.txt"), "<no row>");
  // The stored hash is that of the file's whole content, which is what the next catch-up compares
  // with.
  EXPECT_EQ(hash_of("b.txt"), sha256_hex(text_of(20)));
  // A live chunk has no version_removed. A chunk of the old text may still have its row, so the
  // condition keeps it out of the count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE relative_path = 'b.txt' AND version_removed IS NULL AND text "
                  "LIKE '%number 20.%'"),
            1);
}

TEST_F(CatchUpTest, UntouchedFolderNeverAsksForTheModelAndWritesNothing) {
  write_file(root_ / "a.txt", text_of(1));
  write_file(root_ / "docs/b.md", text_of(2));
  index_all();
  const auto version = source_version();
  // The provider fails when it is asked, so success here proves that the model was not needed.
  auto stats = catch_up(failing_provider("must not be asked"));
  ASSERT_TRUE(stats) << stats.error().text();
  // The counters are unsigned, so one comparison of their sum with zero covers all three.
  EXPECT_EQ(stats->chunks_written + stats->files_indexed + stats->files_removed, 0u);
  EXPECT_EQ(source_version(), version);
}

TEST_F(CatchUpTest, FileWithLiveChunksButNoHashThatIsGoneIsRemoved) {
  write_file(root_ / "a.txt", text_of(1));
  index_all();
  // Leaves live chunks with no hash row. A catch-up that looked for gone files among the hashes
  // alone would miss this one and keep its chunks.
  ASSERT_OK(store_delete_file_hash(db(), kSource, "a.txt"));
  fs::remove(root_ / "a.txt");
  auto stats = catch_up(failing_provider("must not be asked"));
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(stats->files_removed, 1u);
  EXPECT_EQ(live_chunks("a.txt"), 0);
}

// A file whose reading ran out of time (here a limit nothing meets, as a busy
// machine makes one) is read again at the next pass, with the limit as it is:
// in between the folder lists it as not finished, never as too large. Out of
// time at that pass too, it keeps its issue until it changes.
TEST_F(CatchUpTest, FileThatRanOutOfTimeIsReadAgainAtTheNextPassOnce) {
  // State, reason and group of the issue as issue_of joins them. The reason names the limit, 1ns,
  // which each pass under that limit repeats.
  const std::string timed_out = "skipped|extraction did not finish within 1ns|timed_out";
  const auto groups = [&] { return *store_file_issue_counts(db(), kSource); };
  using Groups = std::vector<std::pair<std::string, std::int64_t>>;
  write_file(root_ / "slow.html", "<p>" + text_of(1) + "</p>");
  write_file(root_ / "a.txt", text_of(2));
  env_.limits.extract.timeout = std::chrono::nanoseconds(1);
  index_all();
  EXPECT_EQ(issue_of("slow.html"), timed_out);
  // a.txt was indexed under the same limit and is not in the count, so one slow file does not hold
  // back the others.
  EXPECT_EQ(groups(), (Groups{{"timed_out", 1}}));
  EXPECT_EQ(*store_file_issues_in_group(db(), kSource, "timed_out", std::nullopt, 10),
            (std::vector<std::string>{"slow.html"}));
  EXPECT_EQ(live_chunks("slow.html"), 0);

  // The file itself is left alone. What makes the next pass read it is the time-out that was
  // recorded, not a new hash.
  env_.limits.extract.timeout = doc_extract::kIndexTimeout;
  auto again = catch_up(provider());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->files_indexed, 1u);
  EXPECT_TRUE(again->skipped.empty());
  EXPECT_GT(live_chunks("slow.html"), 0);
  // A successful read clears the issue, so the folder no longer lists the file as unfinished.
  EXPECT_EQ(issue_of("slow.html"), "<no row>");
  EXPECT_TRUE(groups().empty());
  EXPECT_EQ(hash_of("slow.html"), sha256_hex("<p>" + text_of(1) + "</p>"));

  // Out of time at both passes.
  write_file(root_ / "slow.html", "<p>" + text_of(3) + "</p>");
  env_.limits.extract.timeout = std::chrono::nanoseconds(1);
  // The first pass reads the file because its content changed, the second because the first ran
  // out of time. Both report it as skipped.
  for (int pass = 0; pass < 2; ++pass) {
    auto timed = catch_up(provider());
    ASSERT_TRUE(timed) << timed.error().text();
    EXPECT_EQ(timed->skipped, (std::vector<SkippedEntry>{{"slow.html", "extraction did not finish within 1ns",
                                                          "timed_out"}}))
        << pass;
    EXPECT_EQ(issue_of("slow.html"), timed_out) << pass;
  }
  // The hash is stored although no text was read, so the next pass can tell that this content was
  // already tried twice.
  EXPECT_EQ(hash_of("slow.html"), sha256_hex("<p>" + text_of(3) + "</p>"));
  env_.limits.extract.timeout = doc_extract::kIndexTimeout;
  // The limit is ample again, yet the unchanged file is left alone: the provider would fail if any
  // text came to be embedded.
  auto unchanged = catch_up(failing_provider("must not be asked"));
  ASSERT_TRUE(unchanged) << unchanged.error().text();
  EXPECT_EQ(issue_of("slow.html"), timed_out);
  EXPECT_EQ(groups(), (Groups{{"timed_out", 1}}));

  // Changed, it is read again.
  write_file(root_ / "slow.html", "<p>" + text_of(4) + "</p>");
  auto changed = catch_up(provider());
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->files_indexed, 1u);
  EXPECT_EQ(issue_of("slow.html"), "<no row>");
}

TEST_F(CatchUpTest, RootGoneOrModelMissingRemovesNothing) {
  write_file(root_ / "a.txt", text_of(1));
  index_all();
  // Gives the catch-up something to embed; with nothing new it would succeed without the model.
  write_file(root_ / "new.txt", text_of(2));
  auto no_model = catch_up(failing_provider("the model file is missing"));
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().text(), "the embedding model is not available: the model file is missing");

  // The whole folder disappears, as when its drive is taken away. Treating that as one deletion
  // per file would empty the index.
  fs::rename(root_, dir_.path() / "unmounted");
  auto gone = catch_up(provider());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, IndexError::Kind::Read);
  EXPECT_EQ(live_chunks("a.txt"), 1);
  // The hash has to stay along with the chunks, or the file would be indexed again once the folder
  // is back.
  EXPECT_NE(hash_of("a.txt"), "<no row>");
}

TEST_F(CatchUpTest, RootThatCannotBeListedRemovesNothing) {
  // Permission bits do not stop root, so the listing can fail only for another user, and only root
  // can switch to one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  write_file(root_ / "a.txt", text_of(1));
  index_all();
  // The other user has to get into the test folder and open the store there. The loop below opens
  // up the store's files as well, so that the kept folder is the only thing it cannot read.
  fs::permissions(dir_.path(), fs::perms::all);
  for (const auto& f : fs::directory_iterator(dir_.path())) {
    if (f.is_regular_file()) fs::permissions(f.path(), fs::perms::all);
  }
  ::chmod(root_.c_str(), 0000);
  const fs::path db_path = dir_.path() / "store.sqlite3";
  // The result comes back as text and is checked outside; an empty text means the expected error.
  const std::string report = as_nobody([&]() -> std::string {
    // Opens a connection of its own as the other user instead of using the fixture's.
    StoreMutex own("local index", open_or_die(db_path));
    auto r = indexer_catch_up(own, failing_provider("no model"), kSource, root_, {}, {}, sink_, env_);
    if (r) return "the catch-up succeeded";
    if (r.error().text() != "could not read " + root_.string() + ": Permission denied (os error 13)") {
      return "unexpected error: " + r.error().text();
    }
    return "";
  });
  ::chmod(root_.c_str(), 0755);
  EXPECT_EQ(report, "");
  // A folder that cannot be listed looks empty to a careless walk; the chunk that is still live
  // shows that nothing was taken for deleted.
  EXPECT_EQ(live_chunks("a.txt"), 1);
}

TEST_F(CatchUpTest, AnUnmountedDriveKeepsItsIndexAndCatchesUpOnceItIsBack) {
  // The root's file-system facts as the run reads them, set by each step.
  RootFacts facts{41, true, false};
  env_.root_facts = [&](const fs::path&) -> std::optional<RootFacts> { return facts; };
  write_file(root_ / "a.txt", text_of(1));
  index_all();
  auto recorded = store_recorded_root(db(), kSource);
  ASSERT_TRUE(recorded && *recorded);
  // The run records the device id and whether the root was a mount point. Later runs compare with
  // these two facts.
  EXPECT_EQ(**recorded, (RecordedRoot{41, true}));

  // The row carries the current pipeline version, so the rescan below takes the way of a catch-up
  // and not of a full re-index.
  const RescanSource row{kSource, root_.string(), indexer_pipeline_version()};
  // What the root's facts say at the time of the run; no value stands for facts that cannot be
  // read.
  struct Case {
    const char* name;
    std::optional<RootFacts> now;
    bool unavailable;
  };
  // The folder on disk is empty in every case, as an unmounted drive leaves it.
  const Case cases[] = {
      {"the mount point is no longer mounted", RootFacts{7, false, true}, true},
      {"files of the file system below are left under it", RootFacts{7, false, false}, true},
      {"an empty folder on another file system", RootFacts{7, true, true}, true},
      {"the facts cannot be read", std::nullopt, true},
  };
  // The folder on disk is now really empty, so a run that trusted the listing would remove a.txt
  // from the index.
  fs::rename(root_ / "a.txt", dir_.path() / "a.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.root_facts = [&](const fs::path&) { return c.now; };
    auto r = catch_up(provider());
    ASSERT_FALSE(r);
    // The catch-up itself reports the unavailable folder as an error. The rescan below turns the
    // same state into the outcome RootMissing, so its caller need not treat it as a failure.
    EXPECT_EQ(r.error(), IndexError::read(root_, std::string(kFolderUnavailableText)));
    auto rescan = indexer_rescan_source(*store_, provider(), row, {}, {}, sink_, env_);
    ASSERT_TRUE(rescan) << rescan.error().text();
    EXPECT_EQ(rescan->kind, RescanOutcome::Kind::RootMissing);
    EXPECT_EQ(live_chunks("a.txt"), 1);
    EXPECT_NE(hash_of("a.txt"), "<no row>");
  }

  // Back, mounted under a new device id, with one more file: the catch-up
  // resumes from the index it kept and records the new device.
  fs::rename(dir_.path() / "a.txt", root_ / "a.txt");
  write_file(root_ / "b.txt", text_of(2));
  // Another device id alone is no reason to refuse: the root is a mount point again and has files
  // in it.
  env_.root_facts = [&](const fs::path&) { return std::optional<RootFacts>(RootFacts{42, true, false}); };
  auto back = catch_up(provider());
  ASSERT_TRUE(back) << back.error().text();
  // Only b.txt is new. The hash kept for a.txt still matches, so it is not read into the index
  // again.
  EXPECT_EQ(back->files_indexed, 1u);
  EXPECT_EQ(back->files_removed, 0u);
  EXPECT_EQ(live_chunks("a.txt"), 1);
  EXPECT_EQ(**store_recorded_root(db(), kSource), (RecordedRoot{42, true}));

  // Emptied for real, on the same file system: what went is removed.
  fs::remove(root_ / "a.txt");
  fs::remove(root_ / "b.txt");
  // Empty as well, but mounted and with the recorded device id 42. That is what tells a real
  // deletion from an unmounted drive.
  env_.root_facts = [&](const fs::path&) { return std::optional<RootFacts>(RootFacts{42, true, true}); };
  auto emptied = catch_up(provider());
  ASSERT_TRUE(emptied) << emptied.error().text();
  EXPECT_EQ(emptied->files_removed, 2u);
  EXPECT_EQ(live_chunks("a.txt"), 0);
}

// The drive goes away at different points of a run. At each point the run has to fail as
// unavailable and leave chunks, hashes and the recorded root as they were.
TEST_F(CatchUpTest, ADriveUnmountedBeforeOrDuringAnyRunKeepsItsIndexAndItsRecordedRoot) {
  const RootFacts mounted{41, true, false};
  const RootFacts unmounted{7, false, true};
  env_.root_facts = [&](const fs::path&) { return std::optional<RootFacts>(mounted); };
  write_file(root_ / "a.txt", text_of(1));
  write_file(root_ / "docs/b.md", text_of(2));
  index_all();

  // The unmount takes the files away and leaves an empty mount point.
  const fs::path away = dir_.path() / "away";
  // Moves the files aside and puts an empty directory in their place, so a walk after this finds
  // the root but nothing in it.
  auto unmount = [&] {
    fs::rename(root_, away);
    fs::create_directory(root_);
  };
  // Removing the root works only while it is empty, so a stray file left there would stop the test
  // instead of being lost.
  auto remount = [&] {
    fs::remove(root_);
    fs::rename(away, root_);
  };
  using Run = std::function<std::expected<IndexStats, IndexError>()>;
  const Run whole_folder = [&] {
    return indexer_index_folder_with_snapshot(*store_, model(), kSource, root_, {}, {}, std::nullopt, sink_,
                                              MachineProfile{}, env_);
  };
  const Run changed_paths = [&] {
    // A list of paths where the whole-folder run passes nullopt limits the run to these files.
    // They will be gone when it looks for them.
    return indexer_index_folder_with_snapshot(*store_, model(), kSource, root_, {}, {},
                                              std::vector<std::string>{"a.txt", "docs/b.md"}, sink_,
                                              MachineProfile{}, env_);
  };
  const Run caught_up = [&] { return catch_up(provider()); };
  struct Case {
    const char* name;
    const Run* run;
    int mounted_reads;  // the root's facts read as mounted this many times, then as unmounted
    int unmount_at;     // at this read the files go (0: before the run, -1: never)
  };
  // The two numbers set what the run sees and what is on disk. With 1, 1 the first read still
  // answers mounted while the files go, so a later read has to notice. With 2, -1 the files stay
  // and only the third read of the facts says unmounted, which is the check before the run closes.
  const Case cases[] = {
      {"whole folder, unmounted before the run", &whole_folder, 0, 0},
      {"whole folder, unmounted during the walk", &whole_folder, 1, 1},
      {"whole folder, unmounted while its files are read", &whole_folder, 2, 2},
      {"whole folder, unmounted before the run closes", &whole_folder, 2, -1},
      {"catch-up, unmounted during the walk", &caught_up, 1, 1},
      {"changed paths, unmounted before they are read", &changed_paths, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    bool gone = false;
    if (c.unmount_at == 0) {
      unmount();
      gone = true;
    }
    // Counts the reads and takes the files away before answering, so the answer given at that
    // moment is already out of date. This is how the test hits the gap between a check and the
    // work that follows it.
    env_.root_facts = [&](const fs::path&) {
      ++reads;
      if (reads == c.unmount_at) {
        unmount();
        gone = true;
      }
      return std::optional<RootFacts>(reads <= c.mounted_reads ? mounted : unmounted);
    };
    auto r = (*c.run)();
    // Brings the files back before anything is checked, so each case starts from the same folder
    // and the same index.
    if (gone) remount();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IndexError::read(root_, std::string(kFolderUnavailableText)));
    EXPECT_EQ(live_chunks("a.txt"), 1);
    EXPECT_EQ(live_chunks("docs/b.md"), 1);
    EXPECT_EQ(hash_of("a.txt"), sha256_hex(text_of(1)));
    EXPECT_EQ(hash_of("docs/b.md"), sha256_hex(text_of(2)));
    // If a run had recorded device 7 and no mount point, the next one would take the empty
    // directory for the real root and remove everything.
    EXPECT_EQ(**store_recorded_root(db(), kSource), (RecordedRoot{41, true}));
  }
}

TEST(RootFacts, AFolderReadsItsDeviceAndEmptinessAndABindMountIsAMountPoint) {
  const TempDir temp("bv-root-facts");
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "drive");
  fs::create_directories(dir / "mnt");
  struct stat st {};
  // The device id to compare with is that of the parent, as an ordinary directory lies on the same
  // file system.
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  auto plain = read_root_facts(dir / "mnt");
  ASSERT_TRUE(plain);
  // The three facts are the device id, whether the folder is a mount point, and whether it is
  // empty.
  EXPECT_EQ(*plain, (RootFacts{static_cast<std::uint64_t>(st.st_dev), false, true}));
  EXPECT_FALSE(read_root_facts(dir / "nowhere"));
  // On Linux /proc is a file system of its own, so it serves as a mount point that needs no rights
  // to set up.
  auto proc = read_root_facts("/proc");
  ASSERT_TRUE(proc);
  EXPECT_TRUE(proc->mount_point);

  // A bind mount in a private mount namespace of an unprivileged user; a
  // machine without user namespaces skips it.
  GTEST_FLAG_SET(death_test_style, "fast");
  // A file in the source and none in the target, so the emptiness of mnt shows which of the two
  // directories is seen.
  std::ofstream(dir / "drive" / "note.txt") << "x";
  const std::string drive = (dir / "drive").string();
  const std::string mnt = (dir / "mnt").string();
  if (!can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  // The mounting happens in a child process, so the test program stays in its own namespace. Each
  // step has its own exit code: 2 for entering the namespace, 4 and 6 for mounting and unmounting,
  // 5 and 7 for wrong facts before and after.
  EXPECT_EXIT(
      {
        if (!enter_private_mounts()) _exit(2);
        if (::mount(drive.c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(4);
        auto mounted = read_root_facts(mnt);
        if (!mounted || !mounted->mount_point || mounted->empty) _exit(5);
        if (::umount(mnt.c_str()) != 0) _exit(6);
        auto left = read_root_facts(mnt);
        if (!left || left->mount_point || !left->empty) _exit(7);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A drive mounted below the kept folder (a tmpfs at usb/, in a private mount
// namespace of an unprivileged user), indexed, then unmounted: every kind of
// run keeps its files, their hashes and their text-recognition row until it
// is back, while a file gone from the folder itself is removed.
TEST_F(CatchUpTest, ADriveUnmountedBelowTheFolderKeepsItsFilesUntilItIsBack) {
  if (!can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  GTEST_FLAG_SET(death_test_style, "fast");
  // The directory is made before the mount because a mount needs an existing target; it is also
  // what remains once the drive is unmounted.
  const fs::path usb = root_ / "usb";
  fs::create_directories(usb);
  const fs::path db_path = dir_.path() / "store.sqlite3";
  // Run in a child of its own, which says what went wrong and exits.
  auto in_namespace = [&]() -> int {
    if (!enter_private_mounts()) _exit(2);
    std::string failures;
    // A failed assertion in the child would not count in the parent test. Failures are gathered as
    // text instead, printed at the end and turned into the exit code.
    auto fail = [&](const std::string& what) { failures += what + "\n"; };
    // Each call mounts a new, empty tmpfs, since the content of the last one is lost when it is
    // unmounted. The same files are written again so that their hashes match.
    auto mount_drive = [&] {
      if (::mount("drive", usb.c_str(), "tmpfs", 0, nullptr) != 0) _exit(4);
      write_file(usb / "a.txt", text_of(1));
      write_file(usb / "notes" / "b.md", text_of(2));
      write_file(usb / "scan.png", "not read until its turn");
    };
    mount_drive();
    write_file(root_ / "top.txt", text_of(3));
    write_file(root_ / "gone.txt", text_of(4));
    // A connection of this process's own; the embedding model's threads
    // stay in the parent, so a stand-in embeds.
    StoreMutex own("local index", open_or_die(db_path));
    const TimedEmbedder embedder(clock_, 1ms);
    // The lock is held until the end of the full expression, so it covers the whole query and is
    // free again afterwards.
    auto q = [&](const std::string& sql) { return scalar(own.lock()->get().db(), sql); };
    // Joins the number of live chunks, the content hash and the text-recognition row into one
    // text. Comparing it before and after a run shows a change in any of the three.
    auto state = [&](const std::string& path) {
      return q("SELECT COUNT(*) FROM chunks WHERE relative_path = '" + path + "' AND version_removed IS NULL") +
             " " + q("SELECT content_hash FROM file_hashes WHERE relative_path = '" + path + "'") + " " +
             q("SELECT state || '|' || IFNULL(page_texts, '') FROM ocr_files WHERE relative_path = '" + path +
               "'");
    };
    // A folder with no recorded root gives a marker, which cannot be mistaken for a recorded root
    // without mounts.
    auto recorded_mounts = [&] {
      auto recorded = store_recorded_root(own.lock()->get(), kSource);
      return recorded && *recorded ? (*recorded)->mounts : std::vector<std::string>{"<none>"};
    };
    if (auto r = indexer_index_new_folder(own, embedder, kSource, root_, {}, sink_, env_); !r) {
      fail("first index: " + r.error().text());
    }
    if (recorded_mounts() != std::vector<std::string>{"usb"}) fail("the mount point is not recorded");
    // The scanned page was read (and paid for) meanwhile.
    {
      // The guard ends with this block, so the lock is free when state() takes it below.
      auto guard = own.lock();
      // Sets the row as a finished recognition would leave it. Losing it would mean reading the
      // page a second time, so the runs below have to keep the text.
      exec(guard->get().db(), "UPDATE ocr_files SET state = 'read', page_texts = '[\"page one\"]' WHERE "
                              "relative_path = 'usb/scan.png'");
    }
    const std::vector<std::string> drive_files = {"usb/a.txt", "usb/notes/b.md", "usb/scan.png"};
    // The state of each file on the drive while it was mounted; all later checks compare with it.
    std::map<std::string, std::string> indexed;
    for (const auto& f : drive_files) indexed[f] = state(f);
    // The state starts with the number of live chunks, so a leading zero means that a.txt has
    // none.
    if (indexed["usb/a.txt"].starts_with("0 ") || !indexed["usb/scan.png"].ends_with(" read|[\"page one\"]")) {
      fail("not indexed as expected: " + indexed["usb/a.txt"] + ", " + indexed["usb/scan.png"]);
    }

    if (::umount(usb.c_str()) != 0) _exit(5);
    // Deleted from the folder itself while the drive is away. The runs must tell this file from
    // those below usb, which cannot be found either.
    fs::remove(root_ / "gone.txt");
    using Run = std::function<std::expected<IndexStats, IndexError>()>;
    // The runs follow one another on the same store, each starting from what the one before left.
    // The third names the drive's files as changed, which is the most direct way to have them
    // taken for deleted.
    const std::pair<const char*, Run> runs[] = {
        {"catch-up",
         [&] { return indexer_catch_up(own, failing_provider("nothing to embed"), kSource, root_, {}, {}, sink_, env_); }},
        {"whole folder",
         [&] {
           return indexer_index_folder_with_snapshot(own, embedder, kSource, root_, {}, {}, std::nullopt, sink_,
                                                     MachineProfile{}, env_);
         }},
        {"changed paths",
         [&] {
           return indexer_index_folder_with_snapshot(own, embedder, kSource, root_, {}, {}, drive_files, sink_,
                                                     MachineProfile{}, env_);
         }},
    };
    for (const auto& [name, run] : runs) {
      if (auto r = run(); !r) fail(std::string(name) + ": " + r.error().text());
      for (const auto& f : drive_files) {
        if (state(f) != indexed[f]) fail(std::string(name) + ": " + f + " went from " + indexed[f] + " to " + state(f));
      }
      // The recorded mount is what protects the files. A run that dropped it would pass its own
      // check and let the next run remove them.
      if (recorded_mounts() != std::vector<std::string>{"usb"}) fail(std::string(name) + ": the drive is forgotten");
    }
    if (!state("gone.txt").starts_with("0 ")) fail("a file gone from the folder itself stays: " + state("gone.txt"));

    // Back, with the same files: nothing to read again.
    mount_drive();
    // The files are new on disk but have the same content, so their hashes match and the failing
    // provider is not asked.
    auto back = indexer_catch_up(own, failing_provider("nothing to embed"), kSource, root_, {}, {}, sink_, env_);
    if (!back) fail("back: " + back.error().text());
    for (const auto& f : drive_files) {
      if (state(f) != indexed[f]) fail("back: " + f + " went from " + indexed[f] + " to " + state(f));
    }
    // Unmounted again while a run reads the folder one file a batch: the
    // first batch (a changed file of the folder itself) takes it away.
    write_file(root_ / "top.txt", text_of(5));
    // With one file to a batch, the embedding of top.txt comes before the run has got through the
    // rest of the folder.
    sink_.cap = 1;
    // The hook runs when the model is asked to embed, which puts the unmount in the middle of the
    // run, after the walk has seen the drive's files.
    const HookedEmbedder unmounting(embedder, [&] {
      if (::umount(usb.c_str()) != 0) _exit(6);
    });
    auto during = indexer_index_folder_with_snapshot(own, unmounting, kSource, root_, {}, {}, std::nullopt, sink_,
                                                     MachineProfile{}, env_);
    // The error names usb and not the root, because the folder itself is still there.
    if (during || during.error() != IndexError::read(usb, std::string(kFolderUnavailableText))) {
      fail("unmounted during a run: " + (during ? std::string("it succeeded") : during.error().text()));
    }
    for (const auto& f : drive_files) {
      if (state(f) != indexed[f]) fail("during: " + f + " went from " + indexed[f] + " to " + state(f));
    }
    sink_.cap = 500;
    // A file deleted from the mounted drive goes.
    mount_drive();
    // The drive is mounted this time, so a file that cannot be found on it is really deleted.
    fs::remove(usb / "a.txt");
    // Exactly one file may go. The failing provider also shows that top.txt needs no embedding
    // now, so the interrupted run kept the batch it had finished.
    auto deleted = indexer_catch_up(own, failing_provider("nothing to embed"), kSource, root_, {}, {}, sink_, env_);
    if (!deleted || deleted->files_removed != 1 || !state("usb/a.txt").starts_with("0 ")) {
      fail("a file deleted on the drive stays: " + state("usb/a.txt"));
    }
    if (::umount(usb.c_str()) != 0) _exit(7);
    std::fputs(failures.c_str(), stderr);
    // Any failure gives exit code 1, and the parent expects 0; the reasons were printed to stderr
    // just before.
    return failures.empty() ? 0 : 1;
  };
  EXPECT_EXIT(_exit(in_namespace()), ::testing::ExitedWithCode(0), "");
}

// A drive below the kept folder that is not coming back: its directory
// removed, or an ordinary folder with files of its own in its place. The
// next run, over the whole folder or the watcher's changed paths, forgets
// the mount, and what the index held below it goes as any gone file does.
TEST_F(CatchUpTest, ADriveWhoseDirectoryIsRemovedOrHoldsFilesOfItsOwnIsForgotten) {
  if (!can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path usb = root_ / "usb";
  const fs::path db_path = dir_.path() / "store.sqlite3";
  auto in_namespace = [&]() -> int {
    if (!enter_private_mounts()) _exit(2);
    std::string failures;
    auto fail = [&](const std::string& what) { failures += what + "\n"; };
    StoreMutex own("local index", open_or_die(db_path));
    const TimedEmbedder embedder(clock_, 1ms);
    auto q = [&](const std::string& sql) { return scalar(own.lock()->get().db(), sql); };
    auto live = [&](const std::string& path) {
      return q("SELECT COUNT(*) FROM chunks WHERE relative_path = '" + path + "' AND version_removed IS NULL");
    };
    // Chunks and hashes are counted apart, because a hash left behind would make the file look
    // indexed if it came back unchanged.
    auto hashed = [&](const std::string& path) {
      return q("SELECT COUNT(*) FROM file_hashes WHERE relative_path = '" + path + "'");
    };
    auto recorded_mounts = [&] {
      auto recorded = store_recorded_root(own.lock()->get(), kSource);
      return recorded && *recorded ? (*recorded)->mounts : std::vector<std::string>{"<none>"};
    };
    using Run = std::function<std::expected<IndexStats, IndexError>(const std::vector<std::string>&)>;
    // Takes the list of changed paths and ignores it, so that both kinds of run have one type and
    // fit the same table.
    const Run whole_folder = [&](const std::vector<std::string>&) {
      return indexer_index_folder_with_snapshot(own, embedder, kSource, root_, {}, {}, std::nullopt, sink_,
                                                MachineProfile{}, env_);
    };
    const Run changed_paths = [&](const std::vector<std::string>& paths) {
      return indexer_index_folder_with_snapshot(own, embedder, kSource, root_, {}, {}, paths, sink_, MachineProfile{},
                                                env_);
    };
    struct Case {
      const char* name;
      bool removed;  // else files of its own are put in it
      const Run* run;
    };
    const Case cases[] = {
        {"removed, whole folder", true, &whole_folder},
        {"removed, changed paths", true, &changed_paths},
        {"files of its own, whole folder", false, &whole_folder},
        {"files of its own, changed paths", false, &changed_paths},
    };
    for (const Case& c : cases) {
      const std::string at = std::string(c.name) + ": ";
      // Clears what the case before left, either no directory at all or one with c.txt in it, and
      // makes the target for the new mount.
      fs::remove_all(usb);
      fs::create_directories(usb);
      if (::mount("drive", usb.c_str(), "tmpfs", 0, nullptr) != 0) _exit(4);
      write_file(usb / "a.txt", text_of(1));
      write_file(usb / "notes" / "b.md", text_of(2));
      // The drive is indexed by a run over the whole folder in each case, whichever kind of run is
      // tested afterwards.
      if (auto r = whole_folder({}); !r) fail(at + "indexing the drive: " + r.error().text());
      if (recorded_mounts() != std::vector<std::string>{"usb"} || live("usb/a.txt") == "0") {
        fail(at + "the drive is not indexed");
      }
      if (::umount(usb.c_str()) != 0) _exit(5);
      std::vector<std::string> changed;
      if (c.removed) {
        // With the drive unmounted this is an empty directory. Once it is gone there is no place
        // left for the drive to come back to.
        fs::remove(usb);
        changed = {"usb"};
      } else {
        // Written after the unmount, so it lies in the folder itself. A directory with files of
        // its own is no longer an empty mount point waiting for its drive.
        write_file(usb / "c.txt", text_of(3));
        changed = {"usb/c.txt"};
      }
      if (auto r = (*c.run)(changed); !r) fail(at + r.error().text());
      // The changed paths name only usb or usb/c.txt, not these two files. Both still have to go,
      // so forgetting a mount covers all that was indexed below it.
      for (const std::string f : {"usb/a.txt", "usb/notes/b.md"}) {
        if (live(f) != "0" || hashed(f) != "0") {
          fail(at + f + " stays: " + live(f) + " live chunks, " + hashed(f) + " hashes");
        }
      }
      if (!c.removed && live("usb/c.txt") == "0") fail(at + "the folder's own file is not indexed");
      // The list has to be empty, which also needs a recorded root to exist: without one the
      // helper returns its marker.
      if (!recorded_mounts().empty()) fail(at + "the drive is still recorded");
    }
    // The private namespace hides mounts, not files. The directory and c.txt are on the real disk
    // and are removed here.
    fs::remove_all(usb);
    std::fputs(failures.c_str(), stderr);
    return failures.empty() ? 0 : 1;
  };
  EXPECT_EXIT(_exit(in_namespace()), ::testing::ExitedWithCode(0), "");
}

TEST_F(CatchUpTest, RescanIndexesInFullUnlessTheStoredVersionIsCurrent) {
  write_file(root_ / "a.txt", text_of(1));
  const RescanSource base{kSource, root_.string(), std::nullopt};
  // Differs from the current version in the chunker's number alone, 10 instead of 11, which is
  // enough for a full re-index.
  const std::string older = "chunker-10+extract-6+ocr-1+code-1+secrets-1+language-1";
  struct Case {
    std::optional<std::string> stored;
    RescanOutcome::Kind kind;
  };
  for (const auto& c : {Case{std::nullopt, RescanOutcome::Kind::Reindexed}, Case{older, RescanOutcome::Kind::Reindexed},
                        Case{indexer_pipeline_version(), RescanOutcome::Kind::CaughtUp}}) {
    RescanSource row = base;
    row.pipeline_version = c.stored;
    // The store is given the same version as the row, with an empty text where the row has none.
    ASSERT_OK(store_set_pipeline_version(db(), kSource, c.stored.value_or("")));
    provider_calls_ = 0;
    auto r = indexer_rescan_source(*store_, provider(), row, {}, {}, sink_, env_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->kind, c.kind) << c.stored.value_or("none");
    // A full re-index needs the model even for a file that has not changed. The catch-up finds the
    // hash unchanged and does not ask.
    EXPECT_EQ(provider_calls_, c.kind == RescanOutcome::Kind::Reindexed ? 1 : 0);
    if (c.kind == RescanOutcome::Kind::Reindexed) {
      EXPECT_EQ(r->stats.files_indexed, 1u);
      // The run stores the current version when it is done, so the next rescan of the folder can
      // be a catch-up.
      EXPECT_EQ(q("SELECT pipeline_version FROM sources WHERE id = 'src1'"), indexer_pipeline_version());
    }
  }
}

TEST_F(CatchUpTest, RescanReportsAMissingRootARevokedFolderAndAMissingModel) {
  // A path that does not exist. The rescan reports it as an outcome and not as an error, as the
  // checks below show.
  RescanSource row{kSource, (dir_.path() / "nowhere").string(), std::nullopt};
  auto missing = indexer_rescan_source(*store_, provider(), row, {}, {}, sink_, env_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, RescanOutcome::Kind::RootMissing);

  row.root_path = root_.string();
  // The folder is empty but has no stored version, so a full re-index is due, and that asks for
  // the model before it looks at any file.
  auto no_model = indexer_rescan_source(*store_, failing_provider("gone"), row, {}, {}, sink_, env_);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), IndexError::model_unavailable("gone"));

  // Revoked before the rescan, and revoked while it runs.
  write_file(root_ / "a.txt", text_of(1));
  // Revokes the folder from inside the embedding call, so the permission goes after the run has
  // started and before its chunks are written.
  const HookedEmbedder revoking(model(), [&] { ASSERT_OK(store_revoke_folder(db(), kSource)); });
  auto during = indexer_index_folder(*store_, revoking, kSource, root_, {}, {}, true, sink_, env_);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind, IndexError::Kind::Revoked);
  // The same revocation is an error when it breaks off a run, but an outcome when the rescan finds
  // it at the start.
  auto revoked = indexer_rescan_source(*store_, provider(), row, {}, {}, sink_, env_);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->kind, RescanOutcome::Kind::Revoked);
  // The chunks being embedded when the folder was revoked must not end up in the index.
  EXPECT_EQ(all_live_chunks(), 0);
}

// Several kept folders, each with its own root below the test folder.
class LaunchTest : public RunsTest {
 protected:
  // Registers the folder in the store. With with_root false the directory is not created, which
  // gives a kept folder whose root is missing.
  fs::path add_folder(const std::string& id, bool with_root = true) {
    const fs::path root = dir_.path() / id;
    if (with_root) fs::create_directories(root);
    EXPECT_OK(store_upsert_source(db(), id, root.string(), "local_only"));
    EXPECT_OK(store_set_root_path(db(), id, root.string()));
    return root;
  }

  // Builds the callbacks that a launch uses to reach its caller: who is watched already, how a
  // watcher starts, which version is pinned and who takes the watcher over. They read the
  // fixture's fields when called, so a test may set those after this call, but the hooks must not
  // outlive the fixture.
  LaunchCatchUpHooks hooks() {
    LaunchCatchUpHooks h;
    h.is_watched = [this](std::string_view id) { return watched_.contains(std::string(id)); };
    h.start_watcher = [this](const fs::path& root) -> std::expected<folder_index::FolderWatch, std::string> {
      // Refuses by folder name to stand in for a system that has run out of watches; the other
      // folders get real watchers.
      if (root.filename() == refuse_watch_) return std::unexpected(std::string("no more watches"));
      auto w = folder_index::watch_folder(root, 50ms);
      if (!w) return std::unexpected(w.error().message);
      return std::move(*w);
    };
    h.pinned_version = [](std::string_view) { return std::nullopt; };
    // Records only the id, in the order of the calls. The watcher is a parameter and ends with the
    // call.
    h.hand_over = [this](std::string id, folder_index::FolderWatch) { handed_.push_back(std::move(id)); };
    return h;
  }

  std::expected<std::vector<CatchUpOutcome>, IndexError> launch(const EmbedderProvider& p, const LaunchCatchUpHooks& h) {
    return launch_folder_catch_up(*store_, p, h, FLOOR_PROFILE, env_);
  }

  // Keeps the order of the folders, so one comparison checks each outcome and its place.
  static std::vector<CatchUpOutcome::Kind> kinds(const std::vector<CatchUpOutcome>& outcomes) {
    std::vector<CatchUpOutcome::Kind> out;
    for (const auto& o : outcomes) out.push_back(o.kind);
    return out;
  }

  std::set<std::string> watched_;
  std::string refuse_watch_;
  std::vector<std::string> handed_;
};

using K = CatchUpOutcome::Kind;

TEST_F(LaunchTest, EachFolderGetsItsOutcomeAndOnlyLiveOnesKeepTheirWatcher) {
  // src1 (the fixture's folder) is already watched.
  watched_.insert(kSource);
  add_folder("a-missing", false);
  write_file(add_folder("b-fresh") / "x.txt", text_of(1));
  write_file(add_folder("c-fresh") / "y.txt", text_of(2));
  add_folder("d-revoked");
  add_folder("e-unwatchable");
  refuse_watch_ = "e-unwatchable";
  auto h = hooks();
  // d is revoked after the list is read, before its rescan.
  h.is_watched = [&, inner = h.is_watched](std::string_view id) {
    // The hook is asked for each folder in turn, after the list was read, which makes it the place
    // to revoke a folder that is already on the list.
    if (id == "d-revoked") EXPECT_OK(store_revoke_folder(db(), "d-revoked"));
    return inner(id);
  };
  auto outcomes = launch(provider(), h);
  ASSERT_TRUE(outcomes) << outcomes.error().text();
  ASSERT_EQ(outcomes->size(), 6u);
  // The outcomes come in the order of the ids, so src1 is last. The folder that cannot be watched
  // is indexed all the same.
  EXPECT_EQ(kinds(*outcomes), (std::vector<K>{K::RootMissing, K::Reindexed, K::Reindexed, K::Revoked, K::Reindexed,
                                              K::AlreadyWatched}));
  EXPECT_EQ((*outcomes)[1].stats.files_indexed, 1u);
  // The failed watcher is reported beside the outcome and does not replace it.
  EXPECT_EQ((*outcomes)[4].watcher_error, "no more watches");
  // The missing and the revoked folder are not handed over, e-unwatchable has no watcher to give,
  // and src1 already had one.
  EXPECT_EQ(handed_, (std::vector<std::string>{"b-fresh", "c-fresh"}));
  // Two folders needed the model; it was obtained once.
  EXPECT_EQ(provider_calls_, 1);
  EXPECT_EQ(q("SELECT pipeline_version FROM sources WHERE id = 'c-fresh'"), indexer_pipeline_version());
}

TEST_F(LaunchTest, ModelThatCannotLoadFailsOnlyTheFoldersThatNeedIt) {
  const fs::path current = add_folder("b-current");
  write_file(current / "x.txt", text_of(1));
  {
    auto first = indexer_index_new_folder(*store_, model(), "b-current", current, {}, sink_, env_);
    ASSERT_TRUE(first);
    // With the current version stored and the files unchanged, b-current can be caught up without
    // the model.
    ASSERT_OK(store_set_pipeline_version(db(), "b-current", indexer_pipeline_version()));
  }
  // src1 has no stored version and so needs the model.
  auto outcomes = launch(failing_provider("the model file is missing"), hooks());
  ASSERT_TRUE(outcomes) << outcomes.error().text();
  // The launch as a whole succeeds; the failure belongs to src1 alone.
  EXPECT_EQ(kinds(*outcomes), (std::vector<K>{K::CaughtUp, K::Failed}));
  EXPECT_EQ((*outcomes)[1].error, "the embedding model is not available: the model file is missing");
  // A failed folder keeps its watcher so that its rescan worker can try again.
  EXPECT_EQ(handed_, (std::vector<std::string>{"b-current", kSource}));
}

TEST_F(LaunchTest, StoreErrorEndsTheWholeCatchUp) {
  write_file(add_folder("b-next") / "x.txt", text_of(1));
  auto h = hooks();
  h.is_watched = [&](std::string_view id) {
    // Breaks the store when the launch reaches b-next. An error of the store would hit the other
    // folders too, so the launch returns it instead of a list of outcomes.
    if (id == "b-next") exec(raw(), "DROP TABLE file_hashes");
    return false;
  };
  auto outcomes = launch(provider(), h);
  ASSERT_FALSE(outcomes);
  EXPECT_EQ(outcomes.error().kind, IndexError::Kind::Store);
}

TEST_F(LaunchTest, PauseOfTheCallerHoldsTheRunInStepsOf200Milliseconds) {
  write_file(root_ / "a.txt", text_of(1));
  int asks = 0;
  auto h = hooks();
  // Says pause to the first three questions and go on to the fourth.
  h.should_pause = [&] { return ++asks <= 3; };
  auto outcomes = launch(provider(), h);
  ASSERT_TRUE(outcomes) << outcomes.error().text();
  EXPECT_EQ(kinds(*outcomes), (std::vector<K>{K::Reindexed}));
  // One sleep for each of the three pauses, 600 ms together. The fixture's sleeper records them,
  // so the length of each can be checked.
  EXPECT_EQ(sleeper_.sleeps, std::vector<std::chrono::nanoseconds>(3, 200ms));
  EXPECT_EQ(live_chunks("a.txt"), 1);
}

TEST_F(LaunchTest, LiveSessionPinKeepsTheRowsItSeesUntilItEnds) {
  // The unpinned case runs second on the same store and shows that the old row stays because of
  // the pin and for no other reason.
  for (const bool pinned : {true, false}) {
    write_file(root_ / "a.txt", text_of(pinned ? 1 : 2));
    ASSERT_TRUE(indexer_index_new_folder(*store_, model(), kSource, root_, {}, sink_, env_));
    ASSERT_OK(store_set_pipeline_version(db(), kSource, indexer_pipeline_version()));
    // Clears rows left by the first indexing or by the case before, so the count at the end covers
    // only what the launch removed.
    ASSERT_OK(store_purge_removed_chunks(db()));
    // The version a live session would be reading, taken before the file is edited.
    const std::int64_t pin = count("SELECT current_version FROM sources WHERE id = 'src1'");
    write_file(root_ / "a.txt", text_of(pinned ? 10 : 20));
    auto h = hooks();
    h.pinned_version = [&](std::string_view) { return pinned ? std::optional<std::int64_t>(pin) : std::nullopt; };
    auto outcomes = launch(provider(), h);
    ASSERT_TRUE(outcomes) << outcomes.error().text();
    EXPECT_EQ(kinds(*outcomes), (std::vector<K>{K::CaughtUp}));
    // The edit replaces one chunk. With the pin its old row stays, marked as removed; without the
    // pin the row is purged.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE version_removed IS NOT NULL"), pinned ? 1 : 0);
    // A search at the current version sees one chunk either way; the pin affects the old row only.
    EXPECT_EQ(live_chunks("a.txt"), 1);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing
