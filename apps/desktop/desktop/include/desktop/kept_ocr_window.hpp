#pragma once
// The hidden text-recognition reader window ("kept-ocr"): it exists only
// while scanned pages wait to be read (or pages read under an older version
// need a look), no live session pins the index and the machine is not on a
// low battery. It closes when a live session starts or the battery runs low,
// when the reader reports it is idle with nothing left, and after 300 s
// without a call from it. A loop re-evaluates every 30 s; index passes and
// the start and stop of the capture and of the transcription, each of which
// can change whether a session runs, re-evaluate at once.
//
// Threads: every decision runs on a worker thread, never on the event loop.
// The window checks and builds are loop requests the deciding thread waits
// for, so the loop keeps answering while a decision waits on the index lock.
// Locks: the reader's open lock, then its activity lock or the local index
// lock; never the other way round.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "dispatch/dispatch.hpp"
#include "webview-shell/shell.hpp"

namespace bv::desktop {

inline constexpr std::string_view kKeptOcrWindowLabel = "kept-ocr";
inline constexpr std::string_view kKeptOcrPagePath = "/ocr-reader.html";
inline constexpr std::string_view kKeptOcrWindowTitle = "Brisvander: reading scans";
// A reader that has not called for this long is closed.
inline constexpr std::chrono::seconds kKeptOcrStaleAfter{300};
inline constexpr std::chrono::seconds kKeptOcrLoopPeriod{30};

// 320 x 240, hidden, never focused, out of the taskbar, with its timers
// running at full rate while hidden.
webview_shell::WindowOptions kept_ocr_window_options();

// What the decisions ask of the machine beyond the live-session pin. Setup
// registers one over the process-wide probe; without one that probe is used.
struct KeptOcrReaderProbes {
  std::function<bool()> on_low_battery;
};

// The last activity is 300 s or more old; an instant in the future counts
// as no time passed, no activity as not stale.
bool kept_ocr_activity_stale(std::optional<Instant> last_activity, Instant now);

enum class KeptOcrAction { Open, Close, ForgetActivity, ForgetAndOpen, Nothing };
struct KeptOcrFacts {
  bool stand_down = false;  // a live-session pin or a low battery
  bool exists = false;      // the reader window exists
  bool stale = false;
  bool pending = false;  // only asked when nothing stands down and no window exists
};
// An open window closes on a stand-down or staleness. Without a window it
// opens when work is pending and nothing stands down; a stale activity there
// means the reader vanished without closing (its web process died, or it was
// closed from outside) and is forgotten first, so the reader is not kept
// away for the rest of the run.
KeptOcrAction decide_kept_ocr_reader(const KeptOcrFacts& facts);

// One decision under the open lock: look, decide, then open, close, forget
// or nothing. A failed build writes "[OC-01] {}" with diagnostics on; a
// successful one stamps the activity. Never fails.
void open_kept_ocr_reader_window(const dispatch::AppHandle& app);
// Closes the window when it exists (a failure is ignored), then forgets the activity.
void close_kept_ocr_reader_window(const dispatch::AppHandle& app);
// A page waits; or, while the marker does not hold the running version, some
// page was already read. A poisoned index lock or a failed query counts as no.
bool kept_ocr_work_pending(const dispatch::AppHandle& app);
// The body of kept_ocr_idle: stamps the activity; false while nothing stands
// down and work is pending; else starts a thread that closes the window and
// answers true.
bool kept_ocr_reader_idle(const dispatch::AppHandle& app);

// One evaluation on a detached, unnamed thread.
void spawn_kept_ocr_reader(const dispatch::AppHandle& app);
// What the capture and the transcription call where a session's answer may
// change: one evaluation, handed off the caller's thread at once.
std::function<void()> kept_ocr_reader_follows_session(const dispatch::AppHandle& app);
// Evaluates at once, then after every period, until stop is set; a panicking
// pass ends only that pass.
void run_kept_ocr_reader_loop(const dispatch::AppHandle& app, std::chrono::nanoseconds period, Sleeper& sleeper,
                              const std::atomic<bool>& stop);
// The loop every 30 s for the rest of the run, on a detached, unnamed thread.
void spawn_kept_ocr_reader_loop(const dispatch::AppHandle& app);

}  // namespace bv::desktop
