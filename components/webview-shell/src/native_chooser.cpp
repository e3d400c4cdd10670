#include "webview-shell/native_chooser.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "webview-shell/shell.hpp"

namespace bv::webview_shell {

namespace {

// Answers a request once; one dropped unanswered is answered as gone.
class PendingChoice {
 public:
  PendingChoice(std::function<void(ChosenPath)> done, std::string gone_text, std::string not_local_text)
      : done_(std::move(done)), gone_text_(std::move(gone_text)), not_local_text_(std::move(not_local_text)) {}
  ~PendingChoice() {
    if (done_) done_(bv::fail(gone_text_));
  }
  PendingChoice(const PendingChoice&) = delete;
  PendingChoice& operator=(const PendingChoice&) = delete;
  void answer(ChosenPath choice) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(choice));
  }
  const std::string& not_local_text() const { return not_local_text_; }

 private:
  std::function<void(ChosenPath)> done_;
  std::string gone_text_;
  std::string not_local_text_;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& pending = *static_cast<std::shared_ptr<PendingChoice>*>(data);
  ChosenPath choice = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file ? g_file_get_path(file) : nullptr;
    choice = path ? ChosenPath(std::optional<std::string>(path)) : ChosenPath(bv::fail(pending->not_local_text()));
    g_free(path);
    if (file) g_object_unref(file);
  }
  pending->answer(std::move(choice));
  // The dialog's last reference; the signal's data goes with it.
  g_object_unref(dialog);
}

const char* start_folder(NativeChooser::Start start) {
  if (start == NativeChooser::Start::Documents) {
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
  }
  return start == NativeChooser::Start::Own ? nullptr : g_get_home_dir();
}

}  // namespace

void ask_native_chooser(Shell& shell, NativeChooser chooser, std::function<void(ChosenPath)> done) {
  auto pending = std::make_shared<PendingChoice>(std::move(done), chooser.gone_text, chooser.not_local_text);
  shell.run_on_main([chooser = std::move(chooser), pending] {
    const bool folder = chooser.mode == NativeChooser::Mode::ChooseFolder;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        chooser.title ? chooser.title->c_str() : nullptr, nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    if (!dialog) {
      pending->answer(bv::fail(chooser.not_shown_text));
      return;
    }
    if (!folder) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (const char* start = start_folder(chooser.start))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start);
    if (chooser.proposed_name) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), chooser.proposed_name->c_str());
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<PendingChoice>(pending),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PendingChoice>*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace bv::webview_shell
