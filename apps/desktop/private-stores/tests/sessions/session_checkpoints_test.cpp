// A live session's record kept as it grows: sealed and replaced at each keep,
// replaced by the finished save, taken at a later start (a store made anew
// over the same folders) as a session that ended unexpectedly, and gone when
// dropped. What a recovery cannot vouch for stays as it is.
#include <gtest/gtest.h>
#include <sys/mount.h>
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
  std::set<std::string> files(std::string_view workspace = kWorkspace) const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(root() / workspace, ec), end; !ec && it != end; it.increment(ec))
      out.insert(it->path().filename().string());
    return out;
  }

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
  EXPECT_EQ(kept(private_record({{"answered", "When do deploys run?", "Every night at two."},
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
  Result<std::optional<std::string>> first_keep_while(const std::function<void()>& meanwhile) {
    auto prompting = std::make_shared<PromptingStore>(secrets_);
    keys_ = keychain::make_originals_key_store(prompting);
    records_ = std::make_unique<SessionCheckpoints>(keys_, root(), db_, clock_);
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
