// The data folder's id in the secret store, and what a folder an earlier
// version used takes of that version's items, which it kept for the whole
// login: over an in-memory secret store.
#include <tuple>

#include "../support/private_stores_fixture.hpp"
#include "keychain/device_key.hpp"
#include "private-stores/folder_secrets.hpp"
#include "private-stores/sign_in.hpp"
#include "records/json.hpp"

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
                        R"({"id":"0123456789abcdef0123456789abcdef"})",
                        R"({"id":"0123456789abcdef0123456789abcdef","earlier":false,"device":1})",
                        R"({"id":"0123456789abcdef0123456789abcdef","earlier":false,"device":-1,"inode":2})",
                        R"({"id":"0123456789abcdef0123456789abcdef","earlier":false,"copied_from":["x"]})"};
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
    if (row.own_records) {
      ASSERT_TRUE(store_session_token(*sessions, "{}", kSignInRecordsAccount));
    }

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

// What a folder keeps of the login's keyring under its id.
void keep_as_signed_in(const FolderSecrets& folder) {
  const std::tuple<std::string_view, std::string_view, const char*> items[] = {
      {keychain::kSessionService, kRefreshTokenAccount, "refresh"},
      {keychain::kSessionService, kSignInRecordsAccount, "records"},
      {keychain::kDeviceKeyService, keychain::kDeviceKeyAccount, "device"},
      {keychain::kOriginalsKeyService, "ws-1", "key-1"},
      {keychain::kOriginalsKeyService, "ws-2", "key-2"}};
  for (const auto& [service, account, secret] : items)
    ASSERT_TRUE(folder.store->write(service, account, "l", keychain::Secret(std::string_view(secret))));
}

// The id file as JSON.
records::Json kept_file(const fs::path& data) { return records::Json::parse(read_text(data / kFolderIdFile)); }

// A copy holds the original's file in a folder of its own (cp -a): it is no
// longer that folder, so it signs in and out on its own; it still opens the
// notes it holds, with the store keys they were sealed under.
TEST(FolderSecrets, ACopyMakesAnIdOfItsOwnAndTakesOnlyTheStoreKeysOfTheWorkspacesItHolds) {
  TempDir home;
  auto login = memory_store();
  const fs::path original = home / "original";
  fs::create_directories(original / kOriginalsFolderName / kKeptFolderName / "ws-1");
  auto first = open_folder_secrets(original, false, login);
  ASSERT_TRUE(first) << first.error();
  ASSERT_NO_FATAL_FAILURE(keep_as_signed_in(*first));
  EXPECT_EQ(kept_file(original)["inode"], folder_place(original)->inode);

  const fs::path copy = home / "copy";
  fs::copy(original, copy, fs::copy_options::recursive);
  auto copied = open_folder_secrets(copy, false, login);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_NE(copied->folder_id, first->folder_id);
  EXPECT_EQ(copied->copied_from, std::vector<std::string>{first->folder_id});
  EXPECT_EQ(text_of(copied->store->read(keychain::kSessionService, kRefreshTokenAccount)), "");
  EXPECT_EQ(text_of(copied->store->read(keychain::kSessionService, kSignInRecordsAccount)), "");
  EXPECT_EQ(text_of(copied->store->read(keychain::kDeviceKeyService, keychain::kDeviceKeyAccount)), "");
  EXPECT_EQ(text_of(copied->store->read(keychain::kOriginalsKeyService, "ws-1")), "key-1");
  EXPECT_EQ(text_of(copied->store->read(keychain::kOriginalsKeyService, "ws-2")), "");
  // The copy takes no earlier sign-in, whatever its page holds.
  auto sessions = keychain::make_session_store(copied->store);
  EXPECT_EQ(take_earlier_sign_in(*sessions, *copied, "records"), false);

  // What the copy does to its own items leaves the original's.
  ASSERT_TRUE(copied->store->remove(keychain::kOriginalsKeyService, "ws-1"));
  ASSERT_TRUE(copied->store->write(keychain::kSessionService, kRefreshTokenAccount, "l",
                                   keychain::Secret(std::string_view("the copy's"))));
  auto again = open_folder_secrets(original, false, login);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->folder_id, first->folder_id);
  EXPECT_TRUE(again->copied_from.empty());
  EXPECT_EQ(text_of(again->store->read(keychain::kSessionService, kRefreshTokenAccount)), "refresh");
  EXPECT_EQ(text_of(again->store->read(keychain::kOriginalsKeyService, "ws-1")), "key-1");

  // The copy's own id stays its own; a copy of it names both, nearest first.
  auto copy_again = open_folder_secrets(copy, false, login);
  ASSERT_TRUE(copy_again) << copy_again.error();
  EXPECT_EQ(copy_again->folder_id, copied->folder_id);
  fs::copy(copy, home / "third", fs::copy_options::recursive);
  auto third = open_folder_secrets(home / "third", false, login);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->copied_from, (std::vector<std::string>{copied->folder_id, first->folder_id}));
  // The copy it came from removed its key of ws-1: the original's is next.
  EXPECT_EQ(text_of(third->store->read(keychain::kOriginalsKeyService, "ws-1")), "key-1");
}

// The same file elsewhere on another disk: a folder moved there keeps its id,
// a copy made there (its original still in its place) does not. A second file
// system is a fake of the folders' places.
TEST(FolderSecrets, OnAnotherDiskAFolderIsACopyOnlyWhileItsOriginalIsStillInItsPlace) {
  struct Row {
    const char* name;
    bool original_there;
    bool copy;
  };
  const Row rows[] = {{"moved to another disk", false, false}, {"copied to another disk", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    auto login = memory_store();
    const fs::path original = home / "original", other_disk = home / "other-disk";
    fs::create_directories(original);
    fs::create_directories(other_disk);
    // Everything below "other-disk" is on a file system of its own.
    const PlaceOf place_of = [&](const fs::path& folder) -> Result<FolderPlace> {
      auto place = folder_place(folder);
      if (place && folder.string().starts_with(other_disk.string())) place->device += 1000;
      return place;
    };
    auto first = open_folder_secrets(original, false, login, place_of);
    ASSERT_TRUE(first) << first.error();
    fs::copy(original, other_disk / "data", fs::copy_options::recursive);
    if (!row.original_there) fs::remove_all(original);

    auto found = open_folder_secrets(other_disk / "data", false, login, place_of);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->folder_id != first->folder_id, row.copy);
    EXPECT_EQ(kept_file(other_disk / "data")["device"], place_of(other_disk / "data")->device);
    EXPECT_EQ(kept_file(other_disk / "data")["path"], (other_disk / "data").string());
  }
}

// On the same disk at the path its file names, with another inode: put back
// there from a backup (tar -x after rm -rf) it keeps its id and sign-in; a
// copy put there while the folder it was copied from stays beside it, renamed
// aside, is a copy.
TEST(FolderSecrets, AFolderPutBackAtItsPathKeepsItsIdUnlessItsOriginalStaysBesideIt) {
  struct Row {
    const char* name;
    bool original_kept_aside;
    bool copy;
  };
  const Row rows[] = {{"restored in place", false, false}, {"a copy in the original's place", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    auto login = memory_store();
    const fs::path data = home / "data";
    fs::create_directories(data / kOriginalsFolderName / kKeptFolderName / "ws-1");
    auto first = open_folder_secrets(data, false, login);
    ASSERT_TRUE(first) << first.error();
    ASSERT_NO_FATAL_FAILURE(keep_as_signed_in(*first));
    const auto recorded = folder_place(data);
    ASSERT_TRUE(recorded);

    fs::copy(data, home / "backup", fs::copy_options::recursive);
    // Aside while the folder is put back, so that the new one cannot take its inode.
    fs::rename(data, home / "data.old");
    fs::copy(home / "backup", data, fs::copy_options::recursive);
    fs::remove_all(home / "backup");
    if (!row.original_kept_aside) fs::remove_all(home / "data.old");
    ASSERT_NE(folder_place(data)->inode, recorded->inode);

    auto found = open_folder_secrets(data, false, login);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->folder_id != first->folder_id, row.copy);
    EXPECT_EQ(text_of(found->store->read(keychain::kSessionService, kRefreshTokenAccount)), row.copy ? "" : "refresh");
    EXPECT_EQ(kept_file(data)["inode"], folder_place(data)->inode);
    // Told once: the next start finds it in its place.
    auto again = open_folder_secrets(data, false, login);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->folder_id, found->folder_id);
  }
}

TEST(FolderSecrets, AFileWrittenBeforePlacesWereKeptIsThisFoldersAndGetsItsPlace) {
  TempDir data;
  const std::string id = "0123456789abcdef0123456789abcdef";
  write_text(data / kFolderIdFile, R"({"id":")" + id + R"(","earlier":true})");
  auto folder = open_folder_secrets(data.path(), false, memory_store());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->folder_id, id);
  EXPECT_TRUE(folder->earlier);
  EXPECT_EQ(kept_file(data.path())["inode"], folder_place(data.path())->inode);
  EXPECT_FALSE(kept_file(data.path()).contains("copied_from"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
