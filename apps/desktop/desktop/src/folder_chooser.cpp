#include "desktop/folder_chooser.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <utility>

namespace bv::desktop {

namespace {

using retrieval::FolderChoice;

// Answers a request once; one dropped unanswered is answered as gone.
class PendingChoice {
 public:
  explicit PendingChoice(std::function<void(FolderChoice)> done) : done_(std::move(done)) {}
  ~PendingChoice() {
    if (done_) done_(fail(std::string(kFolderChooserGoneText)));
  }
  PendingChoice(const PendingChoice&) = delete;
  PendingChoice& operator=(const PendingChoice&) = delete;
  void answer(FolderChoice choice) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(choice));
  }

 private:
  std::function<void(FolderChoice)> done_;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& pending = *static_cast<std::shared_ptr<PendingChoice>*>(data);
  FolderChoice choice = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file ? g_file_get_path(file) : nullptr;
    choice = path ? FolderChoice(std::optional<std::string>(path)) : FolderChoice(fail(std::string(kNotALocalFolderText)));
    g_free(path);
    if (file) g_object_unref(file);
  }
  pending->answer(std::move(choice));
  // The dialog's last reference; the signal's data goes with it.
  g_object_unref(dialog);
}

class GtkFolderChooser final : public retrieval::FolderChooser {
 public:
  explicit GtkFolderChooser(webview_shell::Shell& shell) : shell_(&shell) {}

  void ask(std::function<void(FolderChoice)> done) override {
    auto pending = std::make_shared<PendingChoice>(std::move(done));
    shell_->run_on_main([pending] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          std::string(kFolderChooserTitle).c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      if (!dialog) {
        pending->answer(fail(std::string("the folder chooser could not be shown")));
        return;
      }
      // In the home folder, not among recent files: there a typed path and
      // Enter choose nothing.
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<PendingChoice>(pending),
          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PendingChoice>*>(data); },
          GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
  }

 private:
  webview_shell::Shell* shell_;  // the shell owns the registry that holds this object
};

}  // namespace

std::shared_ptr<retrieval::FolderChooser> make_folder_chooser(webview_shell::Shell& shell) {
  return std::make_shared<GtkFolderChooser>(shell);
}

}  // namespace bv::desktop
