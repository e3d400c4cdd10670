#pragma once
// The start of a live session: the front end's request checked and staged,
// the model folders, the inactivity settings and the sentence embedder, then
// the pipeline build: the transcription session composed from the on-device
// tier and the requested cloud tiers, the shared records of the session and
// its threads in their fixed order; and the warm-up of the live models.
//
// The request is staged inside the start and reaches the bridge only once
// the build has reserved it (no session runs and no other start builds), so a
// start refused while a session runs changes nothing of that session. The
// build holds the `live` lock only to reserve and to store the session: the
// model download and the opening of the tiers run unlocked, so the bridge's
// event-loop commands keep answering.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "live/capture_session.hpp"
#include "live/cloud_transcription.hpp"
#include "live/emitter.hpp"
#include "live/inactivity.hpp"
#include "live/live_threads.hpp"
#include "live/transcript_bridge.hpp"
#include "records/command_args.hpp"
#include "retrieval/app_environment.hpp"
#include "retrieval/retrieval.hpp"
#include "transcription/counters.hpp"
#include "transcription/endpoint_tracker.hpp"
#include "transcription/failover/failover.hpp"
#include "transcription/session.hpp"
#include "vad/model.hpp"

namespace bv::live {

inline constexpr std::string_view kBridgeAlreadyActive = "transcript bridge already active";
inline constexpr std::string_view kNoCaptureToTranscribe = "no active capture source to transcribe";
inline constexpr std::string_view kOneCloudStream = "cloud transcription takes exactly one stream";
inline constexpr std::string_view kTooManyLanguages = "too many speech languages";
inline constexpr std::string_view kNoTranscriptionSource = "no transcription source";
inline constexpr std::string_view kFailedToSpawn = "failed to spawn thread";
inline constexpr std::string_view kStoppedWhileStarting = "the live session was stopped before its start finished";

inline constexpr std::size_t kMaxKeyTerms = 100;
inline constexpr std::size_t kMaxSpeechLanguages = 3;
inline constexpr std::chrono::nanoseconds kLocalQueueLimit = std::chrono::seconds(10) + std::chrono::milliseconds(120);
inline constexpr std::string_view kLocalModelFolder = "transcription-local";
inline constexpr std::string_view kVadModelFolder = "vad";
inline constexpr std::string_view kPrewarmThreadName = "live-model-prewarm";
inline constexpr std::string_view kAecReferenceVar = "BRISVANDER_AEC_REFERENCE";
inline constexpr std::chrono::seconds kUsageReportPeriod{30};
inline constexpr transcription::EndpointTrackerSettings kLiveEndpointSettings{400'000, 700'000, 45'000'000};

// ---- environment ---------------------------------------------------------------

// An on/off setting: unset or not valid UTF-8 is on; otherwise the value
// trimmed and ASCII-lowercased is on for "1", "true" and "on", off for
// anything else (the empty text included).
bool parse_env_flag(const char* value);
// BRISVANDER_AEC_REFERENCE by that rule, read now.
bool aec_reference_enabled();

// ---- what the application hands in -----------------------------------------------

// Makes the on-device tier of one session over its model folder, feeding the
// session's decode-queue counters.
using LocalProviderFactory = std::function<transcription::ProviderPtr(
    const std::filesystem::path& folder, std::shared_ptr<transcription::DecodeQueueStats> stats)>;

// The product's on-device tier: queued, its queue limited to 10 s + 120 ms.
// Opening it never downloads the speech model: a missing model fails fast.
transcription::ProviderPtr product_local_provider(const std::filesystem::path& folder,
                                                  std::shared_ptr<transcription::DecodeQueueStats> stats);

// How the session's threads start. Each throws std::system_error (or raises a
// panic) when the system refuses a thread; the build then cleans up and fails.
struct SessionSpawners {
  std::function<std::thread(vad::SileroVad, LiveDspArgs)> cleaning = spawn_live_dsp_thread;
  std::function<std::thread(TranscriptConsumerArgs)> consumer = spawn_transcript_consumer_thread;
  // The inactivity watcher and the usage reporter.
  std::function<std::thread(std::function<void()>)> plain = spawn_session_thread;
  // The detached retrieval warm-up.
  std::function<std::thread(std::string name, std::function<void()>)> named = spawn_named;
};

// The live session's collaborators. Setup registers the product's in the
// application state; tests register their own. Unregistered: the product's
// on-device tier and vendors, events through the application environment and
// no desktop notices.
struct LiveServices {
  LocalProviderFactory local_provider = product_local_provider;
  EmitterPtr emitter;  // null: the application environment's emit
  NoticeFn notice;     // empty: no notices
  std::vector<VendorRow> vendors = vendor_table();
  std::optional<vad::VadModelDownload> vad_download;  // none: the product's mirrors
  SessionSpawners spawners;
  const Clock* clock = &system_clock();   // the live clock and every thread's time
  Sleeper* sleeper = &system_sleeper();   // every thread's tick
};

// The registered services, or the product's defaults.
std::shared_ptr<const LiveServices> live_services(const AppHandle& app);
// The emitter of the services, or one over the application environment.
EmitterPtr live_emitter(const AppHandle& app, const LiveServices& services);

// ---- the checked request ------------------------------------------------------

// What a start hands to its build; nothing of it reaches the bridge before the
// build has reserved the bridge.
struct StagedStart {
  BridgeSettings settings;
  std::vector<std::string> key_terms;  // without a cloud request
  std::optional<CloudPlan> plan;
  std::vector<CloudSlotEntry> slots;  // one per cloud line, in line order
  InactivitySettings inactivity;
  bool notices = true;  // false: the inactivity watcher shows no desktop notice
  std::filesystem::path local_folder;
  std::filesystem::path vad_folder;
  std::optional<LiveCapture> taps;
  std::optional<retrieval::EmbedderHandle> embedder;
  bool session_shape_given = false;
};

// The cloud request checked in its fixed order (sources, key terms,
// languages, vendors), or the first error text. Bounded by the request's size.
Result<CloudPlan> check_cloud_request(const records::CloudStartArgs& cloud, const EmitterPtr& emitter,
                                      const std::vector<VendorRow>& vendors, const Clock& clock = system_clock());

// ---- composition ---------------------------------------------------------------

// Which tier group carries which captured source, worked out before anything
// opens.
struct CompositionPlan {
  bool routed = false;  // a cloud plan: a RoutedSession of the routes below
  std::vector<transcription::AudioSource> cloud_sources;  // route 1: the failover over the cloud lines
  std::vector<transcription::AudioSource> local_sources;  // route 2, or the on-device session alone
  bool local_tier_last = false;  // the failover ends with the on-device tier
  std::optional<transcription::FailoverBackoff> backoff;  // cloud-only: 1 s, 10 s, 30 s
  std::vector<transcription::AudioSource> gated;          // sources under the own-speech gate
};

CompositionPlan plan_composition(std::span<const transcription::AudioSource> sources, const CloudPlan* plan);

// Opens the session the plan describes; the error texts of the build.
Result<transcription::SessionPtr> compose_session(const CompositionPlan& composition, const CloudPlan* plan,
                                                  const transcription::ProviderPtr& local_provider,
                                                  std::vector<transcription::KeyTerm> local_terms);

}  // namespace bv::live
