#pragma once
// The transcript bridge: the one owner of the program's live transcription.
// It holds the running live session (threads, stop and pause flags, the
// composed transcription session), the meters the session's threads fill,
// the activity clock behind the inactivity watcher, the credential slots the
// front end answers, and what the start leaves for the pipeline build.
//
// Locks: every part below has its own lock. Only set_cloud_allowed (the
// session's lock inside `live`) nests them; the pipeline build takes `live`
// only briefly, to reserve the bridge and to store the session, and works
// unlocked in between. Nothing takes `live` while holding another part. The session's threads never lock
// the bridge: they hold their own references to the flags, the session, the
// meters and the activity clock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "live/cloud_transcription.hpp"
#include "records/enums.hpp"
#include "records/results.hpp"
#include "transcription/counters.hpp"
#include "transcription/session.hpp"

namespace bv::dispatch {
class AppHandle;
}
namespace bv::records {
struct TranscriptBridgeStartArgs;
}
namespace bv::retrieval {
struct RetrievalState;
}

namespace bv::live {

class CaptureSession;
struct LiveServices;
struct StagedStart;

inline constexpr std::string_view kNoSessionToPause = "no active transcript bridge session to pause/resume";
inline constexpr std::string_view kNoSession = "no active transcript bridge session";
inline constexpr std::string_view kNoCloudRunning = "no cloud transcription is running";
inline constexpr std::string_view kNoSuchVendor = "no such speech vendor in this session";

// Microseconds elapsed on `clock` since `origin`: whole seconds × 1,000,000
// plus nanoseconds ÷ 1000.
std::int64_t micros_since(const Clock& clock, Instant origin);

// The level meter of one source, written by that source's cleaning thread
// (one writer) and read at any time; a reading may mix two 20 ms passes.
struct SourceMeter {
  std::atomic<std::uint64_t> clipped_samples{0};   // magnitude at least 0.99
  std::atomic<std::int64_t> listening_since_us{-1};  // live-clock µs the thread started
  std::atomic<std::int64_t> last_signal_us{-1};      // last pass with peak ≥ 0.0001; -1 never
  std::atomic<std::int64_t> speech_us{0};
  std::atomic<float> level_dbfs{-100.0f};  // last pass, floor -100
  std::atomic<float> peak{0.0f};           // last pass
  std::atomic<bool> active{false};         // set when the thread starts
};

// One session's figures; kept after the session ends so that its last
// figures stay readable until the next pipeline build replaces it. Counters
// are atomic additions by the cleaning threads. The build sets live_clock and
// loopback_listening before the record is shared.
struct LiveMeters {
  SourceMeter mic;
  SourceMeter loopback;
  std::shared_ptr<const transcription::DecodeQueueStats> decoder_stats;  // attached by the build
  std::atomic<std::uint64_t> billed_us{0};
  std::atomic<std::uint64_t> speech_us{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> layer0_frames{0};    // added when the cleaning threads end
  std::atomic<std::uint64_t> layer0_rejected{0};  // added when the cleaning threads end
  std::atomic<std::uint64_t> dropped_frames{0};   // added when the cleaning threads end
  std::atomic<std::uint64_t> jitter_max_us{0};    // raised when the cleaning threads end
  std::atomic<std::uint64_t> jitter_callbacks{0};  // added when the cleaning threads end
  std::atomic<std::uint64_t> mic_speech_us{0};
  std::optional<Instant> live_clock;
  bool loopback_listening = false;
  std::atomic<bool> loopback_heard{false};  // a system-audio sample above 0.000001 was seen

  // Raises jitter_max_us to at least `us`.
  void raise_jitter_max(std::uint64_t us);
};

// When the last speech frame or activity mark happened, on the live clock.
struct ActivityClock {
  ActivityClock(const Clock& clock, Instant origin) : clock(&clock), origin(origin) {}

  std::atomic<std::int64_t> last_activity_us{0};  // only ever raised
  const Clock* clock;
  Instant origin;  // the session's live clock

  std::int64_t now_us() const { return micros_since(*clock, origin); }
  // Raises last_activity_us to at least `us` (atomic maximum).
  void raise(std::int64_t us);
};

// The checked cloud request of the last start, waiting for the pipeline build.
struct CloudPlan {
  transcription::AudioSource source = transcription::AudioSource::Mic;
  std::vector<std::string> key_terms;
  std::vector<CloudLine> lines;
  std::vector<std::string> languages;
  UsageReport report_usage;
  bool speech_tail_gate = false;
  bool cloud_only = false;
};

using SharedSession = std::shared_ptr<Guarded<transcription::SessionPtr>>;

// The running live session; moved out whole by the stop.
struct LiveSession {
  std::vector<std::thread> threads;  // in start order, all but the consumer
  // The transcript consumer runs on after `stop` until `consumer_stop`: it
  // drains what the session delivers while it finishes.
  std::thread consumer;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> consumer_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  SharedSession session;
};

// A thread of a live session: the body runs inside the panic boundary, so a
// panic is recorded and ends only that thread, and the stop joins it like
// the others.
std::thread spawn_session_thread(std::function<void()> body);

// The two bytes the start leaves for the pipeline build.
struct BridgeSettings {
  std::uint8_t session_shape = 0;  // 0 "interview", 1 "live"
  std::uint8_t mic_questions = 2;  // 0 "all", 1 "clarify_only", 2 "off"
};

// The vendor name and slot of each cloud line of the running session.
struct CloudSlotEntry {
  std::string vendor;
  SharedSlot slot;
};

class TranscriptBridge {
 public:
  // The clock gives the meters' and the activity clock's "now".
  // `session_changed` is told, on the thread that made the change and with no
  // bridge lock held, once a built session is stored and once a stop has
  // finished one, so it must only hand the news on.
  explicit TranscriptBridge(const Clock& clock = system_clock(), std::function<void()> session_changed = {});

  TranscriptBridge(const TranscriptBridge&) = delete;
  TranscriptBridge& operator=(const TranscriptBridge&) = delete;

  // Pause or resume the running session's transcription (metering goes on).
  Result<void> set_paused(bool paused);
  bool is_active();
  bool is_paused();
  // Whole seconds since the last activity; none without a session.
  std::optional<std::uint64_t> idle_seconds();
  // Counts now as activity; does nothing without a session.
  void mark_activity();
  Result<void> set_cloud_allowed(bool allowed);
  // Hands the front end's answer to the slot of `provider` (matched byte for
  // byte): a credential when `socket_url` is given, a refusal otherwise.
  Result<void> provide_cloud_socket(const std::string& provider, std::optional<std::string> socket_url,
                                    std::optional<std::string> authorization);
  Result<records::BridgeLevels> levels();
  Result<records::BridgeStats> stats();
  // Ends the running session (if any): empties the slots, stops and joins the
  // threads in start order but the consumer, finishes the transcription
  // session while the consumer drains what it delivers (its last words reach
  // the front end), then stops and joins the consumer. Never fails.
  void stop();

  // The body of transcript_bridge_start: checks and stages the request, then
  // builds the pipeline (live_start.hpp).
  Result<void> start(const dispatch::AppHandle& app, CaptureSession& capture, retrieval::RetrievalState& retrieval,
                     records::TranscriptBridgeStartArgs args);
  // The body of transcript_bridge_prewarm; needs no session.
  static Result<void> prewarm(const dispatch::AppHandle& app, retrieval::RetrievalState& retrieval,
                              std::optional<bool> checks);
  // The build of a staged start; called by start only.
  Result<void> build_pipeline(const dispatch::AppHandle& app, const LiveServices& services, StagedStart staged);

  const Clock& clock() const { return *clock_; }

  // The parts, each under its own lock (see the top of this file).
  Guarded<std::optional<CloudPlan>> cloud_plan{"cloud plan"};
  Guarded<std::vector<CloudSlotEntry>> cloud_slots{"cloud slots"};
  Guarded<std::vector<std::string>> key_terms{"key terms"};
  Guarded<std::shared_ptr<LiveMeters>> meters{"meters", std::make_shared<LiveMeters>()};
  Guarded<std::shared_ptr<ActivityClock>> activity{"activity"};
  Guarded<std::optional<LiveSession>> live{"live session"};
  Guarded<BridgeSettings> settings{"bridge settings"};

 private:
  const Clock* clock_;
  std::function<void()> session_changed_;
  // Written under `live`: a build has reserved the bridge and works unlocked.
  bool starting_ = false;
  // Written under `live`: a stop came while a build was under way, so the
  // build must not store its session.
  bool stop_requested_ = false;
};

// The loopback verdict of a meters record.
records::LoopbackHealth loopback_health(const LiveMeters& meters);

}  // namespace bv::live
