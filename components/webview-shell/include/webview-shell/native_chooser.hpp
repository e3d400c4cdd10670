#pragma once
// GTK's native file chooser, shown on the shell's event loop and answered
// once: what the desktop's save dialog and folder chooser are made of.
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace bv::webview_shell {

class Shell;

// The chosen local path; none when the user cancelled; an error text when the
// location is not local or the chooser could not be shown.
using ChosenPath = bv::Result<std::optional<std::string>>;

struct NativeChooser {
  // A folder to choose, or a file to save (which asks before overwriting).
  enum class Mode { ChooseFolder, SaveFile } mode = Mode::SaveFile;
  std::optional<std::string> title;          // none: GTK's own
  // Where the chooser opens: GTK's own start, home, or the user's Documents
  // folder (XDG), home when there is none.
  enum class Start { Own, Home, Documents } start = Start::Own;
  std::optional<std::string> proposed_name;  // the name a save starts with
  std::string not_local_text;                // the choice has no local path
  std::string not_shown_text;                // GTK made no chooser
  std::string gone_text;                     // the loop dropped the request unrun
};

// Any thread; never blocks. `done` is called exactly once, on any thread.
void ask_native_chooser(Shell& shell, NativeChooser chooser, std::function<void(ChosenPath)> done);

}  // namespace bv::webview_shell
