#pragma once
// The desktop's save-file dialog: GTK's native file chooser, shown on the
// event loop with a proposed file name (no title, filter or starting folder).
// The interface lets callers that wait for the user be tested with answers
// of their own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace bv::webview_shell {

class Shell;

inline constexpr std::string_view kNotALocalFileText = "the chosen location is not a local file";
inline constexpr std::string_view kSaveDialogGoneText = "the save dialog closed without an answer";

// The chosen local path; none when the user cancelled; an error text when the
// location is not a local file or the dialog could not be shown.
using SaveDialogOutcome = bv::Result<std::optional<std::string>>;

class SaveFileDialog {
 public:
  virtual ~SaveFileDialog() = default;
  // Any thread; never blocks. `done` is called exactly once, on any thread.
  virtual void ask(std::string proposed_name, std::function<void(SaveDialogOutcome)> done) = 0;
};

// The GTK dialog, shown through the shell's main loop. A request the loop
// never runs (the shell went away) is answered with kSaveDialogGoneText.
std::shared_ptr<SaveFileDialog> make_save_file_dialog(Shell& shell);

// Asks and waits for the answer. Never on the event loop's thread: the
// dialog needs that loop to run.
SaveDialogOutcome wait_for_save_dialog(SaveFileDialog& dialog, std::string proposed_name);

}  // namespace bv::webview_shell
