// The real program with a workspace's store key gone from the test keyring
// (cleared with secret-tool, as a keyring manager or a new login keyring
// would leave it): the notes sealed under it stay on disk, Knowledge says they
// can't be opened, a new note is refused meanwhile (sealed under the key in
// the missing one's place it would be lost once that key is back), and they
// read again once the key is put back. A workspace that kept only a
// conversation under the missing key refuses a new note and conversation
// the same way, the note form saying why in the refusal's own words, and so
// does one whose notes were all removed before the key went. A note
// that is truly damaged, among others that open, is still removed alone.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#ifdef BV_PAGE_HARNESS_AGENT

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keychain/folder_store.hpp"
#include "keychain/originals_key_store.hpp"
#include "page_harness.hpp"
#include "private-stores/folder_secrets.hpp"
#include "private-stores/originals_state.hpp"
#include "private-stores/sealing.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

const std::vector<std::string> kNotes = {"The heirloom tomatoes need staking.", "The night train leaves at nine.",
                                         "Billing ships on Thursday."};

struct SignedInFolder {
  std::string workspace;
  std::string folder_id;
};

fs::path data_folder(const TempDir& home) { return home.path() / "data" / "app.brisvander.desktop"; }

// A note as the page keeps it.
std::string page_note(const std::string& text) {
  return Json{{"v", 1}, {"text", text}, {"link", nullptr}, {"question", nullptr}, {"tags", Json::array()}, {"source", "paste"}}
      .dump();
}

// Signs in as a new user, keeps the notes and ends the program.
SignedInFolder signed_in_with_notes(const TempDir& home) {
  PageHarness::Options options;
  options.home = home.path();
  PageHarness page(options);
  EXPECT_TRUE(signed_in(page));
  auto session = page.run("return JSON.parse(localStorage.getItem('brisvander.session'));");
  if (!session || !session->is_object()) {
    ADD_FAILURE() << "no session: " << page_text(page);
    return {};
  }
  SignedInFolder folder{(*session)["workspaceId"].get<std::string>(), ""};
  for (std::size_t i = 0; i < kNotes.size(); ++i)
    EXPECT_EQ(call(page, "note_put", {{"workspaceId", folder.workspace}, {"id", "n-" + std::to_string(i)}, {"note", page_note(kNotes[i])}}),
              Json(true));
  EXPECT_TRUE(stored_on_disk(home.path() / "data", (*session)["accessToken"].get<std::string>()));
  folder.folder_id =
      Json::parse(read_text(data_folder(home) / std::string(private_stores::kFolderIdFile)))["id"].get<std::string>();
  return folder;
}

std::vector<fs::path> sealed_notes(const TempDir& home, const std::string& workspace) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(data_folder(home) / "originals" / "kept-conversations" / workspace, ec), end;
       !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".bkc") files.push_back(it->path());
  return files;
}

// The notes' texts, as the page lists them.
std::vector<std::string> note_texts(PageHarness& page, const std::string& workspace) {
  std::vector<std::string> texts;
  Json listed = call(page, "note_list", {{"workspaceId", workspace}});
  if (!listed.is_array()) return {"failed: " + listed.dump()};
  for (const auto& row : listed) texts.push_back(Json::parse(row["note"].get<std::string>())["text"].get<std::string>());
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Opens Knowledge from the signed-in page and waits for its notes panel to say `text`.
::testing::AssertionResult knowledge_says(PageHarness& page, const std::string& text) {
  if (!page.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === " +
                         js(kSignedInPage),
                     60s))
    return ::testing::AssertionFailure() << "not signed in: " << page_text(page) << page.output();
  if (!click_link(page, "Knowledge")) return ::testing::AssertionFailure() << "no Knowledge link: " << page_text(page);
  if (!page.wait_for("location.pathname === '/knowledge' && !!document.querySelector('#notes') && "
                     "document.querySelector('#notes').innerText.includes(" + js(text) + ")",
                     60s))
    return ::testing::AssertionFailure() << "the notes panel does not say " << text << ": " << page_text(page);
  return ::testing::AssertionSuccess();
}

TEST(NotesKeyProgram, NotesWhoseStoreKeyIsMissingAreKeptSaidAndReadAgainOnceItIsBack) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const SignedInFolder folder = signed_in_with_notes(home);
  ASSERT_FALSE(folder.workspace.empty());
  ASSERT_EQ(sealed_notes(home, folder.workspace).size(), kNotes.size());

  const std::string account = keychain::folder_account(folder.folder_id, folder.workspace);
  auto key = keychain::secret_service_store()->read(keychain::kOriginalsKeyService, account);
  ASSERT_TRUE(key && *key) << "no store key under " << account;
  const keychain::Secret kept_key = **key;
  keyring.secret_tool({"clear", "application", "Brisvander", "service", std::string(keychain::kOriginalsKeyService),
                       "account", account});
  ASSERT_FALSE(keychain::secret_service_store()->read(keychain::kOriginalsKeyService, account).value().has_value());

  PageHarness::Options options;
  options.home = home.path();
  {
    PageHarness page(options);
    ASSERT_TRUE(page.started()) << page.output();
    ASSERT_TRUE(knowledge_says(page, "3 notes can't be opened: the key that seals them is missing from this "
                                     "computer's secure storage."));
    EXPECT_EQ(page_text(page).find("No notes yet."), std::string::npos) << page_text(page);
    EXPECT_EQ(note_texts(page, folder.workspace), std::vector<std::string>{});
    EXPECT_EQ(sealed_notes(home, folder.workspace).size(), kNotes.size());
    // A note asked for meanwhile is refused, saying why: sealed under the key
    // in the missing one's place, it would be lost once that key is back.
    const Json refused = call(page, "note_put", {{"workspaceId", folder.workspace}, {"id", "n-late"},
                                                 {"note", page_note("Written while the key was missing.")}});
    EXPECT_EQ(refused.value("failed", ""), private_stores::key_changed_text(private_stores::SealedElsewhere::Notes))
        << refused.dump();
    EXPECT_EQ(sealed_notes(home, folder.workspace).size(), kNotes.size());
  }
  EXPECT_EQ(sealed_notes(home, folder.workspace).size(), kNotes.size());

  // Put back (the start made a new key meanwhile: the old one replaces it).
  ASSERT_TRUE(keychain::secret_service_store()->write(keychain::kOriginalsKeyService, account,
                                                      keychain::kOriginalsKeyLabel, kept_key));
  PageHarness page(options);
  ASSERT_TRUE(page.started()) << page.output();
  ASSERT_TRUE(knowledge_says(page, kNotes[0]));
  std::vector<std::string> want = kNotes;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(note_texts(page, folder.workspace), want);
  EXPECT_EQ(call(page, "note_unreadable", {{"workspaceId", folder.workspace}}), Json(0));
  EXPECT_EQ(page_text(page).find("can't be opened"), std::string::npos) << page_text(page);
  // Written now, it is kept with the rest.
  EXPECT_EQ(call(page, "note_put", {{"workspaceId", folder.workspace}, {"id", "n-late"},
                                    {"note", page_note("Written once the key was back.")}}),
            Json(true));
  want.push_back("Written once the key was back.");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(note_texts(page, folder.workspace), want);
}

// Clears the workspace's store key from the keyring, as secret-tool would; gives the key.
keychain::Secret clear_store_key(keychain::testing::TestKeyring& keyring, const SignedInFolder& folder) {
  const std::string account = keychain::folder_account(folder.folder_id, folder.workspace);
  auto key = keychain::secret_service_store()->read(keychain::kOriginalsKeyService, account);
  if (!key || !*key) {
    ADD_FAILURE() << "no store key under " << account;
    return keychain::Secret(std::string_view());
  }
  keychain::Secret kept_key = **key;
  keyring.secret_tool({"clear", "application", "Brisvander", "service", std::string(keychain::kOriginalsKeyService),
                       "account", account});
  EXPECT_FALSE(keychain::secret_service_store()->read(keychain::kOriginalsKeyService, account).value().has_value());
  return kept_key;
}

std::size_t sealed_files_of(const TempDir& home, const std::string& workspace) { return sealed_notes(home, workspace).size(); }

TEST(NotesKeyProgram, OnlyAConversationOfTheMissingKeyStillHoldsBackANewNoteAndConversationWhichTheFormSays) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  PageHarness::Options options;
  options.home = home.path();
  SignedInFolder folder;
  const std::string old_conversation =
      Json{{"v", 1}, {"turns", Json::array({Json{{"q", "What ships on Thursday?"}, {"a", "Billing."}}})}}.dump();
  {
    PageHarness page(options);
    ASSERT_TRUE(signed_in(page));
    auto session = page.run("return JSON.parse(localStorage.getItem('brisvander.session'));");
    ASSERT_TRUE(session && session->is_object()) << page_text(page);
    folder.workspace = (*session)["workspaceId"].get<std::string>();
    ASSERT_EQ(call(page, "kept_put", {{"workspaceId", folder.workspace}, {"id", "c-old"}, {"turns", 1},
                                      {"conversation", old_conversation}}),
              Json(true));
    ASSERT_TRUE(stored_on_disk(home.path() / "data", (*session)["accessToken"].get<std::string>()));
  }
  folder.folder_id =
      Json::parse(read_text(data_folder(home) / std::string(private_stores::kFolderIdFile)))["id"].get<std::string>();
  ASSERT_EQ(sealed_files_of(home, folder.workspace), 1u);
  const keychain::Secret kept_key = clear_store_key(keyring, folder);
  const std::string account = keychain::folder_account(folder.folder_id, folder.workspace);

  const std::string why =
      private_stores::key_changed_text(private_stores::SealedElsewhere::Conversations).substr(
          private_stores::kKeyChangedCode.size());
  {
    PageHarness page(options);
    ASSERT_TRUE(page.started()) << page.output();
    ASSERT_TRUE(knowledge_says(page, "No notes yet."));
    // The page's own form: the refusal is said in its words, not as a try again.
    ASSERT_TRUE(page.click("Write a note")) << page_text(page);
    ASSERT_TRUE(page.run("const t = document.querySelector('#notes textarea'); if (!t) return false;"
                         "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, "
                         "'Written while the key was missing.');"
                         "t.dispatchEvent(new Event('input', {bubbles: true})); return true;")
                    .value_or(Json(false)) == true);
    ASSERT_TRUE(page.click("Add note")) << page_text(page);
    ASSERT_TRUE(page.wait_for("(document.querySelector('#notes form .error-message') || {}).textContent === " + js(why),
                              60s))
        << page_text(page);
    EXPECT_EQ(page_text(page).find("Couldn't save the note. Try again."), std::string::npos) << page_text(page);
    const Json conversation = call(page, "kept_put", {{"workspaceId", folder.workspace}, {"id", "c-late"}, {"turns", 1},
                                                      {"conversation", old_conversation}});
    EXPECT_EQ(conversation.value("failed", ""), std::string(private_stores::kKeyChangedCode) + why) << conversation.dump();
    EXPECT_EQ(note_texts(page, folder.workspace), std::vector<std::string>{});
    EXPECT_EQ(sealed_files_of(home, folder.workspace), 1u);
  }

  // Put back: the old conversation opens, and new items are kept with it.
  ASSERT_TRUE(keychain::secret_service_store()->write(keychain::kOriginalsKeyService, account,
                                                      keychain::kOriginalsKeyLabel, kept_key));
  PageHarness page(options);
  ASSERT_TRUE(page.started()) << page.output();
  ASSERT_TRUE(knowledge_says(page, "No notes yet."));
  EXPECT_EQ(call(page, "kept_get", {{"workspaceId", folder.workspace}, {"id", "c-old"}}), Json(old_conversation));
  EXPECT_EQ(call(page, "note_put", {{"workspaceId", folder.workspace}, {"id", "n-late"},
                                    {"note", page_note("Written once the key was back.")}}),
            Json(true));
  EXPECT_EQ(note_texts(page, folder.workspace), std::vector<std::string>{"Written once the key was back."});
}

// The workspace's notes all removed before its key went: nothing on disk is
// sealed under the old key, yet a note sealed under the key made in its place
// would be lost once the old one is put back there. It is refused, saying so;
// once the key is back it is kept and reads again.
TEST(NotesKeyProgram, ANoteWhileTheKeyIsMissingWhereNothingOfItIsLeftIsRefusedAndKeptOnceItIsBack) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const SignedInFolder folder = signed_in_with_notes(home);
  ASSERT_FALSE(folder.workspace.empty());
  PageHarness::Options options;
  options.home = home.path();
  {
    PageHarness page(options);
    ASSERT_TRUE(page.started() && page.wait_for("document.documentElement.hasAttribute('data-app-up')", 60s))
        << page.output();
    for (std::size_t i = 0; i < kNotes.size(); ++i)
      ASSERT_EQ(call(page, "note_remove", {{"workspaceId", folder.workspace}, {"id", "n-" + std::to_string(i)}}),
                Json(nullptr));
  }
  ASSERT_EQ(sealed_files_of(home, folder.workspace), 0u);
  const keychain::Secret kept_key = clear_store_key(keyring, folder);
  const std::string late = page_note("Written while the key was missing.");
  {
    PageHarness page(options);
    ASSERT_TRUE(page.started() && page.wait_for("document.documentElement.hasAttribute('data-app-up')", 60s))
        << page.output();
    const Json refused = call(page, "note_put", {{"workspaceId", folder.workspace}, {"id", "n-late"}, {"note", late}});
    EXPECT_EQ(refused, (Json{{"failed", private_stores::key_changed_text(private_stores::SealedElsewhere::Key)}}))
        << refused.dump();
    EXPECT_EQ(sealed_files_of(home, folder.workspace), 0u);
  }
  ASSERT_TRUE(keychain::secret_service_store()->write(keychain::kOriginalsKeyService,
                                                      keychain::folder_account(folder.folder_id, folder.workspace),
                                                      keychain::kOriginalsKeyLabel, kept_key));
  PageHarness page(options);
  ASSERT_TRUE(page.started() && page.wait_for("document.documentElement.hasAttribute('data-app-up')", 60s))
      << page.output();
  EXPECT_EQ(call(page, "note_put", {{"workspaceId", folder.workspace}, {"id", "n-late"}, {"note", late}}), Json(true));
  EXPECT_EQ(note_texts(page, folder.workspace), std::vector<std::string>{"Written while the key was missing."});
}

// Writes the text into the open note form's field, as typing does.
bool fill_note_form(PageHarness& page, const std::string& text) {
  return page.run("const t = document.querySelector('#notes textarea'); if (!t) return false;"
                  "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, " +
                  js(text) + "); t.dispatchEvent(new Event('input', {bubbles: true})); return true;")
             .value_or(Json(false)) == true;
}

// A session record that no key opens (damaged, or sealed under a key that
// is gone) holds back every new note, and restoring a keyring would not
// bring it back: the refusal offers its removal, which says what goes and
// asks first, and the next note is kept. What still opens stays.
TEST(NotesKeyProgram, ARecordThatCantBeOpenedIsRemovedFromTheRefusalAndTheNextNoteIsKept) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const SignedInFolder folder = signed_in_with_notes(home);
  ASSERT_FALSE(folder.workspace.empty());
  const fs::path records = data_folder(home) / std::string(private_stores::kCheckpointsFolderName) / folder.workspace;
  fs::create_directories(records);
  const fs::path damaged = records / "5f0c2a9e-7d1b-4c3a-9e2f-0a1b2c3d4e5f.bsc";
  {
    std::ofstream out(damaged, std::ios::binary);
    out << "BSC1" << std::string(64, '\x5a');
  }

  PageHarness::Options options;
  options.home = home.path();
  PageHarness page(options);
  ASSERT_TRUE(page.started()) << page.output();
  ASSERT_TRUE(knowledge_says(page, kNotes[0]));
  ASSERT_TRUE(page.click("Write a note")) << page_text(page);
  ASSERT_TRUE(fill_note_form(page, "Written while a record couldn't be opened."));
  ASSERT_TRUE(page.click("Add note")) << page_text(page);
  const std::string why = private_stores::key_changed_text(private_stores::SealedElsewhere::Records)
                              .substr(private_stores::kKeyChangedCode.size());
  ASSERT_TRUE(page.wait_for("(document.querySelector('#notes form .error-message') || {}).textContent === " + js(why),
                            60s))
      << page_text(page);
  ASSERT_TRUE(page.click("Remove what can't be opened")) << page_text(page);
  ASSERT_TRUE(page.wait_for("[...document.querySelectorAll('[role=alertdialog] li')].map((li) => li.textContent)"
                            ".join('|') === '1 session that ended unexpectedly'",
                            60s))
      << page_text(page);
  EXPECT_TRUE(fs::exists(damaged)) << "removed before the user said so";
  ASSERT_TRUE(page.click("Remove")) << page_text(page);
  ASSERT_TRUE(page.wait_for("!document.querySelector('[role=alertdialog]') && "
                            "!document.querySelector('#notes form .error-message')",
                            60s))
      << page_text(page);
  EXPECT_FALSE(fs::exists(damaged));
  ASSERT_TRUE(page.click("Add note")) << page_text(page);
  ASSERT_TRUE(page.wait_for("!document.querySelector('#notes form')", 60s)) << page_text(page);
  std::vector<std::string> want = kNotes;
  want.push_back("Written while a record couldn't be opened.");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(note_texts(page, folder.workspace), want);
}

TEST(NotesKeyProgram, OneTrulyDamagedNoteAmongReadableOnesIsStillRemovedAlone) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const SignedInFolder folder = signed_in_with_notes(home);
  ASSERT_FALSE(folder.workspace.empty());
  auto files = sealed_notes(home, folder.workspace);
  ASSERT_EQ(files.size(), kNotes.size());
  {
    // One byte of one note's ciphertext changes.
    std::fstream f(files[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(20);
    const char byte = static_cast<char>(f.get());
    f.seekp(20);
    f.put(static_cast<char>(byte ^ 0x5a));
  }

  PageHarness::Options options;
  options.home = home.path();
  PageHarness page(options);
  ASSERT_TRUE(page.started()) << page.output();
  ASSERT_TRUE(page.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === " +
                                js(kSignedInPage),
                            60s))
      << page_text(page) << page.output();
  EXPECT_EQ(note_texts(page, folder.workspace).size(), kNotes.size() - 1);
  EXPECT_EQ(call(page, "note_unreadable", {{"workspaceId", folder.workspace}}), Json(0));
  auto left = sealed_notes(home, folder.workspace);
  EXPECT_EQ(left.size(), kNotes.size() - 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), files[0]), 0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif
