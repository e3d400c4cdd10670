// The real GTK folder chooser on the virtual display: folder mode with no
// filter, a cancel answers none and leaves the picks alone, a choice answers
// the folder and is recorded canonically.
#include "desktop/folder_chooser.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "gui_support.hpp"

namespace bv::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

GtkWidget* shown_chooser() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    auto* widget = GTK_WIDGET(w->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
}

TEST(FolderChooser, TheDesktopChooserAnswersAChosenFolderAndACancel) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
  webview_shell::testing::prepare_web_environment();
  webview_shell::ShellConfig config;
  config.scheme = "bvtest";
  auto shell = webview_shell::Shell::create(std::move(config));
  ASSERT_TRUE(shell) << shell.error();
  auto chooser = make_folder_chooser(**shell);
  retrieval::FolderPicks picks;

  // The command waits on another thread while the loop shows the chooser.
  std::optional<Result<std::optional<std::string>>> answer;
  std::thread cancelled([&] { answer = retrieval::folder_pick(*chooser, picks); });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE((*shell)->run_until([&] { return (dialog = shown_chooser()) != nullptr; }, 20s));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog)), nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE((*shell)->run_until([&] { return answer.has_value(); }, 10s));
  cancelled.join();
  ASSERT_TRUE(answer->has_value()) << answer->error();
  EXPECT_EQ(**answer, std::nullopt);
  EXPECT_TRUE(picks.picks.lock().value()->empty());

  std::string tmpl = (fs::temp_directory_path() / "bv-folder-XXXXXX").string();
  const fs::path folder = fs::canonical(::mkdtemp(tmpl.data()));
  fs::create_directories(folder / "kept");
  answer.reset();
  std::thread chosen([&] { answer = retrieval::folder_pick(*chooser, picks); });
  ASSERT_TRUE((*shell)->run_until([&] { return (dialog = shown_chooser()) != nullptr; }, 20s));
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), (folder / "kept").c_str()));
  (void)(*shell)->run_until([] { return false; }, 300ms);  // the folder loads
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE((*shell)->run_until([&] { return answer.has_value(); }, 10s));
  chosen.join();
  ASSERT_TRUE(answer->has_value()) << answer->error();
  ASSERT_TRUE(answer->value().has_value());
  EXPECT_EQ(fs::path(*answer->value()), folder / "kept");
  EXPECT_TRUE(retrieval::require_picked_folder(picks, (folder / "kept").string()).has_value());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace bv::desktop
