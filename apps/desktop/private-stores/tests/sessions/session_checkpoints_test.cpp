// A live session's record kept as it grows: sealed and replaced at each keep,
// replaced by the finished save, taken at a later start (a store made anew
// over the same folders) as a session that ended unexpectedly, and gone when
// dropped. What a recovery cannot vouch for stays as it is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "kept-conversations/sealed_file.hpp"
#include "private-stores/session_checkpoints.hpp"
#include "../support/private_stores_fixture.hpp"
#include "test-support/private_mounts.hpp"

namespace bv::private_stores::testing {
namespace {
namespace BV_UNITY_ID {

using records::NewPrivateSession;
using records::PrivateSessionItem;

constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr const char* kWorkspace = "ws-1";

NewPrivateSession so_far(std::vector<PrivateSessionItem> items) {
  NewPrivateSession s;
  s.session_type = "mock_interview";
  s.started_at_ms = kStart;
  s.ended_at_ms = kStart;
  for (const auto& item : items) (item.kind == "answered" ? s.answered : s.skipped) += 1;
  s.questions = s.answered + s.skipped;
  s.items = std::move(items);
  return s;
}

CheckpointRecord private_record(std::vector<PrivateSessionItem> items) {
  return CheckpointRecord{so_far(std::move(items)), std::nullopt};
}

class SessionCheckpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_wall(WallTime(std::chrono::milliseconds(kStart)));
    auto opened = open_private_sessions_db(dir_ / "private-sessions.sqlite3", clock_);
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
    start_again();
  }

  // The program started again over the same folders and secret store.
  void start_again() {
    keys_ = keychain::make_originals_key_store(counting_);
    records_ = std::make_unique<SessionCheckpoints>(keys_, root(), db_, clock_);
  }

  fs::path root() const { return dir_ / "live-checkpoints"; }
  fs::path spare() const { return dir_ / "cache" / "live-checkpoints"; }
  // The program started again, its records' fallback folder given.
  void start_again_with_fallback() {
    keys_ = keychain::make_originals_key_store(counting_);
    records_ =
        std::make_unique<SessionCheckpoints>(keys_, root(), db_, clock_, nullptr, CheckpointPlaces{spare(), nullptr});
  }
  static std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      out.insert(it->path().filename().string());
    return out;
  }
  std::set<std::string> files(std::string_view workspace = kWorkspace) const { return files_in(root() / workspace); }

  std::string kept(const CheckpointRecord& record, const std::optional<std::string>& id = std::nullopt) {
    auto done = records_->keep(kWorkspace, id, record);
    EXPECT_TRUE(done) << done.error();
    EXPECT_TRUE(done && done->has_value());
    return done && *done ? **done : "";
  }

  records::PrivateSessionPage history() {
    auto page = list_private_sessions(*db_, std::nullopt, std::nullopt);
    EXPECT_TRUE(page) << page.error();
    return page.value_or(records::PrivateSessionPage{});
  }

  void later(std::chrono::milliseconds by) { clock_.set_wall(clock_.wall_now() + by); }

  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<keychain::testing::PanickingStore> secrets_ = memory_store();
  std::shared_ptr<keychain::testing::CountingStore> counting_ =
      std::make_shared<keychain::testing::CountingStore>(secrets_);
  std::shared_ptr<keychain::OriginalsKeyStore> keys_;
  std::shared_ptr<PrivateSessionsDb> db_;
  std::unique_ptr<SessionCheckpoints> records_;
};

TEST_F(SessionCheckpointsTest, AnUnfinishedPrivateSessionIsKeptAtTheNextStartAsEndedUnexpectedlyAtItsLastKeep) {
  const std::string id = kept(private_record({{"answered", "When do deploys run?", "Every night at two."}}));
  EXPECT_TRUE(records_->keeps_under_way());
  later(std::chrono::seconds(5));
  EXPECT_EQ(kept(private_record({{"answered", "When do deploys run?", "Every night at two.", "From deploys.md"},
                                 {"skipped", "Who owns it?", std::nullopt}}),
                 id),
            id);
  EXPECT_EQ(files(), std::set<std::string>{id + ".bsc"});
  // Sealed: none of the session's words are on the disk.
  const std::string bytes = read_text(root() / kWorkspace / (id + ".bsc"));
  EXPECT_EQ(bytes.find("deploys"), std::string::npos);
  EXPECT_EQ(bytes.rfind("BSC1", 0), 0u);

  later(std::chrono::seconds(30));  // the program ended without a word and starts again later
  start_again();
  EXPECT_FALSE(records_->keeps_under_way());
  auto found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  const UnfinishedSession& session = (*found)[0];
  EXPECT_EQ(session.id, id);
  EXPECT_EQ(session.saved_at_ms, kStart + 5000);
  ASSERT_TRUE(session.kept);
  EXPECT_TRUE(session.kept->ended_unexpectedly);
  EXPECT_FALSE(session.live_session_id);

  const auto page = history();
  ASSERT_EQ(page.total, 1);
  EXPECT_EQ(page.sessions[0].id, id);
  EXPECT_EQ(page.sessions[0].ended_at_ms, kStart + 5000);
  EXPECT_EQ(page.sessions[0].duration_seconds, 5);
  EXPECT_EQ(page.sessions[0].questions, 2);
  EXPECT_EQ(page.sessions[0].answered, 1);
  EXPECT_TRUE(page.sessions[0].ended_unexpectedly);
  EXPECT_EQ(page.sessions[0].session_type, "mock_interview");
  auto detail = get_private_session(*db_, id);
  ASSERT_TRUE(detail && *detail);
  ASSERT_EQ((*detail)->items.size(), 2u);
  EXPECT_EQ((*detail)->items[0].answer, "Every night at two.");
  EXPECT_EQ((*detail)->items[0].source, "From deploys.md");
  EXPECT_EQ((*detail)->items[1].source, std::nullopt);
  EXPECT_TRUE((*detail)->summary.ended_unexpectedly);
  EXPECT_TRUE(files().empty());

  // Taken once.
  auto again = records_->recover(kWorkspace);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(history().total, 1);
}

TEST_F(SessionCheckpointsTest, TheFinishedSaveReplacesTheRecordAndALateKeepNeverBringsItBack) {
  const std::string id = kept(private_record({{"answered", "Q1?", "A1."}}));
  auto finished = records_->finish(so_far({{"answered", "Q1?", "A1."}}), id);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(*finished, id);
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(records_->keeps_under_way());
  auto late = records_->keep(kWorkspace, id, private_record({{"answered", "Q1?", "A1."}}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kNoSuchCheckpoint);
  EXPECT_TRUE(files().empty());
  const auto page = history();
  ASSERT_EQ(page.total, 1);
  EXPECT_FALSE(page.sessions[0].ended_unexpectedly);
}

// Nothing is still to be made once a session ended, whatever became of its
// save: a failed finished save leaves its record for the next start (or a
// save tried again), and an ordinary session's record is its id alone.
TEST_F(SessionCheckpointsTest, ASessionThatEndedIsNoLongerUnderWayWhateverBecameOfItsSave) {
  const std::string id = kept(private_record({{"answered", "Q1?", "A1."}}));
  ASSERT_TRUE(records_->keeps_under_way());
  // A save the store refuses (its counts do not add up), as a full disk's would be.
  NewPrivateSession refused = so_far({{"answered", "Q1?", "A1."}});
  refused.questions = 3;
  ASSERT_FALSE(records_->finish(refused, id));
  EXPECT_FALSE(records_->keeps_under_way());
  EXPECT_EQ(files(), std::set<std::string>{id + ".bsc"});
  // Ended: a late keep is refused, and this run's recovery leaves it to the save tried again.
  EXPECT_FALSE(records_->keep(kWorkspace, id, private_record({})));
  auto found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  auto again = records_->finish(so_far({{"answered", "Q1?", "A1."}, {"skipped", "Q2?", std::nullopt}}), id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, id);
  EXPECT_TRUE(files().empty());
  ASSERT_EQ(history().total, 1);
  EXPECT_EQ(history().sessions[0].questions, 2);
  EXPECT_FALSE(history().sessions[0].ended_unexpectedly);

  // Not tried again, the record is the next start's.
  const std::string failed = kept(private_record({{"answered", "Q3?", "A3."}}));
  ASSERT_FALSE(records_->finish(refused, failed));
  EXPECT_FALSE(records_->keeps_under_way());
  kept(CheckpointRecord{std::nullopt, "ls_9:abc"});
  EXPECT_FALSE(records_->keeps_under_way()) << "an ordinary session's record has nothing more to make";
  start_again();
  found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ(history().total, 2);
}

// How a session ended is in its record, and the next start finishes it so:
// a private session whose finished save failed is in History as it ended
// (not as one that ended unexpectedly), an ordinary one whose end was owed
// comes back with its end's reason.
TEST_F(SessionCheckpointsTest, TheNextStartFinishesEachRecordAsItsOutcomeSays) {
  const std::string id = kept(private_record({{"answered", "Q1?", "A1."}}));
  NewPrivateSession refused = so_far({{"answered", "Q1?", "A1."}});
  refused.questions = 3;
  ASSERT_FALSE(records_->finish(refused, id));
  NewPrivateSession ended = so_far({{"answered", "Q1?", "A1."}, {"skipped", "Q2?", std::nullopt}});
  ended.ended_at_ms = kStart + 42'000;
  ended.duration_seconds = 42;
  later(std::chrono::seconds(60));
  EXPECT_EQ(kept(CheckpointRecord{ended, std::nullopt, "saveFailed", std::nullopt}, id), id);
  EXPECT_FALSE(records_->keeps_under_way());
  const std::string owed = kept(CheckpointRecord{std::nullopt, "ls_5:x"});
  EXPECT_EQ(kept(CheckpointRecord{std::nullopt, "ls_5:x", "endOwed", "inactivity"}, owed), owed);
  EXPECT_FALSE(records_->keeps_under_way());

  start_again();
  auto found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  for (const UnfinishedSession& u : *found) {
    if (u.id == id) {
      EXPECT_EQ(u.outcome, "saveFailed");
      ASSERT_TRUE(u.kept);
      EXPECT_FALSE(u.kept->ended_unexpectedly);
      EXPECT_FALSE(u.end_reason);
    } else {
      EXPECT_EQ(u.id, owed);
      EXPECT_EQ(u.outcome, "endOwed");
      EXPECT_EQ(u.end_reason, "inactivity");
      EXPECT_EQ(u.live_session_id, "ls_5:x");
    }
  }
  const auto page = history();
  ASSERT_EQ(page.total, 1);
  EXPECT_FALSE(page.sessions[0].ended_unexpectedly);
  EXPECT_EQ(page.sessions[0].ended_at_ms, kStart + 42'000);
  EXPECT_EQ(page.sessions[0].questions, 2);

  // Only an outcome that fits its record is kept.
  struct Case {
    const char* name;
    CheckpointRecord record;
  };
  const std::vector<Case> cases = {
      {"unknown", CheckpointRecord{so_far({}), std::nullopt, "lost", std::nullopt}},
      {"private owed", CheckpointRecord{so_far({}), std::nullopt, "endOwed", "user"}},
      {"ending without why", CheckpointRecord{so_far({}), std::nullopt, "ending", std::nullopt}},
      {"ending in words", CheckpointRecord{std::nullopt, "ls_1", "ending", "The User"}},
      {"account save", CheckpointRecord{std::nullopt, "ls_1", "saveFailed", std::nullopt}},
      {"reason running", CheckpointRecord{std::nullopt, "ls_1", std::nullopt, "user"}},
      {"reason words", CheckpointRecord{std::nullopt, "ls_1", "endOwed", "The User"}},
  };
  for (const Case& c : cases) {
    auto done = records_->keep(kWorkspace, std::nullopt, c.record);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), kNotAnOutcome) << c.name;
  }
}

// On a small file system of the test's own: a keep and the finished save on
// a full disk fail saying so, the save tried again once space is freed keeps
// the whole session, and a read-only one is named as such.
TEST_F(SessionCheckpointsTest, AFullOrReadOnlyDiskIsNamedAndASaveTriedAgainKeepsEverything) {
  if (!bv::testing::can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path disk = dir_ / "small";
  fs::create_directories(disk);
  // In a child: the mounts are its own.
  const auto body = [&] {
    ASSERT_TRUE(bv::testing::enter_private_mounts());
    ASSERT_EQ(::mount("small", disk.c_str(), "tmpfs", 0, "size=256k"), 0);
    auto db = open_private_sessions_db(disk / "private-sessions.sqlite3", clock_);
    ASSERT_TRUE(db) << db.error();
    SessionCheckpoints records(keys_, disk / "live-checkpoints", *db, clock_);
    auto first = records.keep(kWorkspace, std::nullopt, private_record({{"answered", "Q1?", "A1."}}));
    ASSERT_TRUE(first && *first) << (first ? "no id" : first.error());
    const std::string id = **first;
    // Every block taken.
    {
      std::FILE* filler = std::fopen((disk / "filler").c_str(), "wb");
      ASSERT_NE(filler, nullptr);
      const std::string block(4096, 'x');
      while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
      }
      std::fclose(filler);
    }
    std::vector<PrivateSessionItem> items;
    for (int i = 0; i < 200; ++i)
      items.push_back({"answered", "Question " + std::to_string(i) + "?", std::string(400, 'a')});
    auto full = records.keep(kWorkspace, id, private_record(items));
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().starts_with(std::string(kDiskFull) + ": ")) << full.error();
    auto saved = records.finish(so_far(items), id);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with(std::string(kDiskFull) + ": ")) << saved.error();
    EXPECT_FALSE(records.keeps_under_way());

    fs::remove(disk / "filler");
    auto again = records.finish(so_far(items), id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, id);
    auto detail = get_private_session(**db, id);
    ASSERT_TRUE(detail && *detail);
    EXPECT_EQ((*detail)->items.size(), 200u);
    EXPECT_FALSE(fs::exists(disk / "live-checkpoints" / kWorkspace / (id + ".bsc")));

    // Read-only from here on, as a folder bound over itself read-only is.
    ASSERT_EQ(::mount(disk.c_str(), disk.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    auto read_only = records.keep(kWorkspace, std::nullopt, private_record({{"answered", "Q1?", "A1."}}));
    ASSERT_FALSE(read_only);
    EXPECT_TRUE(read_only.error().starts_with(std::string(kReadOnly) + ": ")) << read_only.error();
    auto unsaved = records.finish(so_far({{"answered", "Q1?", "A1."}}), std::nullopt);
    ASSERT_FALSE(unsaved);
    EXPECT_TRUE(unsaved.error().starts_with(std::string(kReadOnly) + ": ")) << unsaved.error();
  };
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A record says how its session went as it goes, and a later start keeps a
// private one as it says: an end under way is kept as it was ended, one
// whose page stopped (its web process ended while the program went on) as
// such, and only one that was running when the program ended as ended
// unexpectedly. What the page let go while it held is made to say so, and a
// recovery of the same run reads it so before the file says it.
TEST_F(SessionCheckpointsTest, ALaterStartKeepsAPrivateSessionAsItsRecordSaysItEnded) {
  struct Case {
    const char* name;
    std::optional<std::string> outcome;  // the page's last keep
    std::optional<std::string> reason;
    bool let_go;     // the page went after it
    bool settled;    // and its file was made to say so
    bool same_run;   // recovered by the page loaded again, not a later start
    bool unexpectedly;
    bool page_stopped;
    const char* outcome_read;
  };
  const std::vector<Case> cases = {
      {"running, program gone", std::nullopt, std::nullopt, false, false, false, true, false, "running"},
      {"ending by End, program gone", "ending", "user", false, false, false, false, false, "ending"},
      {"ending by End, page gone", "ending", "user", true, true, true, false, false, "ending"},
      {"running, page gone, said", std::nullopt, std::nullopt, true, true, false, false, true, "ending"},
      {"running, page gone, recovered at once", std::nullopt, std::nullopt, true, false, true, false, true, "ending"},
      {"save failed", "saveFailed", std::nullopt, false, false, false, false, false, "saveFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_again();
    const std::string id = kept(private_record({{"answered", "Q1?", "A1."}}));
    if (c.outcome == "saveFailed") {
      // A save the store refuses (its counts do not add up), as a full disk's would be.
      NewPrivateSession refused = so_far({{"answered", "Q1?", "A1."}});
      refused.questions = 3;
      ASSERT_FALSE(records_->finish(refused, id));
    }
    if (c.outcome) {
      EXPECT_EQ(kept(CheckpointRecord{so_far({{"answered", "Q1?", "A1."}, {"skipped", "Q2?", std::nullopt}}), std::nullopt,
                                      c.outcome, c.reason},
                     id),
                id);
    }
    if (c.outcome == "ending") {
      EXPECT_TRUE(records_->keeps_under_way()) << "its finished save is still to be tried";
    }
    if (c.let_go) records_->let_go();
    if (c.settled) {
      ASSERT_TRUE(records_->settle_let_go());
    }
    if (!c.same_run) start_again();
    auto found = records_->recover(kWorkspace);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    const UnfinishedSession& u = (*found)[0];
    EXPECT_EQ(u.outcome, c.outcome_read);
    ASSERT_TRUE(u.kept);
    EXPECT_EQ(u.kept->ended_unexpectedly, c.unexpectedly);
    EXPECT_EQ(u.kept->page_stopped, c.page_stopped);
    auto detail = get_private_session(*db_, id);
    ASSERT_TRUE(detail && *detail);
    EXPECT_EQ((*detail)->summary.ended_unexpectedly, c.unexpectedly);
    EXPECT_EQ((*detail)->summary.page_stopped, c.page_stopped);
    EXPECT_EQ((*detail)->items.size(), c.outcome ? 2u : 1u);
    EXPECT_TRUE(files().empty());
    ASSERT_TRUE(delete_private_session(*db_, id));
  }
}

// An ordinary session's end under way is ended at a later start with its
// own reason; a running one's page gone, with the page's.
TEST_F(SessionCheckpointsTest, AnOrdinarySessionsRecordSaysItsEndAndWhetherItsPageStopped) {
  const std::string ending = kept(CheckpointRecord{std::nullopt, "ls_1:a"});
  EXPECT_EQ(kept(CheckpointRecord{std::nullopt, "ls_1:a", "ending", "inactivity"}, ending), ending);
  const std::string running = kept(CheckpointRecord{std::nullopt, "ls_2:b"});
  // Its end is under way: this run's recovery leaves it to its page.
  auto found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  records_->let_go();
  ASSERT_TRUE(records_->settle_let_go());
  start_again();
  found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  for (const UnfinishedSession& u : *found) {
    EXPECT_FALSE(u.kept);
    EXPECT_EQ(u.outcome, "ending");
    EXPECT_EQ(u.end_reason, u.id == ending ? "inactivity" : "page_gone") << u.id;
    EXPECT_EQ(u.live_session_id, u.id == ending ? "ls_1:a" : "ls_2:b");
  }
  (void)running;
}

// Runs `body` in a child with mounts of its own; fails the test where it fails.
void in_private_mounts(const std::function<void()>& body) {
  EXPECT_EXIT(
      {
        if (!bv::testing::enter_private_mounts()) std::_Exit(2);
        body();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::vector<PrivateSessionItem> many_items() {
  std::vector<PrivateSessionItem> items;
  for (int i = 0; i < 200; ++i) items.push_back({"answered", "Question " + std::to_string(i) + "?", std::string(400, 'a')});
  return items;
}

// Fills the file system that holds `folder` to its last block.
void fill(const fs::path& folder) {
  std::FILE* filler = std::fopen((folder / "filler").c_str(), "wb");
  ASSERT_NE(filler, nullptr);
  const std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
  }
  std::fclose(filler);
}

// On a disk filled after the session began: a running keep fails and says
// so, but its end and its failed save are written into the room the folder
// kept for them, and the next start, once space is freed, keeps every
// question.
TEST_F(SessionCheckpointsTest, ARecordThatOutlivesItsSessionIsWrittenOnAFullDiskAndKeptWholeAtTheNextStart) {
  if (!bv::testing::can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path disk = dir_ / "disk";
  fs::create_directories(disk);
  in_private_mounts([&] {
    ASSERT_EQ(::mount("disk", disk.c_str(), "tmpfs", 0, "size=96m"), 0);
    auto db = open_private_sessions_db(disk / "private-sessions.sqlite3", clock_);
    ASSERT_TRUE(db) << db.error();
    auto records = std::make_unique<SessionCheckpoints>(keys_, disk / "live-checkpoints", *db, clock_);
    auto first = records->keep(kWorkspace, std::nullopt, private_record({{"answered", "Q1?", "A1."}}));
    ASSERT_TRUE(first && *first) << (first ? "no id" : first.error());
    const std::string id = **first;
    ASSERT_NO_FATAL_FAILURE(fill(disk));
    const auto items = many_items();
    auto running = records->keep(kWorkspace, id, private_record(items));
    ASSERT_FALSE(running);
    EXPECT_TRUE(running.error().starts_with(std::string(kDiskFull) + ": ")) << running.error();
    auto ending = records->keep(kWorkspace, id, CheckpointRecord{so_far(items), std::nullopt, "ending", "user"});
    EXPECT_TRUE(ending && *ending == id) << (ending ? "no id" : ending.error());
    auto saved = records->finish(so_far(items), id);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with(std::string(kDiskFull) + ": ")) << saved.error();
    auto failed = records->keep(kWorkspace, id, CheckpointRecord{so_far(items), std::nullopt, "saveFailed", std::nullopt});
    EXPECT_TRUE(failed && *failed == id) << (failed ? "no id" : failed.error());

    // The program ends and starts again on the disk still full: the recovery
    // says why it cannot keep the session (the page tries it again), and the
    // record stays whole.
    records = std::make_unique<SessionCheckpoints>(keys_, disk / "live-checkpoints", *db, clock_);
    auto refused = records->recover(kWorkspace);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(std::string(kDiskFull) + ": ")) << refused.error();
    // Space is freed; it starts again.
    fs::remove(disk / "filler");
    records = std::make_unique<SessionCheckpoints>(keys_, disk / "live-checkpoints", *db, clock_);
    auto found = records->recover(kWorkspace);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].outcome, "saveFailed");
    ASSERT_TRUE((*found)[0].kept);
    EXPECT_FALSE((*found)[0].kept->ended_unexpectedly);
    auto detail = get_private_session(**db, id);
    ASSERT_TRUE(detail && *detail);
    EXPECT_EQ((*detail)->items.size(), items.size());
  });
}

// Where the data folder cannot be written (read-only), what outlives the
// session goes into the fallback folder, and the next start reads it there:
// every question, as it ended.
TEST_F(SessionCheckpointsTest, ARecordTheDataFolderCannotTakeIsKeptInTheFallbackFolderAndReadFromThere) {
  if (!bv::testing::can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  GTEST_FLAG_SET(death_test_style, "fast");
  start_again_with_fallback();
  const std::string id = kept(private_record({{"answered", "Q1?", "A1."}}));
  const auto items = many_items();
  const fs::path folder = root();
  in_private_mounts([&] {
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    auto running = records_->keep(kWorkspace, id, private_record(items));
    ASSERT_FALSE(running);
    EXPECT_TRUE(running.error().starts_with(std::string(kReadOnly) + ": ")) << running.error();
    auto failed = records_->keep(kWorkspace, id, CheckpointRecord{so_far(items), std::nullopt, "saveFailed", std::nullopt});
    ASSERT_TRUE(failed && *failed == id) << (failed ? "no id" : failed.error());
    EXPECT_TRUE(fs::exists(spare() / kWorkspace / (id + ".bsc")));
    // Sealed there as here.
    EXPECT_EQ(read_text(spare() / kWorkspace / (id + ".bsc")).find("Question"), std::string::npos);
    // Started again, the folder still read-only: the newer copy is the one kept.
    start_again_with_fallback();
    auto found = records_->recover(kWorkspace);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].outcome, "saveFailed");
    auto detail = get_private_session(*db_, id);
    ASSERT_TRUE(detail && *detail);
    EXPECT_EQ((*detail)->items.size(), items.size());
    EXPECT_FALSE((*detail)->summary.ended_unexpectedly);
    EXPECT_TRUE(records_->removals_owed()) << "the first copy is still in the read-only folder";
  });
}

// A finished session's record that cannot be removed (a read-only folder)
// is removed once the folder can be written, in this run or a later one,
// and no start meanwhile tells of it as a session that ended unexpectedly.
TEST_F(SessionCheckpointsTest, ARecordWhoseRemovalFailedIsRemovedOnceTheFolderCanBeWrittenAndNeverToldOf) {
  if (!bv::testing::can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const bool later_run : {false, true}) {
    SCOPED_TRACE(later_run ? "removed by a later run" : "removed by this run");
    start_again_with_fallback();
    const std::string ordinary = kept(CheckpointRecord{std::nullopt, "ls_3:c"});
    const std::string saved = kept(private_record({{"answered", "Q1?", "A1."}}));
    const fs::path folder = root();
    in_private_mounts([&] {
      ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
      ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
      // Its end taken by the account; the other finished and kept in History.
      EXPECT_FALSE(records_->drop(kWorkspace, ordinary));
      auto finished = records_->finish(so_far({{"answered", "Q1?", "A1."}}), saved);
      ASSERT_TRUE(finished) << finished.error();
      EXPECT_TRUE(records_->removals_owed());
      auto owed = records_->remove_owed();
      ASSERT_TRUE(owed) << owed.error();
      EXPECT_EQ(*owed, 2u) << "still read-only";
      // Tried again while the folder stays read-only (every few seconds, for
      // hours perhaps): the marks beside them are written once, not again.
      const auto mark_node = [&](const std::string& id) {
        struct stat st {};
        return ::stat((spare() / kWorkspace / (id + ".ended")).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
      };
      const ino_t ordinary_mark = mark_node(ordinary);
      const ino_t saved_mark = mark_node(saved);
      ASSERT_NE(ordinary_mark, ino_t{0});
      ASSERT_NE(saved_mark, ino_t{0});
      owed = records_->remove_owed();
      ASSERT_TRUE(owed) << owed.error();
      EXPECT_EQ(*owed, 2u);
      EXPECT_EQ(mark_node(ordinary), ordinary_mark);
      EXPECT_EQ(mark_node(saved), saved_mark);
      if (later_run) {
        // Quit while read-only; started again, still read-only: nothing to tell.
        start_again_with_fallback();
        auto found = records_->recover(kWorkspace);
        ASSERT_TRUE(found) << found.error();
        EXPECT_TRUE(found->empty());
        EXPECT_TRUE(records_->removals_owed());
      }
      ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
      owed = records_->remove_owed();
      ASSERT_TRUE(owed) << owed.error();
      EXPECT_EQ(*owed, 0u);
      EXPECT_FALSE(records_->removals_owed());
      EXPECT_TRUE(files().empty());
      EXPECT_TRUE(files_in(spare() / kWorkspace).empty());
      start_again_with_fallback();
      auto found = records_->recover(kWorkspace);
      ASSERT_TRUE(found) << found.error();
      EXPECT_TRUE(found->empty());
      auto history = list_private_sessions(*db_, std::nullopt, std::nullopt);
      ASSERT_TRUE(history);
      ASSERT_EQ(history->total, 1);
      EXPECT_FALSE(history->sessions[0].ended_unexpectedly);
    });
    ASSERT_TRUE(delete_private_session(*db_, saved));
  }
}

// Two data folders that run at once share the user's cache folder: each
// keeps its fallback records there apart from the other's, so the other's
// start, its recovery and its data wipe leave them alone, and the first
// one's next start keeps every question and tells nothing of a session its
// user ended.
TEST_F(SessionCheckpointsTest, TwoDataFoldersSharingTheCacheFolderEachKeepTheirOwnFallbackRecords) {
  if (!bv::testing::can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path cache = dir_ / "cache";
  struct Folder {
    fs::path data;
    std::shared_ptr<keychain::OriginalsKeyStore> keys;
    std::shared_ptr<PrivateSessionsDb> db;
    std::unique_ptr<SessionCheckpoints> records;
  };
  // Each folder has its own secret-store id and keys, as open_folder_secrets gives them.
  const auto folder = [&](const char* name, const char* folder_id) {
    Folder f;
    f.data = dir_ / name;
    fs::create_directories(f.data);
    f.keys = keychain::make_originals_key_store(memory_store());
    auto db = open_private_sessions_db(f.data / "private-sessions.sqlite3", clock_);
    EXPECT_TRUE(db) << db.error();
    if (db) f.db = *db;
    f.records = std::make_unique<SessionCheckpoints>(
        f.keys, f.data / "live-checkpoints", f.db, clock_, nullptr,
        CheckpointPlaces{fallback_records_folder(cache, folder_id), nullptr});
    return f;
  };
  Folder one = folder("one", "0123456789abcdef0123456789abcdef");
  Folder two = folder("two", "fedcba9876543210fedcba9876543210");
  ASSERT_TRUE(one.db && two.db);
  const auto items = many_items();
  auto first = one.records->keep(kWorkspace, std::nullopt, private_record({{"answered", "Q1?", "A1."}}));
  ASSERT_TRUE(first && *first) << (first ? "no id" : first.error());
  auto ordinary = one.records->keep(kWorkspace, std::nullopt, CheckpointRecord{std::nullopt, "ls_4:d"});
  ASSERT_TRUE(ordinary && *ordinary) << (ordinary ? "no id" : ordinary.error());
  auto other = two.records->keep(kWorkspace, std::nullopt, private_record({{"answered", "Q9?", "A9."}}));
  ASSERT_TRUE(other && *other) << (other ? "no id" : other.error());
  const fs::path read_only = one.data / "live-checkpoints";
  in_private_mounts([&] {
    ASSERT_EQ(::mount(read_only.c_str(), read_only.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, read_only.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    // The first folder's session ends and its save fails: its whole record
    // goes to the cache; its ordinary session's end is taken, and its
    // record's removal is owed.
    auto failed = one.records->keep(kWorkspace, **first, CheckpointRecord{so_far(items), std::nullopt, "saveFailed", std::nullopt});
    ASSERT_TRUE(failed && *failed == **first) << (failed ? "no id" : failed.error());
    EXPECT_FALSE(one.records->drop(kWorkspace, **ordinary));
    ASSERT_TRUE(one.records->removals_owed());

    // The second folder's program starts again, then wipes its data.
    two.records = std::make_unique<SessionCheckpoints>(
        two.keys, two.data / "live-checkpoints", two.db, clock_, nullptr,
        CheckpointPlaces{fallback_records_folder(cache, "fedcba9876543210fedcba9876543210"), nullptr});
    auto found = two.records->recover(kWorkspace);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].id, **other);
    ASSERT_TRUE(two.records->remove_all());

    // The first folder's program starts again, its folder writable.
    ASSERT_EQ(::umount2(read_only.c_str(), 0), 0);
    one.records = std::make_unique<SessionCheckpoints>(
        one.keys, one.data / "live-checkpoints", one.db, clock_, nullptr,
        CheckpointPlaces{fallback_records_folder(cache, "0123456789abcdef0123456789abcdef"), nullptr});
    found = one.records->recover(kWorkspace);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u) << "only the session whose save failed";
    EXPECT_EQ((*found)[0].id, **first);
    EXPECT_EQ((*found)[0].outcome, "saveFailed");
    auto detail = get_private_session(*one.db, **first);
    ASSERT_TRUE(detail && *detail);
    EXPECT_EQ((*detail)->items.size(), items.size());
    EXPECT_FALSE((*detail)->summary.ended_unexpectedly);
  });
}

// The data folder deleted, or moved away, under the running program: nothing
// is written (the folder is not made again around a record), a save says why,
// and the same folder put back is written again.
TEST_F(SessionCheckpointsTest, NothingIsWrittenIntoADataFolderDeletedOrMovedAndTheSameFolderPutBackIsWrittenAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> away;
    std::function<void(const fs::path&)> back;  // none: it cannot come back
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& f) { fs::remove_all(f); }, nullptr},
      {"moved", [](const fs::path& f) { fs::rename(f, f.string() + "-moved"); },
       [](const fs::path& f) { fs::rename(f.string() + "-moved", f); }},
      {"moved, another made in its place",
       [](const fs::path& f) {
         fs::rename(f, f.string() + "-moved");
         fs::create_directories(f);
         write_text(f / "running.lock", "");
       },
       [](const fs::path& f) {
         fs::remove_all(f);
         fs::rename(f.string() + "-moved", f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir_ / "data";
    fs::create_directories(data);
    const int lock = ::open((data / "running.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    auto db = open_private_sessions_db(data / "private-sessions.sqlite3", clock_);
    ASSERT_TRUE(db) << db.error();
    auto presence = std::make_shared<DataFolderPresence>(data, lock, "running.lock");
    SessionCheckpoints records(keys_, data / "live-checkpoints", *db, clock_, nullptr,
                               CheckpointPlaces{spare(), presence});
    auto first = records.keep(kWorkspace, std::nullopt, private_record({{"answered", "Q1?", "A1."}}));
    ASSERT_TRUE(first && *first) << (first ? "no id" : first.error());
    ASSERT_TRUE(presence->check());

    c.away(data);
    const std::string gone = std::string(kFolderGone) + ": " + std::string(kFolderGoneText);
    for (const auto& outcome : {std::optional<std::string>(), std::optional<std::string>("ending")}) {
      auto refused = records.keep(kWorkspace, **first, CheckpointRecord{so_far({}), std::nullopt, outcome,
                                                                        outcome ? std::optional<std::string>("user") : std::nullopt});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), gone);
    }
    EXPECT_FALSE(presence->known_there());
    auto unsaved = records.finish(so_far({{"answered", "Q1?", "A1."}}), **first);
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error(), gone);
    EXPECT_FALSE(fs::exists(data / "live-checkpoints")) << "made again around a record";
    EXPECT_FALSE(fs::exists(spare() / kWorkspace)) << "a fallback copy of a folder gone";

    if (c.back) {
      c.back(data);
      EXPECT_TRUE(presence->check());
      auto another = records.keep(kWorkspace, std::nullopt, private_record({{"answered", "Q2?", "A2."}}));
      EXPECT_TRUE(another && *another) << (another ? "no id" : another.error());
      auto finished = records.finish(so_far({{"answered", "Q1?", "A1."}}), **first);
      EXPECT_TRUE(finished) << finished.error();
    }
    ::close(lock);
    db->reset();
    fs::remove_all(data);
    fs::remove_all(data.string() + "-moved");
  }
}

TEST_F(SessionCheckpointsTest, ARecordLeftBesideItsFinishedSessionIsRemovedWithoutASecondCopy) {
  const std::string id = kept(private_record({{"answered", "Q1?", "A1."}}));
  const std::string sealed = read_text(root() / kWorkspace / (id + ".bsc"));
  ASSERT_TRUE(records_->finish(so_far({{"answered", "Q1?", "A1."}}), id));
  // As if the program had ended between the save and the record's removal.
  write_text(root() / kWorkspace / (id + ".bsc"), sealed);
  start_again();
  auto found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(files().empty());
  const auto page = history();
  ASSERT_EQ(page.total, 1);
  EXPECT_FALSE(page.sessions[0].ended_unexpectedly);
}

TEST_F(SessionCheckpointsTest, ARecordItsPageStillKeepsIsLeftAloneUntilThePageIsGone) {
  const std::string id = kept(private_record({{"answered", "Q1?", "A1."}}));
  auto found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(files(), std::set<std::string>{id + ".bsc"});

  records_->let_go();
  EXPECT_FALSE(records_->keeps_under_way());
  // The page that kept it is gone: it keeps nothing more.
  EXPECT_FALSE(records_->keep(kWorkspace, id, private_record({})));
  found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE((*found)[0].kept);
  EXPECT_EQ(history().total, 1);
}

TEST_F(SessionCheckpointsTest, AnOrdinarySessionsRecordIsGivenBackUntilItsEndCallIsMadeAndDropped) {
  const std::string id = kept(CheckpointRecord{std::nullopt, "ls_77:abc"});
  start_again();
  for (int round = 0; round < 2; ++round) {
    auto found = records_->recover(kWorkspace);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u) << round;
    EXPECT_EQ((*found)[0].id, id);
    EXPECT_EQ((*found)[0].live_session_id, "ls_77:abc");
    EXPECT_FALSE((*found)[0].kept);
  }
  EXPECT_EQ(history().total, 0);
  auto dropped = records_->drop(kWorkspace, id);
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_TRUE(*dropped);
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(records_->drop(kWorkspace, id).value_or(true));
}

TEST_F(SessionCheckpointsTest, ASessionObjectedToOrDeletedLeavesNoRecordBehind) {
  const std::string dropped = kept(private_record({{"answered", "Q1?", "A1."}}));
  ASSERT_TRUE(records_->drop(kWorkspace, dropped).value_or(false));
  const std::string deleted = kept(private_record({{"answered", "Q2?", "A2."}}));
  ASSERT_TRUE(records_->forget(deleted));
  const std::string objected = kept(private_record({{"answered", "Q3?", "A3."}}));
  records_->let_go();
  ASSERT_TRUE(records_->drop_this_run());
  EXPECT_FALSE(records_->keep(kWorkspace, objected, private_record({})));
  EXPECT_TRUE(files().empty());
  start_again();
  auto found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(history().total, 0);
}

TEST_F(SessionCheckpointsTest, ARecordWhoseRemovalFailsHoldsNothingMore) {
  if (!bv::testing::can_mount_privately()) GTEST_SKIP() << "no user namespaces here";
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string dropped = kept(private_record({{"answered", "Q1?", "A1."}}));
  const std::string deleted = kept(private_record({{"answered", "Q2?", "A2."}}));
  ASSERT_TRUE(records_->keeps_under_way());
  const fs::path folder = root();
  // In a child: the mounts are its own.
  const auto body = [&] {
    ASSERT_TRUE(bv::testing::enter_private_mounts());
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_FALSE(records_->drop(kWorkspace, dropped));
    EXPECT_TRUE(records_->keeps_under_way()) << "the other is still held";
    EXPECT_FALSE(records_->forget(deleted));
    EXPECT_FALSE(records_->keeps_under_way());
    EXPECT_FALSE(records_->keep(kWorkspace, dropped, private_record({})));
  };
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionCheckpointsTest, WhatARecoveryCannotVouchForStaysAsItIs) {
  const std::string id = kept(private_record({{"answered", "Q1?", "A1."}}));
  const std::string other = kept(private_record({{"answered", "Q2?", "A2."}}));
  // A file under another record's name, and one moved to another workspace.
  fs::rename(root() / kWorkspace / (other + ".bsc"), root() / kWorkspace / "a-renamed-record.bsc");
  fs::create_directories(root() / "ws-2");
  fs::copy_file(root() / kWorkspace / (id + ".bsc"), root() / "ws-2" / (id + ".bsc"));
  ASSERT_TRUE(keys_->get_or_create("ws-2"));
  start_again();
  auto moved = records_->recover("ws-2");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->empty());
  EXPECT_EQ(files("ws-2"), std::set<std::string>{id + ".bsc"});

  // A file no keep could have written is never read, however large it says it is.
  const fs::path huge = root() / "ws-2" / "0b6c2a8e-5a1f-4c1e-9d43-3f0e8e6c1a20.bsc";
  write_text(huge, "BSC1");
  fs::resize_file(huge, std::uintmax_t{1} << 40);
  start_again();
  auto oversized = records_->recover("ws-2");
  ASSERT_TRUE(oversized) << oversized.error();
  EXPECT_TRUE(oversized->empty());
  EXPECT_TRUE(fs::exists(huge));
  fs::remove(huge);

  // Without the workspace's key nothing opens, and nothing is removed or made.
  ASSERT_TRUE(secrets_->remove(keychain::kOriginalsKeyService, kWorkspace));
  start_again();
  auto keyless = records_->recover(kWorkspace);
  ASSERT_TRUE(keyless) << keyless.error();
  EXPECT_TRUE(keyless->empty());
  EXPECT_EQ(files(), (std::set<std::string>{id + ".bsc", "a-renamed-record.bsc"}));
  auto key = secrets_->read(keychain::kOriginalsKeyService, kWorkspace);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->has_value());
  EXPECT_EQ(history().total, 0);
}

// A record sealed under the right key whose end its kind cannot have (one a
// keep would refuse) is not taken.
TEST_F(SessionCheckpointsTest, ARecordSayingAnEndAKeepWouldRefuseIsLeftAsItIs) {
  const std::string session = R"("session":{"startedAtMs":null,"endedAtMs":1,"durationSeconds":null,"questions":0,)"
                              R"("answered":0,"skipped":0,"items":[]})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"11111111-1111-4111-8111-111111111111", R"({"savedAtMs":1,"kind":"private","outcome":"endOwed",)" + session + "}"},
      {"22222222-2222-4222-8222-222222222222", R"({"savedAtMs":1,"kind":"account","liveSessionId":"ls_1","outcome":"saveFailed"})"},
      {"33333333-3333-4333-8333-333333333333",
       R"({"savedAtMs":1,"kind":"account","liveSessionId":"ls_1","outcome":"running","endReason":"inactivity"})"},
  };
  auto key = keys_->get_or_create(kWorkspace);
  ASSERT_TRUE(key);
  auto cipher = kept_conversations::SealCipher::create(std::span<const std::uint8_t>(key->key));
  ASSERT_TRUE(cipher);
  std::set<std::string> names;
  for (const auto& [id, text] : cases) {
    auto sealed = kept_conversations::seal_file(*cipher, "BSC1", "brisvander-live-record-v1:" + std::string(kWorkspace) + ":" + id,
                                                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(sealed) << sealed.error();
    fs::create_directories(root() / kWorkspace);
    ASSERT_TRUE(kept_conversations::write_sealed_file(root() / kWorkspace, id + ".bsc", *sealed));
    names.insert(id + ".bsc");
  }
  start_again();
  auto found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(files(), names);
  EXPECT_EQ(history().total, 0);
}

TEST_F(SessionCheckpointsTest, ARecordIsOneSessionOfBoundedSizeInAWorkspaceNamedByAnId) {
  struct Case {
    const char* name;
    std::string workspace;
    CheckpointRecord record;
    std::string error;
  };
  NewPrivateSession huge = so_far({});
  huge.items.push_back({"answered", std::string(kMaxCheckpointBytes, 'q'), std::nullopt});
  huge.answered = huge.questions = 1;
  NewPrivateSession miscounted = so_far({{"answered", "Q?", "A."}});
  miscounted.questions = 2;
  const std::vector<Case> cases = {
      {"neither", kWorkspace, CheckpointRecord{}, std::string(kCheckpointHoldsOne)},
      {"both", kWorkspace, CheckpointRecord{so_far({}), "ls_1"}, std::string(kCheckpointHoldsOne)},
      {"workspace", "../ws", private_record({}), std::string(kNotAnId)},
      {"account id", kWorkspace, CheckpointRecord{std::nullopt, "a b"}, "not an account session id"},
      {"counts", kWorkspace, CheckpointRecord{miscounted, std::nullopt}, "questions must equal answered + skipped"},
      {"size", kWorkspace, CheckpointRecord{huge, std::nullopt}, std::string(kCheckpointTooLarge)},
  };
  for (const Case& c : cases) {
    auto done = records_->keep(c.workspace, std::nullopt, c.record);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
  }
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(counting_->calls(), 0) << "nothing was asked of the secret store for a record refused";
}

// A secret store whose reads wait, as a keyring's prompt does, until answered.
class PromptingStore final : public keychain::SecureStore {
 public:
  explicit PromptingStore(std::shared_ptr<const keychain::SecureStore> inner) : inner_(std::move(inner)) {}
  keychain::StoreResult<std::optional<keychain::Secret>> read(std::string_view service,
                                                              std::string_view account) const override {
    {
      std::unique_lock lock(m_);
      asked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return answered_; });
    }
    return inner_->read(service, account);
  }
  keychain::StoreResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                                    const keychain::Secret& secret) const override {
    return inner_->write(service, account, label, secret);
  }
  keychain::StoreResult<void> remove(std::string_view service, std::string_view account) const override {
    return inner_->remove(service, account);
  }
  keychain::StoreResult<std::vector<std::string>> list(std::string_view service) const override {
    return inner_->list(service);
  }
  bool wait_until_asked() const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return asked_; });
  }
  void answer() const {
    {
      std::lock_guard lock(m_);
      answered_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<const keychain::SecureStore> inner_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable bool asked_ = false;
  mutable bool answered_ = false;
};

class SessionCheckpointsPromptTest : public SessionCheckpointsTest {
 protected:
  // A first keep of a workspace whose key the user is asked for; `meanwhile`
  // runs while the prompt waits, then the prompt is answered.
  Result<std::optional<std::string>> first_keep_while(const std::function<void()>& meanwhile,
                                                      const std::optional<fs::path>& at = std::nullopt,
                                                      CheckpointPlaces places = {}) {
    auto prompting = std::make_shared<PromptingStore>(secrets_);
    keys_ = keychain::make_originals_key_store(prompting);
    records_ =
        std::make_unique<SessionCheckpoints>(keys_, at.value_or(root()), db_, clock_, nullptr, std::move(places));
    auto keeping = std::async(std::launch::async, [&] {
      return records_->keep(kPrompted, std::nullopt, private_record({{"answered", "Q1?", "A1."}}));
    });
    struct Answer {
      const PromptingStore& store;
      ~Answer() { store.answer(); }
    } answer{*prompting};
    EXPECT_TRUE(prompting->wait_until_asked());
    EXPECT_FALSE(records_->keeps_under_way()) << "a prompt nobody answers would hold the log-out";
    meanwhile();
    prompting->answer();
    return keeping.get();
  }
  static constexpr const char* kPrompted = "ws-prompted";
};

TEST_F(SessionCheckpointsPromptTest, AFirstKeepLandingAfterItsPageIsGoneHoldsNothingAndIsRecovered) {
  auto done = first_keep_while([&] { records_->let_go(); });
  ASSERT_TRUE(done && *done) << (done ? "no id" : done.error());
  EXPECT_FALSE(records_->keeps_under_way());
  // The page that began it is gone: it keeps nothing more, the reloaded one recovers it.
  EXPECT_FALSE(records_->keep(kPrompted, **done, private_record({})));
  auto found = records_->recover(kPrompted);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, **done);
  EXPECT_TRUE((*found)[0].kept);
  EXPECT_TRUE(files(kPrompted).empty());
}

TEST_F(SessionCheckpointsPromptTest, AFirstKeepLandingAfterAnObjectionWritesNothing) {
  auto done = first_keep_while([&] { ASSERT_TRUE(records_->drop_this_run()); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kNoSuchCheckpoint);
  EXPECT_FALSE(records_->keeps_under_way());
  EXPECT_TRUE(files(kPrompted).empty());
  start_again();
  auto found = records_->recover(kPrompted);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(history().total, 0);
}

// The data folder deleted while a first keep awaited its key: nothing is
// written, the folder is not made again around the record, and no copy goes
// to the fallback folder.
TEST_F(SessionCheckpointsPromptTest, AFirstKeepLandingAfterTheDataFolderWasDeletedMakesNothing) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  const int lock = ::open((data / "running.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  auto presence = std::make_shared<DataFolderPresence>(data, lock, "running.lock");
  auto done = first_keep_while([&] { fs::remove_all(data); }, data / "live-checkpoints",
                               CheckpointPlaces{spare(), presence});
  ::close(lock);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), folder_gone_error());
  EXPECT_FALSE(fs::exists(data)) << "made again around a record";
  EXPECT_FALSE(fs::exists(spare()));
  EXPECT_FALSE(records_->keeps_under_way());
}

// A workspace's keys as they were, until `stall` is called: from then on each
// call waits, as a keep waits behind a drive that does not answer, until
// `fail_waiting` lets it go with a failure.
class StallingKeys final : public keychain::OriginalsKeyStore {
 public:
  explicit StallingKeys(std::shared_ptr<keychain::OriginalsKeyStore> inner) : inner_(std::move(inner)) {}
  keychain::StoreResult<keychain::StoreKey> get_or_create(std::string_view account) override {
    if (!wait()) return std::unexpected(keychain::SecureStoreError::failed("the program went"));
    return inner_->get_or_create(account);
  }
  keychain::StoreResult<std::optional<keychain::StoreKey>> get(std::string_view account) override {
    if (!wait()) return std::unexpected(keychain::SecureStoreError::failed("the program went"));
    return inner_->get(account);
  }
  keychain::StoreResult<std::vector<std::string>> list() override { return inner_->list(); }
  keychain::StoreResult<void> remove(std::string_view account) override { return inner_->remove(account); }
  void stall() {
    std::lock_guard lock(m_);
    stalled_ = true;
  }
  bool wait_until_waiting() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ > 0; });
  }
  void fail_waiting() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  bool wait() {
    std::unique_lock lock(m_);
    if (!stalled_) return true;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return false;
  }
  std::shared_ptr<keychain::OriginalsKeyStore> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stalled_ = false;
  bool released_ = false;
  int waiting_ = 0;
};

class SessionCheckpointsEndMarkTest : public SessionCheckpointsTest {
 protected:
  // A run whose record `id` was kept and whose end then began for "user":
  // the record's keep of its end waits, the page's mark of it is said, and
  // the program goes before the keep lands. The next start is made.
  std::string end_then_go(const CheckpointRecord& record,
                          const std::function<void(const std::string&)>& before_going = {}) {
    auto stalling = std::make_shared<StallingKeys>(keychain::make_originals_key_store(counting_));
    auto run = std::make_unique<SessionCheckpoints>(stalling, root(), db_, clock_, nullptr,
                                                    CheckpointPlaces{spare(), nullptr});
    auto first = run->keep(kWorkspace, std::nullopt, record);
    EXPECT_TRUE(first && *first) << (first ? "no id" : first.error());
    const std::string id = first && *first ? **first : "";
    stalling->stall();
    CheckpointRecord ending = record;
    ending.outcome = "ending";
    ending.end_reason = "user";
    auto keeping = std::async(std::launch::async, [&] { return run->keep(kWorkspace, id, ending); });
    struct Release {
      StallingKeys& keys;
      ~Release() { keys.fail_waiting(); }
    } release{*stalling};
    EXPECT_TRUE(stalling->wait_until_waiting());
    auto marked = run->mark_end(kWorkspace, id, "user");
    EXPECT_TRUE(marked) << marked.error();
    if (before_going) before_going(id);
    later(std::chrono::seconds(30));
    start_again_with_fallback();
    auto found = records_->recover(kWorkspace);
    EXPECT_TRUE(found) << found.error();
    if (found) found_ = std::move(*found);
    stalling->fail_waiting();
    EXPECT_FALSE(keeping.get());
    return id;
  }
  std::vector<UnfinishedSession> found_;
};

TEST_F(SessionCheckpointsEndMarkTest, AnEndWhoseRecordWaitedWhenTheProgramWentIsKeptAsTheUserEndedIt) {
  const std::string id = end_then_go(private_record({{"answered", "Q1?", "A1."}}));
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_EQ(found_[0].id, id);
  EXPECT_EQ(found_[0].outcome, "ending");
  EXPECT_EQ(found_[0].end_reason, "user");
  ASSERT_TRUE(found_[0].kept);
  EXPECT_FALSE(found_[0].kept->ended_unexpectedly);
  EXPECT_FALSE(found_[0].kept->page_stopped);
  const auto page = history();
  ASSERT_EQ(page.total, 1);
  EXPECT_FALSE(page.sessions[0].ended_unexpectedly);
  EXPECT_EQ(page.sessions[0].questions, 1);
  // Taken with its record: nothing is left beside it.
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(files_in(spare() / kWorkspace).empty());
}

TEST_F(SessionCheckpointsEndMarkTest, AnOrdinarySessionsEndIsMadeWithTheReasonItsMarkSays) {
  const std::string id = end_then_go(CheckpointRecord{std::nullopt, std::string("live-7")});
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_EQ(found_[0].live_session_id, "live-7");
  EXPECT_EQ(found_[0].outcome, "ending");
  EXPECT_EQ(found_[0].end_reason, "user");
}

// A mark is read only beside its own record, bounded, with a reason an end gives.
TEST_F(SessionCheckpointsEndMarkTest, AMarkThatIsNotItsRecordsOwnIsNotRead) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& id)> text;
  };
  const std::vector<Case> cases = {
      {"another record's", [](const std::string&) {
         return std::string(R"({"workspace":"ws-1","id":"00000000-0000-4000-8000-000000000000","endReason":"user"})");
       }},
      {"another workspace's",
       [](const std::string& id) { return R"({"workspace":"ws-2","id":")" + id + R"(","endReason":"user"})"; }},
      {"no reason an end gives",
       [](const std::string& id) { return R"({"workspace":"ws-1","id":")" + id + R"(","endReason":"User!"})"; }},
      // An objection's end drops its record and marks nothing: a mark that
      // says one would tell the account of an objection nobody made.
      {"an objection",
       [](const std::string& id) { return R"({"workspace":"ws-1","id":")" + id + R"(","endReason":"objection"})"; }},
      {"too large",
       [](const std::string& id) {
         return R"({"workspace":"ws-1","id":")" + id + R"(","endReason":"user","pad":")" + std::string(4096, 'x') +
                "\"}";
       }},
      {"not a mark", [](const std::string&) { return std::string("user"); }},
  };
  for (const auto& c : cases) {
    found_.clear();
    end_then_go(private_record({{"answered", "Q1?", "A1."}}), [&](const std::string& id) {
      write_text(spare() / kWorkspace / (id + ".endmark"), c.text(id));
    });
    ASSERT_EQ(found_.size(), 1u) << c.name;
    ASSERT_TRUE(found_[0].kept) << c.name;
    EXPECT_TRUE(found_[0].kept->ended_unexpectedly) << c.name;
    EXPECT_TRUE(files_in(spare() / kWorkspace).empty()) << c.name;
  }
}

TEST_F(SessionCheckpointsTest, AnEndMarkGoesOnceTheRecordSaysItsEndItself) {
  start_again_with_fallback();
  const std::string id = kept(private_record({{"answered", "Q1?", "A1."}}));
  ASSERT_TRUE(records_->mark_end(kWorkspace, id, "user"));
  EXPECT_EQ(files_in(spare() / kWorkspace), std::set<std::string>{id + ".endmark"});
  CheckpointRecord ending = private_record({{"answered", "Q1?", "A1."}});
  ending.outcome = "ending";
  ending.end_reason = "inactivity";
  EXPECT_EQ(kept(ending, id), id);
  EXPECT_TRUE(files_in(spare() / kWorkspace).empty());
  // A mark that comes after its record went is left over: the next start takes it away.
  ASSERT_TRUE(records_->finish(so_far({{"answered", "Q1?", "A1."}}), id));
  ASSERT_TRUE(records_->mark_end(kWorkspace, id, "user"));
  start_again_with_fallback();
  auto found = records_->recover(kWorkspace);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(files_in(spare() / kWorkspace).empty());
  EXPECT_EQ(history().sessions.at(0).ended_unexpectedly, false);
}

TEST(SessionCheckpointsWithoutSecretStore, NothingIsSealedOrWritten) {
  TempDir dir;
  auto db = open_private_sessions_db(dir / "private-sessions.sqlite3");
  ASSERT_TRUE(db) << db.error();
  SessionCheckpoints records(keychain::make_originals_key_store(std::make_shared<NoSecretStore>()),
                             dir / "live-checkpoints", *db);
  auto done = records.keep(kWorkspace, std::nullopt, private_record({{"answered", "Q?", "A."}}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->has_value());
  EXPECT_FALSE(records.keeps_under_way());
  EXPECT_FALSE(fs::exists(dir / "live-checkpoints"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores::testing
