#pragma once
// What the application's source files share inside the library.
#include <gtk/gtk.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "desktop/app.hpp"
#include "desktop/render.hpp"
#include "desktop/window_rules.hpp"

namespace bv::private_stores {
class DataFolderPresence;
class SessionCheckpoints;
}  // namespace bv::private_stores

namespace bv::desktop::detail {

// The GTK window of "main" while it exists (event-loop thread only).
GtkWindow* main_gtk_window();

// Whether the desktop asks for dark windows, as the web view reads it for the
// page's colour scheme (event-loop thread; false before GTK is set up).
bool desktop_prefers_dark();
// Whether a window opens dark: the look chosen in the program's settings
// (kept in the data folder), else the desktop's.
bool window_opens_dark();

// Single instance over the session bus, one per data folder. Primary: this
// process owns the folder's name and `on_second` receives later launches on
// it (on the event-loop thread). Forwarded: the program on this folder runs
// and got our arguments. Alone: no bus. Unanswered: the folder is not
// there, and the bus did not answer whether a program runs on it (one that
// does has it moved away): nothing was made, and the start cannot go on.
enum class InstanceRole { Primary, Forwarded, Alone, Unanswered };
// The bus name of the program on this data folder: the application's id and
// the folder's, the same however the folder is reached (a link, a bind
// mount), and once it exists the same while it runs wherever it is moved.
std::string instance_bus_name(const std::filesystem::path& data_folder);
// While the main window's page asks whether to end the session, the window
// is shown above every other window of the program (the compact window kept
// above the others among them); once answered it stacks as before. Where the
// desktop keeps no window above others (Wayland), the program's other
// windows are hidden while it asks and shown again after.
void keep_main_above_for_question(webview_shell::Shell& shell, bool asking);
// A window shown while the question asks where the desktop keeps no window
// above others: it is hidden until the question ends, and true is answered.
bool keep_aside_for_question(webview_shell::Shell& shell, std::string_view label);

// A forwarding launch passes on its activation from its own environment.
using SecondLaunchHandler = std::function<void(std::vector<std::string>, std::string, LaunchActivation)>;
InstanceRole claim_single_instance(const std::filesystem::path& data_folder, const std::vector<std::string>& args,
                                   SecondLaunchHandler on_second);
// What a start asks of the data folder's drive before anything else: the
// rendering plan (with the folder's markers), and the folder named where it
// is there (the claim makes one that is not, where no program answers for it).
struct FirstLook {
  RenderPlan render;
  std::string instance_name;  // empty while the folder is not there
  bool folder_missing = false;
};
// Asked on a thread of its own, so that a drive that does not answer holds
// no launch for longer than kFirstLookLimit: a second launch hands over to
// the running program, which also holds the name of the folder's path as
// spelled (spelled_instance_bus_name, made with no file call).
std::shared_future<FirstLook> look_at_data_folder(RenderInputs render, std::optional<std::filesystem::path> data_folder);
inline constexpr std::chrono::milliseconds kFirstLookLimit{2000};
std::string spelled_instance_bus_name(const std::filesystem::path& data_folder);
// The look waited for until answer_by, the start's one bound for it.
InstanceRole claim_single_instance(const std::filesystem::path& data_folder, std::shared_future<FirstLook> look,
                                   std::chrono::steady_clock::time_point answer_by,
                                   const std::vector<std::string>& args, SecondLaunchHandler on_second);
// The same on the given bus (none: no bus).
InstanceRole claim_single_instance_on(GDBusConnection* bus, const std::filesystem::path& data_folder,
                                      std::shared_future<FirstLook> look,
                                      std::chrono::steady_clock::time_point answer_by,
                                      const std::vector<std::string>& args, SecondLaunchHandler on_second);

// Launch at login: an autostart entry that starts the program with the
// given arguments.
struct LaunchAtLogin {
  std::vector<std::string> args;
  Result<void> set(bool enabled) const;
  bool enabled() const;
  // At start-up: an entry there is made to start this program as it is now
  // (an entry written by a build, or before an install, names another path),
  // under the entry's current name; the rest of it is kept as it is.
  Result<void> refresh() const;
};
// The entry's text with its Exec line made `exec`, or none where it already
// is or has no Exec line.
std::optional<std::string> autostart_entry_refreshed(std::string_view text, std::string_view exec);
const LaunchAtLogin& launch_at_login();
void configure_launch_at_login(std::vector<std::string> args);

// Global shortcuts: the session's service with the handler of every press
// and release; none is registered at build time. LiveShortcuts takes the
// configured service (null before configure_global_shortcuts).
void configure_global_shortcuts(webview_shell::GlobalShortcuts::Handler handler);
std::shared_ptr<webview_shell::GlobalShortcuts> configured_global_shortcuts();

// The tray, built by setup; the status thread keeps its look current. Its
// item goes on the session bus (shown by a status notifier watcher) and its
// GTK status icon into an X system tray while no watcher takes the item.
// Its icons are held in memory; nothing of it is written to any disk.
Result<void> build_tray(webview_shell::Shell& shell, const WindowIcon& icon);
class StatusNotifierItem;
// The tray's item on the session bus and its status icon; null before the
// tray is built (and the item null without a session bus).
StatusNotifierItem* tray_item();
GtkStatusIcon* tray_status_icon();
void spawn_tray_status_thread(webview_shell::Shell& shell);
// Whether a tray icon can be on screen now: the tray was built and the
// session bus has a status notifier watcher with a host registered, or the X
// screen a system tray.
// Event-loop thread; both are watched from the tray's build on and this reads
// what the watches last heard (it asks the bus only while its watch has not
// answered yet).
bool tray_icon_shown();
// Whether the bus watch (a watcher, and whether it has a host) has answered
// since the tray was built.
bool tray_watch_answered();
// Set while the program itself closes its main window (the leak test does):
// that close is handled as with a tray shown, so the program goes on.
inline bool g_program_closes_main = false;  // event-loop thread only

// Once the window manager has shown the window, moves it onto its monitor's
// work area when its frame lies partly outside, and makes it smaller (not
// below `minimum`) when it is larger. On X11 only: elsewhere the compositor
// keeps windows on the screen. Event-loop thread, before the window maps.
void keep_on_work_area(GtkWindow* window, LogicalSize minimum);

// What the signals after the one that asked for the exit decide: whether
// each forces the end now. A second SIGINT does (Ctrl-C pressed again), and
// so does any signal kDeliberateAfter or more after the first; one close
// behind it (a session scope's SIGHUP after its SIGTERM) does not.
class QuitSignals {
 public:
  static constexpr std::chrono::seconds kDeliberateAfter{1};
  QuitSignals(int first, std::chrono::steady_clock::time_point at);
  bool forces(int signal, std::chrono::steady_clock::time_point at);

 private:
  std::chrono::steady_clock::time_point first_at_;
  int interrupts_;
};
// How long the quit road waits for the page to end its session (at most
// kSessionEndLimit unless changed).
void limit_session_end_wait(webview_shell::Shell& shell, std::chrono::milliseconds wait);
// The signal watch behind watch_quit_signals, with what the first signal
// asks for (called with its number on the watch's own thread). Once per process.
void watch_quit_signals(std::function<void(int signal)> ask_exit, std::chrono::milliseconds limit);

// A live session or sound check no page answers for (unanswered_session.cpp),
// event-loop thread. From setup on, a main window's page lost ends what it
// ran at once: its sound check, and its session's capture and transcription,
// leaving what the page kept of the session to the next recovery; then the
// page loads again, whatever ran. A new document in the main window (the
// page's own reload) ends what the page it replaced ran in the same way.
// A page lost kMainPageLossesInARow times in
// a row, each within kMainPageLostSoon of its load (by `clock`), is loaded
// again only when the user asks: a window over the main one says it stopped.
inline constexpr int kMainPageLossesInARow = 3;
inline constexpr std::chrono::seconds kMainPageLostSoon{60};
inline constexpr std::string_view kMainPageStoppedTitle = "Brisvander's window stopped working";
inline constexpr std::string_view kMainPageStoppedText =
    "It stopped unexpectedly 3 times in a row, each time soon after it opened, so Brisvander doesn't load it again "
    "by itself. Try again, or quit Brisvander and open it again.";
inline constexpr std::string_view kMainPageTryAgain = "Try again";
void watch_main_page(webview_shell::Shell& shell, const Clock& clock = system_clock());
// The main window destroyed (not with the shell): what its page ran ends as
// where the page is lost.
void main_window_gone(webview_shell::Shell& shell);
// The tray's End session (Ended) and Someone objected (Objected): told to
// the pages, or, where no page listens while a session runs, done here: the
// capture and transcription end, and after an objection nothing of the
// session is kept.
enum class UnansweredEnd { Ended, Objected };
void on_tray_end_session(webview_shell::Shell& shell, UnansweredEnd how);
// The desktop session's end (session_end.cpp), event-loop thread. From setup
// on, the session manager's end and the login manager's shutdown start the
// quit road, and while a session records both are asked to hold the end.
void watch_session_end(webview_shell::Shell& shell);
// The last exit step: the holds let go, and an end of the session manager's
// that is waited on answered.
void answer_session_end();
// Whether a way out is under way (the page asked or being waited for, or the
// exit steps running).
bool quit_under_way(webview_shell::Shell& shell);
// Whether the main window's page asks the user now whether to end the
// session and quit (its window is then kept above the program's others).
bool quit_question_open(webview_shell::Shell& shell);
// The main window's page is gone, its web process ended or its window
// destroyed: a way out that waited for it, or whose question it showed,
// goes on without it.
void main_page_gone(webview_shell::Shell& shell);
// The main window shows a new document (reloaded): its question is over,
// the session kept, and a way out that waited for the old page goes on.
void main_page_loaded(webview_shell::Shell& shell);
// Writes the line to standard error only where that cannot block: it may be
// a pipe that is full and read by no one. Async-signal-safe.
void write_line_if_writable(std::string_view line);

// The data folder made this run's alone (folder_claim.cpp): a folder another
// program holds, or one that cannot be written or kept to itself, is said in
// a window, and the program ends once it is closed. Event-loop thread, before
// anything of the folder is touched. It makes the folder where missing.
void claim_data_folder(const std::filesystem::path& folder);
// The descriptor the claim's lock is held on for the run; -1 before it.
int data_folder_claim();
// Watches the claimed folder for the run: deleted or moved away, every page
// hears kDataFolderEvent at once; the records' owed removals are retried
// while it can be written (data_folder_watch.cpp).
void spawn_data_folder_watch(webview_shell::Shell& shell, std::shared_ptr<private_stores::DataFolderPresence> presence,
                             std::shared_ptr<private_stores::SessionCheckpoints> records);
// What a start says instead of opening its data folder.
struct FolderRefusal {
  std::string title;
  std::string body;
};
// The claim's steps: the folder made where missing and kept private, its
// lock file opened (never through a link) and locked with `lock` (flock
// where null, or a test's stand-in). The locked descriptor, or the window
// that says why not.
std::expected<int, FolderRefusal> try_claim_data_folder(const std::filesystem::path& folder,
                                                         int (*lock)(int, int) = nullptr);
// That window for a data folder that cannot be written: why (`error`, the
// disk it is on) and what to do.
FolderRefusal folder_unwritable(const std::filesystem::path& folder, int error);
// Shows the title and text in a window of their own (and on standard error),
// and ends the program with status 1 once it is closed.
[[noreturn]] void stop_with_window(std::string_view title, std::string_view body);
// The reason a setup step's words tell of a write the data folder's disk
// refused (ENOSPC, EDQUOT, EROFS, EACCES, EPERM), or 0.
int disk_refusal_in(std::string_view words);
// A setup step after the folder's claim that stops the start: where the
// reason is the folder's disk (told by its words, or the folder refusing a
// block's write again), the claim's window for that reason; else as
// stop_startup.
[[noreturn]] void stop_setup(const std::filesystem::path& folder, std::string_view message,
                             std::string_view detail = {});

// File work of the event loop's (a marker, the live session's pin in the
// local index, the exit's files), run in the order given on a thread of its
// own: the loop never waits on a disk. Any thread.
void off_the_loop(std::function<void()> job);
// Waits up to `limit` for every job given so far; true once they ran.
bool file_work_done(std::chrono::milliseconds limit);

// A live session's pin of the local index, as the capture's start and stop
// take and let go of it.
void pin_live_sessions(live::CaptureHooks& hooks, std::shared_ptr<RetrievalState> retrieval);

// The application's command table.
std::shared_ptr<const dispatch::CommandTable> app_commands();
// The kept conversation, note, originals and copy commands.
void add_kept_commands(std::vector<dispatch::Command>& table);
// The private session, device key, sign-in, keychain and local data commands.
void add_account_commands(std::vector<dispatch::Command>& table);
// The compact window, live shortcut, screen capture and privacy settings commands.
void add_live_window_commands(std::vector<dispatch::Command>& table);
// The kept-folder, passage search and session file commands.
void add_folder_commands(std::vector<dispatch::Command>& table);
// The transcript bridge, capture, sound check and live start commands.
void add_live_session_commands(std::vector<dispatch::Command>& table);

}  // namespace bv::desktop::detail
