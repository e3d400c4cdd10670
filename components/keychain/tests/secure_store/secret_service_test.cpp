// The store against a real gnome-keyring on a private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "keychain/secret_service.hpp"
#include "test-support/temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

using testing::TestKeyring;

// Exercises the store from end to end: items go in through write, and are then checked through
// read and list and also through TestKeyring, which looks at the keyring without the store in
// between. The fixture pairs a keyring with the shared store. Tests that lock the keyring first
// tell the mock prompter how to answer, then run the operation, then confirm with prompts_done
// that the prompt was used. The last tests take away the provider or the whole bus and expect
// no_secure_store from each operation.
constexpr std::string_view kService = "Brisvander Test";
const std::string kSessionCollection = "/org/freedesktop/secrets/collection/session/";

Secret bytes(std::string_view s) { return Secret(s); }

// The three attributes that identify an item of this store; item_paths searches by them to count
// the items behind one account.
std::vector<std::pair<std::string, std::string>> attrs(std::string_view account) {
  return {{"application", "Brisvander"}, {"service", std::string(kService)}, {"account", std::string(account)}};
}

struct SecretServiceTest : ::testing::Test {
  // Declared ahead of store, so the keyring is set up before the store is looked up.
  TestKeyring keyring;
  const SecureStore& store = *secret_service_store();
};

TEST_F(SecretServiceTest, WriteReadListDeleteRoundTrip) {
  ASSERT_TRUE(store.write(kService, "ws-1", "Brisvander test item", bytes("s3cret")));
  auto got = store.read(kService, "ws-1");
  // Two levels to check: the result holds an error if the read failed, and the optional inside it
  // is empty if no item matched.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->text(), "s3cret");

  // secret-tool is a separate client, so this shows the label and attributes as other programs see
  // them.
  std::string seen = keyring.secret_tool({"search", "--all", "application", "Brisvander", "service",
                                          std::string(kService), "account", "ws-1"});
  EXPECT_NE(seen.find("label = Brisvander test item"), std::string::npos) << seen;
  EXPECT_NE(seen.find("secret = s3cret"), std::string::npos) << seen;
  EXPECT_NE(seen.find("attribute.application = Brisvander"), std::string::npos) << seen;
  EXPECT_NE(seen.find("attribute.service = Brisvander Test"), std::string::npos) << seen;
  EXPECT_NE(seen.find("attribute.account = ws-1"), std::string::npos) << seen;

  EXPECT_EQ(store.list(kService).value(), std::vector<std::string>{"ws-1"});
  ASSERT_TRUE(store.remove(kService, "ws-1"));
  // A missing item is a successful read of nothing, not an error.
  EXPECT_EQ(store.read(kService, "ws-1").value(), std::nullopt);
  EXPECT_TRUE(store.remove(kService, "ws-1"));  // nothing left to delete is success
  EXPECT_TRUE(store.list(kService).value().empty());
}

TEST_F(SecretServiceTest, EachOperationClosesItsTransferSession) {
  // Five rounds of one write and one read make ten operations; a session left open by each would
  // raise the count by ten.
  std::size_t before = keyring.open_sessions();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store.write(kService, "a", "l", bytes("x")));
    ASSERT_TRUE(store.read(kService, "a"));
  }
  EXPECT_EQ(keyring.open_sessions(), before);
}

TEST_F(SecretServiceTest, SecondWriteReplacesTheItem) {
  ASSERT_TRUE(store.write(kService, "a", "l", bytes("first")));
  ASSERT_TRUE(store.write(kService, "a", "l", bytes("second")));
  // The label and attributes are the same in both writes, so the second must not leave a duplicate
  // behind.
  EXPECT_EQ(keyring.item_paths(attrs("a")).size(), 1u);
  EXPECT_EQ(store.read(kService, "a").value()->text(), "second");
}

TEST_F(SecretServiceTest, ReadTextOfInvalidUtf8IsNone) {
  // The bytes ff and fe never occur in UTF-8. read returns them untouched, while read_text reports
  // no value instead of an error; the two-byte sequence c3 a9 below passes both.
  ASSERT_TRUE(store.write(kService, "a", "l", bytes("ok\xff\xfe")));
  EXPECT_EQ(store.read(kService, "a").value()->text(), "ok\xff\xfe");
  EXPECT_EQ(store.read_text(kService, "a").value(), std::nullopt);
  ASSERT_TRUE(store.write(kService, "b", "l", bytes("caf\xc3\xa9")));
  EXPECT_EQ(store.read_text(kService, "b").value()->text(), "caf\xc3\xa9");
}

TEST_F(SecretServiceTest, WithoutADefaultAliasAWriteLandsInTheSessionCollection) {
  // With no "default" alias to follow, write has to pick another collection, and the item's path
  // shows which one it took.
  keyring.clear_default_alias();
  ASSERT_TRUE(store.write(kService, "a", "l", bytes("x")));
  auto paths = keyring.item_paths(attrs("a"));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].starts_with(kSessionCollection)) << paths[0];
}

TEST_F(SecretServiceTest, AnUnlockedMatchWinsOverALockedOneAndDeleteRemovesBoth) {
  ASSERT_TRUE(store.write(kService, "a", "l", bytes("in login")));
  // Clearing the alias between the writes sends the second to the session collection, so one
  // account now has two items and the first is not replaced.
  keyring.clear_default_alias();
  ASSERT_TRUE(store.write(kService, "a", "l", bytes("in session")));
  // The session item stays readable after this, which leaves one unlocked and one locked match.
  keyring.lock_all();
  // No prompt is expected: a prompt would find the mock prompter unprepared.
  EXPECT_EQ(store.read(kService, "a").value()->text(), "in session");
  EXPECT_TRUE(TestKeyring::prompts_done());
  ASSERT_EQ(keyring.item_paths(attrs("a")).size(), 2u);
  // The locked item needs its collection unlocked before it can go.
  TestKeyring::expect_unlock(true);
  // Both copies have to go: if the locked one stayed, a later read could bring back the old secret
  // after an unlock.
  ASSERT_TRUE(store.remove(kService, "a"));
  EXPECT_TRUE(TestKeyring::prompts_done());
  EXPECT_TRUE(keyring.item_paths(attrs("a")).empty());
}

TEST_F(SecretServiceTest, ListNamesEachAccountOnceAndSkipsItemsWithoutOne) {
  ASSERT_TRUE(store.write(kService, "ws-a", "l", bytes("1")));
  ASSERT_TRUE(store.write(kService, "ws-b", "l", bytes("2")));
  keyring.clear_default_alias();
  ASSERT_TRUE(store.write(kService, "ws-a", "l", bytes("3")));  // a second item, in "session"
  ASSERT_TRUE(store.write(kService, "ws-c", "l", bytes("4")));
  // gnome-keyring's replace matches by the new item's attributes, so this one
  // carries one of its own lest it take the place of an item above.
  keyring.secret_tool({"store", "--label=no account", "application", "Brisvander", "service", std::string(kService),
                       "note", "no account"},
                      "5");
  ASSERT_TRUE(store.write("Another Service", "ws-d", "l", bytes("6")));
  // Five items carry this service: ws-a twice, ws-b, ws-c and the one without an account. Three
  // names remain, since the duplicate is merged and the nameless item is skipped. They are sorted
  // because the test does not rely on the order of list.
  auto accounts = store.list(kService).value();
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{"ws-a", "ws-b", "ws-c"}));
}

TEST_F(SecretServiceTest, AnAcceptedUnlockPromptLetsTheReadThrough) {
  ASSERT_TRUE(store.write(kService, "a", "l", bytes("behind the lock")));
  keyring.lock_all();
  // The answer has to be queued before the read, which blocks on the prompt.
  TestKeyring::expect_unlock(true);
  auto got = store.read(kService, "a");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)->text(), "behind the lock");
  EXPECT_TRUE(TestKeyring::prompts_done());
}

TEST_F(SecretServiceTest, ACancelledUnlockPromptIsDenied) {
  ASSERT_TRUE(store.write(kService, "a", "l", bytes("behind the lock")));
  keyring.lock_all();
  struct Row {
    std::function<StoreResult<void>()> op;
    std::string prefix;
  };
  // The text in brackets names the step that failed: read unlocks the matching item, write unlocks
  // the collection it is about to create in. The first row drops the read value so that both fit
  // one signature.
  const Row rows[] = {
      {[&]() -> StoreResult<void> {
         auto r = store.read(kService, "a");
         if (!r) return store_fail(r.error());
         return {};
       },
       "the keyring was not unlocked for this app (unlock): "},
      {[&] { return store.write(kService, "b", "l", bytes("x")); },
       "the keyring was not unlocked for this app (unlock the keyring): "},
  };
  for (const auto& row : rows) {
    // Queued again for each row, because a refused prompt leaves the keyring locked and the next
    // operation prompts anew.
    TestKeyring::expect_unlock(false);
    auto got = row.op();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, SecureStoreErrorKind::Denied);
    EXPECT_TRUE(got.error().message.starts_with(row.prefix)) << got.error().message;
    EXPECT_GT(got.error().message.size(), row.prefix.size()) << "the client's text follows";
    EXPECT_TRUE(TestKeyring::prompts_done());
  }
}

// Shared by the test that stops the provider and by the child process that has no bus.
void expect_every_operation_has_no_store(const SecureStore& store) {
  EXPECT_EQ(store.read(kService, "a").error(), SecureStoreError::no_secure_store());
  EXPECT_EQ(store.read_text(kService, "a").error(), SecureStoreError::no_secure_store());
  EXPECT_EQ(store.write(kService, "a", "l", Secret(std::string_view("x"))).error(), SecureStoreError::no_secure_store());
  EXPECT_EQ(store.remove(kService, "a").error(), SecureStoreError::no_secure_store());
  EXPECT_EQ(store.list(kService).error(), SecureStoreError::no_secure_store());
}

TEST_F(SecretServiceTest, WithoutAProviderEveryOperationHasNoStoreUntilOneStarts) {
  keyring.stop();
  expect_every_operation_has_no_store(store);
  EXPECT_EQ(secure_store_error_text(store.read(kService, "a").error()),
            "no_secure_store: no OS secure store is available on this platform");
  // The same store object works again once a provider is back, so a failed connection must not be
  // remembered.
  keyring.start();
  EXPECT_TRUE(store.write(kService, "a", "l", bytes("x")));
  EXPECT_EQ(store.read(kService, "a").value()->text(), "x");
}

// Runs only in the child started below, which has no session bus at all.
TEST(SecretServiceChild, DISABLED_WithoutABus) { expect_every_operation_has_no_store(*secret_service_store()); }

// Needs its own process because GLib shares one session bus connection within a process. The
// DISABLED_ prefix keeps the child's test out of ordinary runs. Besides the address, DISPLAY and
// the runtime directory are replaced, since GLib can also find or launch a bus through those.
TEST(SecretServiceWithoutBus, EveryOperationHasNoStore) {
  const bv::testing::TempDir dir("bv-keychain-nobus");
  EXPECT_TRUE(testing::run_in_child("SecretServiceChild.DISABLED_WithoutABus",
                                    {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                     {"DISPLAY", std::nullopt},
                                     {"XDG_RUNTIME_DIR", dir.path().string()}}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain
