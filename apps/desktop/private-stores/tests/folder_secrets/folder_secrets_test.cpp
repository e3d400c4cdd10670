// The data folder's id in the secret store, and what a folder an earlier
// version used takes of that version's items, which it kept for the whole
// login: over an in-memory secret store.
#include <tuple>

#include "../support/private_stores_fixture.hpp"
#include "keychain/device_key.hpp"
#include "private-stores/folder_secrets.hpp"
#include "private-stores/sign_in.hpp"

namespace bv::private_stores {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

using testing::memory_store;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::string text_of(const keychain::StoreResult<std::optional<keychain::Secret>>& read) {
  if (!read) return "error: " + read.error().display();
  return *read ? std::string((*read)->text()) : "";
}

TEST(FolderSecrets, TheIdIsMadeOnceAndFollowsTheFolder) {
  TempDir home;
  const fs::path data = home / "data";
  fs::create_directories(data);
  auto first = open_folder_secrets(data, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->folder_id.size(), 32u);
  EXPECT_TRUE(first->earlier);
  EXPECT_EQ(testing::file_mode(data / kFolderIdFile), 0600u);

  // Renamed, the folder keeps its id, and whether an earlier run was found
  // counts only when the id was made.
  fs::rename(data, home / "moved");
  auto again = open_folder_secrets(home / "moved", false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->folder_id, first->folder_id);
  EXPECT_TRUE(again->earlier);

  fs::create_directories(home / "other");
  auto other = open_folder_secrets(home / "other", false);
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->folder_id, first->folder_id);
  EXPECT_FALSE(other->earlier);
}

TEST(FolderSecrets, AnUnreadableIdStopsRatherThanStartingOver) {
  const char* kept[] = {"not json", "[]", R"({"id":"0123","earlier":false})",
                        R"({"id":"0123456789abcdef0123456789ABCDEF","earlier":false})",
                        R"({"id":"0123456789abcdef0123456789abcdef"})"};
  for (const char* text : kept) {
    SCOPED_TRACE(text);
    TempDir data;
    write_text(data / kFolderIdFile, text);
    auto opened = open_folder_secrets(data.path(), false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "the data folder's secret-store id is unreadable");
    EXPECT_EQ(read_text(data / kFolderIdFile), text);
  }
}

// A workspace's store key kept for the whole login is the folder's too while
// the folder holds what was sealed under it.
TEST(FolderSecrets, AnEarlierFolderTakesTheStoreKeysOfTheWorkspacesItHolds) {
  struct Row {
    const char* name;
    bool earlier;
    const char* ws1;  // what the folder reads
  };
  const Row rows[] = {{"a folder an earlier version used", true, "key-1"}, {"a folder made since", false, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir data;
    auto login = memory_store();
    for (const auto& [workspace, key] : {std::pair{"ws-1", "key-1"}, std::pair{"ws-2", "key-2"}})
      ASSERT_TRUE(login->write(keychain::kOriginalsKeyService, workspace, "l", keychain::Secret(std::string_view(key))));
    ASSERT_TRUE(login->write(keychain::kDeviceKeyService, keychain::kDeviceKeyAccount, "l",
                             keychain::Secret(std::string_view("device"))));
    // Notes of ws-1 are sealed in this folder; nothing of ws-2 is.
    fs::create_directories(data / kOriginalsFolderName / kKeptFolderName / "ws-1");
    auto folder = open_folder_secrets(data.path(), row.earlier, login);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(text_of(folder->store->read(keychain::kOriginalsKeyService, "ws-1")), row.ws1);
    EXPECT_EQ(text_of(folder->store->read(keychain::kOriginalsKeyService, "ws-2")), "");
    // The device key goes with the saved sign-in only.
    EXPECT_EQ(text_of(folder->store->read(keychain::kDeviceKeyService, keychain::kDeviceKeyAccount)), "");
  }
}

// The saved sign-in kept for the whole login moves into the folder only when
// the folder's page vouches for its records.
TEST(FolderSecrets, AnEarlierSignInMovesOnlyWhenThePageHoldsItsRecords) {
  const std::string records = R"({"session":{"accessToken":"a","workspaceId":"ws"},"enrollment":null})";
  struct Row {
    const char* name;
    bool earlier;
    bool own_records;  // the folder already has records of its own
    std::string vouched;
    bool moves;
  };
  const Row rows[] = {
      {"the page's records", true, false, records, true},
      {"another folder's records", true, false, R"({"session":{"accessToken":"b","workspaceId":"ws"},"enrollment":null})", false},
      {"no records on the page", true, false, "", false},
      {"a folder made since", false, false, records, false},
      {"a folder with records of its own", true, true, records, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir data;
    auto login = memory_store();
    const std::tuple<std::string_view, std::string_view, std::string> earlier[] = {
        {keychain::kSessionService, kRefreshTokenAccount, "refresh"},
        {keychain::kSessionService, kDeviceRefreshTokenAccount, "device"},
        {keychain::kDeviceKeyService, keychain::kDeviceKeyAccount, "key"},
        {keychain::kSessionService, kSignInRecordsAccount, records}};
    for (const auto& [service, account, secret] : earlier)
      ASSERT_TRUE(login->write(service, account, "l", keychain::Secret(secret)));
    auto folder = open_folder_secrets(data.path(), row.earlier, login);
    ASSERT_TRUE(folder) << folder.error();
    auto sessions = keychain::make_session_store(folder->store);
    if (row.own_records) ASSERT_TRUE(store_session_token(*sessions, "{}", kSignInRecordsAccount));

    auto taken = take_earlier_sign_in(*sessions, *folder, row.vouched);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, row.moves);
    for (const auto& [service, account, secret] : earlier) {
      SCOPED_TRACE(account);
      EXPECT_EQ(text_of(login->read(service, account)), row.moves ? "" : secret);
      const std::string own = row.moves ? secret : row.own_records && account == kSignInRecordsAccount ? "{}" : "";
      EXPECT_EQ(text_of(folder->store->read(service, account)), own);
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
