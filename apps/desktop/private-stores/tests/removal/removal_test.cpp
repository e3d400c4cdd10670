// Removal of account data and the local data wipe over real stores in one
// data folder: kept items and originals, the private sessions file, a local
// index with a kept folder and a synced base, and cached bundles beside them.
#include <sqlite3.h>

#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "private-stores/removal.hpp"
#include "webview-shell/state.hpp"
#include "webview-shell/tasks.hpp"
#include "../support/filled_stores.hpp"
#include "../support/private_stores_fixture.hpp"

namespace bv::private_stores {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
namespace lr = local_retrieval;
using testing::write_text;

// A secret store whose deletions the keyring refuses.
class RefusingStore final : public keychain::SecureStore {
 public:
  keychain::StoreResult<std::optional<keychain::Secret>> read(std::string_view, std::string_view) const override {
    return std::optional<keychain::Secret>(keychain::Secret(std::string("token")));
  }
  keychain::StoreResult<void> write(std::string_view, std::string_view, std::string_view,
                                    const keychain::Secret&) const override {
    return {};
  }
  keychain::StoreResult<void> remove(std::string_view, std::string_view) const override {
    // This text is expected again at the end of the wipe's error, after the wipe's own words about
    // the saved sign-in.
    return keychain::store_fail(keychain::SecureStoreError::denied("the keyring stayed locked"));
  }
  keychain::StoreResult<std::vector<std::string>> list(std::string_view) const override {
    return std::vector<std::string>{};
  }
};

// The ids themselves carry no meaning. What separates the two sources is the mode fill gives them:
// "local_only" for this one, which account removal keeps, and "full" for the other, which it
// drops.
constexpr const char* kFolder = "folder-src";
constexpr const char* kBase = "base-src";

struct RemovalTest : testing::StoresFixture {
  // ASSERT macros cannot be used in a constructor, and every test dereferences these stores, so a
  // failed open aborts the run. Both databases lie in the same temporary folder that is registered
  // as the data folder.
  RemovalTest() {
    auto opened = open_private_sessions_db(dir / std::string(kPrivateSessionsFile));
    if (!opened) std::abort();
    sessions = *opened;
    auto store = lr::store_open(dir / std::string(lr::STORE_FILE_NAME));
    if (!store) std::abort();
    retrieval = std::make_shared<retrieval::RetrievalState>(std::move(*store));
    environment->data_dir = dir.path();
    registry.manage(environment);
  }

  // Everything the removals touch, one of each kind.
  void fill() {
    ASSERT_TRUE(kept().put_note("ws-1", "n1", "a kept note").value());
    ASSERT_TRUE(state->pin("ws-1", "kb", true).value());
    write_text(bundles() / "kb" / "part-1.json", std::string(1000, 'b'));
    write_text(bundles() / "staging" / "part-2.json", std::string(24, 'c'));
    index_source(kFolder, "local_only");
    index_source(kBase, "full");
    ASSERT_TRUE(retrieval->record_egress("relay", "outbound", 10, "purpose", "content").has_value());
    records::NewPrivateSession s;
    s.ended_at_ms = 5;
    s.questions = s.answered = 1;
    s.items = {{"answered", "Why?", "Because."}};
    ASSERT_TRUE(save_private_session(*sessions, s));
    // The source is passed as SQL text, so an id brings its own quotes and NULL goes bare. One
    // attempt has no source, one belongs to the folder and two to the base, which lets a test tell
    // from the origins whose attempts were removed.
    attempt("asked", "NULL");
    attempt("heading", std::string("'") + kFolder + "'");
    attempt("symbol", std::string("'") + kBase + "'");
    attempt("definition", std::string("'") + kBase + "'");
  }

  void index_source(const std::string& id, const std::string& mode) {
    private_stores::testing::index_source(*retrieval, id, mode);
  }
  void attempt(const std::string& origin, const std::string& source) {
    private_stores::testing::add_attempt(*sessions, origin, source);
  }

  // Returns the first column of each row, with SQL NULL as the word "NULL". The text is copied at
  // once because SQLite may free it at the next step. If the query does not compile, the statement
  // stays null, the loop does not run and the result is empty, so a caller's at(0) throws.
  static std::vector<std::string> column(sqlite3* db, const std::string& query) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = sqlite3_column_text(st, 0);
      out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  // Holds the sessions lock until the rows are copied. The guard is used unchecked, so do not call
  // this or session_count once a test has poisoned that lock.
  std::vector<std::string> attempt_origins() {
    auto guard = lock_private_sessions(*sessions);
    return column((*guard)->handle(), "SELECT origin FROM practice_attempts ORDER BY id");
  }
  std::string session_count() {
    auto guard = lock_private_sessions(*sessions);
    return column((*guard)->handle(), "SELECT COUNT(*) FROM private_sessions").at(0);
  }
  std::vector<std::string> index_rows(const std::string& query) {
    auto index = retrieval->local_index.lock();
    return column((*index)->db(), query);
  }
  // The tables of the local index that still hold rows.
  std::vector<std::string> filled_tables() {
    std::vector<std::string> filled;
    for (const auto& table : index_rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                        "'sqlite_%' AND name NOT LIKE '%_fts%' ORDER BY name"))
      if (index_rows("SELECT COUNT(*) FROM \"" + table + "\"").at(0) != "0") filled.push_back(table);
    return filled;
  }

  Result<void> remove(bool also_this_computer) {
    return remove_account_data(app, *sessions, *retrieval, *state, also_this_computer);
  }
  fs::path bundles() const { return dir / std::string(kIndexBundlesFolder); }

  std::shared_ptr<PrivateSessionsDb> sessions;
  std::shared_ptr<retrieval::RetrievalState> retrieval;
  // Shared with the registry, so a test that changes data_dir later changes what the removal sees.
  std::shared_ptr<retrieval::AppEnvironment> environment = std::make_shared<retrieval::AppEnvironment>();
  webview_shell::StateRegistry registry;
  webview_shell::TaskRuntime runtime;
  // Built from registry and runtime, so it has to be declared after both.
  dispatch::AppHandle app{registry, runtime};
};

TEST_F(RemovalTest, RemovingTheAccountsDataKeepsThisComputersFoldersAttemptsAndSessions) {
  fill();
  ASSERT_TRUE(remove(false));
  EXPECT_FALSE(fs::exists(kept_root()));
  EXPECT_TRUE(state->pinned("ws-1").value().empty());
  EXPECT_FALSE(fs::exists(bundles()));
  EXPECT_EQ(index_rows("SELECT id FROM sources ORDER BY id"), std::vector<std::string>{kFolder});
  EXPECT_EQ(index_rows("SELECT source_id FROM chunks"), std::vector<std::string>{kFolder});
  // "asked" has no source and "heading" belongs to the kept folder, so both survive; "symbol" and
  // "definition" go with the forgotten base.
  EXPECT_EQ(attempt_origins(), (std::vector<std::string>{"asked", "heading"}));
  EXPECT_EQ(session_count(), "1");
  EXPECT_EQ(index_rows("SELECT COUNT(*) FROM egress_ledger").at(0), "1");
}

TEST_F(RemovalTest, AlsoClearingThisComputerLeavesOnlyTheEgressLedger) {
  fill();
  ASSERT_TRUE(remove(true));
  EXPECT_FALSE(fs::exists(kept_root()));
  EXPECT_FALSE(fs::exists(bundles()));
  EXPECT_TRUE(attempt_origins().empty());
  EXPECT_EQ(session_count(), "0");
  // Compares the whole list of filled tables, so a table added to the index later fails here if it
  // holds rows that the removal does not clear.
  EXPECT_EQ(filled_tables(), std::vector<std::string>{"egress_ledger"});
}

TEST_F(RemovalTest, MissingBundlesNeitherFailNorCountAndBothFoldersAddUp) {
  // Runs before fill, so there is nothing on disk yet: the measure is 0 and the removal succeeds.
  EXPECT_EQ(account_data_bytes(app, *state).value(), 0u);
  ASSERT_TRUE(remove(false));
  fill();
  const std::uint64_t originals_bytes = originals_folder_bytes(*state).value();
  EXPECT_GT(originals_bytes, 0u);
  // The size of the originals folder is measured because sealing and records add to it, while the
  // bundles are exactly the 1024 bytes that fill wrote.
  EXPECT_EQ(account_data_bytes(app, *state).value(), originals_bytes + 1024);
  fs::remove_all(bundles());
  EXPECT_EQ(account_data_bytes(app, *state).value(), originals_bytes);
  ASSERT_TRUE(remove(false));
  EXPECT_EQ(account_data_bytes(app, *state).value(), 0u);
}

TEST_F(RemovalTest, WithoutADataFolderTheBundlesAreLeftAndNotCounted) {
  fill();
  // Clears the folder in the environment that is already registered. bundles() builds its path
  // from the fixture's own folder, so the test can still look for the files.
  environment->data_dir.reset();
  const std::uint64_t originals_bytes = originals_folder_bytes(*state).value();
  EXPECT_EQ(account_data_bytes(app, *state).value(), originals_bytes);
  ASSERT_TRUE(remove(false));
  EXPECT_TRUE(fs::exists(bundles() / "kb" / "part-1.json"));
}

TEST_F(RemovalTest, BundlesThatCannotBeMeasuredGiveTheirText) {
  // fill is not called here, so the path is free for a plain file. Listing it as a folder fails,
  // and the system's text for that follows the service's own prefix.
  write_text(bundles(), "a file where the folder belongs");
  auto measured = account_data_bytes(app, *state);
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error(), std::string(kBundlesReadFailure) + "Not a directory");
  // Removed whole, whatever it is.
  ASSERT_TRUE(remove(false));
  EXPECT_FALSE(fs::exists(bundles()));
}

TEST_F(RemovalTest, APoisonedKeptLockStopsTheRemovalBeforeAnythingElse) {
  fill();
  auto store = std::make_shared<keychain::testing::PanickingStore>();
  OriginalsState broken(keychain::make_originals_key_store(store), dir / "originals");
  // The store panics while put_note holds the kept lock, which leaves the lock poisoned. The store
  // is then switched back to normal, so the errors below can come from the lock alone. broken has
  // a lock of its own, and the fixture's state stays usable.
  EXPECT_THROW((void)broken.kept.put_note("ws-9", "n1", "note"), bv::Panic);
  store->panicking = false;
  for (bool also_this_computer : {false, true}) {
    auto removed = remove_account_data(app, *sessions, *retrieval, broken, also_this_computer);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), kKeptLockPoisoned);
  }
  EXPECT_TRUE(fs::exists(kept_root()));
  EXPECT_TRUE(fs::exists(bundles()));
  EXPECT_EQ(attempt_origins().size(), 4u);
  EXPECT_EQ(index_rows("SELECT COUNT(*) FROM sources").at(0), "2");
}

TEST_F(RemovalTest, APoisonedSessionsLockEndsTheRemovalAfterTheBasesAreForgotten) {
  fill();
  // The exception unwinds through the guard, and that poisons the lock. It must be caught inside
  // the thread, since one that leaves a thread ends the process. join makes sure the lock is
  // poisoned before the removal starts.
  std::thread([&] {
    try {
      auto guard = lock_private_sessions(*sessions);
      throw std::runtime_error("holder ended abnormally");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_EQ(remove(false).error(), kPrivateSessionsLockPoisoned);
  // Shows the order of the steps: the base has left the index, then the sessions lock fails, and
  // the bundles come after it. A failure midway does not bring back what earlier steps removed.
  EXPECT_EQ(index_rows("SELECT id FROM sources"), std::vector<std::string>{kFolder});
  EXPECT_TRUE(fs::exists(bundles()));  // the later step did not run
}

TEST_F(RemovalTest, TheLocalDataWipeStopsAtARefusedSignInBeforeAnythingIsTouched) {
  fill();
  auto sign_in = keychain::make_session_store(std::make_shared<RefusingStore>());
  // The sign-in goes first, so a refusal leaves the session, the four attempts, both chunks and
  // the kept items in place, and the wipe can be tried again.
  auto wiped = wipe_local_data(*sign_in, *sessions, *retrieval, *state);
  ASSERT_FALSE(wiped);
  EXPECT_EQ(wiped.error(), "could not remove the saved sign-in: the keyring stayed locked");
  EXPECT_EQ(session_count(), "1");
  EXPECT_EQ(attempt_origins().size(), 4u);
  EXPECT_EQ(index_rows("SELECT COUNT(*) FROM chunks").at(0), "2");
  EXPECT_TRUE(fs::exists(kept_root()));
}

TEST_F(RemovalTest, TheLocalDataWipeCompletesWithoutASecretStoreAndEmptiesTheLedgerToo) {
  fill();
  // A missing secret store counts as having no sign-in to remove, unlike a store that refuses. The
  // wipe then goes on and, other than the account removal, leaves no row in the ledger either.
  auto sign_in = keychain::make_session_store(std::make_shared<testing::NoSecretStore>());
  ASSERT_TRUE(wipe_local_data(*sign_in, *sessions, *retrieval, *state));
  EXPECT_EQ(session_count(), "0");
  EXPECT_TRUE(attempt_origins().empty());
  EXPECT_TRUE(filled_tables().empty());
  EXPECT_FALSE(fs::exists(kept_root()));
  EXPECT_TRUE(state->pinned("ws-1").value().empty());
  // The bundles are the account removal's; the wipe leaves the folder.
  EXPECT_TRUE(fs::exists(bundles()));
}

TEST_F(RemovalTest, ARevokedFolderTakesItsAttemptsThroughTheRegisteredRemover) {
  fill();
  auto services = std::make_shared<retrieval::FolderServices>();
  // The revocation finds this remover through the registry that app was built from, so it has to
  // be set and registered before the first call.
  services->remove_practice_attempts = practice_attempts_remover(sessions);
  registry.manage(services);
  // A synced base is refused before its attempts are touched, so all four remain. Revoking the
  // folder then takes just "heading", the opposite choice to account removal, which keeps the
  // folder's attempts and drops the base's.
  EXPECT_EQ(retrieval::revoke_folder_grant(app, *retrieval, kBase).error(), retrieval::kRevokeRefusedText);
  EXPECT_EQ(attempt_origins().size(), 4u);
  ASSERT_TRUE(retrieval::revoke_folder_grant(app, *retrieval, kFolder));
  EXPECT_EQ(attempt_origins(), (std::vector<std::string>{"asked", "symbol", "definition"}));
  EXPECT_EQ(index_rows("SELECT COUNT(*) FROM chunks WHERE source_id = 'folder-src'").at(0), "0");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
