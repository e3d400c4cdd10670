// The items of two data folders and those an earlier version kept for the
// whole login, side by side in the real test keyring.
#include <gtest/gtest.h>

#include "keychain/folder_store.hpp"
#include "keychain/originals_key_store.hpp"
#include "keychain/session_store.hpp"
#include "test_keyring.hpp"

namespace bv::keychain {
namespace {
namespace BV_UNITY_ID {

using testing::TestKeyring;

// The text of a read: "" for none, "error: ..." for a failure.
std::string text_of(const StoreResult<std::optional<Secret>>& read) {
  if (!read) return "error: " + read.error().display();
  return *read ? std::string((*read)->text()) : "";
}

TEST(FolderStore, TwoFoldersAndTheLoginNeverSeeOneAnothersItems) {
  TestKeyring keyring;
  auto login = secret_service_store();
  auto a = folder_store(login, "folder-a");
  auto b = folder_store(login, "folder-b");
  ASSERT_TRUE(login->write(kSessionService, "refresh-token", kSessionLabel, Secret(std::string_view("earlier"))));
  ASSERT_TRUE(a->write(kSessionService, "refresh-token", kSessionLabel, Secret(std::string_view("of a"))));
  ASSERT_TRUE(b->write(kSessionService, "refresh-token", kSessionLabel, Secret(std::string_view("of b"))));
  EXPECT_EQ(text_of(a->read(kSessionService, "refresh-token")), "of a");
  EXPECT_EQ(text_of(b->read(kSessionService, "refresh-token")), "of b");
  EXPECT_EQ(text_of(login->read(kSessionService, "refresh-token")), "earlier");

  // A folder's removal leaves the other's item and the login's.
  ASSERT_TRUE(b->remove(kSessionService, "refresh-token"));
  EXPECT_EQ(text_of(b->read(kSessionService, "refresh-token")), "");
  EXPECT_EQ(text_of(a->read(kSessionService, "refresh-token")), "of a");
  EXPECT_EQ(text_of(login->read(kSessionService, "refresh-token")), "earlier");

  // A folder lists its own accounts only, by their own names.
  for (const auto& [store, workspace] : {std::pair{login, "ws-0"}, std::pair{a, "ws-a"}, std::pair{b, "ws-b"}})
    ASSERT_TRUE(store->write(kOriginalsKeyService, workspace, kOriginalsKeyLabel, Secret(std::string_view("k"))));
  EXPECT_EQ(a->list(kOriginalsKeyService).value(), std::vector<std::string>{"ws-a"});
  EXPECT_EQ(b->list(kOriginalsKeyService).value(), std::vector<std::string>{"ws-b"});
}

TEST(FolderStore, AReadTakesAnEarlierItemOnlyWhereTheFolderVouchesForIt) {
  struct Row {
    const char* name;
    bool vouched;
    const char* own;  // the folder's own item before the read; "" for none
    const char* read;
  };
  const Row rows[] = {
      {"not vouched for", false, "", ""},
      {"vouched for", true, "", "earlier"},
      {"the folder's own first", true, "own", "own"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestKeyring keyring;
    auto login = secret_service_store();
    std::vector<std::pair<std::string, std::string>> asked;
    auto folder = folder_store(login, "folder", [&](std::string_view service, std::string_view account) {
      asked.emplace_back(service, account);
      return row.vouched;
    });
    ASSERT_TRUE(login->write(kOriginalsKeyService, "ws-1", kOriginalsKeyLabel, Secret(std::string_view("earlier"))));
    if (*row.own) {
      ASSERT_TRUE(folder->write(kOriginalsKeyService, "ws-1", kOriginalsKeyLabel, Secret(std::string_view(row.own))));
    }
    EXPECT_EQ(text_of(folder->read(kOriginalsKeyService, "ws-1")), row.read);
    // The earlier item stays, for another folder that used it too; what was
    // taken is the folder's own from now on.
    EXPECT_EQ(text_of(login->read(kOriginalsKeyService, "ws-1")), "earlier");
    ASSERT_TRUE(login->remove(kOriginalsKeyService, "ws-1"));
    EXPECT_EQ(text_of(folder->read(kOriginalsKeyService, "ws-1")), row.read);
    if (*row.own) EXPECT_TRUE(asked.empty());
    else EXPECT_EQ(asked.front(), (std::pair<std::string, std::string>{std::string(kOriginalsKeyService), "ws-1"}));
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::keychain
