#pragma once
// The kept-folder, passage and session file commands through the
// application's command table, as a page calls them, over the retrieval
// tests' state: a real local index, the generated tiny models, the folder
// services on a manual clock, a private sessions database and a folder of
// real files to keep. Models load in a forked child (the engine's ready flag
// lives for the process), which answers its calls on a task runtime of its
// own: the parent's worker threads do not exist there.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "test-support/file_chooser.hpp"
#include "desktop/app.hpp"
#include "desktop/folder_chooser.hpp"
#include "folder_grants/folder_fixture.hpp"
#include "gui_support.hpp"
#include "internal.hpp"
#include "private-stores/private_sessions.hpp"
#include "records/json.hpp"
#include "webview-shell/shell.hpp"

namespace bv::desktop::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

// One answer as the page sees it: the JSON value, "error " and the error
// value, or "bytes " and the body.
inline std::string answer_text(const webview_shell::Answer& a) {
  if (auto* j = std::get_if<webview_shell::JsonAnswer>(&a)) return j->text;
  if (auto* e = std::get_if<webview_shell::ErrorAnswer>(&a)) return "error " + e->json;
  const auto& bytes = std::get<webview_shell::BytesAnswer>(a).bytes;
  return "bytes " + std::string(bytes.begin(), bytes.end());
}
inline std::string error_answer(std::string_view text) { return "error " + records::to_json(std::string(text)); }

using bv::testing::shown_chooser;

class FolderCommands : public retrieval::testing::FolderGrantTest {
 protected:
  FolderCommands() {
    auto opened = private_stores::open_private_sessions_db(dir_ / std::string(private_stores::kPrivateSessionsFile));
    if (!opened) std::abort();
    sessions_ = *opened;
    register_state();
  }

  // Registers the commands' shared objects; again after the models are set,
  // which makes the test application's registry anew.
  void register_state() {
    auto& registry = *ModelsTest::state_;
    registry.manage(services_);
    registry.manage(state_);
    registry.manage(picks_shared_);
    registry.manage(sessions_);
    count_state_uses();
  }
  void use_models() {
    use_generated_models();
    for (std::size_t i = 0; i < retrieval::kModelCount; ++i) install(static_cast<retrieval::ModelId>(i));
    register_state();
  }

  // Calls go through this handle: the test application's, or in a child
  // the one over its own runtime (and in a GTK test the one with the shell).
  const dispatch::AppHandle& handle() { return handle_ ? *handle_ : *app_; }
  void use_own_runtime() {
    runtime_here_ = std::make_unique<webview_shell::TaskRuntime>();
    handle_.emplace(*ModelsTest::state_, *runtime_here_);
  }

  std::future<std::string> dispatch_call(std::string command, std::string args) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    webview_shell::Reply reply([answer](webview_shell::Answer a) { answer->set_value(answer_text(a)); });
    webview_shell::Invocation inv{std::move(command), webview_shell::JsonBody{std::move(args)}, {}, "main"};
    EXPECT_TRUE(dispatch::dispatch_command(*table_, handle(), std::move(inv), reply));
    return future;
  }
  // Delivers the call and waits for its one answer (the limit only keeps a
  // broken test from hanging).
  std::string call(std::string command, std::string args = "{}") {
    auto future = dispatch_call(std::move(command), std::move(args));
    if (future.wait_for(2min) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return "no answer";
    }
    return future.get();
  }
  static std::string json_text(std::string_view text) { return records::to_json(std::string(text)); }

  std::shared_ptr<FolderPicks> picks_shared_ = std::make_shared<FolderPicks>();
  std::shared_ptr<PrivateSessionsDb> sessions_;
  std::shared_ptr<const dispatch::CommandTable> table_ = detail::app_commands();
  std::unique_ptr<webview_shell::TaskRuntime> runtime_here_;
  std::optional<dispatch::AppHandle> handle_;
};

// The same with the shell and the real folder chooser on the display.
class ChooserCommands : public FolderCommands {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    webview_shell::testing::prepare_web_environment();
    webview_shell::ShellConfig config;
    config.scheme = "bvfolders";
    auto shell = webview_shell::Shell::create(std::move(config));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    ModelsTest::state_->manage(make_folder_chooser(*shell_));
    handle_.emplace(*ModelsTest::state_, shell_->runtime(), shell_.get());
  }

  // Runs folder_pick while the loop turns; `answer_dialog` gets the shown
  // chooser and responds to it.
  std::string pick(const std::function<void(GtkWidget*)>& answer_dialog) {
    auto future = dispatch_call("folder_pick", "{}");
    GtkWidget* dialog = nullptr;
    EXPECT_TRUE(shell_->run_until([&] { return (dialog = shown_chooser()) != nullptr; }, 20s));
    if (!dialog) return "no chooser";
    answer_dialog(dialog);
    EXPECT_TRUE(shell_->run_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 20s));
    return future.wait_for(0s) == std::future_status::ready ? future.get() : "no answer";
  }
  // Opens the folder in the chooser and accepts it.
  std::function<void(GtkWidget*)> choose(const fs::path& folder) {
    return [this, folder](GtkWidget* dialog) {
      EXPECT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str()));
      (void)shell_->run_until([] { return false; }, 300ms);  // the folder loads
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    };
  }
  static void cancel(GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); }

  std::unique_ptr<webview_shell::Shell> shell_;
};

}  // namespace bv::desktop::testing
