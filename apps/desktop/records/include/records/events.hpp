#pragma once
// Payloads of the events the back end sends to the front end, and the one
// emission path every event takes: name check, compact JSON written once,
// handed to the shell's sink.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "records/answer.hpp"
#include "records/enums.hpp"
#include "records/writer.hpp"

namespace bv::records {

// ---- live events ----------------------------------------------------------------

struct SpeechSpan {
  std::int64_t start_micros = 0;
  std::int64_t end_micros = 0;
};

struct TranscriptInterim {
  AudioSource source = AudioSource::Mic;
  std::string text;
  std::int64_t t_micros = 0;
};
struct TranscriptFinal {
  AudioSource source = AudioSource::Mic;
  std::string text;
  std::int64_t t_micros = 0;
  std::optional<SpeechSpan> span;  // both span keys null when absent
};
struct TranscriptTurn {
  AudioSource source = AudioSource::Mic;
};
struct TranscriptError {
  std::string message;
};
struct TranscriptTierChange {
  TranscriptTier tier = TranscriptTier::Cloud;
  std::string reason;
};
struct TranscriptReconnecting {
  std::string reason;
};
// "transcript-event"
using TranscriptEventPayload = std::variant<TranscriptInterim, TranscriptFinal, TranscriptTurn, TranscriptError,
                                            TranscriptTierChange, TranscriptReconnecting>;

struct EndOfTurn {
  AudioSource source = AudioSource::Mic;
  EndpointReason reason = EndpointReason::ProviderSignal;
  std::int64_t eot_latency_micros = 0;
};
struct FinalSettled {
  AudioSource source = AudioSource::Mic;
  std::int64_t final_latency_micros = 0;
};
// "asr-endpoint-event"
using AsrEndpointPayload = std::variant<EndOfTurn, FinalSettled>;

// "speculative-retrieval-event"
struct SpeculativeRetrievalPayload {
  AudioSource source = AudioSource::Mic;
  std::string text;
  std::vector<std::string> chunk_ids;
};

// "question-cascade-event"
struct QuestionCascadePayload {
  AudioSource source = AudioSource::Mic;
  std::string text;
  QuestionVerdict verdict = QuestionVerdict::LikelyQuestion;
};

struct QuestionTriggered {
  AudioSource source = AudioSource::Mic;
  std::string text;
  std::string normalized_text;
  std::string correlation_id;
  std::optional<std::string> repeat_of;  // omitted when absent
  QuestionRelation relation = QuestionRelation::New;
  std::vector<std::string> related_ids;  // omitted when empty
  bool unsure = false;                   // omitted when false
};
struct QuestionSuppressed {
  AudioSource source = AudioSource::Mic;
  std::string text;
  SuppressReason reason = SuppressReason::SourceNotEligible;
  std::optional<std::string> duplicate_of;  // omitted when absent
};
// "question-trigger-event"
using QuestionTriggerPayload = std::variant<QuestionTriggered, QuestionSuppressed>;

// The "kind" of "live-inactivity": a plain text value, not a variant tag.
enum class InactivityKind : std::uint8_t { Active, Warning, End };
template <>
struct WireNames<InactivityKind> {
  static constexpr std::array<std::string_view, 3> names{"active", "warning", "end"};
};

// "live-inactivity"
struct LiveInactivityPayload {
  InactivityKind kind = InactivityKind::Active;
  std::optional<std::uint64_t> seconds_left;  // with "warning" only; omitted when absent
};

// "transcript-cloud-token-request-event"
struct CloudTokenRequestPayload {
  std::string provider;
};

// "transcript-cloud-usage-event"
struct CloudUsagePayload {
  std::string report_id;
  double seconds = 0;
  std::string provider;
};

// The session's identifier in lowercase hexadecimal without leading zeros, a
// hyphen, and the report counter in decimal ("1f-3").
std::string cloud_usage_report_id(unsigned __int128 session_id, std::uint64_t counter);

// ---- model downloads, samplers, folder indexing ------------------------------------

struct SpaceShortfall {
  std::uint64_t need_bytes = 0;
  std::uint64_t free_bytes = 0;
};

// "speech-model:progress", also the result of speech_model_state.
struct SpeechModelStatus {
  SpeechModelState status = SpeechModelState::Missing;
  std::uint64_t size_bytes = 0;
  std::uint64_t done_bytes = 0;
  std::optional<SpaceShortfall> no_space{};  // omitted when absent
  std::optional<DownloadFailure> failure{};  // why the last download failed; omitted when absent
};

// "models:progress", also an entry of the models_state result.
struct ModelDownloadStatus {
  ModelId id = ModelId::Embedder;
  ModelDownloadState status = ModelDownloadState::Ready;
  std::uint64_t size_bytes = 0;
  std::uint64_t done_bytes = 0;
  std::optional<std::uint64_t> total_bytes{};  // null when absent
  std::optional<SpaceShortfall> no_space{};    // omitted when absent
  bool cert_refused = false;                 // omitted when false
  bool via_os_roots = false;                 // omitted when false
  // While failed: why, and when (milliseconds since the epoch) the download
  // is tried again by itself; each omitted when absent.
  std::optional<DownloadFailure> failure{};
  std::optional<std::uint64_t> retry_at_ms{};
  // The model has no published pins, so this version never downloads or
  // uses it; omitted when false.
  bool not_in_this_version = false;
  // The files found on this computer did not match their pins, so the model
  // must be downloaded again; until it is ready. Omitted when false.
  bool damaged = false;
};

// "models:needed"
struct ModelsNeededPayload {
  ModelId id = ModelId::Embedder;
};

// "desktop-rss-sample-event"
struct RssSample {
  std::uint64_t rss_bytes = 0;
  std::optional<double> growth_bytes_per_hour;  // null when absent
  std::uint8_t state = 0;
  std::string ram_class;  // "4gb", "8gb", "16gb", "32gb_plus"
};

// "memory-elasticity-event"
struct MemoryElasticityPayload {
  std::uint8_t level = 0;
  std::uint8_t previous_level = 0;
  std::uint64_t available_bytes = 0;
  bool reranker_shed = false;
};

struct ModelsResident {
  bool embedder = false;
  bool reranker = false;
  bool answer_check = false;
  bool vad = false;
  bool asr = false;
};

struct ModelLoadStats {
  std::optional<std::uint32_t> longest_load_ms;  // null when absent
  std::uint32_t quick_reloads = 0;
};

struct ModelLoads {
  ModelLoadStats embedder;
  ModelLoadStats reranker;
  ModelLoadStats answer_check;
};

// "desktop-resource-sample-event"
struct ResourceSample {
  std::optional<double> cpu_percent;  // null when absent
  bool low_ram_mode = false;
  ModelsResident models_resident;
  ModelLoads model_loads;
};

// "folder-index-progress-event"
struct FolderIndexProgress {
  std::string source_id;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint8_t percent = 0;
  std::uint64_t seconds_left = 0;
};

// "folder-index-paused-event"
struct FolderIndexPaused {
  std::string source_id;
  bool paused = false;
  std::optional<std::string> reason;  // "live_session"; null when resumed
};

// "folder-reindex-batch-event"
struct FolderReindexBatch {
  std::uint64_t latency_ms = 0;
  std::uint64_t sync_lag_ms = 0;
};

// "folder-catch-up-event"
struct FolderCatchUp {
  std::string reason;  // "launch", "rescan", "wake", "periodic"
};

#define BV_RECORDS_WRITER(R) void write_json(JsonWriter& w, const R& r)
BV_RECORDS_WRITER(TranscriptInterim);
BV_RECORDS_WRITER(TranscriptFinal);
BV_RECORDS_WRITER(TranscriptTurn);
BV_RECORDS_WRITER(TranscriptError);
BV_RECORDS_WRITER(TranscriptTierChange);
BV_RECORDS_WRITER(TranscriptReconnecting);
BV_RECORDS_WRITER(EndOfTurn);
BV_RECORDS_WRITER(FinalSettled);
BV_RECORDS_WRITER(SpeculativeRetrievalPayload);
BV_RECORDS_WRITER(QuestionCascadePayload);
BV_RECORDS_WRITER(QuestionTriggered);
BV_RECORDS_WRITER(QuestionSuppressed);
BV_RECORDS_WRITER(LiveInactivityPayload);
BV_RECORDS_WRITER(CloudTokenRequestPayload);
BV_RECORDS_WRITER(CloudUsagePayload);
BV_RECORDS_WRITER(SpaceShortfall);
BV_RECORDS_WRITER(SpeechModelStatus);
BV_RECORDS_WRITER(ModelDownloadStatus);
BV_RECORDS_WRITER(ModelsNeededPayload);
BV_RECORDS_WRITER(RssSample);
BV_RECORDS_WRITER(MemoryElasticityPayload);
BV_RECORDS_WRITER(ModelsResident);
BV_RECORDS_WRITER(ModelLoadStats);
BV_RECORDS_WRITER(ModelLoads);
BV_RECORDS_WRITER(ResourceSample);
BV_RECORDS_WRITER(FolderIndexProgress);
BV_RECORDS_WRITER(FolderIndexPaused);
BV_RECORDS_WRITER(FolderReindexBatch);
BV_RECORDS_WRITER(FolderCatchUp);
#undef BV_RECORDS_WRITER

// ---- emission ---------------------------------------------------------------------

// Event names of the program.
namespace event {
inline constexpr std::string_view kTranscript = "transcript-event";
inline constexpr std::string_view kAsrEndpoint = "asr-endpoint-event";
inline constexpr std::string_view kSpeculativeRetrieval = "speculative-retrieval-event";
inline constexpr std::string_view kQuestionCascade = "question-cascade-event";
inline constexpr std::string_view kQuestionTrigger = "question-trigger-event";
inline constexpr std::string_view kLiveAnswerContext = "live-answer-context-event";
inline constexpr std::string_view kLiveInactivity = "live-inactivity";
inline constexpr std::string_view kCloudTokenRequest = "transcript-cloud-token-request-event";
inline constexpr std::string_view kCloudUsage = "transcript-cloud-usage-event";
inline constexpr std::string_view kSpeechModelProgress = "speech-model:progress";
inline constexpr std::string_view kModelsProgress = "models:progress";
inline constexpr std::string_view kModelsNeeded = "models:needed";
inline constexpr std::string_view kRssSample = "desktop-rss-sample-event";
inline constexpr std::string_view kMemoryElasticity = "memory-elasticity-event";
inline constexpr std::string_view kResourceSample = "desktop-resource-sample-event";
inline constexpr std::string_view kFolderIndexProgress = "folder-index-progress-event";
inline constexpr std::string_view kFolderIndexPaused = "folder-index-paused-event";
inline constexpr std::string_view kFolderReindexBatch = "folder-reindex-batch-event";
inline constexpr std::string_view kFolderCatchUp = "folder-catch-up-event";
inline constexpr std::string_view kLiveShortcut = "live-shortcut";
inline constexpr std::string_view kLiveCompactState = "live-compact-state";
inline constexpr std::string_view kLiveCompactClickThrough = "live-compact-click-through";
inline constexpr std::string_view kTrayEndSession = "tray-end-session";
inline constexpr std::string_view kTraySomeoneObjected = "tray-someone-objected";
}  // namespace event

// Which windows an event goes to.
enum class EventTarget : std::uint8_t { AllWindows, MainWindow, CompactWindow };
EventTarget event_target(std::string_view event_name);

// Letters, digits, "-", "/", ":" and "_" only (and at least one of them).
bool is_valid_event_name(std::string_view name);

// What the shell provides: delivers one serialised payload to the windows of
// `target`. May fail with a delivery error.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Result<void> deliver(std::string_view event_name, EventTarget target, std::string payload_json) = 0;
};

// Serialises the payload once and hands it to the sink. Callers never retry:
// an error is at most written to a diagnostic line.
template <class P>
Result<void> emit_event(EventSink& sink, std::string_view event_name, const P& payload) {
  if (!is_valid_event_name(event_name)) return fail("invalid event name: " + std::string(event_name));
  return sink.deliver(event_name, event_target(event_name), to_json(payload));
}

}  // namespace bv::records
