#pragma once
// Calls of the store commands through the application's command table, as a
// page makes them, over real stores in a data folder of the test's own: the
// private sessions file, a local index, the kept conversations and originals
// and the saved sign-in, all asking the secret store on the test's private
// session bus (no provider there unless a test starts the test keyring).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "desktop/app.hpp"
#include "internal.hpp"
#include "keychain/originals_key_store.hpp"
#include "keychain/session_store.hpp"
#include "local-retrieval/store/store.hpp"
#include "private-stores/private_sessions.hpp"
#include "private-stores/session_checkpoints.hpp"
#include "temp_dir.hpp"
#include "test_keyring.hpp"
#include "webview-shell/save_dialog.hpp"

namespace bv::desktop::testing {

namespace fs = std::filesystem;

// One answer as the page would see it.
struct Reply {
  enum Kind { Json, Error, Bytes } kind = Json;
  std::string text;  // the JSON value, or the error value's JSON
  webview_shell::Bytes bytes;
  bool operator==(const Reply&) const = default;
};

inline Reply json(std::string text) { return {Reply::Json, std::move(text), {}}; }
// The error value of a text: a JSON string.
inline Reply error(std::string_view text) { return {Reply::Error, records::to_json(std::string(text)), {}}; }
inline Reply bytes(std::string_view content) {
  return {Reply::Bytes, {}, webview_shell::Bytes(content.begin(), content.end())};
}

inline void PrintTo(const Reply& r, std::ostream* os) {
  static const char* kinds[] = {"json ", "error ", "bytes "};
  *os << kinds[r.kind] << (r.kind == Reply::Bytes ? std::string(r.bytes.begin(), r.bytes.end()) : r.text);
}

// A save dialog that answers every request with the path (or a cancel) given.
class AnsweringDialog final : public webview_shell::SaveFileDialog {
 public:
  void ask(webview_shell::SaveRequest request, std::function<void(webview_shell::SaveDialogOutcome)> done) override {
    proposed.push_back(request.proposed_name);
    requests.push_back(std::move(request));
    done(answer);
  }
  webview_shell::SaveDialogOutcome answer = std::optional<std::string>();
  std::vector<std::string> proposed;
  std::vector<webview_shell::SaveRequest> requests;
};

class StoreCommands : public ::testing::Test {
 protected:
  StoreCommands() {
    keychain::testing::use_private_bus();
    auto opened = private_stores::open_private_sessions_db(dir / std::string(private_stores::kPrivateSessionsFile));
    if (!opened) std::abort();
    sessions = *opened;
    auto store = local_retrieval::store_open(dir / std::string(local_retrieval::STORE_FILE_NAME));
    if (!store) std::abort();
    retrieval = std::make_shared<RetrievalState>(std::move(*store));
    environment->data_dir = dir.path();
    clock.set_wall(WallTime(std::chrono::milliseconds(1'700'000'000'000)));
    auto bound = private_stores::open_folder_secrets(dir.path(), false);
    if (!bound) std::abort();
    folder = std::make_shared<FolderSecrets>(std::move(*bound));
    sign_in = keychain::make_session_store(folder->store);
    originals = std::make_shared<OriginalsState>(
        keychain::make_originals_key_store(folder->store), dir / std::string(private_stores::kOriginalsFolderName), clock,
        [] { return std::vector<private_stores::Disk>{{"/", 100ull << 30}}; });
    state.manage(environment);
    state.manage(sessions);
    state.manage(retrieval);
    state.manage(originals);
    checkpoints = std::make_shared<private_stores::SessionCheckpoints>(
        keychain::make_originals_key_store(folder->store), dir / std::string(private_stores::kCheckpointsFolderName),
        sessions, clock, std::shared_ptr<private_stores::KeptState>(originals, &originals->kept));
    state.manage(checkpoints);
    state.manage(sign_in);
    state.manage(folder);
    state.manage(std::make_shared<KeychainHeadsUpState>(KeychainHeadsUpState{dir / "keychain-build", "1.0.0"}));
    state.manage(std::static_pointer_cast<webview_shell::SaveFileDialog>(dialog));
    state.manage(picks);
  }

  // Hands the call to the dispatcher (over the fixture's stores, or those
  // `on` holds); the future holds its one answer.
  std::future<Reply> dispatch_call(webview_shell::Invocation inv, dispatch::AppHandle* on = nullptr) {
    auto answer = std::make_shared<std::promise<Reply>>();
    auto future = answer->get_future();
    webview_shell::Reply reply([answer](webview_shell::Answer a) {
      if (auto* j = std::get_if<webview_shell::JsonAnswer>(&a)) {
        answer->set_value(json(j->text));
      } else if (auto* e = std::get_if<webview_shell::ErrorAnswer>(&a)) {
        answer->set_value({Reply::Error, e->json, {}});
      } else {
        answer->set_value({Reply::Bytes, {}, std::get<webview_shell::BytesAnswer>(a).bytes});
      }
    });
    inv.window = "main";
    EXPECT_TRUE(dispatch::dispatch_command(*table, on ? *on : app, std::move(inv), reply));
    return future;
  }

  // Delivers the call and waits for its one answer.
  Reply deliver(webview_shell::Invocation inv, dispatch::AppHandle* on = nullptr) {
    auto future = dispatch_call(std::move(inv), on);
    // A guard against a hang only; nothing here measures time.
    if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return error("no answer");
    }
    return future.get();
  }

  static webview_shell::Invocation json_call(std::string command, std::string args) {
    webview_shell::Invocation inv;
    inv.command = std::move(command);
    inv.body = webview_shell::JsonBody{std::move(args)};
    return inv;
  }

  static webview_shell::Invocation raw_call(std::string command, std::string_view body,
                                            const std::vector<std::pair<std::string, std::string>>& headers) {
    webview_shell::Invocation inv;
    inv.command = std::move(command);
    inv.body = webview_shell::Bytes(body.begin(), body.end());
    for (const auto& [name, value] : headers) inv.headers.add(name, value);
    return inv;
  }

  Reply call(std::string command, std::string args = "{}", dispatch::AppHandle* on = nullptr) {
    return deliver(json_call(std::move(command), std::move(args)), on);
  }

  Reply raw(std::string command, std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers) {
    return deliver(raw_call(std::move(command), body, headers));
  }

  // A copy request named by the UTF-8 name.
  Reply copy(std::string command, std::string_view body, std::string_view name) {
    return raw(std::move(command), body, {{"x-file-name", base64_encode(name)}});
  }

  TempDir dir;
  ManualClock clock;
  webview_shell::StateRegistry state;
  webview_shell::TaskRuntime runtime;
  dispatch::AppHandle app{state, runtime};
  std::shared_ptr<const dispatch::CommandTable> table = detail::app_commands();
  std::shared_ptr<retrieval::AppEnvironment> environment = std::make_shared<retrieval::AppEnvironment>();
  std::shared_ptr<PrivateSessionsDb> sessions;
  std::shared_ptr<RetrievalState> retrieval;
  std::shared_ptr<OriginalsState> originals;
  std::shared_ptr<private_stores::SessionCheckpoints> checkpoints;
  std::shared_ptr<FolderSecrets> folder;
  std::shared_ptr<keychain::SessionStore> sign_in;
  std::shared_ptr<AnsweringDialog> dialog = std::make_shared<AnsweringDialog>();
  std::shared_ptr<FolderPicks> picks =
      std::make_shared<FolderPicks>(dir / std::string(retrieval::kFoldersForLaterFileName));
};

// The same, with the test keyring serving the bus.
class KeyringCommands : public StoreCommands {
 protected:
  keychain::testing::TestKeyring keyring;
};

}  // namespace bv::desktop::testing
