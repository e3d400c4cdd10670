// Kept conversations and notes through the shared value, over an in-memory
// secret store (and none at all).
#include <algorithm>
#include <optional>
#include <thread>

#include "../support/private_stores_fixture.hpp"

namespace bv::private_stores {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

using testing::StoresFixture;

struct KeptStateTest : StoresFixture {};

TEST_F(KeptStateTest, IdsAreCheckedBeforeAnyFolderOrKey) {
  struct Row {
    std::string id;
    bool ok;
  };
  const Row rows[] = {
      {std::string(30, 'a') + "-_" + std::string(20, 'Z') + "0123456789AB", true},  // 64
      {"", false},
      {std::string(65, 'a'), false},
      {"ws.1", false},
      {"ws 1", false},
      {"w\xc3\xa9", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    ASSERT_EQ(row.id == rows[0].id, row.ok);
    EXPECT_EQ(check_ids({row.id}).has_value(), row.ok);
    EXPECT_EQ(check_ids({"ws", row.id}).has_value(), row.ok);
    if (row.ok) continue;
    int calls = counting->calls();
    EXPECT_EQ(kept().put_item(row.id, "c1", 1, "text").error(), "not an id");
    EXPECT_EQ(kept().put_note("ws", row.id, "text").error(), "not an id");
    EXPECT_EQ(kept().list_items(row.id).error(), "not an id");
    EXPECT_EQ(kept().pin_note("ws", row.id, true).error(), "not an id");
    EXPECT_EQ(run_kept_get(kept(), row.id, "c1").error(), "not an id");
    EXPECT_EQ(counting->calls(), calls);
    EXPECT_FALSE(fs::exists(originals()));
  }
  ASSERT_TRUE(kept().put_item(rows[0].id, rows[0].id, 1, "long ids").value());
  EXPECT_EQ(run_kept_get(kept(), rows[0].id, rows[0].id).value(), "long ids");
}

TEST_F(KeptStateTest, AWorkspaceThatNeverKeptAnythingAnswersEmptyAndGetsNeitherFolderNorKey) {
  EXPECT_EQ(run_kept_get(kept(), "ws", "c1").value(), "");
  EXPECT_TRUE(kept().list_items("ws").value().empty());
  EXPECT_TRUE(kept().list_notes("ws").value().empty());
  EXPECT_FALSE(kept().pin_note("ws", "n1", true).value());
  EXPECT_TRUE(kept().remove_item("ws", "c1"));
  EXPECT_TRUE(kept().remove_note("ws", "n1"));
  EXPECT_EQ(kept().remove_all("ws").value(), 0u);
  EXPECT_EQ(counting->calls(), 0);
  EXPECT_FALSE(fs::exists(originals()));
  EXPECT_FALSE(has_key("ws"));
}

TEST_F(KeptStateTest, ASecondPutReplacesTheFirstAndAlternatingWorkspacesSeeOnlyTheirOwn) {
  ASSERT_TRUE(kept().put_item("ws-a", "c1", 2, "first").value());
  ASSERT_TRUE(kept().put_item("ws-a", "c1", 3, "second").value());
  EXPECT_EQ(run_kept_get(kept(), "ws-a", "c1").value(), "second");
  auto listed = kept().list_items("ws-a").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].turns, 3u);

  for (int round = 0; round < 3; ++round) {
    std::string id = "r" + std::to_string(round);
    ASSERT_TRUE(kept().put_item("ws-b", id, 1, "b " + id).value());
    ASSERT_TRUE(kept().put_note("ws-a", id, "a " + id).value());
  }
  EXPECT_EQ(kept().list_items("ws-b").value().size(), 3u);
  EXPECT_EQ(kept().list_items("ws-a").value().size(), 1u);
  EXPECT_EQ(kept().list_notes("ws-a").value().size(), 3u);
  EXPECT_TRUE(kept().list_notes("ws-b").value().empty());
  EXPECT_EQ(run_kept_get(kept(), "ws-b", "c1").value(), "");
  EXPECT_EQ(run_kept_get(kept(), "ws-b", "r2").value(), "b r2");
  EXPECT_TRUE(has_key("ws-a"));
  EXPECT_TRUE(has_key("ws-b"));
}

TEST_F(KeptStateTest, TheListHoldsTheTenNewestWithTiesById) {
  auto at = [&](int ms) { clock.set_wall(WallTime(std::chrono::milliseconds(1'700'000'000'000 + ms))); };
  for (int i = 0; i < 10; ++i) {
    at(i);
    ASSERT_TRUE(kept().put_item("ws", "c" + std::to_string(i), i, "x").value());
  }
  at(11);  // two in the same millisecond come in byte order of their ids
  ASSERT_TRUE(kept().put_item("ws", "b-last", 1, "x").value());
  ASSERT_TRUE(kept().put_item("ws", "a-last", 1, "x").value());
  auto listed = kept().list_items("ws").value();
  std::vector<std::string> ids;
  for (const auto& s : listed) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a-last", "b-last", "c9", "c8", "c7", "c6", "c5", "c4", "c3", "c2"}));
  EXPECT_EQ(listed[0].kept_at_ms, 1'700'000'000'011u);
  EXPECT_EQ(listed[2].turns, 9u);
}

TEST_F(KeptStateTest, RemoveAllCountsConversationsAndNotesTogether) {
  for (const char* id : {"c1", "c2", "c3"}) ASSERT_TRUE(kept().put_item("ws", id, 1, "talk").value());
  for (const char* id : {"n1", "n2"}) ASSERT_TRUE(kept().put_note("ws", id, "note").value());
  EXPECT_EQ(kept().remove_all("ws").value(), 5u);
  EXPECT_TRUE(kept().list_items("ws").value().empty());
  EXPECT_TRUE(kept().list_notes("ws").value().empty());
}

TEST_F(KeptStateTest, NotesPinAndListOnlyReadableText) {
  EXPECT_FALSE(kept().pin_note("ws", "n1", true).value());  // no folder yet
  ASSERT_TRUE(kept().put_note("ws", "n1", "one").value());
  clock.advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(kept().put_note("ws", "n2", "two").value());
  clock.advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(kept().put_note("ws", "n3", std::string_view("\xff\xfe", 2)).value());
  EXPECT_FALSE(kept().pin_note("ws", "missing", true).value());
  EXPECT_TRUE(kept().pin_note("ws", "n2", true).value());
  EXPECT_TRUE(kept().pin_note("ws", "n2", true).value());  // already pinned

  // A note file deleted by hand is left out; the one that is not UTF-8 too.
  ASSERT_TRUE(fs::remove(kept_root() / "ws" /
                         kept_conversations::sealed_file_name(
                             kept_item_key(kept_conversations::KeptKind::Note, "n1"), kept_conversations::kKeptExtension)));
  auto notes = kept().list_notes("ws").value();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].id, "n2");
  EXPECT_EQ(notes[0].note, "two");
  EXPECT_TRUE(notes[0].pinned);
  EXPECT_EQ(notes[0].kept_at_ms, 1'700'000'000'005u);
  // A conversation that is not UTF-8 reads as the empty text.
  ASSERT_TRUE(kept().put_item("ws", "c1", 1, std::string_view("\xc3", 1)).value());
  EXPECT_EQ(run_kept_get(kept(), "ws", "c1").value(), "");
}

// Every note's id, page after page, each asked after the last of the one before.
std::vector<std::string> paged_ids(KeptState& kept, std::vector<std::size_t>* sizes = nullptr) {
  std::vector<std::string> ids;
  std::optional<std::string> after;
  for (;;) {
    auto page = kept.list_notes("ws", after);
    if (!page) {
      ADD_FAILURE() << page.error();
      return ids;
    }
    if (sizes) sizes->push_back(page->size());
    for (const auto& note : *page) ids.push_back(note.id);
    if (page->size() < kNoteListLimit) return ids;
    after = std::to_string(page->back().kept_at_ms) + "|" + page->back().id;
  }
}

TEST_F(KeptStateTest, TheNoteListReachesEveryNotePageByPageFromTheLastNoteListed) {
  // Three notes a millisecond, and two not UTF-8 in the first page, whose
  // places the next notes take: the first page ends inside one time.
  std::vector<std::string> want;
  for (int i = 0; i < 273; ++i) {
    clock.set_wall(WallTime(std::chrono::milliseconds(1'700'000'000'000 + i / 3)));
    const std::string id = "n" + std::to_string(1000 + i);
    const bool unreadable = i == 250 || i == 260;
    ASSERT_TRUE(kept().put_note("ws", id, unreadable ? std::string("\xff") : "note " + id).value());
    if (!unreadable) want.push_back(id);
  }
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    const int ta = (std::stoi(a.substr(1)) - 1000) / 3;
    const int tb = (std::stoi(b.substr(1)) - 1000) / 3;
    return ta != tb ? ta > tb : a < b;
  });
  std::vector<std::size_t> sizes;
  EXPECT_EQ(paged_ids(kept(), &sizes), want);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 71}));

  const auto first = kept().list_notes("ws").value();
  const auto& last = first.back();
  const std::string after = std::to_string(last.kept_at_ms) + "|" + last.id;
  EXPECT_EQ(kept().list_notes("ws", after).value().front().kept_at_ms, last.kept_at_ms);
  // A page asked after a note removed meanwhile starts where that note was.
  ASSERT_TRUE(kept().remove_note("ws", last.id));
  auto next = kept().list_notes("ws", after).value();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front().id, want[200]);
}

TEST_F(KeptStateTest, ANoteListCursorThatIsNotOneIsRefusedBeforeAnyFolderOrKey) {
  for (const char* bad : {"", "|n1", "5|", "5", "n1", "-5|n1", "+5|n1", " 5|n1", "5x|n1", "0x5|n1",
                          "18446744073709551616|n1", "5|n.1", "5|n1|n2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(kept().list_notes("ws", std::string(bad)).error(), kNoteCursorText);
  }
  EXPECT_EQ(counting->calls(), 0);
  EXPECT_FALSE(fs::exists(originals()));
  EXPECT_TRUE(kept().list_notes("ws", std::string("18446744073709551615|n1")).value().empty());
}

TEST_F(KeptStateTest, AConversationJustOverTheLimitIsRefusedWithTheStoreText) {
  constexpr std::size_t kLimit = 64u << 20;
  std::string text(kLimit - 31, 'x');
  auto refused = kept().put_item("ws", "big", 1, text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kept_conversations::KeptStoreError::too_large(kLimit + 1, kLimit).message());
  EXPECT_NE(refused.error().find("67108865"), std::string::npos);
  EXPECT_EQ(run_kept_get(kept(), "ws", "big").value(), "");
  text.pop_back();
  EXPECT_TRUE(kept().put_item("ws", "big", 1, text).value());
}

// The data folder deleted under the running program: a note, a kept
// conversation and a cached original are refused saying so, and none of
// their folders (nor the data folder around them) is made again; the same
// folder put back takes them again.
TEST_F(KeptStateTest, NothingIsKeptOrCachedWhileTheDataFolderIsGoneAndNoneOfItsFoldersIsMadeAgain) {
  const fs::path data = dir / "originals";
  fs::create_directories(data);
  auto presence = std::make_shared<DataFolderPresence>(data, -1, "");
  state->watch_data_folder(presence);
  ASSERT_TRUE(kept().put_note("ws", "n1", "Deploys run at two."));
  fs::rename(data, dir / "moved");
  ASSERT_FALSE(presence->check());
  const std::string gone = folder_gone_error();
  struct Case {
    const char* name;
    std::function<Result<bool>()> call;
  };
  const std::vector<Case> cases = {
      {"note", [&] { return kept().put_note("ws", "n2", "Rollbacks take five minutes."); }},
      {"note of another workspace", [&] { return kept().put_note("ws-2", "n3", "A note."); }},
      {"conversation", [&] { return kept().put_item("ws-2", "c1", 1, "[]"); }},
      {"original pinned", [&] { return state->pin("ws-3", "kb", true); }},
  };
  for (const Case& c : cases) {
    auto refused = c.call();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), gone) << c.name;
  }
  EXPECT_FALSE(fs::exists(data)) << "made again";
  fs::rename(dir / "moved", data);
  ASSERT_TRUE(presence->check());
  for (const Case& c : cases) EXPECT_TRUE(c.call().value_or(false)) << c.name;
}

// Deleted a moment ago, before the watch looked again: a store that opens
// now asks the disk, so neither the data folder nor a folder of it is made
// again around one item.
TEST_F(KeptStateTest, AStoreOpenedJustAfterTheDataFolderWentMakesNoneOfItsFoldersAgain) {
  const fs::path data = dir / "originals";
  struct Case {
    const char* name;
    std::function<Result<bool>()> call;
  };
  const std::vector<Case> cases = {
      {"note", [&] { return kept().put_note("ws", "n1", "Rollbacks take five minutes."); }},
      {"conversation", [&] { return kept().put_item("ws-2", "c1", 1, "[]"); }},
      {"original pinned", [&] { return state->pin("ws-3", "kb", true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data);
    auto presence = std::make_shared<DataFolderPresence>(data, -1, "");
    state->watch_data_folder(presence);
    ASSERT_TRUE(presence->check());
    fs::remove_all(data);
    auto refused = c.call();
    EXPECT_EQ(refused ? std::string("taken") : refused.error(), folder_gone_error());
    EXPECT_FALSE(fs::exists(data)) << "made again";
  }
}

TEST_F(KeptStateTest, APanicInsideTheLockPoisonsItWithItsOwnText) {
  auto panicking = std::make_shared<keychain::testing::PanickingStore>();
  OriginalsState broken(keychain::make_originals_key_store(panicking), dir / "other");
  EXPECT_THROW((void)broken.kept.put_item("ws", "c1", 1, "x"), bv::Panic);
  panicking->panicking = false;
  EXPECT_EQ(broken.kept.put_item("ws", "c1", 1, "x").error(), "kept conversations lock poisoned");
  // The originals half has a lock of its own.
  EXPECT_TRUE(broken.pin("ws", "kb", true).value());
}

struct KeptWithoutSecretStore : StoresFixture {
  KeptWithoutSecretStore() : StoresFixture(std::make_shared<testing::NoSecretStore>()) {}
};

TEST_F(KeptWithoutSecretStore, PutsAnswerFalseAndReadsTheirEmptyResults) {
  EXPECT_FALSE(kept().put_item("ws", "c1", 1, "talk").value());
  EXPECT_FALSE(kept().put_note("ws", "n1", "note").value());
  EXPECT_FALSE(fs::exists(kept_root() / "ws"));
  // With a folder there (from an earlier run) the reads ask the store and still answer empty.
  fs::create_directories(kept_root() / "ws");
  EXPECT_EQ(run_kept_get(kept(), "ws", "c1").value(), "");
  EXPECT_TRUE(kept().list_items("ws").value().empty());
  EXPECT_TRUE(kept().list_notes("ws").value().empty());
  EXPECT_FALSE(kept().pin_note("ws", "n1", true).value());
  EXPECT_EQ(kept().remove_all("ws").value(), 0u);
  EXPECT_GT(counting->calls(), 0);
  EXPECT_TRUE(fs::is_empty(kept_root() / "ws"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
