#pragma once
// The running application: start-up (desktop_main), setup (setup_app), the
// shared state it registers, the main window, the tray and the run events.
//
// Each shared value is its owner's type; the few flags and marker paths
// declared here are the shell's own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "desktop/compact_window.hpp"
#include "desktop/context.hpp"
#include "desktop/live_shortcuts.hpp"
#include "desktop/machine.hpp"
#include "dispatch/dispatch.hpp"
#include "inference/engine.hpp"
#include "live/capture_session.hpp"
#include "live/sound_probe.hpp"
#include "live/transcript_bridge.hpp"
#include "local-retrieval/store/store.hpp"
#include "private-stores/folder_secrets.hpp"
#include "private-stores/originals_state.hpp"
#include "private-stores/private_sessions.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/models.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/speech_model.hpp"
#include "webview-shell/shell.hpp"

namespace bv::desktop {

using AppHandle = dispatch::AppHandle;

// ---- shared state ------------------------------------------------------------

// The inference library's handle ("engine"), registered by setup.
using inference::LocalAiEngine;
// The model prefetch flags ("prefetch"); the wanted models live in the registry.
using retrieval::ModelPrefetch;

// The application's retrieval object: the local index, model slots and caches.
using retrieval::RetrievalState;
// The on-device speech model's download state ("model").
using retrieval::SpeechModel;

// The canonical folders the folder chooser answered during this run.
using retrieval::FolderPicks;
struct KeychainHeadsUpState {
  std::filesystem::path marker;
  std::string version;
};
// The sound check ("probe"), the live capture ("capture"; its active flag
// drives the tray's look and the main window's capture notices) and the
// transcript bridge ("bridge").
using live::CaptureSession;
using live::SoundProbe;
using live::TranscriptBridge;
struct ElasticityLevel {
  std::atomic<std::uint8_t> level{0};
};
struct WebviewLifecycle {
  std::atomic<std::uint64_t> teardowns{0};
};
struct HiddenWhileCapturingNotified {
  std::atomic<bool> value{false};
};
struct RemoteStartReady {
  std::atomic<bool> value{false};
};
struct CloseExplainer {
  std::filesystem::path marker;
};
struct AutostartOffer {
  std::filesystem::path marker;
};
// The kept conversations, notes and cached originals of every workspace.
using private_stores::OriginalsState;
// The history of private sessions and the practice attempts.
using private_stores::PrivateSessionsDb;
// The data folder's items in the secret store.
using private_stores::FolderSecrets;

// ---- the application -----------------------------------------------------------

struct AppOptions {
  std::vector<std::string> args;  // the launch arguments, the program's name first
};

// Runs the whole program; returns only when start-up fails or the program exits.
int desktop_main();

// Makes the machine profile, records it and sets BRISVANDER_DECODE_THREADS
// from it. desktop_main calls it while the process has a single thread, since
// setting a variable races every thread that reads the environment.
MachineProfile fix_decode_threads();

// The folder of the program's resources: "resources" beside the executable.
std::optional<std::filesystem::path> resource_dir();

// Reads "egress-hosts.json" in the data folder, when there is one, and
// replaces the matching host settings. Each value must be a host name or
// address with an optional port; a bad file or value changes nothing.
void apply_egress_host_settings(const std::filesystem::path& data_dir);

// Steps 1 to 29 of setup, on the event-loop thread before any window.
Result<void> setup_app(webview_shell::Shell& shell, const AppContext& context, const AppOptions& options);

// Main window (event-loop thread).
Result<void> open_main_window(webview_shell::Shell& shell);
void restore_main_window(webview_shell::Shell& shell);
Result<void> raise_main_window(webview_shell::Shell& shell);
void note_main_window_visibility(webview_shell::Shell& shell);
// What a later launch passes on so that the running window may take the
// focus: its launcher's activation token (Wayland's XDG_ACTIVATION_TOKEN)
// and startup id (X11's DESKTOP_STARTUP_ID), each empty where it had none.
struct LaunchActivation {
  std::string activation_token;
  std::string startup_id;
  bool operator==(const LaunchActivation&) const = default;
};
// The single-instance callback in the running instance.
void focus_main_window(webview_shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd,
                       const LaunchActivation& activation = {});
// Whether a way out asks the user first, where the page has something to
// ask (a running live session, a session whose save is still owed): Ctrl+Q,
// the account menu's Quit and the window's close that quits do; the tray's
// Quit and a signal do not.
enum class QuitAsks { No, First };
// The event that asks the main window's page to end its live session before
// the program quits, with the payload {"ask": bool}.
inline constexpr std::string_view kQuitRequestEvent = "desktop-quit-request";
// While the page asks, what its question is about, with the payload
// {"session": bool}: whether a live session still runs. A session that ends
// while the user is asked (from the tray, the phone, or for inactivity)
// leaves a plain quit to answer; one that starts again makes it a session's
// question again.
inline constexpr std::string_view kQuitQuestionEvent = "desktop-quit-question";
// How long a way out waits for the page to end its live session.
inline constexpr std::chrono::seconds kSessionEndLimit{10};
// How long after a signal the process ends by itself: past the wait for the
// page, with time left for the exit steps.
inline constexpr std::chrono::seconds kQuitSignalLimit{20};
static_assert(kQuitSignalLimit > kSessionEndLimit);

// Every way out (event-loop thread): the page ends a running live session as
// End session does, asking first where `asks` says so, waited on for at
// most kSessionEndLimit while the user is not being asked; then the exit
// steps run and the loop ends. A page that listens to no quit request is not
// waited for. A way out that does not ask, coming while the page asks, ends
// the session without the answer; any other while one is under way changes
// nothing. `signal` is the number of the signal that asked, 0 for none.
void request_exit(webview_shell::Shell& shell, QuitAsks asks, int signal = 0);
// The process's exit status once the loop has ended: 0, or, when the way out
// went on without the page's word that it had ended its session (the page
// did not answer within the wait), 128 + the number of the signal that asked
// for it, or 1 without one. The program then said so on standard error.
int quit_status(webview_shell::Shell& shell);
// The page's word on the quit under way: "asking" (the user is being asked;
// the wait pauses), "kept" (the user kept the session; the program goes on),
// "ending" (the session ends; the wait starts again) or "ended" (nothing
// runs any more; the program quits). A word out of turn changes nothing.
Result<void> take_quit_step(webview_shell::Shell& shell, std::string_view step);
void run_exit_steps(webview_shell::Shell& shell);
// From now on SIGTERM, SIGINT and SIGHUP quit as the tray's Quit does; the
// process ends by itself with 128 + the signal's number when it is still
// there `limit` after the signal, or at a second SIGINT or any signal a
// second or more after the first.
void watch_quit_signals(webview_shell::Shell& shell, std::chrono::milliseconds limit = kQuitSignalLimit);
// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every
// thread and helper process started from it after; watch_quit_signals takes
// them on a thread of its own. Called first thing in main, before any
// thread: a log-out signals every process of the program at once, and the
// web engine's processes, started with them blocked, outlive it until the
// page has ended the session and the program ends. What the program starts
// for its own work gets a fresh signal state (base/spawn_attributes.hpp).
void block_quit_signals();

// The desktop notification (title and body); failures are dropped.
void show_notice(std::string_view title, std::string_view body);
// The same, waiting (at most 3 s) for the server's answer: its refusal comes
// back as its own text.
Result<void> send_notice(std::string_view title, std::string_view body);

// What the desktop shows while the program holds a log-out: a session records.
inline constexpr std::string_view kRecordingHoldReason = "Brisvander is recording a live session";

// The data folder's lock file, and what a start says when the folder is
// another program's or cannot be written.
inline constexpr std::string_view kFolderLockFileName = "running.lock";
// Told to every page when the data folder goes (deleted or moved away under
// the program), again every few seconds while it is away, and when the same
// folder is back: {"gone": bool, "folder": its path}.
inline constexpr std::string_view kDataFolderEvent = "data-folder-event";
inline constexpr std::string_view kFolderTakenTitle = "Brisvander is already open";
inline constexpr std::string_view kFolderTakenText =
    "Brisvander is already open with this data folder, in another login or session on this computer. Use it "
    "there, or quit it there and then open Brisvander here.";
// A launch that finds its data folder missing while the desktop's session bus
// does not answer whether Brisvander still runs on it.
inline constexpr std::string_view kBusSilentTitle = "Brisvander can't start yet";
inline constexpr std::string_view kBusSilentText =
    "Brisvander's data folder isn't there, and the desktop didn't answer whether Brisvander is still running "
    "with it, so nothing was made in its place. If you moved or renamed the folder, put it back; if the desktop "
    "is still starting, wait a moment. Then open Brisvander again.";
inline constexpr std::string_view kFolderUnwritableTitle = "Brisvander can't write to its data folder";
inline constexpr std::string_view kFolderUnwritableText =
    "Brisvander keeps your sign-in, notes and sessions in its data folder and can't write to it";
// Each reason, then what to do for it.
inline constexpr std::string_view kFolderReadOnlyText = "the data folder is read-only.";
inline constexpr std::string_view kFolderReadOnlyWhatToDo =
    "Make its disk writable again (a disk with errors is often made read-only until it is checked), then open "
    "Brisvander again.";
inline constexpr std::string_view kFolderFullText = "the disk is full.";
inline constexpr std::string_view kFolderFullWhatToDo = "Free some space on its disk, then open Brisvander again.";
inline constexpr std::string_view kFolderQuotaText = "your disk quota on its disk is used up.";
inline constexpr std::string_view kFolderQuotaWhatToDo =
    "Delete some of your files on that disk, or ask whoever runs this computer for a larger quota, then open "
    "Brisvander again.";
inline constexpr std::string_view kFolderNotYoursText = "you don't have permission to change it.";
inline constexpr std::string_view kFolderNotYoursWhatToDo =
    "Make the folder and what it holds yours and writable for you, then open Brisvander again.";
inline constexpr std::string_view kFolderIsAFileText = "a file is where the folder should be.";
inline constexpr std::string_view kFolderIsAFileWhatToDo =
    "Move that file somewhere else, then open Brisvander again.";
inline constexpr std::string_view kFolderOtherWhatToDo = "Check the folder and its disk, then open Brisvander again.";
// A lock file that is a link (a copied or shared folder can hold one), and a
// drive that cannot lock files: the folder is not opened, nor written.
inline constexpr std::string_view kFolderUnusableTitle = "Brisvander can't use its data folder";
inline constexpr std::string_view kFolderLockIsALinkText =
    "The lock file in Brisvander's data folder is a link to somewhere else, so Brisvander did not open the folder. "
    "A folder copied or shared from elsewhere can hold such a link. Remove running.lock from the folder, then open "
    "Brisvander again.";
inline constexpr std::string_view kFolderNoLockingText =
    "The drive Brisvander's data folder is on does not support locking files, so Brisvander can't make sure that no "
    "other Brisvander uses the folder at the same time, and did not open it. Keep the data folder on a drive of this "
    "computer, or have this drive mounted with locking, then open Brisvander again.";

// Emitted to every window with the payload null.
inline constexpr std::string_view kTrayEndSession = "tray-end-session";
inline constexpr std::string_view kTraySomeoneObjected = "tray-someone-objected";

}  // namespace bv::desktop
