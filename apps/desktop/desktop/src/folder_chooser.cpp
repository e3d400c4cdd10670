#include "desktop/folder_chooser.hpp"

#include <functional>
#include <string>
#include <utility>

#include "webview-shell/native_chooser.hpp"

namespace bv::desktop {

namespace {

class GtkFolderChooser final : public retrieval::FolderChooser {
 public:
  explicit GtkFolderChooser(webview_shell::Shell& shell) : shell_(&shell) {}

  void ask(std::function<void(retrieval::FolderChoice)> done) override {
    webview_shell::NativeChooser chooser;
    chooser.mode = webview_shell::NativeChooser::Mode::ChooseFolder;
    chooser.title = std::string(kFolderChooserTitle);
    // In the home folder, not among recent files: there a typed path and
    // Enter choose nothing.
    chooser.start = webview_shell::NativeChooser::Start::Home;
    chooser.not_local_text = kNotALocalFolderText;
    chooser.not_shown_text = "the folder chooser could not be shown";
    chooser.gone_text = kFolderChooserGoneText;
    webview_shell::ask_native_chooser(*shell_, std::move(chooser), std::move(done));
  }

 private:
  webview_shell::Shell* shell_;  // the shell owns the registry that holds this object
};

}  // namespace

std::shared_ptr<retrieval::FolderChooser> make_folder_chooser(webview_shell::Shell& shell) {
  return std::make_shared<GtkFolderChooser>(shell);
}

}  // namespace bv::desktop
