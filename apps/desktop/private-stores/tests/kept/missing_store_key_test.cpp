// A workspace's store key gone from the secret store (deleted by hand, a new
// login keyring): the next start makes a new key, and the notes sealed under
// the old one must stay, counted as unreadable, until the key is back or the
// user removes them; no new note is sealed meanwhile under the key that the
// old one's return would overwrite. Each start is a fresh shared value over
// the same folder.
#include <algorithm>

#include "../support/private_stores_fixture.hpp"

namespace bv::private_stores {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

using testing::StoresFixture;

struct MissingStoreKeyTest : StoresFixture {
  // The next start: nothing of the last one's keys in memory.
  void restart() {
    state = std::make_unique<OriginalsState>(keychain::make_originals_key_store(counting), originals(), clock,
                                             testing::roomy_disks);
  }
  std::size_t sealed_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(kept_root() / "ws-1")) n += e.path().extension() == ".bkc";
    return n;
  }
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
  EXPECT_EQ(meanwhile.error(), kNotesKeyMissingText);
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
  // The conversation is no note: it stays.
  EXPECT_EQ(sealed_files(), 1u);
  // With none left to lose, a new note is kept again.
  EXPECT_TRUE(kept().put_note("ws-1", "after", "after").value_or(false));
  // A workspace that never kept anything has none, and no key is asked for it.
  const int calls = counting->calls();
  EXPECT_EQ(kept().unreadable_notes("ws-2").value(), 0u);
  EXPECT_EQ(counting->calls(), calls);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
