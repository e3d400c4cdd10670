#include "live/capture_session.hpp"

#include <cstdio>

#include "base/diagnostics.hpp"
#include "records/json.hpp"
#include "live/sound_probe.hpp"

namespace bv::live {

namespace {
void report_pin_failure(std::string_view code, const Result<void>& outcome) {
  if (outcome || !diagnostics_enabled()) return;
  const std::string line = "[" + std::string(code) + "] " + outcome.error() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LiveSource live_source(const audio_capture::CaptureHandle& h) {
  return LiveSource{h.ring(), h.sample_rate(), h.channels(), h.timing()};
}

bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}
}  // namespace

// The workers' statuses, each told by its worker, and the one text that
// carries them; the hook is called under the lock, so the texts leave in
// the order of their sequence numbers.
struct CaptureSession::StatusBoard {
  struct Told {
    audio_capture::CaptureStatus status = audio_capture::kStatusNone;
    std::uint64_t restarts = 0;
  };

  std::function<void(std::string)> changed;
  std::mutex mutex;
  std::uint64_t seq = 0;       // under mutex
  // The running capture's number, the sequence number its start went out
  // under; none once it ended. Under mutex.
  std::optional<std::uint64_t> session;
  std::optional<Told> mic;     // under mutex
  std::optional<Told> loopback;  // under mutex

  std::string json_locked() const {
    auto source = [](const std::optional<Told>& t) {
      if (!t) return records::Json(nullptr);
      return records::Json{{"status", std::string(audio_capture::status_text(t->status))}, {"restarts", t->restarts}};
    };
    return records::Json{{"seq", seq},
                         {"session", session ? records::Json(*session) : records::Json(nullptr)},
                         {"mic", source(mic)},
                         {"loopback", source(loopback)}}
        .dump();
  }

  void publish_locked() {
    ++seq;
    if (changed) changed(json_locked());
  }

  // The new capture's number, which its workers tell under.
  std::uint64_t begin() {
    std::lock_guard lock(mutex);
    mic.reset();
    loopback.reset();
    session = seq + 1;
    publish_locked();
    return *session;
  }

  // The capture ended: a last text with nothing told goes out, and no status
  // is answered until the next start.
  void end() {
    std::lock_guard lock(mutex);
    if (!session) return;
    mic.reset();
    loopback.reset();
    publish_locked();
    session.reset();
  }

  std::string answer() {
    std::lock_guard lock(mutex);
    return session ? json_locked() : std::string("null");
  }

  // A worker of an ended capture is joined after its end, so it may still
  // tell while a later capture runs: only the running capture's are taken.
  void tell(std::uint64_t from, audio_capture::CaptureSource source, audio_capture::CaptureStatus status,
            std::uint64_t restarts) {
    std::lock_guard lock(mutex);
    if (session != from) return;
    (source == audio_capture::CaptureSource::Mic ? mic : loopback) = Told{status, restarts};
    publish_locked();
  }
};

CaptureSession::CaptureSession(CaptureHooks hooks, audio_capture::CaptureEnv env)
    : hooks_(std::move(hooks)), env_(env), board_(std::make_shared<StatusBoard>()) {
  board_->changed = hooks_.status_changed;
}

CaptureSession::~CaptureSession() { end(); }

Result<void> CaptureSession::start(SoundProbe& probe, CaptureSources sources) {
  probe.stop();  // the devices are free for the capture once the check's workers close their streams
  {
    std::lock_guard lock(capture_mutex_);
    if (capture_) return fail(std::string(kCaptureAlreadyActive));
    // The new workers open once none of the check's and the ended captures'
    // workers holds a stream, or a hand-over deadline passed.
    const audio_capture::BeforeFirstOpen wait = hand_over({probe.retired_ticket(), retired_.ticket()});
    const std::uint64_t session = board_->begin();
    ActiveCapture started;
    // Every worker tells the board, under this capture's number.
    const audio_capture::StatusListener tell = [board = board_, session](audio_capture::CaptureSource source,
                                                                         audio_capture::CaptureStatus status,
                                                                         std::uint64_t restarts) {
      board->tell(session, source, status, restarts);
    };
    if (sources.mic)
      started.mic.emplace(
          audio_capture::CaptureHandle::start(audio_capture::CaptureSource::Mic, kRingSamples, env_, tell, wait));
    if (sources.loopback)
      started.loopback.emplace(
          audio_capture::CaptureHandle::start(audio_capture::CaptureSource::Loopback, kRingSamples, env_, tell,
                                                  wait));
    capture_.emplace(std::move(started));
    active_->store(true);
  }
  if (hooks_.begin_live_session) report_pin_failure("CS-02", hooks_.begin_live_session());
  if (hooks_.open_kept_ocr_reader) hooks_.open_kept_ocr_reader();
  return {};
}

void CaptureSession::stop() {
  end();
  if (hooks_.open_kept_ocr_reader) hooks_.open_kept_ocr_reader();
  if (hooks_.end_live_session) report_pin_failure("CS-03", hooks_.end_live_session());
}

void CaptureSession::end() {
  active_->store(false);
  std::lock_guard lock(capture_mutex_);
  if (!capture_) return;
  ActiveCapture ended = std::move(*capture_);
  capture_.reset();
  // Both workers are told before either is read: each may be inside an open
  // that waits out a silent sound server's deadline.
  if (ended.mic) ended.mic->request_stop();
  if (ended.loopback) ended.loopback->request_stop();
  std::vector<audio_capture::CaptureHandle> workers;
  {
    std::lock_guard failures_lock(failures_mutex_);
    auto finish = [&](std::optional<audio_capture::CaptureHandle>& handle, records::AudioSource source) {
      if (!handle) return;
      const audio_capture::CaptureStatus first = handle->first_failure();
      if (first != audio_capture::kStatusNone && failures_.size() < kMaxFailures)
        failures_.push_back(records::CaptureFailure{source, static_cast<records::CaptureStatus>(first)});
      workers.push_back(std::move(*handle));
      handle.reset();
    };
    finish(ended.mic, records::AudioSource::Mic);
    finish(ended.loopback, records::AudioSource::Loopback);
  }
  // The capture has ended for the pages now; its workers are joined off this
  // thread, and what they tell from here on reaches no capture.
  board_->end();
  retired_.retire(std::move(workers));
}

std::vector<records::CaptureFailure> CaptureSession::take_failures() {
  std::lock_guard lock(failures_mutex_);
  return std::exchange(failures_, {});
}

bool CaptureSession::restart_mic() {
  std::lock_guard lock(capture_mutex_);
  if (!capture_ || !capture_->mic) return false;
  capture_->mic->request_reopen();
  return true;
}

std::optional<std::string> CaptureSession::mic_name() {
  std::lock_guard lock(capture_mutex_);
  if (!capture_ || !capture_->mic) return std::nullopt;
  std::string name = capture_->mic->device_name();
  if (is_blank(name)) return std::nullopt;
  return name;
}

std::optional<std::string> CaptureSession::device_name(audio_capture::CaptureSource source) {
  std::lock_guard lock(capture_mutex_);
  if (!capture_) return std::nullopt;
  const auto& handle = source == audio_capture::CaptureSource::Mic ? capture_->mic : capture_->loopback;
  if (!handle) return std::nullopt;
  return handle->device_name();
}

bool CaptureSession::choose_device(audio_capture::CaptureSource source, audio_capture::ChosenDevice device) {
  std::lock_guard lock(capture_mutex_);
  if (!capture_) return false;
  const auto& handle = source == audio_capture::CaptureSource::Mic ? capture_->mic : capture_->loopback;
  if (!handle) return false;
  handle->choose(std::move(device));
  return true;
}

MicWorkerDiagnosis CaptureSession::mic_diagnosis() {
  std::lock_guard lock(capture_mutex_);
  MicWorkerDiagnosis out;
  if (!capture_) return out;
  if (capture_->loopback) out.loopback_status = capture_->loopback->status();
  if (!capture_->mic) return out;
  const auto& mic = *capture_->mic;
  out.status = mic.status();
  out.restarts = static_cast<std::uint32_t>(mic.retries());
  out.counter = mic.open_count();
  out.sample_rate = mic.sample_rate()->load();
  return out;
}

bool CaptureSession::records_nothing() {
  std::lock_guard lock(capture_mutex_);
  if (!capture_ || (!capture_->mic && !capture_->loopback)) return false;
  const auto fails = [](const std::optional<audio_capture::CaptureHandle>& handle) {
    return !handle || handle->status() != audio_capture::kStatusNone;
  };
  return fails(capture_->mic) && fails(capture_->loopback);
}

std::string CaptureSession::status_json() { return board_->answer(); }

std::optional<LiveCapture> CaptureSession::live_capture() {
  std::lock_guard lock(capture_mutex_);
  if (!capture_) return std::nullopt;
  LiveCapture out;
  if (capture_->mic) out.mic = live_source(*capture_->mic);
  if (capture_->loopback) out.loopback = live_source(*capture_->loopback);
  return out;
}

Result<void> notify_remote_start(const CaptureSession& capture,
                                 const std::function<void(std::string_view title, std::string_view body)>& notify) {
  if (!capture.is_active()) return fail(std::string(kNoCaptureRunning));
  if (notify) notify(kRemoteStartTitle, kRemoteStartBody);
  return {};
}

}  // namespace bv::live
