#pragma once
// The capture of a live session: one capture worker per source (the
// microphone and the monitor of the default output) filling its sample ring,
// the failures of ended captures until the front end takes them (at most 32),
// and the microphone questions the front end asks while a capture runs.
//
// Locks: the active capture, then the failures list (only end takes both);
// the status board's own, taken alone by the workers as they tell it.
// Workers start and are told to stop with the active-capture lock held, so
// no second start or stop interleaves; they are joined off the caller's
// thread. The active flag is written under that lock and read without it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio-capture/capture.hpp"
#include "base/result.hpp"
#include "live/retired_captures.hpp"
#include "records/results.hpp"

namespace bv::live {

class SoundProbe;

inline constexpr std::string_view kCaptureAlreadyActive = "capture session already active";
inline constexpr std::string_view kNoCaptureRunning = "no capture session is running";
inline constexpr std::string_view kRemoteStartTitle = "A session started from your phone";
inline constexpr std::string_view kRemoteStartBody = "Capture is on. End it from the tray or your phone.";

// The sources a capture takes; the command captures both.
struct CaptureSources {
  bool mic = true;
  bool loopback = true;
};

// What the capture tells the rest of the application. Every member may be
// empty (nothing is told).
struct CaptureHooks {
  // The retrieval service's live-session pin: set at start, cleared at stop.
  std::function<Result<void>()> begin_live_session;
  std::function<Result<void>()> end_live_session;
  // Opens the hidden kept-OCR reader window on a background thread.
  std::function<void()> open_kept_ocr_reader;
  // The capture's status changed (the JSON of CaptureSession::status_json);
  // called on a worker's thread, in the order of the changes, so it must
  // only hand the text on.
  std::function<void(std::string json)> status_changed;
};

// The event that carries the capture's status to the pages.
inline constexpr std::string_view kCaptureStatusEvent = "capture-status-event";

// The shared parts of one running worker that the live session reads.
struct LiveSource {
  std::shared_ptr<audio_capture::RingBuffer> ring;  // also holds the overflow count
  std::shared_ptr<std::atomic<std::uint32_t>> sample_rate;
  std::shared_ptr<std::atomic<std::uint16_t>> channels;
  std::shared_ptr<audio_capture::JitterStats> timing;
};

struct LiveCapture {
  std::optional<LiveSource> mic;
  std::optional<LiveSource> loopback;
};

// The running microphone worker's figures; status 255 alone when none runs.
struct MicWorkerDiagnosis {
  static constexpr std::uint8_t kNoWorker = 255;
  std::uint8_t status = kNoWorker;
  std::uint32_t restarts = 0;
  std::uint64_t counter = 0;  // the worker's stream-open count
  std::uint32_t sample_rate = 0;  // of the open stream; 0 while none is open
  std::uint8_t loopback_status = kNoWorker;  // the system audio's worker, likewise
};

class CaptureSession {
 public:
  static constexpr std::size_t kRingSamples = 480000;
  static constexpr std::size_t kMaxFailures = 32;

  explicit CaptureSession(CaptureHooks hooks = {}, audio_capture::CaptureEnv env = {});
  ~CaptureSession();

  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Stops a running sound check, then starts the requested workers; the
  // devices open on the workers' threads, so a missing device does not fail
  // the start.
  Result<void> start(SoundProbe& probe, CaptureSources sources = {});
  // end, then the live-session pin is cleared. Never fails.
  void stop();
  // Ends the running capture (if any), keeping its workers' first failures.
  // It returns without waiting for the workers, which are joined meanwhile;
  // a capture started before they are gone hears nothing they tell, and its
  // workers' first open waits for them (at most a hand-over deadline).
  void end();
  // Whether every worker of an ended capture has been joined.
  bool workers_joined() { return retired_.idle(); }
  // Waits up to `timeout` for them; true once they are joined.
  bool wait_for_workers(std::chrono::milliseconds timeout) { return retired_.wait_idle(timeout); }
  // The ended captures' workers so far, which a sound check's workers wait for.
  RetiredCaptures::Ticket retired_ticket() const { return retired_.ticket(); }
  std::vector<records::CaptureFailure> take_failures();
  bool restart_mic();
  std::optional<std::string> mic_name();
  // The name of the device a running source records (none while none runs).
  std::optional<std::string> device_name(audio_capture::CaptureSource source);
  // The running source records this device from now on (after a restart
  // too); false when that source is not captured.
  bool choose_device(audio_capture::CaptureSource source, audio_capture::ChosenDevice device);
  MicWorkerDiagnosis mic_diagnosis();
  // A capture runs and every source it captures fails now: nothing is
  // recorded. False with no capture, or one of no sources.
  bool records_nothing();
  // The capture's status as its workers last told it:
  // {"seq":n,"session":s,"mic":{"status":"none","restarts":0}|null,"loopback":…},
  // where seq grows with every change and every start, session is the seq of
  // the running capture's start, and a source not captured (or not told yet)
  // is null; "null" while no capture runs. The same texts go to
  // status_changed, the last of a capture with both sources null.
  std::string status_json();
  std::optional<LiveCapture> live_capture();

  bool is_active() const { return active_->load(); }
  // The audio host the workers open their devices on (null: the process-wide one).
  audio_capture::HostCell* host_cell() const { return env_.hosts; }
  // The flag itself, for readers that outlive a borrowed reference.
  const std::shared_ptr<std::atomic<bool>>& active_flag() const { return active_; }

 private:
  struct ActiveCapture {
    std::optional<audio_capture::CaptureHandle> mic;
    std::optional<audio_capture::CaptureHandle> loopback;
  };

  struct StatusBoard;

  CaptureHooks hooks_;
  audio_capture::CaptureEnv env_;
  std::shared_ptr<StatusBoard> board_;
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex capture_mutex_;
  std::optional<ActiveCapture> capture_;  // under capture_mutex_
  std::mutex failures_mutex_;
  std::vector<records::CaptureFailure> failures_;  // under failures_mutex_
  // Joins the ended captures' workers. Declared last, so it goes first and
  // waits for them while the rest is still there.
  RetiredCaptures retired_;
};

// Shows the remote-start notice through `notify` (title, body) while a
// capture runs.
Result<void> notify_remote_start(const CaptureSession& capture,
                                 const std::function<void(std::string_view title, std::string_view body)>& notify);

}  // namespace bv::live
