#include "webview-shell/save_dialog.hpp"

#include <future>

#include "webview-shell/native_chooser.hpp"

namespace bv::webview_shell {

namespace {

class GtkSaveDialog final : public SaveFileDialog {
 public:
  explicit GtkSaveDialog(Shell& shell) : shell_(&shell) {}

  void ask(SaveRequest request, std::function<void(SaveDialogOutcome)> done) override {
    NativeChooser chooser;
    chooser.mode = NativeChooser::Mode::SaveFile;
    chooser.proposed_name = std::move(request.proposed_name);
    chooser.title = std::move(request.title);
    if (request.start_in_documents) chooser.start = NativeChooser::Start::Documents;
    chooser.not_local_text = kNotALocalFileText;
    chooser.not_shown_text = "the save dialog could not be shown";
    chooser.gone_text = kSaveDialogGoneText;
    ask_native_chooser(*shell_, std::move(chooser), std::move(done));
  }

 private:
  Shell* shell_;  // the shell owns the registry that holds this object
};

}  // namespace

std::shared_ptr<SaveFileDialog> make_save_file_dialog(Shell& shell) { return std::make_shared<GtkSaveDialog>(shell); }

SaveDialogOutcome wait_for_save_dialog(SaveFileDialog& dialog, SaveRequest request) {
  auto promise = std::make_shared<std::promise<SaveDialogOutcome>>();
  auto answer = promise->get_future();
  dialog.ask(std::move(request),
             [promise](SaveDialogOutcome outcome) { promise->set_value(std::move(outcome)); });
  return answer.get();
}

}  // namespace bv::webview_shell
