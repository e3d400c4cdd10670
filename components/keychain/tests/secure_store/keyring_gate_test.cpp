// A locked keyring asked for several items at once prompts the user once: a
// Cancel is the answer to them all, until the user asks to try again. Against
// the real test keyring, whose mock prompter answers each prompt as told.
#include <gtest/gtest.h>

#include <thread>

#include "counting_store.hpp"
#include "keychain/keyring_gate.hpp"
#include "keychain/originals_key_store.hpp"
#include "keychain/session_store.hpp"
#include "test_keyring.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

using testing::CountingStore;
using testing::TestKeyring;

class KeyringGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* account : {"refresh-token", "device-refresh-token", "sign-in-records"})
      ASSERT_TRUE(secret_service_store()->write(kSessionService, account, kSessionLabel, Secret(std::string_view("t"))));
    ASSERT_TRUE(secret_service_store()->write(kOriginalsKeyService, "ws-1", kOriginalsKeyLabel,
                                              Secret(std::string(kStoreKeyBytes, 'k'))));
    keyring.lock_all();
  }
  TestKeyring keyring;
  std::shared_ptr<CountingStore> counting = std::make_shared<CountingStore>(secret_service_store());
  std::shared_ptr<const KeyringGate> gate = keyring_gate(counting);
};

TEST_F(KeyringGateTest, OneCancelAnswersEveryItemOfTheNeedUntilTheUserTriesAgain) {
  auto sessions = make_session_store(gate);
  auto keys = make_originals_key_store(gate);
  TestKeyring::expect_unlock(false);
  auto first = sessions->load("sign-in-records");
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().kind, SecureStoreErrorKind::Denied);
  EXPECT_TRUE(TestKeyring::prompts_done());
  EXPECT_EQ(gate->refusal(), first.error().message);
  // The rest of the start, a sign-out's write and delete, a workspace's key:
  // refused at once, the keyring never asked.
  EXPECT_EQ(sessions->load("refresh-token").error(), first.error());
  EXPECT_EQ(sessions->load("device-refresh-token").error(), first.error());
  EXPECT_EQ(sessions->save("sign-in-records", "{}").error(), first.error());
  EXPECT_EQ(sessions->remove("refresh-token").error(), first.error());
  EXPECT_EQ(keys->get_or_create("ws-1").error(), first.error());
  EXPECT_EQ(counting->calls(), 1);

  // Asked again, one prompt; unlocked, every item reads, those refused before too.
  gate->try_again();
  EXPECT_EQ(gate->refusal(), std::nullopt);
  TestKeyring::expect_unlock(true);
  EXPECT_EQ(sessions->load("sign-in-records").value(), "t");
  EXPECT_TRUE(TestKeyring::prompts_done());
  EXPECT_EQ(sessions->load("refresh-token").value(), "t");
  EXPECT_EQ(sessions->load("device-refresh-token").value(), "t");
  auto key = keys->get_or_create("ws-1");
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_FALSE(key->created);
}

TEST_F(KeyringGateTest, ACancelAfterTryingAgainIsTheAnswerAgain) {
  auto sessions = make_session_store(gate);
  TestKeyring::expect_unlock(false);
  ASSERT_FALSE(sessions->load("refresh-token"));
  gate->try_again();
  TestKeyring::expect_unlock(false);
  auto again = sessions->load("refresh-token");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SecureStoreErrorKind::Denied);
  EXPECT_TRUE(TestKeyring::prompts_done());
  EXPECT_EQ(counting->calls(), 2);
  EXPECT_FALSE(sessions->load("device-refresh-token"));
  EXPECT_EQ(counting->calls(), 2);
}

TEST_F(KeyringGateTest, CallsTogetherWaitForTheOnePrompt) {
  TestKeyring::expect_unlock(false);
  std::vector<StoreResult<std::optional<Secret>>> answers(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = gate->read(kSessionService, "refresh-token"); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(TestKeyring::prompts_done());
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, SecureStoreErrorKind::Denied);
  }
  EXPECT_EQ(counting->calls(), 1);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain
