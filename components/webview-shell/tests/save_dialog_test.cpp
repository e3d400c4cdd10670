// The real GTK save dialog on the virtual display: the proposed name is
// shown, a cancel answers none and a choice answers its local path.
#include "test-support/file_chooser.hpp"
#include "test-support/temp_dir.hpp"
#include "webview-shell/save_dialog.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/testing/scoped_env.hpp"

#include "gui_support.hpp"
#include "webview-shell/shell.hpp"

namespace bv::webview_shell {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using bv::testing::shown_chooser;

std::string current_name(GtkWidget* chooser) {
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

TEST(SaveDialog, TheDesktopDialogProposesTheNameAndAnswersCancelAndAChoice) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
  testing::prepare_web_environment();
  ShellConfig config;
  config.scheme = "bvtest";
  auto shell = Shell::create(std::move(config));
  ASSERT_TRUE(shell) << shell.error();
  auto dialog = make_save_file_dialog(**shell);

  std::optional<SaveDialogOutcome> answer;
  dialog->ask(SaveRequest("report.docx"), [&](SaveDialogOutcome o) { answer = std::move(o); });
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE((*shell)->run_until([&] { return (chooser = shown_chooser()) != nullptr; }, 20s));
  EXPECT_EQ(current_name(chooser), "report.docx");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_EQ(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser)), nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE((*shell)->run_until([&] { return answer.has_value(); }, 10s));
  ASSERT_TRUE(answer->has_value()) << answer->error();
  EXPECT_EQ(**answer, std::nullopt);

  // A choice in a folder of the test answers the path; nothing is written by the dialog.
  const bv::testing::TempDir dir("bv-save");
  const fs::path& folder = dir.path();
  answer.reset();
  dialog->ask(SaveRequest("cv.txt"), [&](SaveDialogOutcome o) { answer = std::move(o); });
  ASSERT_TRUE((*shell)->run_until([&] { return (chooser = shown_chooser()) != nullptr; }, 20s));
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str()));
  (void)(*shell)->run_until([] { return false; }, 300ms);  // the folder loads
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE((*shell)->run_until([&] { return answer.has_value(); }, 10s));
  ASSERT_TRUE(answer->has_value()) << answer->error();
  ASSERT_TRUE(answer->value().has_value());
  EXPECT_EQ(fs::path(*answer->value()), folder / "cv.txt");
  EXPECT_TRUE(fs::is_empty(folder));
}

std::string current_folder(GtkWidget* chooser) {
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
  std::string out = folder ? folder : "";
  g_free(folder);
  return out;
}

TEST(SaveDialog, ASaveThatSaysWhatItSavesIsTitledAndOpensInDocumentsOrHome) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
  testing::prepare_web_environment();
  auto shell = Shell::create(ShellConfig{});
  ASSERT_TRUE(shell) << shell.error();
  auto dialog = make_save_file_dialog(**shell);
  const bv::testing::TempDir dir("bv-save-start");
  const fs::path documents = dir.path() / "Papers";
  fs::create_directories(documents);
  fs::create_directories(dir.path() / "config");
  const struct {
    const char* what;
    std::string user_dirs;  // the user's folder settings
    std::string start;
  } cases[] = {
      // GLib keeps a folder once read, so the case without one comes first.
      {"a Documents folder that is gone", "XDG_DOCUMENTS_DIR=\"" + (dir.path() / "gone").string() + "\"\n",
       g_get_home_dir()},
      {"a Documents folder", "XDG_DOCUMENTS_DIR=\"" + documents.string() + "\"\n", documents.string()},
  };
  {
    bv::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
    for (const auto& c : cases) {
      { std::ofstream(dir.path() / "config" / "user-dirs.dirs") << c.user_dirs; }
      g_reload_user_special_dirs_cache();
      std::optional<SaveDialogOutcome> answer;
      dialog->ask(SaveRequest("export.json", "Save the export of your data"),
                  [&](SaveDialogOutcome o) { answer = std::move(o); });
      GtkWidget* chooser = nullptr;
      ASSERT_TRUE((*shell)->run_until([&] { return (chooser = shown_chooser()) != nullptr; }, 20s)) << c.what;
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Save the export of your data") << c.what;
      // The chooser reads its start folder on the loop.
      (void)(*shell)->run_until([&] { return !current_folder(chooser).empty(); }, 10s);
      EXPECT_EQ(current_folder(chooser), c.start) << c.what;
      EXPECT_EQ(current_name(chooser), "export.json") << c.what;
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      ASSERT_TRUE((*shell)->run_until([&] { return answer.has_value() && !shown_chooser(); }, 10s)) << c.what;
    }
  }
  // The folders of the user this process runs for, as before the test.
  g_reload_user_special_dirs_cache();
}

TEST(SaveDialog, ARequestTheLoopNeverRunsIsAnsweredAsGone) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
  testing::prepare_web_environment();
  std::shared_ptr<SaveFileDialog> dialog;
  std::optional<SaveDialogOutcome> answer;
  {
    auto shell = Shell::create(ShellConfig{});
    ASSERT_TRUE(shell) << shell.error();
    dialog = make_save_file_dialog(**shell);
    // From another thread the request waits for the loop, which ends first.
    std::thread([&] { dialog->ask(SaveRequest("a.txt"), [&](SaveDialogOutcome o) { answer = std::move(o); }); }).join();
  }
  // The posted request is dropped with the shell's loop source.
  for (int i = 0; i < 20 && !answer; ++i) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error(), kSaveDialogGoneText);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::webview_shell
