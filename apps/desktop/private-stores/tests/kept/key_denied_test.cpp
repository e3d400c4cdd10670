// A refused unlock of the real test keyring reaches both services as
// "key_denied: ..." and opens nothing.
#include <gtest/gtest.h>

#include "../support/private_stores_fixture.hpp"
#include "test_keyring.hpp"

namespace bv::private_stores {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

using keychain::testing::TestKeyring;

TEST(KeyDenied, ACancelledUnlockAnswersKeyDeniedAndLeavesTheSlotEmpty) {
  TestKeyring keyring;
  testing::TempDir dir;
  auto store = keychain::secret_service_store();
  OriginalsState state(keychain::make_originals_key_store(store), dir / "originals");

  // A workspace used before this run: its key is stored and its folders exist.
  ASSERT_TRUE(state.kept.put_note("ws-1", "n1", "kept before").value());
  ASSERT_TRUE(state.pin("ws-1", "kb", true).value());
  OriginalsState fresh(keychain::make_originals_key_store(store), dir / "originals");

  keyring.lock_all();
  TestKeyring::expect_unlock(false);
  auto listed = fresh.kept.list_notes("ws-1");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().rfind("key_denied: ", 0), 0u) << listed.error();
  EXPECT_TRUE(TestKeyring::prompts_done());
  // The refusal is remembered (a second prompt would fail the mock prompter),
  // and the slot stayed empty, so every later call asks for the key again.
  EXPECT_EQ(fresh.kept.list_notes("ws-1").error(), listed.error());
  EXPECT_EQ(fresh.pinned("ws-1").error(), listed.error());

  // Once the user unlocks, the same workspace opens with its old key.
  TestKeyring::expect_unlock(true);
  OriginalsState later(keychain::make_originals_key_store(store), dir / "originals");
  auto notes = later.kept.list_notes("ws-1");
  ASSERT_TRUE(notes) << notes.error();
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].note, "kept before");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
