// Workspace store keys against the real test keyring.
#include <gtest/gtest.h>

#include "counting_store.hpp"
#include "keychain/originals_key_store.hpp"
#include "test_keyring.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

using testing::CountingStore;
using testing::TestKeyring;

// Tests the per-workspace keys that are made on first use, kept in the keyring and then served
// from memory. The fixture puts a CountingStore between the key store and the real one, so equal
// counts before and after a call show that the cache answered. Its plain store member skips the
// counter and is used to plant items or look at what was written. The tests also cover what the
// cache must drop: a deleted key, a refusal after a delete, and a missing provider.
struct OriginalsKeyStoreTest : ::testing::Test {
  TestKeyring keyring;
  std::shared_ptr<CountingStore> counting = std::make_shared<CountingStore>(secret_service_store());
  std::shared_ptr<OriginalsKeyStore> keys = make_originals_key_store(counting);
  const SecureStore& store = *secret_service_store();
};

TEST_F(OriginalsKeyStoreTest, FirstCallCreatesAKeyAndTheNextComesFromMemory) {
  auto first = keys->get_or_create("ws-1");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->created);
  auto stored = store.read(kOriginalsKeyService, "ws-1").value();
  ASSERT_TRUE(stored);
  // The item is the raw 32-byte key without any text encoding, so it can be compared with the
  // returned key byte by byte.
  ASSERT_EQ(stored->size(), 32u);
  EXPECT_TRUE(std::equal(first->key.begin(), first->key.end(), stored->bytes().begin()));
  std::string seen = keyring.secret_tool({"search", "--all", "service", "Brisvander Originals Key", "account", "ws-1"});
  EXPECT_NE(seen.find("label = Brisvander originals key"), std::string::npos) << seen;

  int before = counting->calls();
  auto again = keys->get_or_create("ws-1");
  ASSERT_TRUE(again);
  // created is true just for the call that made the key; a cached key reports false, and get
  // shares the same cache entry.
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key, first->key);
  auto got = keys->get("ws-1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, first->key);
  EXPECT_EQ(counting->calls(), before);
}

TEST_F(OriginalsKeyStoreTest, AKeyOfTheWrongLengthIsIgnoredByGetAndReplacedByGetOrCreate) {
  // A 16-byte item stands in for a damaged key, as keys have 32 bytes.
  ASSERT_TRUE(store.write(kOriginalsKeyService, "ws-1", kOriginalsKeyLabel, Secret(std::string(16, 'k'))));
  // get has no way to make a key, so it reports none and must leave the odd item untouched.
  EXPECT_EQ(keys->get("ws-1").value(), std::nullopt);
  EXPECT_EQ(store.read(kOriginalsKeyService, "ws-1").value()->size(), 16u);  // left in place

  auto made = keys->get_or_create("ws-1");
  ASSERT_TRUE(made);
  // The "none" from get does not stop this call from going on to make a key and overwrite the
  // 16-byte item.
  EXPECT_TRUE(made->created);
  EXPECT_EQ(store.read(kOriginalsKeyService, "ws-1").value()->size(), 32u);
}

TEST_F(OriginalsKeyStoreTest, ARefusedPromptIsRememberedUntilDelete) {
  ASSERT_TRUE(store.write(kOriginalsKeyService, "ws-1", kOriginalsKeyLabel, Secret(std::string(32, 'k'))));
  keyring.lock_all();
  TestKeyring::expect_unlock(false);
  auto first = keys->get_or_create("ws-1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, SecureStoreErrorKind::Denied);
  EXPECT_TRUE(TestKeyring::prompts_done());
  // No new prompt: an unexpected one would fail in the mock prompter.
  int before = counting->calls();
  // The refusal of get_or_create is remembered for the workspace and answers get as well, without
  // a call to the store.
  EXPECT_EQ(keys->get_or_create("ws-1").error(), first.error());
  EXPECT_EQ(keys->get("ws-1").error(), first.error());
  EXPECT_EQ(counting->calls(), before);

  TestKeyring::expect_unlock(true);
  // A delete reaches the store although a refusal is remembered, and clears that refusal. With the
  // old item gone, the next call makes a new key instead of reading the planted one.
  ASSERT_TRUE(keys->remove("ws-1"));  // the locked item is unlocked to go
  auto fresh = keys->get_or_create("ws-1");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(fresh->created);
}

TEST_F(OriginalsKeyStoreTest, WithoutAProviderNothingIsCachedAndAStartedOneServes) {
  keyring.stop();
  // This error is not kept for the workspace, so the same key store succeeds once the provider
  // runs again.
  EXPECT_EQ(keys->get_or_create("ws-1").error(), SecureStoreError::no_secure_store());
  EXPECT_EQ(keys->get("ws-1").error(), SecureStoreError::no_secure_store());
  keyring.start();
  auto made = keys->get_or_create("ws-1");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->created);
}

TEST_F(OriginalsKeyStoreTest, ListAndDelete) {
  EXPECT_TRUE(keys->remove("none"));  // no item, no cache entry: success
  for (const char* ws : {"ws-a", "ws-b", "ws-c"}) ASSERT_TRUE(keys->get_or_create(ws));
  keyring.clear_default_alias();
  // Without the default alias this write adds a second ws-b item in another collection, and the
  // list below must still name ws-b once.
  ASSERT_TRUE(store.write(kOriginalsKeyService, "ws-b", kOriginalsKeyLabel, Secret(std::string(32, 'k'))));
  auto listed = keys->list().value();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"ws-a", "ws-b", "ws-c"}));

  ASSERT_TRUE(keys->remove("ws-b"));
  // Read past the cache: both ws-b items are gone from the keyring, not just the one the key store
  // made.
  EXPECT_EQ(store.read(kOriginalsKeyService, "ws-b").value(), std::nullopt);
  EXPECT_EQ(keys->get("ws-b").value(), std::nullopt);  // forgotten, not served from memory
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain
