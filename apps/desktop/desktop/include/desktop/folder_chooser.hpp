#pragma once
// The desktop's folder chooser: GTK's native chooser in folder mode, shown on
// the event loop, titled for the folder it picks and opened in the home
// folder, with no filters.
#include <memory>
#include <string_view>

#include "retrieval/folder_grants.hpp"
#include "webview-shell/shell.hpp"

namespace bv::desktop {

inline constexpr std::string_view kFolderChooserTitle = "Choose a folder to keep";
inline constexpr std::string_view kNotALocalFolderText = "the chosen location is not a local folder";
inline constexpr std::string_view kFolderChooserGoneText = "the folder chooser closed without an answer";

// A request the loop never runs (the shell went away) is answered with
// kFolderChooserGoneText.
std::shared_ptr<retrieval::FolderChooser> make_folder_chooser(webview_shell::Shell& shell);

}  // namespace bv::desktop
