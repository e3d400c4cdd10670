// Items sealed with another key than the store's are kept, never taken for
// damaged: a store key that went from the secure storage (and was made anew)
// must not cost the user every note. A damaged item among readable ones of
// the store's own key still goes.
#include <gtest/gtest.h>

#include <fstream>

#include "kept-conversations/kept_store.hpp"
#include "store_test_dir.hpp"

namespace bv::kept_conversations {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using store_test::bytes_of;
using store_test::TempDir;
using K = KeptKind;

constexpr std::uint64_t kDay = 86'400'000;
constexpr std::size_t kMiB = std::size_t{1} << 20;

const std::vector<std::uint8_t> kKey = store_test::test_key(7);
const std::vector<std::uint8_t> kOtherKey = store_test::test_key(99);

// The index as an earlier version wrote it: no fingerprints.
void unmark_index(const fs::path& dir) {
  std::string text = store_test::read_text(dir / "index.json");
  for (std::size_t at; (at = text.find(",\"key_id\":\"")) != std::string::npos;)
    text.erase(at, text.find('"', at + 11) + 1 - at);
  store_test::write_text(dir / "index.json", text);
}

// Changes one byte of a sealed file's ciphertext.
void damage(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(20);
  const char byte = static_cast<char>(f.get());
  f.seekp(20);
  f.put(static_cast<char>(byte ^ 0x5a));
}

class KeptStoreKeyTest : public ::testing::Test {
 protected:
  KeptStore open(const std::vector<std::uint8_t>& key) {
    auto s = open_kept_store(dir_.path(), key);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return std::move(*s);
  }
  fs::path index_path() const { return dir_.path() / "index.json"; }
  TempDir dir_;
};

TEST_F(KeptStoreKeyTest, ItemsOfAnotherKeyStayAsTheyAreAndReadAgainWithTheirKey) {
  {
    auto s = open(kKey);
    for (const char* id : {"n1", "n2", "n3"}) ASSERT_TRUE(s.keep(K::Note, id, 0, 1000, bytes_of(id)));
    ASSERT_TRUE(s.keep(K::Conversation, "c1", 2, 1000, bytes_of("hello")));
    EXPECT_EQ(s.unreadable_count(K::Note), 0u);
  }
  const std::string index_before = store_test::read_text(index_path());
  const auto files_before = store_test::names_in(dir_.path());
  {
    auto s = open(kOtherKey);
    for (const char* id : {"n1", "n2", "n3"}) EXPECT_EQ(s.get(K::Note, id, 2000).value(), std::nullopt) << id;
    EXPECT_EQ(s.get(K::Conversation, "c1", 2000).value(), std::nullopt);
    EXPECT_EQ(s.unreadable_count(K::Note), 3u);
    EXPECT_EQ(s.unreadable_count(K::Conversation), 1u);
    // Far past their age limit, still there.
    EXPECT_EQ(s.list(K::Note, 1000 + 200 * kDay, 10)->size(), 3u);
    EXPECT_EQ(store_test::read_text(index_path()), index_before);
    EXPECT_EQ(store_test::names_in(dir_.path()), files_before);
    // What is kept meanwhile is sealed with this key.
    ASSERT_TRUE(s.keep(K::Note, "new", 0, 3000, bytes_of("new")));
    EXPECT_EQ(s.get(K::Note, "new", 3000).value(), bytes_of("new"));
    EXPECT_EQ(s.unreadable_count(K::Note), 3u);
  }
  auto s = open(kKey);
  for (const char* id : {"n1", "n2", "n3"}) EXPECT_EQ(s.get(K::Note, id, 4000).value(), bytes_of(id)) << id;
  EXPECT_EQ(s.get(K::Conversation, "c1", 4000).value(), bytes_of("hello"));
  EXPECT_EQ(s.get(K::Note, "new", 4000).value(), std::nullopt);
  EXPECT_EQ(s.unreadable_count(K::Note), 1u);
}

TEST_F(KeptStoreKeyTest, AnotherKeysItemsNeitherCountTowardNorAreEvictedByTheLimit) {
  const auto big = store_test::pattern(10 * kMiB);
  {
    auto s = open(kKey);
    ASSERT_TRUE(s.keep(K::Note, "old", 0, 1, big));
  }
  auto s = open(kOtherKey);
  auto evicted = s.keep(K::Note, "new", 0, 2, big);
  ASSERT_TRUE(evicted);
  EXPECT_TRUE(evicted->empty());
  EXPECT_TRUE(fs::exists(s.item_path(K::Note, "old")));
  EXPECT_EQ(s.unreadable_count(K::Note), 1u);
}

TEST_F(KeptStoreKeyTest, OnlyTheUsersRemovalTakesThemAway) {
  {
    auto s = open(kKey);
    ASSERT_TRUE(s.keep(K::Note, "n1", 0, 1, bytes_of("a")));
    ASSERT_TRUE(s.keep(K::Note, "n2", 0, 1, bytes_of("b")));
    ASSERT_TRUE(s.keep(K::Conversation, "c1", 1, 1, bytes_of("c")));
  }
  auto s = open(kOtherKey);
  ASSERT_TRUE(s.keep(K::Note, "mine", 0, 2, bytes_of("mine")));
  EXPECT_EQ(s.remove_unreadable(K::Note).value(), 2u);
  EXPECT_FALSE(fs::exists(s.item_path(K::Note, "n1")));
  EXPECT_EQ(s.unreadable_count(K::Note), 0u);
  // Another kind's, and this key's, stay.
  EXPECT_EQ(s.unreadable_count(K::Conversation), 1u);
  EXPECT_EQ(s.get(K::Note, "mine", 3).value(), bytes_of("mine"));
  EXPECT_EQ(open(kOtherKey).index().entries.size(), 2u);
}

TEST_F(KeptStoreKeyTest, ADamagedItemOfTheStoresOwnKeyIsStillRemoved) {
  {
    auto s = open(kKey);
    for (const char* id : {"n1", "n2", "n3"}) ASSERT_TRUE(s.keep(K::Note, id, 0, 1, bytes_of(id)));
    damage(s.item_path(K::Note, "n2"));
  }
  auto s = open(kKey);
  EXPECT_EQ(s.get(K::Note, "n2", 2).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(s.item_path(K::Note, "n2")));
  EXPECT_FALSE(s.index().entries.contains("note:n2"));
  EXPECT_EQ(s.get(K::Note, "n1", 2).value(), bytes_of("n1"));
  EXPECT_EQ(s.get(K::Note, "n3", 2).value(), bytes_of("n3"));
}

// Entries an earlier version kept carry no fingerprint: their neighbours tell
// which key sealed them.
TEST_F(KeptStoreKeyTest, EntriesWithoutAFingerprintAreSettledByTheirNeighbours) {
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* key;
    bool damaged_one;
    std::size_t unreadable;
    std::size_t left;  // entries after reading each
  };
  for (const Case& c : {Case{"their key", &kKey, false, 0, 4}, Case{"their key, one damaged", &kKey, true, 0, 3},
                        Case{"another key", &kOtherKey, false, 4, 4},
                        Case{"another key, one damaged", &kOtherKey, true, 4, 4}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto s = open_kept_store(dir.path(), kKey);
      ASSERT_TRUE(s);
      for (const char* id : {"a", "bb", "ccc", "dddd"}) ASSERT_TRUE(s->keep(K::Note, id, 0, 1, bytes_of(id)));
      // The smallest, tried first.
      if (c.damaged_one) damage(s->item_path(K::Note, "a"));
    }
    unmark_index(dir.path());
    ASSERT_EQ(store_test::read_text(dir.path() / "index.json").find("key_id"), std::string::npos);

    auto s = open_kept_store(dir.path(), *c.key);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->unreadable_count(K::Note), c.unreadable);
    for (const char* id : {"a", "bb", "ccc", "dddd"}) {
      auto got = s->get(K::Note, id, 2);
      ASSERT_TRUE(got);
      const bool opens = c.key == &kKey && !(c.damaged_one && std::string_view(id) == "a");
      EXPECT_EQ(got->has_value(), opens) << id;
    }
    EXPECT_EQ(s->index().entries.size(), c.left);
    // Settled once: the fingerprint is written for the next opening.
    if (c.key == &kKey) {
      EXPECT_NE(store_test::read_text(dir.path() / "index.json").find(s->key_id()), std::string::npos);
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::kept_conversations
