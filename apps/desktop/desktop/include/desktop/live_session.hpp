#pragma once
// Whether a live session runs, as the back end knows it, answered here
// alone: the tray's look and the window's title, the tray's End session
// where no page listens, a page lost, the quit question, the hold on the
// desktop's log-out and shutdown, and, through the callable setup hands
// them, the indexing and text-recognition pause, the model prefetch, the
// idle unload, the updater and the samplers, and through the command
// live_session_runs the pages' own holds, all ask these, never the capture,
// the transcription or the records themselves.
// Any thread: each reads what its parts say now.
#include <functional>
#include <memory>

#include "desktop/window_rules.hpp"
#include "webview-shell/state.hpp"

namespace bv::live {
class CaptureSession;
class TranscriptBridge;
}  // namespace bv::live
namespace bv::private_stores {
class SessionCheckpoints;
}  // namespace bv::private_stores

namespace bv::desktop {

// The parts the answers come from, taken from the state once: a thread that
// asks for the rest of the run (the tray's) keeps them, not the state.
class LiveSessionState {
 public:
  explicit LiveSessionState(const webview_shell::StateRegistry& state);

  // A recording: the capture is open and its transcription has started. A
  // start still under way, or one that failed after opening the capture, is
  // none.
  bool recording() const;
  // How a recording shows: recording, paused, or with every source it
  // captures failing; Idle where there is none.
  LiveLook look() const;
  // The capture or its transcription is open: there is a session to end.
  bool runs() const;
  // A session runs, or a record of it is still to be made: a keep of its
  // record runs, or a private session's record is held and its finished
  // save not tried yet. A session that has ended, whatever became of its
  // save, is not under way.
  bool under_way() const;

 private:
  std::shared_ptr<live::CaptureSession> capture_;
  std::shared_ptr<live::TranscriptBridge> bridge_;
  std::shared_ptr<private_stores::SessionCheckpoints> records_;
};

inline bool live_session_recording(const webview_shell::StateRegistry& state) {
  return LiveSessionState(state).recording();
}
inline LiveLook live_session_look(const webview_shell::StateRegistry& state) {
  return LiveSessionState(state).look();
}
inline bool live_session_runs(const webview_shell::StateRegistry& state) { return LiveSessionState(state).runs(); }
inline bool live_session_under_way(const webview_shell::StateRegistry& state) {
  return LiveSessionState(state).under_way();
}

// runs(), as the callable a part below the shell is handed: asked anew at
// each call, so one made before the capture is registered answers once it
// is. The registry must outlive it (the shell's lives as long as the
// program).
inline std::function<bool()> live_session_runs_question(const webview_shell::StateRegistry& state) {
  return [&state] { return LiveSessionState(state).runs(); };
}

}  // namespace bv::desktop
