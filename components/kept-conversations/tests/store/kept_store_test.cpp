/*
 * Drives a kept store through its public calls on a folder of its own and checks both the answers
 * and what is left on disk. Time is passed in as milliseconds, so age limits are reached without
 * waiting. A typical test opens a store, keeps items, changes the folder or the time, then reads
 * back; opening the folder again shows what reached the disk. Many expected numbers rest on one
 * rule: a sealed file is 32 bytes longer than its content, and size limits count sealed bytes.
 */
#include <gtest/gtest.h>

#include "kept-conversations/kept_store.hpp"
#include "store_test_dir.hpp"

namespace bv::kept_conversations {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using store_test::bytes_of;
using store_test::TempDir;
using K = KeptKind;

// 24 * 60 * 60 * 1000 milliseconds, in 64 bits because products such as 10000 * kDay
// (864,000,000,000) do not fit in 32.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// GoogleTest builds a new fixture for each test, so no test sees another's folder.
class KeptStoreTest : public ::testing::Test {
 protected:
  // Each call uses the same folder and key, so a second store knows only what the first put on
  // disk.
  KeptStore open() {
    auto s = open_kept_store(dir_.path(), store_test::test_key());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return std::move(*s);
  }
  fs::path index_path() const { return dir_.path() / "index.json"; }
  // Listing can delete expired items, so `now` may change the store and not just the answer. The
  // ids stay in the store's order for tests to check.
  std::vector<std::string> ids(KeptStore& s, K kind, std::uint64_t now = 0, std::size_t limit = 100) {
    auto l = s.list(kind, now, limit);
    EXPECT_TRUE(l);
    std::vector<std::string> out;
    for (const auto& m : *l) out.push_back(m.id);
    return out;
  }
  TempDir dir_;
};

TEST_F(KeptStoreTest, IdsAreCheckedBeforeAnythingElse) {
  auto s = open();
  // 64 characters, the longest id accepted, with a capital, a digit, a dash and an underscore at
  // its end.
  const std::string ok64 = std::string(60, 'a') + "Z9-_";
  // Empty, one character too long, a dot, a space, and letters outside ASCII. The last is only 5
  // bytes, so its characters rule it out, not its length.
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a b"),
                          std::string("\xC3\xA9t\xC3\xA9")}) {
    auto kept = s.keep(K::Note, bad, 0, 1, bytes_of("x"));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(), "not a valid id");
    EXPECT_EQ(s.get(K::Note, bad, 0).error().kind, KeptStoreError::Kind::InvalidId);
    EXPECT_EQ(s.remove(K::Note, bad).error().kind, KeptStoreError::Kind::InvalidId);
    EXPECT_EQ(s.set_pinned(K::Note, bad, true, 0).error().kind, KeptStoreError::Kind::InvalidId);
  }
  EXPECT_TRUE(s.keep(K::Note, ok64, 0, 1, bytes_of("x")));
  EXPECT_EQ(s.get(K::Note, ok64, 1).value(), bytes_of("x"));
}

TEST_F(KeptStoreTest, KeepsGetsAndWritesTheIndexByteExact) {
  auto s = open();
  ASSERT_TRUE(s.keep(K::Conversation, "c1", 4, 1000, bytes_of("hello")));
  // The same id as the conversation's: the kind is part of the entry's key, so neither item
  // replaces the other.
  ASSERT_TRUE(s.keep(K::Note, "c1", 0, 2000, bytes_of("a note")));
  // Compared as whole text, so field order and spacing count. stored_bytes is the sealed size:
  // "hello" gives 5 + 32 = 37, "a note" 6 + 32 = 38.
  EXPECT_EQ(store_test::read_text(index_path()),
            R"({"entries":{"conversation:c1":{"kind":"conversation","id":"c1","kept_at_ms":1000,"turns":4,"stored_bytes":37,"pinned":false,"key_id":"1a1714bbc13caa15"},)"
            R"("note:c1":{"kind":"note","id":"c1","kept_at_ms":2000,"turns":0,"stored_bytes":38,"pinned":false,"key_id":"1a1714bbc13caa15"}}})");
  EXPECT_EQ(store_test::mode_of(index_path()), 0600u);
  EXPECT_EQ(store_test::mode_of(dir_.path()), 0700u);
  EXPECT_TRUE(fs::exists(s.item_path(K::Note, "c1")));
  EXPECT_EQ(s.item_path(K::Note, "c1").filename(), sealed_file_name("note:c1", "bkc"));

  auto again = open();
  EXPECT_EQ(again.get(K::Conversation, "c1", 1000).value(), bytes_of("hello"));
  EXPECT_EQ(again.get(K::Note, "c1", 1000).value(), bytes_of("a note"));
  // An item never kept is a successful answer holding nothing, not an error.
  EXPECT_EQ(again.get(K::Screenshot, "c1", 1000).value(), std::nullopt);
}

TEST_F(KeptStoreTest, SizeLimitsHoldToTheByte) {
  auto s = open();
  struct Case {
    K kind;
    // Content bytes, the kind's limit less the 32 of sealing: 16777216 - 32 = 16777184. The
    // refusal names the sealed size, so one byte more reads 16777217.
    std::size_t largest;
    const char* refusal;
  };
  // Screenshots (300 MiB) follow the same rule; two kinds keep the test light.
  for (const Case& c : {Case{K::Note, 16777184, "the item (16777217 bytes) is larger than the store (16777216 bytes)"},
                        Case{K::Conversation, 67108832,
                             "the item (67108865 bytes) is larger than the store (67108864 bytes)"}}) {
    std::vector<std::uint8_t> big(c.largest + 1, 'x');
    auto refused = s.keep(c.kind, "big", 0, 1, big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.refusal);
    EXPECT_FALSE(fs::exists(s.item_path(c.kind, "big")));
    big.pop_back();
    auto kept = s.keep(c.kind, "big", 0, 1, big);
    ASSERT_TRUE(kept);
    // keep answers with the ids it evicted; filling the limit exactly evicts nothing.
    EXPECT_TRUE(kept->empty());
    EXPECT_EQ(fs::file_size(s.item_path(c.kind, "big")), kind_size_limit(c.kind));
  }
  EXPECT_EQ(kind_size_limit(K::Screenshot), 314572800u);
}

TEST_F(KeptStoreTest, EvictionTakesUnpinnedOldestThenByIdAndNeverTheNewItemOrAnotherKind) {
  auto s = open();
  // Sealed, each item takes exactly 7 MiB. Two notes (14 MiB) fit in the 16 MiB limit; a third (21
  // MiB) forces one out.
  const auto seven = std::vector<std::uint8_t>(7 * kMiB - 32, 'n');
  // Older than every note, so it would be the first to go if kinds shared one limit.
  ASSERT_TRUE(s.keep(K::Conversation, "other", 0, 0, seven));
  ASSERT_TRUE(s.keep(K::Note, "b", 0, 1, seven));
  ASSERT_TRUE(s.keep(K::Note, "a", 0, 1, seven));  // same time as b: a goes first
  auto third = s.keep(K::Note, "c", 0, 3, seven);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(fs::exists(s.item_path(K::Note, "a")));

  // A pinned older item goes only after the unpinned ones.
  ASSERT_EQ(s.set_pinned(K::Note, "b", true, 3).value(), true);
  // The sum would be 21 MiB again. b is the oldest but pinned, so c goes.
  auto fourth = s.keep(K::Note, "d", 0, 4, seven);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(*fourth, (std::vector<std::string>{"c"}));
  // Nothing unpinned left but the new item: the pinned one goes.
  auto fifth = s.keep(K::Note, "e", 0, 5, std::vector<std::uint8_t>(15 * kMiB, 'n'));
  ASSERT_TRUE(fifth);
  // Sealed, e takes 15 MiB + 32. With b and d the sum is 29 MiB + 32, and without d still 22 MiB +
  // 32, so b must go too. The ids come in order of eviction.
  EXPECT_EQ(*fifth, (std::vector<std::string>{"d", "b"}));
  EXPECT_EQ(ids(s, K::Note, 5), (std::vector<std::string>{"e"}));
  EXPECT_EQ(ids(s, K::Conversation, 5), (std::vector<std::string>{"other"}));
}

TEST_F(KeptStoreTest, KeepingAPinnedItemAgainKeepsItsPinAndStopsCountingItsOldSize) {
  auto s = open();
  const auto ten = std::vector<std::uint8_t>(10 * kMiB, 'n');
  ASSERT_TRUE(s.keep(K::Note, "p", 0, 1, ten));
  ASSERT_TRUE(s.set_pinned(K::Note, "p", true, 1).value());
  ASSERT_TRUE(s.keep(K::Note, "q", 0, 2, std::vector<std::uint8_t>(5 * kMiB, 'q')));
  // 10 MiB again: the sum is 15 MiB + 64, within the limit only if the old 10 MiB no longer counts.
  auto again = s.keep(K::Note, "p", 0, 9, ten);
  ASSERT_TRUE(again);
  // Had the old p still counted, the sum would be 25 MiB + 96 and q would have been evicted.
  EXPECT_TRUE(again->empty());
  const Meta& p = s.index().entries.at("note:p");
  EXPECT_TRUE(p.pinned);
  EXPECT_EQ(p.kept_at_ms, 9u);
}

TEST_F(KeptStoreTest, ExpiryAtTheLimitStaysAndOneMillisecondMoreIsPurged) {
  auto s = open();
  const std::uint64_t t0 = 1'000'000'000'000;
  ASSERT_TRUE(s.keep(K::Conversation, "c", 0, t0, bytes_of("c")));
  ASSERT_TRUE(s.keep(K::Screenshot, "s", 0, t0, bytes_of("s")));
  ASSERT_TRUE(s.keep(K::Note, "pinned", 0, t0, bytes_of("p")));
  // At this time the note "pinned", not yet pinned, is far past its limit. The next line still
  // needs it, so keep must not purge by age.
  ASSERT_TRUE(s.keep(K::Note, "future", 0, t0 + 500 * kDay, bytes_of("f")));
  ASSERT_TRUE(s.set_pinned(K::Note, "pinned", true, t0).value());

  // Expiry needs an age strictly above the limit: 30 days for screenshots, 90 for conversations.
  // The check at the limit comes first, as the one after it deletes the item.
  EXPECT_EQ(ids(s, K::Screenshot, t0 + 30 * kDay), (std::vector<std::string>{"s"}));
  EXPECT_EQ(ids(s, K::Screenshot, t0 + 30 * kDay + 1), (std::vector<std::string>{}));
  EXPECT_FALSE(fs::exists(s.item_path(K::Screenshot, "s")));
  EXPECT_EQ(ids(s, K::Conversation, t0 + 90 * kDay), (std::vector<std::string>{"c"}));
  // get purges as list does: the expired item reads as nothing and its file goes.
  EXPECT_EQ(s.get(K::Conversation, "c", t0 + 90 * kDay + 1).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(s.item_path(K::Conversation, "c")));
  // A store opened afresh reads the index from disk, so the purge was written there too.
  EXPECT_FALSE(open().index().entries.contains("conversation:c"));
  // Pinned items never expire; a time ahead of now counts as age 0.
  EXPECT_EQ(ids(s, K::Note, t0 + 10000 * kDay), (std::vector<std::string>{"pinned"}));
  // The listing above purged "future", by then 9500 days old. Seen from t0 this one lies 500 days
  // ahead; a plain unsigned subtraction would wrap to a huge age and expire it.
  ASSERT_TRUE(s.keep(K::Note, "future2", 0, t0 + 500 * kDay, bytes_of("f")));
  EXPECT_EQ(ids(s, K::Note, t0), (std::vector<std::string>{"future2", "pinned"}));
}

TEST_F(KeptStoreTest, SetPinnedOnAnExpiredItemAnswersFalse) {
  auto s = open();
  ASSERT_TRUE(s.keep(K::Note, "old", 0, 0, bytes_of("o")));
  // One millisecond past the 90 days of notes. Pinning does not bring the item back: its entry is
  // dropped, and the answer is the same false as for an id never kept.
  EXPECT_EQ(s.set_pinned(K::Note, "old", true, 90 * kDay + 1).value(), false);
  EXPECT_FALSE(s.index().entries.contains("note:old"));
  EXPECT_EQ(s.set_pinned(K::Note, "never", true, 0).value(), false);
}

TEST_F(KeptStoreTest, ListOrdersNewestFirstThenByIdBytes) {
  auto s = open();
  // All four share one time, so the id alone decides, by byte value: '1' (0x31), 'A' (0x41), 'B'
  // (0x42), 'a' (0x61).
  for (const char* id : {"a", "B", "A", "1"}) ASSERT_TRUE(s.keep(K::Note, id, 0, 5, bytes_of(id)));
  ASSERT_TRUE(s.keep(K::Note, "z", 0, 6, bytes_of("z")));
  EXPECT_EQ(ids(s, K::Note, 6), (std::vector<std::string>{"z", "1", "A", "B", "a"}));
  // The limit cuts after sorting, so the newest remain; 0 means an empty list, not an unlimited
  // one.
  EXPECT_EQ(ids(s, K::Note, 6, 2), (std::vector<std::string>{"z", "1"}));
  EXPECT_TRUE(ids(s, K::Note, 6, 0).empty());
}

TEST_F(KeptStoreTest, GetDropsMissingAndDamagedFiles) {
  auto s = open();
  ASSERT_TRUE(s.keep(K::Note, "gone", 0, 1, bytes_of("g")));
  ASSERT_TRUE(s.keep(K::Note, "cut", 0, 1, bytes_of("some text")));
  ASSERT_TRUE(s.keep(K::Note, "flip", 0, 1, bytes_of("some text")));
  fs::remove(s.item_path(K::Note, "gone"));
  // One byte less than sealing adds, too short even for empty content.
  fs::resize_file(s.item_path(K::Note, "cut"), 31);
  // The file keeps its length of 9 + 32 = 41 bytes, so only a check of the content can tell.
  store_test::flip_bit(s.item_path(K::Note, "flip"), 20);

  EXPECT_EQ(s.get(K::Note, "gone", 1).value(), std::nullopt);
  EXPECT_EQ(s.get(K::Note, "cut", 1).value(), std::nullopt);
  EXPECT_EQ(s.get(K::Note, "flip", 1).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(s.item_path(K::Note, "cut")));
  EXPECT_FALSE(fs::exists(s.item_path(K::Note, "flip")));
  // Each failed get also dropped its entry and the index was written again.
  EXPECT_EQ(store_test::read_text(index_path()), R"({"entries":{}})");
}

TEST_F(KeptStoreTest, ACopiedFileOpensAsNothing) {
  auto s = open();
  ASSERT_TRUE(s.keep(K::Note, "a", 0, 1, bytes_of("secret a")));
  ASSERT_TRUE(s.keep(K::Note, "b", 0, 1, bytes_of("secret b")));
  ASSERT_TRUE(s.keep(K::Conversation, "a", 0, 1, bytes_of("conv a")));
  // The copies are intact files sealed under the same key. Still, neither opens for another id of
  // the same kind, nor for the same id of another kind.
  fs::copy_file(s.item_path(K::Note, "a"), s.item_path(K::Note, "b"), fs::copy_options::overwrite_existing);
  fs::copy_file(s.item_path(K::Note, "a"), s.item_path(K::Conversation, "a"), fs::copy_options::overwrite_existing);
  EXPECT_EQ(s.get(K::Note, "b", 1).value(), std::nullopt);
  EXPECT_EQ(s.get(K::Conversation, "a", 1).value(), std::nullopt);
  EXPECT_EQ(s.get(K::Note, "a", 1).value(), bytes_of("secret a"));
}

TEST_F(KeptStoreTest, RemoveAndClear) {
  {
    auto empty = open();
    // Clearing an empty store is no error, and it still leaves an index on disk.
    EXPECT_EQ(empty.clear().value(), 0u);
    EXPECT_EQ(store_test::read_text(index_path()), R"({"entries":{}})");
  }
  auto s = open();
  ASSERT_TRUE(s.keep(K::Note, "a", 0, 1, bytes_of("a")));
  ASSERT_TRUE(s.keep(K::Screenshot, "b", 0, 1, bytes_of("b")));
  ASSERT_TRUE(s.keep(K::Conversation, "c", 0, 1, bytes_of("c")));
  EXPECT_TRUE(s.remove(K::Note, "a"));
  // Removing an item that is not there succeeds, so a remove can be repeated.
  EXPECT_TRUE(s.remove(K::Note, "not-there"));
  EXPECT_FALSE(fs::exists(s.item_path(K::Note, "a")));
  store_test::write_text(dir_.path() / "keep-me.txt", "x");
  // Counts b and c, as a is already gone.
  EXPECT_EQ(s.clear().value(), 2u);
  EXPECT_EQ(store_test::names_in(dir_.path()), (std::set<std::string>{"index.json", "keep-me.txt"}));
  EXPECT_EQ(store_test::read_text(index_path()), R"({"entries":{}})");
}

TEST_F(KeptStoreTest, OpeningSweepsLeftoversAndKeepsOtherFiles) {
  std::string named;
  {
    auto s = open();
    ASSERT_TRUE(s.keep(K::Note, "a", 0, 1, bytes_of("a")));
    named = s.item_path(K::Note, "a").filename();
  }
  const std::string unnamed = sealed_file_name("note:zz", "bkc");
  const std::string temp = sealed_file_name("note:a", "partial");
  // The first three names are ones the store uses: a sealed file without an entry, a "partial"
  // name for an item that has one, and a partial index. Only readme.txt is foreign, so it alone
  // stays.
  for (const std::string& n : {unnamed, temp, std::string("index.json.partial"), std::string("readme.txt")}) {
    store_test::write_text(dir_.path() / n, "x");
  }
  auto s = open();
  EXPECT_EQ(store_test::names_in(dir_.path()), (std::set<std::string>{"index.json", named, "readme.txt"}));
  EXPECT_EQ(s.get(K::Note, "a", 1).value(), bytes_of("a"));
}

TEST_F(KeptStoreTest, AnUnreadableIndexIsSetAsideAndItsFilesKeptUntilClear) {
  std::string file_a;
  {
    auto s = open();
    ASSERT_TRUE(s.keep(K::Note, "a", 0, 1, bytes_of("a")));
    file_a = s.item_path(K::Note, "a").filename();
  }
  const std::string good = store_test::read_text(index_path());
  // Without its last brace the text is no longer valid JSON.
  store_test::write_text(index_path(), good.substr(0, good.size() - 1));
  {
    auto s = open();
    EXPECT_TRUE(s.index().entries.empty());
    // No entry names this file now. The usual sweep would delete it, and with it the item the lost
    // index described, so it must be held back.
    EXPECT_TRUE(fs::exists(dir_.path() / file_a));
    EXPECT_EQ(store_test::read_text(dir_.path() / "index.json.damaged"), good.substr(0, good.size() - 1));
    ASSERT_TRUE(s.keep(K::Note, "b", 0, 2, bytes_of("b")));
  }
  {
    // Still set aside: a later opening leaves the unnamed file too.
    auto s = open();
    EXPECT_TRUE(fs::exists(dir_.path() / file_a));
    // Only b has an entry, hence 1, yet a's file and index.json.damaged go as well.
    EXPECT_EQ(s.clear().value(), 1u);
  }
  EXPECT_EQ(store_test::names_in(dir_.path()), (std::set<std::string>{"index.json"}));
  // Restored by hand, the old index reads again.
  store_test::write_text(index_path(), good);
  // The sealed file of a is gone, but its entry counts: opening does not drop entries whose file
  // is missing.
  EXPECT_EQ(open().index().entries.size(), 1u);
}

TEST_F(KeptStoreTest, OpeningFailures) {
  // 16 bytes instead of the 32 of test_key; the key is refused at opening, before any item is
  // kept.
  auto short_key = open_kept_store(dir_.path() / "k", std::vector<std::uint8_t>(16, 1));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "the item could not be sealed");
  store_test::write_text(dir_.path() / "file", "x");
  auto not_dir = open_kept_store(dir_.path() / "file" / "sub", store_test::test_key());
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "the store could not be read or written: Not a directory");
  // An index that is a folder cannot be read: nothing is changed.
  fs::create_directories(dir_.path() / "d" / "index.json");
  auto unreadable = open_kept_store(dir_.path() / "d", store_test::test_key());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, KeptStoreError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "d" / "index.json"));
  // Nor is a pipe, which is never waited on.
  fs::create_directories(dir_.path() / "p");
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
  // store that waited would hang the test.
  ASSERT_EQ(::mkfifo((dir_.path() / "p" / "index.json").c_str(), 0600), 0);
  auto piped = open_kept_store(dir_.path() / "p", store_test::test_key());
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), "the store could not be read or written: Invalid argument");
}

TEST_F(KeptStoreTest, ThousandsOfUnrelatedFilesAreLeftAlone) {
  for (int i = 0; i < 3000; ++i) store_test::write_text(dir_.path() / ("file-" + std::to_string(i) + ".dat"), "x");
  auto s = open();
  ASSERT_TRUE(s.keep(K::Note, "a", 0, 1, bytes_of("a")));
  // The 3000 files, index.json and one sealed file.
  EXPECT_EQ(store_test::names_in(dir_.path()).size(), 3002u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::kept_conversations
