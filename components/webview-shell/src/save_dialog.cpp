#include "webview-shell/save_dialog.hpp"

#include <gtk/gtk.h>

#include <future>

#include "webview-shell/shell.hpp"

namespace bv::webview_shell {

namespace {

// Answers a request once; one dropped unanswered is answered as gone.
class PendingSave {
 public:
  explicit PendingSave(std::function<void(SaveDialogOutcome)> done) : done_(std::move(done)) {}
  ~PendingSave() {
    if (done_) done_(bv::fail(std::string(kSaveDialogGoneText)));
  }
  PendingSave(const PendingSave&) = delete;
  PendingSave& operator=(const PendingSave&) = delete;
  void answer(SaveDialogOutcome outcome) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(outcome));
  }

 private:
  std::function<void(SaveDialogOutcome)> done_;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& pending = *static_cast<std::shared_ptr<PendingSave>*>(data);
  SaveDialogOutcome outcome = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file ? g_file_get_path(file) : nullptr;
    if (path) {
      outcome = std::optional<std::string>(path);
    } else {
      outcome = bv::fail(std::string(kNotALocalFileText));
    }
    g_free(path);
    if (file) g_object_unref(file);
  }
  pending->answer(std::move(outcome));
  // The dialog's last reference; the signal's data goes with it.
  g_object_unref(dialog);
}

class GtkSaveDialog final : public SaveFileDialog {
 public:
  explicit GtkSaveDialog(Shell& shell) : shell_(&shell) {}

  void ask(std::string proposed_name, std::function<void(SaveDialogOutcome)> done) override {
    auto pending = std::make_shared<PendingSave>(std::move(done));
    shell_->run_on_main([name = std::move(proposed_name), pending] {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      if (!dialog) {
        pending->answer(bv::fail(std::string("the save dialog could not be shown")));
        return;
      }
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<PendingSave>(pending),
          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PendingSave>*>(data); },
          GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
  }

 private:
  Shell* shell_;  // the shell owns the registry that holds this object
};

}  // namespace

std::shared_ptr<SaveFileDialog> make_save_file_dialog(Shell& shell) { return std::make_shared<GtkSaveDialog>(shell); }

SaveDialogOutcome wait_for_save_dialog(SaveFileDialog& dialog, std::string proposed_name) {
  auto promise = std::make_shared<std::promise<SaveDialogOutcome>>();
  auto answer = promise->get_future();
  dialog.ask(std::move(proposed_name),
             [promise](SaveDialogOutcome outcome) { promise->set_value(std::move(outcome)); });
  return answer.get();
}

}  // namespace bv::webview_shell
