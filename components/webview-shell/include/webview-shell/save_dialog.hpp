#pragma once
// The desktop's save-file dialog: GTK's native file chooser, shown on the
// event loop with a proposed file name, and for a save that says what it
// saves, a title and a start in the user's Documents folder (no filter).
// The interface lets callers that wait for the user be tested with answers
// of their own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace bv::webview_shell {

class Shell;

inline constexpr std::string_view kNotALocalFileText = "the chosen location is not a local file";
inline constexpr std::string_view kSaveDialogGoneText = "the save dialog closed without an answer";

// The chosen local path; none when the user cancelled; an error text when the
// location is not a local file or the dialog could not be shown.
using SaveDialogOutcome = bv::Result<std::optional<std::string>>;

struct SaveRequest {
  SaveRequest(std::string name) : proposed_name(std::move(name)) {}  // NOLINT: a name alone is a request
  SaveRequest(std::string name, std::string what_is_saved)
      : proposed_name(std::move(name)), title(std::move(what_is_saved)), start_in_documents(true) {}
  std::string proposed_name;
  std::optional<std::string> title;  // none: GTK's own
  bool start_in_documents = false;   // the user's Documents folder (home without one); else GTK's own start
};

class SaveFileDialog {
 public:
  virtual ~SaveFileDialog() = default;
  // Any thread; never blocks. `done` is called exactly once, on any thread.
  virtual void ask(SaveRequest request, std::function<void(SaveDialogOutcome)> done) = 0;
};

// The GTK dialog, shown through the shell's main loop. A request the loop
// never runs (the shell went away) is answered with kSaveDialogGoneText.
std::shared_ptr<SaveFileDialog> make_save_file_dialog(Shell& shell);

// Asks and waits for the answer. Never on the event loop's thread: the
// dialog needs that loop to run.
SaveDialogOutcome wait_for_save_dialog(SaveFileDialog& dialog, SaveRequest request);

}  // namespace bv::webview_shell
