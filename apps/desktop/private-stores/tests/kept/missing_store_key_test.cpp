// A workspace's store key gone from the secret store (deleted by hand, a new
// login keyring): the next start makes a new key, and the notes sealed under
// the old one must stay, counted as unreadable, until the key is back or the
// user removes them; no new note, kept conversation or live session record is
// sealed meanwhile under the key that the old one's return would overwrite,
// whichever of the workspace's items the old key sealed, and where it holds
// none of them any more. Each start is a
// fresh shared value over the same folder.
#include <algorithm>
#include <functional>

#include "../support/private_stores_fixture.hpp"
#include "kept-conversations/kept_store.hpp"
#include "private-stores/private_sessions.hpp"
#include "private-stores/sealing.hpp"
#include "private-stores/session_checkpoints.hpp"

namespace bv::private_stores {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

using testing::StoresFixture;

struct MissingStoreKeyTest : StoresFixture {
  MissingStoreKeyTest() {
    auto db = open_private_sessions_db(dir / "private-sessions.sqlite3", clock);
    if (!db) std::abort();
    sessions = *db;
    restart();
  }
  // The next start: nothing of the last one's keys in memory; the records
  // answer to the kept store, as the program wires them.
  void restart() {
    auto keys = keychain::make_originals_key_store(counting);
    records.reset();
    state = std::make_unique<OriginalsState>(keys, originals(), clock, testing::roomy_disks);
    state->records_fallback(fallback());
    records = std::make_unique<SessionCheckpoints>(keys, dir / std::string(kCheckpointsFolderName), sessions, clock,
                                                   std::shared_ptr<KeptState>(std::shared_ptr<void>(), &state->kept),
                                                   CheckpointPlaces{fallback(), nullptr});
  }
  // Where the records go when the data folder refuses them (the cache's).
  fs::path fallback() const { return dir / "records-fallback"; }
  std::size_t files_in(const fs::path& folder, std::string_view extension) const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      n += it->path().extension() == extension;
    return n;
  }
  std::size_t sealed_files(std::string_view workspace = "ws-1") const {
    return files_in(kept_root() / workspace, ".bkc");
  }
  std::size_t record_files(std::string_view workspace) const {
    return files_in(dir / std::string(kCheckpointsFolderName) / workspace, ".bsc");
  }
  // A running private session's record so far.
  CheckpointRecord session_record(std::string_view question) const {
    records::NewPrivateSession s;
    s.started_at_ms = 1'700'000'000'000;
    s.ended_at_ms = 1'700'000'000'000;
    s.questions = 1;
    s.skipped = 1;
    s.items.push_back({"skipped", std::string(question), std::nullopt});
    return CheckpointRecord{std::move(s), std::nullopt};
  }
  keychain::Secret take_key(std::string_view workspace) {
    auto key = backing->read(keychain::kOriginalsKeyService, workspace);
    if (!key || !*key) std::abort();
    keychain::Secret taken = **key;
    if (!backing->remove(keychain::kOriginalsKeyService, workspace)) std::abort();
    return taken;
  }
  void put_back(std::string_view workspace, const keychain::Secret& key) {
    if (!backing->write(keychain::kOriginalsKeyService, workspace, "k", key)) std::abort();
  }

  std::shared_ptr<PrivateSessionsDb> sessions;
  std::unique_ptr<SessionCheckpoints> records;
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& note : kept().list_notes("ws-1").value()) out.push_back(note.note);
    return out;
  }
};

TEST_F(MissingStoreKeyTest, NotesOfAMissingKeyStayUnreadableAndReadAgainOnceItIsBack) {
  for (const char* note : {"first", "second", "third"}) ASSERT_TRUE(kept().put_note("ws-1", note, note).value());
  auto key = backing->read(keychain::kOriginalsKeyService, "ws-1");
  ASSERT_TRUE(key && *key);
  const keychain::Secret kept_key = **key;
  ASSERT_TRUE(backing->remove(keychain::kOriginalsKeyService, "ws-1"));

  restart();
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(kept().unreadable_notes("ws-1").value(), 3u);
  EXPECT_EQ(sealed_files(), 3u);
  // A note asked for meanwhile is refused with the reason: sealed under the
  // key in the missing one's place, it would be lost once that key is back.
  auto meanwhile = kept().put_note("ws-1", "fourth", "fourth");
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error(), key_changed_text(SealedElsewhere::Notes));
  EXPECT_EQ(sealed_files(), 3u);

  ASSERT_TRUE(backing->write(keychain::kOriginalsKeyService, "ws-1", "k", kept_key));
  restart();
  auto notes = listed();
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(kept().unreadable_notes("ws-1").value(), 0u);
  // Written now, it reads with the rest, and goes on reading.
  ASSERT_TRUE(kept().put_note("ws-1", "fourth", "fourth").value());
  restart();
  notes = listed();
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"first", "fourth", "second", "third"}));
  EXPECT_EQ(kept().unreadable_notes("ws-1").value(), 0u);
}

TEST_F(MissingStoreKeyTest, TheyGoOnlyWhenTheUserRemovesThem) {
  for (const char* note : {"first", "second"}) ASSERT_TRUE(kept().put_note("ws-1", note, note).value());
  ASSERT_TRUE(kept().put_item("ws-1", "c-1", 2, "a conversation").value());
  ASSERT_TRUE(backing->remove(keychain::kOriginalsKeyService, "ws-1"));
  restart();
  EXPECT_EQ(kept().remove_unreadable_notes("ws-1").value(), 2u);
  EXPECT_EQ(kept().unreadable_notes("ws-1").value(), 0u);
  // The conversation is no note: it stays, and holds new notes back as the notes did.
  EXPECT_EQ(sealed_files(), 1u);
  auto meanwhile = kept().put_note("ws-1", "after", "after");
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error(), key_changed_text(SealedElsewhere::Conversations));
  // With none left, a note sealed now would still be lost once the old key
  // is back in the slot: refused until the user takes the new key.
  ASSERT_TRUE(kept().remove_item("ws-1", "c-1"));
  auto after = kept().put_note("ws-1", "after", "after");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), key_changed_text(SealedElsewhere::Key));
  EXPECT_EQ(records->remove_sealed_elsewhere("ws-1").value(), SealedElsewhereCount{});
  EXPECT_TRUE(kept().put_note("ws-1", "after", "after").value_or(false));
  // A workspace that never kept anything has none, and no key is asked for it.
  const int calls = counting->calls();
  EXPECT_EQ(kept().unreadable_notes("ws-2").value(), 0u);
  EXPECT_EQ(counting->calls(), calls);
}

// Whichever item of the workspace the missing key sealed, a new note, kept
// conversation and live session record are all refused, saying why, and none
// is written; once the key is back the old item opens and the new ones are
// kept and read again.
TEST_F(MissingStoreKeyTest, NothingNewIsSealedWhileAnyItemOfTheMissingKeyIsThere) {
  struct Row {
    const char* workspace;
    const char* old_item;
    std::function<void(MissingStoreKeyTest&)> make;
    std::function<bool(MissingStoreKeyTest&)> reads_back;
    SealedElsewhere named;
  };
  const Row rows[] = {
      {"ws-note", "a note", [](MissingStoreKeyTest& t) { ASSERT_TRUE(t.kept().put_note("ws-note", "n-old", "old note").value()); },
       [](MissingStoreKeyTest& t) {
         auto notes = t.kept().list_notes("ws-note").value();
         return std::any_of(notes.begin(), notes.end(), [](const auto& n) { return n.note == "old note"; });
       },
       SealedElsewhere::Notes},
      {"ws-conv", "a kept conversation only",
       [](MissingStoreKeyTest& t) { ASSERT_TRUE(t.kept().put_item("ws-conv", "c-old", 2, "old conversation").value()); },
       [](MissingStoreKeyTest& t) { return run_kept_get(t.kept(), "ws-conv", "c-old").value() == "old conversation"; },
       SealedElsewhere::Conversations},
      {"ws-record", "a live session record only",
       [](MissingStoreKeyTest& t) {
         auto kept = t.records->keep("ws-record", std::nullopt, t.session_record("asked before"));
         ASSERT_TRUE(kept && *kept) << (kept ? "" : kept.error());
       },
       [](MissingStoreKeyTest& t) {
         auto found = t.records->recover("ws-record").value();
         return found.size() == 1 && found[0].kept.has_value();
       },
       SealedElsewhere::Records},
      // Its last note removed before the key went: nothing opens or fails,
      // but a note sealed meanwhile would be lost once the key is back.
      {"ws-empty", "nothing, its only note removed",
       [](MissingStoreKeyTest& t) {
         ASSERT_TRUE(t.kept().put_note("ws-empty", "n-old", "old note").value());
         ASSERT_TRUE(t.kept().remove_note("ws-empty", "n-old"));
       },
       [](MissingStoreKeyTest& t) { return t.kept().list_notes("ws-empty").value().empty(); },
       SealedElsewhere::Key},
      // Its only item a record, taken into History at a later start: nothing
      // of the old key is left, and what is sealed meanwhile would be lost.
      {"ws-record-taken", "nothing, its only record taken into History",
       [](MissingStoreKeyTest& t) {
         auto kept = t.records->keep("ws-record-taken", std::nullopt, t.session_record("asked before"));
         ASSERT_TRUE(kept && *kept) << (kept ? "" : kept.error());
         t.restart();
         auto found = t.records->recover("ws-record-taken");
         ASSERT_TRUE(found && found->size() == 1) << (found ? "" : found.error());
         ASSERT_EQ(t.record_files("ws-record-taken"), 0u);
       },
       [](MissingStoreKeyTest& t) { return t.records->recover("ws-record-taken").value().empty(); },
       SealedElsewhere::Key},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.old_item);
    const std::string ws = row.workspace;
    row.make(*this);
    const keychain::Secret old_key = take_key(ws);
    restart();
    const std::size_t kept_files = sealed_files(ws);
    const std::size_t records_made = record_files(ws);
    const std::string refusal = key_changed_text(row.named);
    ASSERT_FALSE(refusal.empty());
    auto note = kept().put_note(ws, "n-new", "new note");
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error(), refusal);
    auto conversation = kept().put_item(ws, "c-new", 1, "new conversation");
    ASSERT_FALSE(conversation);
    EXPECT_EQ(conversation.error(), refusal);
    auto record = records->keep(ws, std::nullopt, session_record("asked meanwhile"));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), refusal);
    EXPECT_EQ(sealed_files(ws), kept_files);
    EXPECT_EQ(record_files(ws), records_made);

    put_back(ws, old_key);
    restart();
    EXPECT_TRUE(row.reads_back(*this));
    ASSERT_TRUE(kept().put_note(ws, "n-new", "new note").value_or(false));
    ASSERT_TRUE(kept().put_item(ws, "c-new", 1, "new conversation").value_or(false));
    auto kept_record = records->keep(ws, std::nullopt, session_record("asked once it was back"));
    ASSERT_TRUE(kept_record && *kept_record) << (kept_record ? "" : kept_record.error());
    restart();
    auto notes = kept().list_notes(ws).value();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const auto& n) { return n.note == "new note"; }));
    EXPECT_EQ(run_kept_get(kept(), ws, "c-new").value(), "new conversation");
  }
}

// Whatever holds new items back can be removed where the refusal is said:
// each kind that blocks is counted, its refusal names the removal, and the
// removal takes it (and nothing that still opens), after which a note, a
// conversation and a record are kept again.
TEST_F(MissingStoreKeyTest, WhatCantBeOpenedIsCountedAndRemovedOnAskingAndNewItemsAreKeptAgain) {
  struct Row {
    const char* workspace;
    const char* blocking;
    bool key_goes;
    std::function<void(MissingStoreKeyTest&)> make;
    SealedElsewhereCount counted;
    SealedElsewhere named;
  };
  const auto keep_kept = [](MissingStoreKeyTest& t, const char* ws, kept_conversations::KeptKind kind) {
    auto key = keychain::make_originals_key_store(t.counting)->get_or_create(ws);
    ASSERT_TRUE(key);
    auto store = kept_conversations::open_kept_store(t.kept_root() / ws, key->key);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->keep(kind, "s-old", 0, 1'700'000'000'000, testing::bytes_of("old")));
  };
  const auto keep_record = [](MissingStoreKeyTest& t, const char* ws) {
    auto kept = t.records->keep(ws, std::nullopt, t.session_record("asked before"));
    ASSERT_TRUE(kept && *kept) << (kept ? "" : kept.error());
  };
  const Row rows[] = {
      {"ws-note", "a note of the missing key", true,
       [](MissingStoreKeyTest& t) { ASSERT_TRUE(t.kept().put_note("ws-note", "n-old", "old").value()); },
       {.notes = 1}, SealedElsewhere::Notes},
      {"ws-conv", "a kept conversation of the missing key", true,
       [](MissingStoreKeyTest& t) { ASSERT_TRUE(t.kept().put_item("ws-conv", "c-old", 1, "old").value()); },
       {.conversations = 1}, SealedElsewhere::Conversations},
      {"ws-shot", "a kept screenshot of the missing key", true,
       [&](MissingStoreKeyTest& t) { keep_kept(t, "ws-shot", kept_conversations::KeptKind::Screenshot); },
       {.screenshots = 1}, SealedElsewhere::Screenshots},
      {"ws-record", "a session record of the missing key", true,
       [&](MissingStoreKeyTest& t) { keep_record(t, "ws-record"); }, {.records = 1}, SealedElsewhere::Records},
      // A record that opens with no key (damaged, or moved from another
      // workspace's folder) beside one that opens: only the first goes.
      {"ws-damaged", "a damaged record beside one that opens", false,
       [&](MissingStoreKeyTest& t) {
         keep_record(t, "ws-damaged");
         testing::write_text(t.dir / std::string(kCheckpointsFolderName) / "ws-damaged" /
                        "0b0e4f7e-0000-4000-8000-000000000001.bsc",
                    "BSC1 not a sealed record");
       },
       {.records = 1}, SealedElsewhere::Records},
      {"ws-empty", "the missing key alone, its workspace's last note removed", true,
       [](MissingStoreKeyTest& t) {
         ASSERT_TRUE(t.kept().put_note("ws-empty", "n-old", "old").value());
         ASSERT_TRUE(t.kept().remove_note("ws-empty", "n-old"));
       },
       {}, SealedElsewhere::Key},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.blocking);
    const std::string ws = row.workspace;
    row.make(*this);
    if (row.key_goes) (void)take_key(ws);
    restart();
    const std::string refusal = key_changed_text(row.named);
    EXPECT_NE(refusal.find("remove"), std::string::npos) << "the refusal names no way out: " << refusal;
    auto note = kept().put_note(ws, "n-new", "new note");
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error(), refusal);

    EXPECT_EQ(records->sealed_elsewhere(ws).value(), row.counted);
    const std::size_t records_left = record_files(ws) - row.counted.records;
    EXPECT_EQ(records->remove_sealed_elsewhere(ws).value(), row.counted);
    EXPECT_EQ(records->sealed_elsewhere(ws).value(), SealedElsewhereCount{});
    EXPECT_EQ(record_files(ws), records_left);

    ASSERT_TRUE(kept().put_note(ws, "n-new", "new note").value_or(false));
    ASSERT_TRUE(kept().put_item(ws, "c-new", 1, "new conversation").value_or(false));
    auto kept_record = records->keep(ws, std::nullopt, session_record("asked once removed"));
    ASSERT_TRUE(kept_record && *kept_record) << (kept_record ? "" : kept_record.error());
    restart();
    EXPECT_EQ(run_kept_get(kept(), ws, "c-new").value(), "new conversation");
    // What still opened stays: the record beside the damaged one is taken as unfinished.
    EXPECT_EQ(records->recover(ws).value().size(), records_left + 1);
  }
}

// A record's copy that the cache kept while the data folder refused it is one
// of the workspace's records: sealed under the missing key, it holds new
// items back as a record in the data folder does, is counted, and goes with
// the removal of what can't be opened.
TEST_F(MissingStoreKeyTest, ARecordsCopyInTheCacheUnderTheMissingKeyHoldsNewItemsBackUntilRemoved) {
  const std::string ws = "ws-cache";
  auto kept_record = records->keep(ws, std::nullopt, session_record("asked before"));
  ASSERT_TRUE(kept_record && *kept_record) << (kept_record ? "" : kept_record.error());
  // Where a refused write leaves it: the cache's copy alone.
  const std::string name = **kept_record + ".bsc";
  fs::create_directories(fallback() / ws);
  fs::rename(dir / std::string(kCheckpointsFolderName) / ws / name, fallback() / ws / name);
  (void)take_key(ws);
  restart();

  const std::string refusal = key_changed_text(SealedElsewhere::Records);
  auto note = kept().put_note(ws, "n-new", "new note");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error(), refusal);
  auto conversation = kept().put_item(ws, "c-new", 1, "new conversation");
  ASSERT_FALSE(conversation);
  EXPECT_EQ(conversation.error(), refusal);
  auto record = records->keep(ws, std::nullopt, session_record("asked meanwhile"));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), refusal);
  EXPECT_EQ(record_files(ws), 0u);

  EXPECT_EQ(records->sealed_elsewhere(ws).value(), SealedElsewhereCount{.records = 1});
  EXPECT_EQ(records->remove_sealed_elsewhere(ws).value(), SealedElsewhereCount{.records = 1});
  EXPECT_EQ(files_in(fallback() / ws, ".bsc"), 0u);
  EXPECT_EQ(records->sealed_elsewhere(ws).value(), SealedElsewhereCount{});
  ASSERT_TRUE(kept().put_note(ws, "n-new", "new note").value_or(false));
  ASSERT_TRUE(kept().put_item(ws, "c-new", 1, "new conversation").value_or(false));
  auto after = records->keep(ws, std::nullopt, session_record("asked once removed"));
  ASSERT_TRUE(after && *after) << (after ? "" : after.error());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
