// The saved sign-in against the real test keyring.
#include <gtest/gtest.h>

#include "counting_store.hpp"
#include "keychain/session_store.hpp"
#include "test_keyring.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

using testing::CountingStore;
using testing::TestKeyring;

// Covers the check on a sign-in secret's text and the session store that keeps such secrets with a
// cache in front. Calls of the session store pass through a CountingStore to the real keyring, so
// an unchanged count proves that an answer came from memory. The tests follow what the cache may
// keep (a text, an absence, a refusal) and what makes it ask again: a failed save or a missing
// provider.
TEST(CheckSecretText, LengthAndControlCharacters) {
  struct Row {
    std::string secret;
    std::string error;  // empty: accepted
  };
  // The limit counts bytes: 2048 pass and 2049 do not. Control characters are judged by code
  // point, so c2 85 and c2 9f are refused, while c2 a0, one code point past that range, is
  // accepted. Bytes 80 to 9f inside a longer sequence, as in e2 80 a8, are no reason to refuse.
  const Row rows[] = {
      {"", "there is no secret to keep"},
      {std::string(2048, 'a'), ""},
      {std::string(2049, 'a'), "the secret is longer than 2048 bytes"},
      {"a\nb", "the secret holds a control character"},
      {"a\tb", "the secret holds a control character"},
      {"a\x7f", "the secret holds a control character"},
      {"a\xc2\x85", "the secret holds a control character"},  // U+0085
      {"a\xc2\x9f", "the secret holds a control character"},  // U+009F
      {"a b\xc2\xa0", ""},                                    // space and U+00A0
      {"\xc2\xa1\xe2\x80\xa8", ""},                           // U+00A1, U+2028
  };
  for (const auto& row : rows) {
    auto got = check_secret_text(row.secret);
    if (row.error.empty()) {
      EXPECT_TRUE(got) << row.secret.size();
    } else {
      ASSERT_FALSE(got) << row.secret.size();
      EXPECT_EQ(got.error(), SecureStoreError::failed(row.error));
    }
  }
}

struct SessionStoreTest : ::testing::Test {
  TestKeyring keyring;
  std::shared_ptr<CountingStore> counting = std::make_shared<CountingStore>(secret_service_store());
  std::shared_ptr<SessionStore> sessions = make_session_store(counting);
  // Goes around the counter, so a test can prepare or inspect items without changing the counts.
  const SecureStore& store = *secret_service_store();
};

TEST_F(SessionStoreTest, LoadSaveAndDeleteWithTheCache) {
  EXPECT_EQ(sessions->load("refresh-token").value(), std::nullopt);
  int after_first = counting->calls();
  // The absence itself is remembered: the second load makes no call to the store.
  EXPECT_EQ(sessions->load("refresh-token").value(), std::nullopt);
  EXPECT_EQ(counting->calls(), after_first);

  ASSERT_TRUE(sessions->save("refresh-token", "tok en\xc2\xa0"));
  std::string seen = keyring.secret_tool({"search", "--all", "service", "Brisvander Session", "account", "refresh-token"});
  EXPECT_NE(seen.find("label = Brisvander sign-in"), std::string::npos) << seen;
  EXPECT_EQ(store.read(kSessionService, "refresh-token").value()->text(), "tok en\xc2\xa0");
  int after_save = counting->calls();
  // save leaves its text in the cache, so this load needs no read.
  EXPECT_EQ(sessions->load("refresh-token").value(), "tok en\xc2\xa0");
  EXPECT_EQ(counting->calls(), after_save);

  ASSERT_TRUE(sessions->remove("refresh-token"));
  int after_delete = counting->calls();
  // After a delete the cache holds "none" and does not go back to the keyring.
  EXPECT_EQ(sessions->load("refresh-token").value(), std::nullopt);
  EXPECT_EQ(counting->calls(), after_delete);
  EXPECT_TRUE(sessions->remove("refresh-token"));
}

TEST_F(SessionStoreTest, ARefusalRepeatsWithoutAPromptUntilASave) {
  ASSERT_TRUE(store.write(kSessionService, "refresh-token", kSessionLabel, Secret(std::string_view("old"))));
  keyring.lock_all();
  TestKeyring::expect_unlock(false);
  auto first = sessions->load("refresh-token");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, SecureStoreErrorKind::Denied);
  EXPECT_TRUE(TestKeyring::prompts_done());
  int before = counting->calls();
  // The same error comes back from memory. Asking the store again would put a second prompt before
  // a user who has just refused.
  EXPECT_EQ(sessions->load("refresh-token").error(), first.error());
  EXPECT_EQ(counting->calls(), before);

  TestKeyring::expect_unlock(true);
  // save goes to the store in spite of the remembered refusal; once the prompt is accepted, the
  // new text takes the refusal's place.
  ASSERT_TRUE(sessions->save("refresh-token", "new"));
  EXPECT_EQ(sessions->load("refresh-token").value(), "new");
}

TEST_F(SessionStoreTest, AFailedSaveMakesTheNextLoadAskAgain) {
  ASSERT_TRUE(sessions->save("refresh-token", "kept"));
  int writes = counting->writes;
  // Both texts fail the check, one for its tab and one for its 1048576 bytes against a limit of
  // 2048.
  EXPECT_FALSE(sessions->save("refresh-token", "bad\ttoken"));
  EXPECT_FALSE(sessions->save("refresh-token", std::string(1 << 20, 'x')));
  EXPECT_EQ(counting->writes, writes);  // refused before any D-Bus call
  int reads = counting->reads;
  // The refused saves left the stored item alone, so the value read back is the old one.
  EXPECT_EQ(sessions->load("refresh-token").value(), "kept");
  EXPECT_EQ(counting->reads, reads + 1);  // the cached text was forgotten
}

TEST_F(SessionStoreTest, AnItemThatIsNotUtf8LoadsAsNone) {
  ASSERT_TRUE(store.write(kSessionService, "refresh-token", kSessionLabel, Secret(std::string_view("\xff"))));
  EXPECT_EQ(sessions->load("refresh-token").value(), std::nullopt);
}

TEST_F(SessionStoreTest, AccountsAreIndependent) {
  ASSERT_TRUE(sessions->save("refresh-token", "user"));
  ASSERT_TRUE(sessions->save("device-refresh-token", "device"));
  ASSERT_TRUE(sessions->remove("refresh-token"));
  // A second session store starts with an empty cache, so these answers come from the keyring and
  // not from what the first one remembers.
  auto fresh = make_session_store(secret_service_store());
  EXPECT_EQ(fresh->load("refresh-token").value(), std::nullopt);
  EXPECT_EQ(fresh->load("device-refresh-token").value(), "device");
}

TEST_F(SessionStoreTest, WithoutAProviderEveryOperationHasNoStore) {
  keyring.stop();
  // Unlike a refusal, a missing provider must not be remembered, or the load after the restart
  // would still fail.
  EXPECT_EQ(sessions->save("refresh-token", "t").error(), SecureStoreError::no_secure_store());
  EXPECT_EQ(sessions->load("refresh-token").error(), SecureStoreError::no_secure_store());
  EXPECT_EQ(sessions->remove("refresh-token").error(), SecureStoreError::no_secure_store());
  keyring.start();
  EXPECT_EQ(sessions->load("refresh-token").value(), std::nullopt);  // nothing was cached meanwhile
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain
