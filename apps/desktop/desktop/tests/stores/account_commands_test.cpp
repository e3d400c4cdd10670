// The private session, device key, sign-in, keychain and local data commands
// through the command table, over the real private sessions file and local
// index and the test keyring.
#include <sqlite3.h>
#include <sys/utsname.h>

#include <set>

#include "dispatch/app_permissions.hpp"
#include "es256_verify.hpp"
#include "filled_stores.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_commands.hpp"
#include "webview-shell/permissions.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

namespace lr = local_retrieval;
using nlohmann::json;

std::string session_json(std::int64_t ended, std::string items = "[]", int answered = 0) {
  return R"({"session":{"endedAtMs":)" + std::to_string(ended) + R"(,"questions":)" + std::to_string(answered) +
         R"(,"answered":)" + std::to_string(answered) + R"(,"skipped":0,"items":)" + items + "}}";
}

std::vector<std::string> column(sqlite3* db, const std::string& query) {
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

using PrivateSessionCommands = StoreCommands;

// A running private session's record kept as it grows, through the commands
// the page calls: replaced by the finished save, which keeps the session under
// the record's id, and taken once its page is gone as a session that stopped
// with its page (not as one the program's end cut short); a record this run
// never kept is refused.
TEST_F(KeyringCommands, ARunningSessionsRecordIsReplacedByItsSaveOrKeptAtALaterStart) {
  const std::string so_far = R"("session":{"startedAtMs":1699999990000,"endedAtMs":1,"questions":1,"answered":1,)"
                             R"("skipped":0,"items":[{"kind":"answered","question":"Why?","answer":"Because."}]})";
  auto kept = call("live_session_checkpoint", R"({"workspace":"ws-1",)" + so_far + "}");
  ASSERT_EQ(kept.kind, Reply::Json) << kept.text;
  const std::string first = json::parse(kept.text);
  EXPECT_EQ(call("live_session_checkpoint", R"({"workspace":"ws-1","checkpoint":")" + first + R"(",)" + so_far + "}"),
            testing::json(kept.text));
  EXPECT_EQ(call("live_session_checkpoint", R"({"workspace":"ws-1","checkpoint":"never-kept",)" + so_far + "}"),
            error(private_stores::kNoSuchCheckpoint));
  // Still kept by its page: a recovery now leaves it.
  EXPECT_EQ(call("live_session_recover", R"({"workspace":"ws-1"})"), testing::json("[]"));
  auto saved = call("private_session_save", session_json(1000, R"([{"kind":"answered","question":"Why?"}])", 1)
                                                    .insert(1, R"("checkpoint":")" + first + R"(",)"));
  EXPECT_EQ(saved, testing::json(kept.text));
  EXPECT_TRUE(fs::is_empty(dir / "live-checkpoints" / "ws-1"));

  // Another record, whose page went before the end: a recovery keeps it.
  auto second = call("live_session_checkpoint", R"({"workspace":"ws-1",)" + so_far + "}");
  ASSERT_EQ(second.kind, Reply::Json) << second.text;
  const std::string left = json::parse(second.text);
  checkpoints->let_go();
  auto found = json::parse(call("live_session_recover", R"({"workspace":"ws-1"})").text);
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["id"], left);
  EXPECT_EQ(found[0]["kept"]["pageStopped"], true) << found.dump();
  EXPECT_FALSE(found[0]["kept"].contains("endedUnexpectedly")) << found.dump();
  EXPECT_EQ(found[0]["outcome"], "ending") << found.dump();
  EXPECT_EQ(found[0]["endReason"], "page_gone") << found.dump();
  EXPECT_EQ(found[0]["kept"]["endedAtMs"], 1'700'000'000'000) << found.dump();
  EXPECT_EQ(found[0]["liveSessionId"], nullptr);
  auto listed = json::parse(call("private_session_list").text);
  ASSERT_EQ(listed["total"], 2) << listed.dump();
  EXPECT_EQ(call("live_session_checkpoint_drop", R"({"workspace":"ws-1","checkpoint":")" + left + R"("})"),
            testing::json("false"));
}

// The page's word that a session's end began, through the command it calls
// as it calls it: kept beside the records' fallback copies, so that the start
// after a program that went before the record could say its end keeps the
// session as it was ended; a reason no end marks is refused, and marks nothing.
TEST_F(KeyringCommands, AnEndMarkedThroughItsCommandIsTheNextStartsEndOfARecordThatStillSaysItRan) {
  const fs::path fallback = dir / "cache" / std::string(private_stores::kCheckpointsFolderName) / "folder1";
  // One run's stores: the records in the data folder, their fallback in the cache.
  const auto run_on = [&](webview_shell::StateRegistry& stores) {
    stores.manage(std::make_shared<private_stores::SessionCheckpoints>(
        keychain::make_originals_key_store(folder->store), dir / std::string(private_stores::kCheckpointsFolderName),
        sessions, clock, std::shared_ptr<private_stores::KeptState>(originals, &originals->kept),
        private_stores::CheckpointPlaces{fallback, nullptr}));
  };
  webview_shell::StateRegistry first_stores;
  run_on(first_stores);
  dispatch::AppHandle first{first_stores, runtime};
  auto kept = call("live_session_checkpoint", R"({"workspace":"ws-1","liveSessionId":"ls-1"})", &first);
  ASSERT_EQ(kept.kind, Reply::Json) << kept.text;
  const std::string id = json::parse(kept.text);
  const auto mark = [&](std::string_view reason) {
    return call("live_session_end_mark",
                R"({"workspace":"ws-1","checkpoint":")" + id + R"(","endReason":")" + std::string(reason) + R"("})",
                &first);
  };
  EXPECT_EQ(mark("User!"), error(private_stores::kNotAnOutcome));
  EXPECT_EQ(mark("objection"), error(private_stores::kNotAnOutcome));
  EXPECT_FALSE(fs::exists(fallback / "ws-1"));
  EXPECT_EQ(mark("inactivity"), testing::json("null"));

  // The next start: the record still says it ran, its mark says how it ended.
  webview_shell::StateRegistry next_stores;
  run_on(next_stores);
  dispatch::AppHandle next{next_stores, runtime};
  auto found = json::parse(call("live_session_recover", R"({"workspace":"ws-1"})", &next).text);
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["id"], id);
  EXPECT_EQ(found[0]["liveSessionId"], "ls-1");
  EXPECT_EQ(found[0]["outcome"], "ending") << found.dump();
  EXPECT_EQ(found[0]["endReason"], "inactivity") << found.dump();
}

TEST_F(PrivateSessionCommands, ASavedSessionGetsANewIdAndReadsBack) {
  auto saved = call("private_session_save",
                    session_json(1000, R"([{"kind":"answered","question":"Why?","answer":"Because."}])", 1));
  ASSERT_EQ(saved.kind, Reply::Json) << saved.text;
  std::string id = json::parse(saved.text);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);

  EXPECT_EQ(call("private_session_get", "{\"id\":\"" + id + "\"}"),
            testing::json("{\"id\":\"" + id + R"(","startedAtMs":null,"endedAtMs":1000,"durationSeconds":null,)"
                          R"("questions":1,"answered":1,"skipped":0,)"
                          R"("items":[{"kind":"answered","question":"Why?","answer":"Because."}]})"));
  EXPECT_EQ(call("private_session_get", R"({"id":"no-such-session"})"), testing::json("null"));
  EXPECT_EQ(call("private_session_delete", R"({"id":"no-such-session"})"), testing::json("false"));
  EXPECT_EQ(call("private_session_delete", "{\"id\":\"" + id + "\"}"), testing::json("true"));
  EXPECT_EQ(call("private_session_get", "{\"id\":\"" + id + "\"}"), testing::json("null"));
}

TEST_F(PrivateSessionCommands, TheSaveChecksItsItemsBeforeItsCountsAndKeepsNothingThatFails) {
  EXPECT_EQ(call("private_session_save", session_json(1, R"([{"kind":"Answered","question":"q"}])", 7)),
            error("each item is 'answered' or 'skipped'"));
  EXPECT_EQ(call("private_session_save",
                 R"({"session":{"endedAtMs":1,"questions":2,"answered":1,"skipped":0,"items":[]}})"),
            error("questions must equal answered + skipped"));
  EXPECT_EQ(call("private_session_save", R"({"session":{"endedAtMs":"1"}})").kind, Reply::Error);
  EXPECT_EQ(call("private_session_list"), testing::json(R"({"sessions":[],"total":0})"));
}

TEST_F(PrivateSessionCommands, PagesFollowTheCursorOverEqualEndTimesWithoutRepeatsOrGaps) {
  std::set<std::string> saved;
  for (int i = 0; i < 7; ++i) {
    auto id = call("private_session_save", session_json(i < 5 ? 500 : 900 + i));
    saved.insert(json::parse(id.text).get<std::string>());
  }
  EXPECT_EQ(call("private_session_list", R"({"limit":0})"), error("a page is 1 to 50 sessions"));
  EXPECT_EQ(call("private_session_list", R"({"limit":51,"before":"bad"})"), error("a page is 1 to 50 sessions"));
  EXPECT_EQ(call("private_session_list", R"({"before":"500|a_b"})"), error("before is '<endedAtMs>|<id>'"));

  std::vector<std::string> seen;
  std::optional<std::string> before;
  for (int page = 0; page < 5 && seen.size() < saved.size(); ++page) {
    std::string args = before ? "{\"limit\":2,\"before\":" + records::to_json(*before) + "}" : R"({"limit":2})";
    auto listed = json::parse(call("private_session_list", args).text);
    EXPECT_EQ(listed["total"], 7);
    for (const auto& s : listed["sessions"]) seen.push_back(s["id"]);
    const auto& last = listed["sessions"].back();
    before = std::to_string(last["endedAtMs"].get<std::int64_t>()) + "|" + last["id"].get<std::string>();
  }
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), saved);
  auto all = json::parse(call("private_session_list", R"({"limit":null})").text);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(all["sessions"][i]["id"], seen[i]);
}

TEST_F(PrivateSessionCommands, RetentionZeroRemovesEveryEndedSessionAndHugeRetentionsNone) {
  for (std::int64_t ended : {1, 2, 3}) ASSERT_EQ(call("private_session_save", session_json(ended)).kind, Reply::Json);
  for (const char* days : {"9223372036854775807", "106751991167"})
    EXPECT_EQ(call("private_session_apply_retention", std::string(R"({"retentionDays":)") + days + "}"),
              testing::json("0"))
        << days;
  EXPECT_EQ(call("private_session_apply_retention", R"({"retentionDays":1.5})").kind, Reply::Error);
  EXPECT_EQ(call("private_session_apply_retention", R"({"retentionDays":-9223372036854775808})"),
            testing::json("3"));
  ASSERT_EQ(call("private_session_save", session_json(4)).kind, Reply::Json);
  ASSERT_EQ(call("private_session_save", session_json(5)).kind, Reply::Json);
  EXPECT_EQ(call("private_session_apply_retention", R"({"retentionDays":0})"), testing::json("2"));
  EXPECT_EQ(call("private_session_list"), testing::json(R"({"sessions":[],"total":0})"));
}

TEST_F(PrivateSessionCommands, DeleteAllCountsTheSessions) {
  for (std::int64_t ended : {1, 2}) ASSERT_EQ(call("private_session_save", session_json(ended)).kind, Reply::Json);
  EXPECT_EQ(call("private_session_delete_all"), testing::json("2"));
  EXPECT_EQ(call("private_session_delete_all"), testing::json("0"));
}

using DeviceCommands = KeyringCommands;

TEST_F(DeviceCommands, OneKeyIsMadeSignsVerifiablyAndIsReplacedByAReset) {
  EXPECT_EQ(call("device_sign", R"({"message":"hello"})"), error("key_missing: no device key exists (keyring)"));
  auto first = json::parse(call("device_ensure_key_pair").text);
  auto again = json::parse(call("device_ensure_key_pair").text);
  ASSERT_EQ(first["public_key"].get<std::string>().size(), 122u);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first["key_alg"], "ES256");
  EXPECT_EQ(first["recovered"], false);

  auto signed_text = call("device_sign", R"({"message":"hello \u00e9"})");
  ASSERT_EQ(signed_text.kind, Reply::Json) << signed_text.text;
  auto signature = base64url_decode(json::parse(signed_text.text).get<std::string>());
  auto spki = base64url_decode(first["public_key"].get<std::string>());
  ASSERT_TRUE(signature && spki);
  EXPECT_TRUE(keychain::testing::es256_verifies(*spki, "hello \xc3\xa9", *signature));

  auto reset = json::parse(call("device_reset_key").text);
  EXPECT_NE(reset["public_key"], first["public_key"]);
  EXPECT_EQ(reset["recovered"], true);
  auto after = base64url_decode(json::parse(call("device_sign", R"({"message":"hello"})").text).get<std::string>());
  auto new_spki = base64url_decode(reset["public_key"].get<std::string>());
  EXPECT_TRUE(keychain::testing::es256_verifies(*new_spki, "hello", *after));
  EXPECT_FALSE(keychain::testing::es256_verifies(*spki, "hello", *after));
}

TEST_F(StoreCommands, TheHostNameIsUnames) {
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(call("device_hostname"), testing::json(records::to_json(std::string(names.nodename))));
}

TEST_F(StoreCommands, TheKeychainCommandsGiveTheirFixedAnswers) {
  EXPECT_EQ(call("keychain_prepare"), testing::json(R"({"refused":false})"));
  for (const char* hint : {"true", "false"})
    EXPECT_EQ(call("keychain_heads_up_needed", std::string(R"({"itemsHint":)") + hint + "}"),
              testing::json(R"({"needed":false,"prompts":0})"));
  EXPECT_EQ(call("keychain_heads_up_needed", R"({"itemsHint":1})").kind, Reply::Error);
  EXPECT_EQ(call("keychain_heads_up_done"), testing::json("null"));
  EXPECT_FALSE(fs::exists(dir / "keychain-build"));
}

using SignInCommands = KeyringCommands;

TEST_F(SignInCommands, TheTokenIsKeptReadBackLimitedAndClearedPerAccount) {
  EXPECT_EQ(call("session_token_load"), testing::json("null"));
  EXPECT_EQ(call("session_token_store", R"({"token":"refresh-1"})"), testing::json("null"));
  EXPECT_EQ(call("session_token_load", R"({"account":null})"), testing::json(R"("refresh-1")"));

  const std::string longest(2048, 't');
  EXPECT_EQ(call("session_token_store", "{\"token\":\"" + longest + "\"}"), testing::json("null"));
  EXPECT_EQ(call("session_token_load"), testing::json("\"" + longest + "\""));
  EXPECT_EQ(call("session_token_store", "{\"token\":\"" + longest + "t\"}"),
            error("could not keep the sign-in: the secret is longer than 2048 bytes"));
  EXPECT_EQ(call("session_token_store", R"({"token":""})"),
            error("could not keep the sign-in: there is no secret to keep"));

  EXPECT_EQ(call("session_token_store", R"({"token":"device-1","account":"device-refresh-token"})"),
            testing::json("null"));
  EXPECT_EQ(call("session_token_clear"), testing::json("null"));
  EXPECT_EQ(call("session_token_load"), testing::json("null"));
  EXPECT_EQ(call("session_token_load", R"({"account":"device-refresh-token"})"), testing::json(R"("device-1")"));
  EXPECT_EQ(call("session_token_clear"), testing::json("null"));
  for (const char* command : {"session_token_load", "session_token_clear"})
    EXPECT_EQ(call(command, R"({"account":"someone-else"})"), error("unknown sign-in account")) << command;
  EXPECT_EQ(call("session_token_store", R"({"token":"x","account":"someone-else"})"),
            error("unknown sign-in account"));
  // A wrong type names the key and the type, never the token's text.
  auto wrong = call("session_token_store", R"({"token":"secret-value","account":7})");
  EXPECT_EQ(wrong.text.find("secret-value"), std::string::npos);

  webview_shell::PermissionAuthority authority(dispatch::app_manifests(), {});
  ASSERT_TRUE(dispatch::add_app_capabilities(authority));
  EXPECT_TRUE(authority.allows("session_token_load", "main", "main", {}));
  EXPECT_FALSE(authority.allows("session_token_load", "live-compact", "live-compact", {}));
}

// Everything the removals touch, one of each kind, through the commands
// where a command makes it.
class LocalDataCommands : public KeyringCommands {
 protected:
  void fill() {
    ASSERT_EQ(call("session_token_store", R"({"token":"refresh-1"})"), testing::json("null"));
    ASSERT_EQ(call("note_put", R"({"workspaceId":"ws-1","id":"n-1","note":"kept"})"), testing::json("true"));
    const std::string body = "original bytes";
    ASSERT_EQ(raw("originals_put", body,
                  {{"x-workspace-id", "ws-1"}, {"x-document-id", "doc-1"}, {"x-knowledge-base-id", "base-src"},
                   {"x-bytes", std::to_string(body.size())}}),
              testing::json(R"({"kept":"kept","evicted":0})"));
    write_text(bundles() / "base-src" / "part-1.json", std::string(1000, 'b'));
    index_source("folder-src", "local_only");
    index_source("base-src", "full");
    ASSERT_TRUE(retrieval->record_egress("relay", "outbound", 10, "purpose", "content").has_value());
    ASSERT_EQ(call("private_session_save", session_json(5, R"([{"kind":"answered","question":"Why?"}])", 1)).kind,
              Reply::Json);
    ASSERT_EQ(call("live_session_checkpoint", R"({"workspace":"ws-1","liveSessionId":"ls-1"})").kind, Reply::Json);
    ASSERT_TRUE(fs::exists(dir / "live-checkpoints" / "ws-1"));
    attempt("asked", "NULL");
    attempt("heading", "'folder-src'");
    attempt("symbol", "'base-src'");
    fs::create_directories(dir / "Later notes");
    ASSERT_TRUE(retrieval::record_folder_pick(*picks, dir / "Later notes").has_value());
    ASSERT_TRUE(retrieval::keep_folder_for_later(*picks, (dir / "Later notes").string(), "Later notes").has_value());
    write_text(dir / "folders-for-later.json.unreadable", "{");
  }
  // The folders kept for later, as a start after this one reads them.
  std::size_t held_for_later() {
    FolderPicks next_start(dir / std::string(retrieval::kFoldersForLaterFileName));
    auto held = retrieval::folders_for_later(next_start);
    EXPECT_TRUE(held.has_value());
    return held ? held->folders.size() : 0;
  }
  json later_list() { return json::parse(call("folder_later_list").text); }

  void index_source(const std::string& id, const std::string& mode) {
    private_stores::testing::index_source(*retrieval, id, mode);
  }
  void attempt(const std::string& origin, const std::string& source) {
    private_stores::testing::add_attempt(*sessions, origin, source);
  }

  std::vector<std::string> attempt_origins() {
    auto guard = private_stores::lock_private_sessions(*sessions);
    return column((*guard)->handle(), "SELECT origin FROM practice_attempts ORDER BY id");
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
  std::int64_t session_total() { return json::parse(call("private_session_list").text)["total"]; }
  fs::path bundles() const { return dir / "index-bundles"; }
};

TEST_F(LocalDataCommands, TheWipeRemovesEverythingButTheCachedBundles) {
  fill();
  EXPECT_EQ(call("desktop_wipe_local_data"), testing::json("null"));
  EXPECT_EQ(call("session_token_load"), testing::json("null"));
  EXPECT_EQ(session_total(), 0);
  EXPECT_TRUE(attempt_origins().empty());
  EXPECT_EQ(call("note_list", R"({"workspaceId":"ws-1"})"), testing::json("[]"));
  EXPECT_EQ(call("originals_get", R"({"workspaceId":"ws-1","documentId":"doc-1"})"), bytes(""));
  EXPECT_TRUE(filled_tables().empty());
  EXPECT_TRUE(fs::exists(bundles() / "base-src" / "part-1.json"));
  EXPECT_FALSE(fs::exists(dir / "live-checkpoints"));
  // A folder kept for later goes with the kept folders: no later start keeps it.
  EXPECT_EQ(later_list()["folders"], json::array());
  EXPECT_EQ(held_for_later(), 0u);
  EXPECT_FALSE(fs::exists(dir / "folders-for-later.json.unreadable"));
}

TEST_F(LocalDataCommands, RemovingTheAccountsDataKeepsThisComputersSessionsOrItsLedger) {
  fill();
  EXPECT_EQ(call("desktop_remove_account_data", R"({"alsoThisComputer":false})"), testing::json("null"));
  EXPECT_EQ(session_total(), 1);
  EXPECT_EQ(attempt_origins(), (std::vector<std::string>{"asked", "heading"}));
  EXPECT_EQ(index_rows("SELECT id FROM sources ORDER BY id"), std::vector<std::string>{"folder-src"});
  EXPECT_EQ(call("note_list", R"({"workspaceId":"ws-1"})"), testing::json("[]"));
  EXPECT_FALSE(fs::exists(bundles()));
  // Sealed under the store keys that went: a session's record so far goes too.
  EXPECT_FALSE(fs::exists(dir / "live-checkpoints"));
  EXPECT_EQ(call("session_token_load"), testing::json(R"("refresh-1")"));
  // This computer's kept folders stay, and so does one kept for later.
  EXPECT_EQ(later_list()["folders"].size(), 1u);
  EXPECT_EQ(held_for_later(), 1u);

  EXPECT_EQ(call("desktop_remove_account_data", R"({"alsoThisComputer":true})"), testing::json("null"));
  EXPECT_EQ(session_total(), 0);
  EXPECT_TRUE(attempt_origins().empty());
  EXPECT_EQ(filled_tables(), std::vector<std::string>{"egress_ledger"});
  EXPECT_EQ(later_list()["folders"], json::array());
  EXPECT_EQ(held_for_later(), 0u);
  EXPECT_FALSE(fs::exists(dir / "folders-for-later.json.unreadable"));
  EXPECT_EQ(call("desktop_remove_account_data", R"({"alsoThisComputer":"yes"})").kind, Reply::Error);
}

TEST_F(LocalDataCommands, AccountDataBytesAddTheUploadsAndTheBundles) {
  EXPECT_EQ(call("desktop_account_data_bytes"), testing::json("0"));
  fill();
  auto originals_bytes = json::parse(call("originals_cached_bytes", R"({"workspaceId":"ws-1"})").text).get<std::uint64_t>();
  EXPECT_GT(originals_bytes, 0u);
  auto total = json::parse(call("desktop_account_data_bytes").text).get<std::uint64_t>();
  std::uint64_t kept = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "originals" / "kept-conversations"))
    if (e.is_regular_file()) kept += e.file_size();
  EXPECT_EQ(total, originals_bytes + kept + 1000);
}

// Without a secret store there is no saved sign-in to remove: the wipe goes on.
TEST_F(StoreCommands, TheWipeCompletesWithoutASecretStore) {
  ASSERT_EQ(call("private_session_save", session_json(5)).kind, Reply::Json);
  write_text(dir / "index-bundles" / "kb" / "part.json", "b");
  EXPECT_EQ(call("desktop_wipe_local_data"), testing::json("null"));
  EXPECT_EQ(call("private_session_list"), testing::json(R"({"sessions":[],"total":0})"));
  EXPECT_TRUE(fs::exists(dir / "index-bundles" / "kb" / "part.json"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
