// A call that ends abnormally inside either cache leaves it usable (unlike a
// Guarded lock, which would stay poisoned).
#include <gtest/gtest.h>

#include "keychain/originals_key_store.hpp"
#include "keychain/session_store.hpp"
#include "panicking_store.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

using testing::PanickingStore;

TEST(AbnormalEnd, TheStoreKeyCacheStaysUsable) {
  auto store = std::make_shared<PanickingStore>();
  auto keys = make_originals_key_store(store);
  EXPECT_THROW((void)keys->get_or_create("ws"), bv::Panic);
  store->panicking = false;
  auto made = keys->get_or_create("ws");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->created);
}

TEST(AbnormalEnd, TheSignInCacheStaysUsable) {
  auto store = std::make_shared<PanickingStore>();
  auto sessions = make_session_store(store);
  EXPECT_THROW((void)sessions->load("refresh-token"), bv::Panic);
  store->panicking = false;
  ASSERT_TRUE(sessions->save("refresh-token", "tok"));
  EXPECT_EQ(sessions->load("refresh-token").value(), "tok");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain
