// The saved sign-in command bodies against the real test keyring.
#include <gtest/gtest.h>

#include "counting_store.hpp"
#include "private-stores/sign_in.hpp"
#include "test_keyring.hpp"

namespace bv::private_stores {
namespace {
namespace BV_UNITY_ID {

using keychain::testing::CountingStore;
using keychain::testing::TestKeyring;

struct SignInBodies : ::testing::Test {
  TestKeyring keyring;
  std::shared_ptr<CountingStore> counting = std::make_shared<CountingStore>(keychain::secret_service_store());
  std::shared_ptr<keychain::SessionStore> sessions = keychain::make_session_store(counting);
};

TEST_F(SignInBodies, TokensAreCheckedBeforeTheStore) {
  struct Row {
    std::string token;
    std::string error;  // empty: kept
  };
  const Row rows[] = {
      {"", "could not keep the sign-in: there is no secret to keep"},
      {std::string(2048, 't'), ""},
      {std::string(2049, 't'), "could not keep the sign-in: the secret is longer than 2048 bytes"},
      {std::string(1 << 20, 't'), "could not keep the sign-in: the secret is longer than 2048 bytes"},
      {"a\tb", "could not keep the sign-in: the secret holds a control character"},
      {"a\nb", "could not keep the sign-in: the secret holds a control character"},
      {"a\xc2\x85" "b", "could not keep the sign-in: the secret holds a control character"},
      {"a\xc2\xa0 b", ""},
  };
  for (const auto& row : rows) {
    int writes = counting->writes;
    auto got = store_session_token(*sessions, row.token);
    if (row.error.empty()) {
      EXPECT_TRUE(got) << got.error();
      EXPECT_EQ(load_session_token(*sessions).value(), row.token);
    } else {
      EXPECT_EQ(got.error(), row.error);
      EXPECT_EQ(counting->writes, writes);
    }
  }
}

TEST_F(SignInBodies, LoadComesFromMemoryAfterTheFirst) {
  EXPECT_EQ(load_session_token(*sessions).value(), std::nullopt);
  int reads = counting->reads;
  EXPECT_EQ(load_session_token(*sessions).value(), std::nullopt);
  EXPECT_EQ(counting->reads, reads);
  ASSERT_TRUE(store_session_token(*sessions, "tok"));
  EXPECT_EQ(load_session_token(*sessions).value(), "tok");
  ASSERT_TRUE(clear_session_token(*sessions));
  EXPECT_EQ(load_session_token(*sessions).value(), std::nullopt);
  EXPECT_EQ(counting->reads, reads);
}

TEST_F(SignInBodies, ADeniedLoadRepeatsWithoutAPromptUntilAClear) {
  ASSERT_TRUE(store_session_token(*sessions, "tok"));
  auto fresh = keychain::make_session_store(counting);
  keyring.lock_all();
  TestKeyring::expect_unlock(false);
  EXPECT_EQ(load_session_token(*fresh).error(), "denied: the OS refused the saved sign-in");
  EXPECT_TRUE(TestKeyring::prompts_done());
  int reads = counting->reads;
  EXPECT_EQ(load_session_token(*fresh).error(), "denied: the OS refused the saved sign-in");
  EXPECT_EQ(counting->reads, reads);
  TestKeyring::expect_unlock(true);
  ASSERT_TRUE(clear_session_token(*fresh));
  EXPECT_EQ(load_session_token(*fresh).value(), std::nullopt);
}

TEST_F(SignInBodies, AFailedSaveMakesTheNextLoadAskAgain) {
  ASSERT_TRUE(store_session_token(*sessions, "tok"));
  EXPECT_FALSE(store_session_token(*sessions, ""));
  int reads = counting->reads;
  EXPECT_EQ(load_session_token(*sessions).value(), "tok");
  EXPECT_EQ(counting->reads, reads + 1);
}

TEST_F(SignInBodies, TheTwoAccountsAreIndependentAndOthersAreRefused) {
  ASSERT_TRUE(store_session_token(*sessions, "user", "refresh-token"));
  ASSERT_TRUE(store_session_token(*sessions, "device", "device-refresh-token"));
  EXPECT_EQ(load_session_token(*sessions).value(), "user");
  EXPECT_EQ(load_session_token(*sessions, "device-refresh-token").value(), "device");
  ASSERT_TRUE(clear_session_token(*sessions, "device-refresh-token"));
  EXPECT_EQ(load_session_token(*sessions).value(), "user");
  EXPECT_EQ(load_session_token(*sessions, "device-refresh-token").value(), std::nullopt);

  int calls = counting->calls();
  for (const char* account : {"", "Refresh-Token", "other"}) {
    EXPECT_EQ(store_session_token(*sessions, "x", account).error(), "unknown sign-in account");
    EXPECT_EQ(load_session_token(*sessions, account).error(), "unknown sign-in account");
    EXPECT_EQ(clear_session_token(*sessions, account).error(), "unknown sign-in account");
  }
  EXPECT_EQ(counting->calls(), calls);
}

TEST_F(SignInBodies, WithoutAProviderEachCommandHasItsOwnText) {
  keyring.stop();
  const std::string none = "no OS secure store is available on this platform";
  EXPECT_EQ(store_session_token(*sessions, "tok").error(), "could not keep the sign-in: " + none);
  EXPECT_EQ(load_session_token(*sessions).error(), "could not read the saved sign-in: " + none);
  EXPECT_EQ(clear_session_token(*sessions).error(), "could not remove the saved sign-in: " + none);
  EXPECT_TRUE(remove_saved_sign_in(*sessions));  // nothing can be saved, so the wipe goes on
}

TEST_F(SignInBodies, RemovingTheSavedSignInTakesBothTokensAndTheRecords) {
  ASSERT_TRUE(store_session_token(*sessions, "user"));
  ASSERT_TRUE(store_session_token(*sessions, "device", "device-refresh-token"));
  ASSERT_TRUE(store_session_token(*sessions, R"({"session":null,"enrollment":null})", "sign-in-records"));
  ASSERT_TRUE(remove_saved_sign_in(*sessions));
  auto fresh = keychain::make_session_store(keychain::secret_service_store());
  EXPECT_EQ(load_session_token(*fresh).value(), std::nullopt);
  EXPECT_EQ(load_session_token(*fresh, "device-refresh-token").value(), std::nullopt);
  EXPECT_EQ(load_session_token(*fresh, "sign-in-records").value(), std::nullopt);
}

TEST_F(SignInBodies, ARefusedRemovalStopsTheWipeWithItsText) {
  ASSERT_TRUE(store_session_token(*sessions, "user"));
  keyring.lock_all();
  TestKeyring::expect_unlock(false);
  auto got = remove_saved_sign_in(*sessions);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("could not remove the saved sign-in: the keyring was not unlocked for this app"))
      << got.error();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
