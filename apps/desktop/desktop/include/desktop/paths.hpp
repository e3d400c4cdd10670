#pragma once
// Where the program keeps its files, and a few facts of this build.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::desktop {

// Names the data and cache folders.
inline constexpr std::string_view kAppIdentifier = "app.brisvander.desktop";

// The running application version ("0.11.1").
std::string_view app_version();

// XDG_DATA_HOME/<id> when it is an absolute path, else $HOME/.local/share/<id>,
// else none. The folder need not exist.
std::optional<std::filesystem::path> app_data_dir_path();

// XDG_CACHE_HOME/<id> when it is an absolute path, else $HOME/.cache/<id>.
std::optional<std::filesystem::path> app_cache_dir_path();

// Writes the message (and ": detail" when there is one) to standard error and
// ends the process: for start-up steps the program cannot run without.
[[noreturn]] void stop_startup(std::string_view message, std::string_view detail = {});

// Trims ASCII white space at both ends.
std::string_view trim_ascii(std::string_view text);

// True when one argument after the program's own name is exactly "--hidden".
bool has_hidden_argument(const std::vector<std::string>& args);

// The program a launcher should start for the executable at `real_path`:
// where it is the installed program (<prefix>/lib/brisvander/brisvander),
// the link on the path that leads to it (<prefix>/bin/brisvander), so that an
// entry outlives a reinstall into another folder of the prefix; otherwise
// the executable itself (a build tree, a copy of its own). A path read back
// with " (deleted)" after it (the program replaced while it runs) is taken
// without it.
std::filesystem::path launcher_program(const std::filesystem::path& read_path);
// A program's path as one argument of a desktop entry's Exec line: in double
// quotes, '"', '`', '$' and '\\' escaped by a backslash that the key file's
// own escaping doubles, and '%' doubled.
std::string desktop_exec_argument(std::string_view program);

// Starts a detached worker thread whose body runs inside the panic boundary;
// a thread that cannot be created stops start-up with "failed to spawn thread".
void spawn_detached(std::string name, std::function<void()> body);
// The same for the shell's workers that carry no thread name of their own;
// `unit` names the thread in a crash report.
void spawn_unnamed(std::string unit, std::function<void()> body);

}  // namespace bv::desktop
