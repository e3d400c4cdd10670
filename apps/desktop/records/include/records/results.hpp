#pragma once
// Results of the commands and how a command's outcome becomes the text (or
// bytes) that go back to the calling window.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "records/answer.hpp"
#include "records/args.hpp"
#include "records/enums.hpp"
#include "records/events.hpp"
#include "records/writer.hpp"

namespace bv::records {

// ---- answering a call -------------------------------------------------------------

// A successful JSON answer, a raw byte body, or the error value (JSON text).
struct JsonReply {
  std::string json;
};
struct BinaryReply {
  std::vector<std::uint8_t> bytes;
};
struct ErrorReply {
  std::string json;
};
using CommandReply = std::variant<JsonReply, BinaryReply, ErrorReply>;

// The error value of every command but session_file_read: a JSON string.
std::string error_value(std::string_view text);
// The error value of session_file_read: {"code":"session_files..."}.
std::string session_file_error_value(std::string_view code);
// The code session_file_read answers when its reading worker fails.
inline constexpr std::string_view kSessionFileUnreadable = "session_files.unreadable";

// Writes a body's outcome: the value in its JSON form (null for a command with
// nothing to return), or the error text as a JSON string.
template <class T>
CommandReply reply(const Result<T>& outcome) {
  if (!outcome) return ErrorReply{error_value(outcome.error())};
  if constexpr (std::is_void_v<T>) {
    return JsonReply{"null"};
  } else {
    return JsonReply{to_json(*outcome)};
  }
}
// Raw bytes for the commands that answer a binary body (an empty body is a
// valid answer, not an error).
CommandReply reply_bytes(const Result<std::vector<std::uint8_t>>& outcome);

// What storing the pages read by text recognition did (kept_ocr_finish,
// kept_cloud_finish); answered as one of these texts.
enum class OcrStoreOutcome : std::uint8_t { Indexed, NoText, Stale };
template <>
struct WireNames<OcrStoreOutcome> {
  static constexpr std::array<std::string_view, 3> names{"indexed", "no_text", "stale"};
};

// ---- capture, live session, sound check, machine ------------------------------------

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

struct ScreenshotResult {
  std::string image;  // standard base64 with padding
  std::string mime;   // "image/png" or "image/jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  std::uint64_t capture_ms = 0;  // "capture_ms"
  std::uint64_t encode_ms = 0;   // "encode_ms"
};

struct AutostartState {
  bool enabled = false;
  bool offered = false;
};

struct CapturePermissions {
  PermissionState microphone = PermissionState::Unknown;
  PermissionState system_audio = PermissionState::Unknown;  // "system_audio"
};

struct AudioDeviceInfo {
  std::string name;
  std::optional<float> volume;              // null when absent
  std::optional<bool> muted;                // null when absent
  std::optional<bool> is_virtual;           // "virtual", null when absent
  std::optional<std::uint32_t> sample_rate;  // null when absent
};

struct MicDiagnosis {
  PermissionState permission = PermissionState::Unknown;
  std::optional<std::uint64_t> input_devices;    // null when the host cannot list them
  std::optional<AudioDeviceInfo> default_input;  // null when there is none
  CaptureStatus failure = CaptureStatus::None;
  std::uint64_t restart_failures = 0;
  // The system audio's status, so the page can say why the other side is
  // not heard (a stopped sound server, an output that is gone).
  CaptureStatus loopback_failure = CaptureStatus::None;
};

struct CaptureFailure {
  AudioSource source = AudioSource::Mic;  // written "mic" / "loopback"
  CaptureStatus kind = CaptureStatus::None;
};

struct SoundProbeStats {
  std::uint64_t samples = 0;
  std::uint64_t nonzero = 0;
  float peak = 0;
  float rms = 0;
  // The amplitude of the sound check's test tone alone (its frequency band),
  // which steady noise beside it hardly raises.
  float tone = 0;
};

// Every figure and text null, and expired, when no sound check runs.
struct SoundCheckReport {
  std::optional<SoundProbeStats> mic;
  std::optional<SoundProbeStats> loopback;
  std::optional<std::string> mic_failure;
  std::optional<std::string> loopback_failure;
  // With no sound server: "not_installed", or "not_running" when one is
  // installed (soundServerFix then starts it instead of installing one).
  std::optional<std::string> sound_server;
  bool expired = true;  // the check's window has passed
  std::optional<std::string> sound_server_fix;  // only with loopback failure "no sound server"
};

struct RepairUnchanged {};
struct RepairAccepted {
  std::string repaired;
};
struct RepairRejectedHallucination {
  std::string reason;
};
using TranscriptRepairVerdict = std::variant<RepairUnchanged, RepairAccepted, RepairRejectedHallucination>;

struct SourceLevels {
  float level_dbfs = 0;
  float peak = 0;
  std::int64_t clipped_samples = 0;
  std::int64_t listening_ms = 0;
  std::optional<std::int64_t> last_signal_ago_ms;  // null when absent
  std::int64_t speech_ms = 0;
};

struct BridgeLevels {
  std::optional<SourceLevels> mic;
  std::optional<SourceLevels> loopback;
};

struct BridgeStats {
  double billed_seconds = 0;
  double speech_seconds = 0;
  std::optional<double> billed_ratio;
  std::int64_t frames_processed = 0;
  std::optional<double> speech_ratio;
  std::optional<double> layer0_rejection_rate;
  std::int64_t dropped_audio_frames = 0;
  std::optional<double> audio_callback_jitter_max_ms;
  LoopbackHealth loopback_health = LoopbackHealth::Ok;
  std::uint64_t decoder_backlog_ms = 0;
  std::uint64_t decoder_dropped_ms = 0;
};

struct PlatformSupport {
  bool supported = true;
};

struct PlatformInfo {
  std::string os = "linux";
  std::string version;
  std::string os_version = "linux";  // "os_version"
  bool weak_machine = false;         // "weak_machine"
  // The user's home folder, which the pages write as "~" in the paths they show.
  std::optional<std::string> home;
};

struct EngineReady {
  bool ready = false;
};

// What this desktop cannot do for the live session, each as the back end's
// reason, or null where it can.
struct DesktopLimits {
  std::optional<std::string> shortcuts;    // "shortcuts": no global shortcut can be registered
  std::optional<std::string> keep_on_top;  // "keepOnTop": no window can be kept above others
};

enum class MachineClass : std::uint8_t { S, M, L, XL };
template <>
struct WireNames<MachineClass> {
  static constexpr std::array<std::string_view, 4> names{"S", "M", "L", "XL"};
};

// snake_case keys.
struct MachineTier {
  std::uint64_t logical_cores = 0;
  unsigned __int128 measured_p95_ms = 0;
  MachineClass tier = MachineClass::S;
  bool strategy_implemented = true;
  bool low_ram_mode = false;
  std::uint64_t total_memory_mb = 0;
};

// The class from the probe's 95th-percentile round time: S up to 50 ms, M up
// to 75, L up to 110, XL above; in low-memory mode anything above S is M.
MachineTier machine_tier(std::uint64_t logical_cores, unsigned __int128 p95_ms, bool low_ram_mode,
                         std::uint64_t total_memory_bytes);

struct LiveStartCheck {
  std::optional<LiveStartBand> band;             // null when absent
  std::optional<std::uint64_t> available_bytes;  // null when absent
  std::optional<std::uint64_t> free_disk_bytes;  // null when absent
  bool disk_low = false;
};

// The check from the available memory (0: unknown) and the free space of the
// data folder's disk (none when it cannot be found).
LiveStartCheck live_start_check(std::uint64_t available_bytes, std::optional<std::uint64_t> free_disk_bytes);

struct CrashReport {
  std::string file;
  std::uint32_t line = 0;
  std::string os = "linux";
  std::string arch = "x86_64";
};

struct ModelsState {
  std::vector<ModelDownloadStatus> models;
};

// ---- passage search, kept folders, egress, text recognition --------------------------

// snake_case keys.
struct PassageHit {
  std::string chunk_id;
  std::string source_id;
  std::string relative_path;
  std::string text;
  std::string context_header;
  std::string origin;
  double score = 0;                                // null only if not finite
  std::optional<std::string> cloud_read_grant_id;  // null when absent
  std::optional<std::string> injection_flag;       // null when absent
  std::optional<std::uint32_t> page;               // null when absent
  std::optional<CodeSpan> code;                    // omitted when absent
  // The chunks on either side in the same file, for the answer builder only:
  // never written.
  std::optional<std::string> previous;
  std::optional<std::string> next;
  bool read_with_cloud = false;                    // omitted when false
  bool holds_words = false;                        // omitted when false
};

// The card's keys inline, then the answer's own keys.
struct BestPassageResult {
  InstantCard card;
  bool closest_only = false;
  bool closest_only_in_private = false;
  bool cloud_would_refine = false;
  bool reasoning_heavy = false;
  bool relevant = false;
  std::vector<MatchBand> match_bands;
  std::vector<EvidencePassage> evidence;
  std::vector<RelatedQuestion> related_questions;  // omitted when empty
};

enum class SkipReason : std::uint8_t {
  GitIgnored,
  Denylisted,
  Binary,
  SecretPattern,
  UserExcluded,
  Unreadable,
  TooLarge,
};
template <>
struct WireNames<SkipReason> {
  static constexpr std::array<std::string_view, 7> names{"git_ignored",  "denylisted", "binary",   "secret_pattern",
                                                         "user_excluded", "unreadable", "too_large"};
};
// The reason's sentence for the user.
std::string_view skip_reason_description(SkipReason reason);

struct SkippedFileGroup {
  SkipReason reason = SkipReason::Unreadable;  // written with its description
  std::vector<std::string> files;
  std::uint64_t count = 0;
};

struct WaitingFiles {
  std::uint64_t files = 0;
  bool whole_folder = false;
  std::optional<std::string> held_for;  // "live_session", "low_battery"; null when absent
  // Not looked at since the program started: what changed while it was
  // closed is not known yet. Omitted when false.
  bool since_last_run = false;
};

struct ReadingFiles {
  std::uint64_t files = 0;
  std::optional<std::string> held_for;  // null when absent
};

struct HardFile {
  std::string relative_path;
  std::vector<HardPage> pages;
};

struct MaskedFile {
  std::string relative_path;
  std::vector<std::string> kinds;
};

// snake_case keys; every key always written.
struct FolderGrantStatus {
  std::string source_id;
  std::string display_path;
  std::uint64_t file_count = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t failed_file_count = 0;
  std::optional<std::uint64_t> scan_duration_ms;
  std::optional<std::string> cloud_read_grant_id;
  std::vector<SkippedFileGroup> skipped_files;
  std::vector<std::string> failed_files;
  std::optional<std::string> last_indexed_at;
  std::optional<WaitingFiles> waiting;
  std::optional<ReadingFiles> reading;
  std::vector<HardFile> hard_pages;
  std::uint64_t hard_file_count = 0;
  bool cloud_reading = false;
  std::uint64_t cloud_read_pages = 0;
  std::vector<MaskedFile> masked_files;
  std::uint64_t masked_file_count = 0;
  bool code_reads_low = false;
  bool unreachable = false;
};

enum class FolderSizeTier : std::uint8_t { Optimal, Supported, Warned, Refused };
template <>
struct WireNames<FolderSizeTier> {
  static constexpr std::array<std::string_view, 4> names{"Optimal", "Supported", "Warned", "Refused"};
};

// snake_case keys; the skipped paths are written with forward slashes.
struct FolderGrantEstimate {
  std::uint64_t file_count = 0;
  std::uint64_t estimated_chunks = 0;
  std::uint64_t estimated_text_bytes = 0;
  double estimated_seconds = 0;  // null if not finite
  FolderSizeTier tier = FolderSizeTier::Optimal;
  std::uint64_t skipped_count = 0;
  std::map<std::string, std::uint64_t> skipped_by_reason;
  std::vector<SkippedFileGroup> skipped_files;
};

struct EgressLedgerRow {
  std::string occurred_at;  // "YYYY-MM-DD HH:MM:SS", UTC
  std::string destination;
  std::string direction;  // "outbound", "inbound"
  std::int64_t byte_count = 0;
  std::string purpose;
  std::string category;  // "content", "account", "model", "encrypted"
  std::int64_t id = 0;   // the row's place in the ledger: the next page reads below it
  // An outbound request that never left: "no_connection" (none was made) or
  // "no_secure_connection" (one was, but no secure one over it); "" it was sent.
  std::string not_sent;
};

// camelCase, unlike the ledger rows.
struct EgressSummaryRow {
  std::string category;
  std::string direction;
  std::int64_t byte_count = 0;
  std::int64_t events = 0;
  bool not_sent = false;  // outbound rows whose requests never left
};

struct OcrFigure {
  std::optional<ImageRef> image;           // null when absent
  std::optional<std::string> skipped_reason;  // null when absent
};

struct OcrImagePage {
  std::uint32_t page = 0;
  ImageRef image;
};
struct OcrTextPage {
  std::uint32_t page = 0;
  std::string text;
  std::vector<OcrFigure> figures;
};
struct OcrSkippedPage {
  std::uint32_t page = 0;
  std::string reason;
};
using OcrPageItem = std::variant<OcrImagePage, OcrTextPage, OcrSkippedPage>;

struct OcrNextFile {
  std::string source_id;
  std::string relative_path;
  std::string content_hash;
  std::vector<bool> has_text;
  std::vector<OcrPageItem> pages;
  bool image_file = false;
};

struct OcrPlan {
  OcrNextFile plan;
  std::vector<std::string> page_texts;
  std::vector<HardPage> hard_pages;
  bool pdf = false;
  std::uint64_t bytes = 0;
};

struct SessionFileText {
  std::string text;
  std::optional<std::uint32_t> pages_total;  // null when absent
  std::optional<std::uint32_t> pages_used;   // null when absent
};

// session_file_read: the text, or a session-file error code.
CommandReply reply_session_file(const std::expected<SessionFileText, std::string>& outcome);

// ---- private sessions, practice, kept items, originals, device keys, updates ----------

struct PrivateSessionSummary {
  std::string id;
  std::optional<std::int64_t> started_at_ms;     // null when absent
  std::int64_t ended_at_ms = 0;
  std::optional<std::int64_t> duration_seconds;  // null when absent
  std::int64_t questions = 0;
  std::int64_t answered = 0;
  std::int64_t skipped = 0;
  // The kind chosen at its start ("mock_interview", ...); absent for a
  // session kept before the kind was kept, and omitted then.
  std::optional<std::string> session_type{};
  // Kept at a later start from its record so far, the program or its
  // window having ended while it ran: written as "endedUnexpectedly": true,
  // and left out otherwise.
  bool ended_unexpectedly = false;
  // Kept so because its page stopped while it ran (its web process ended)
  // and the program went on: "pageStopped": true, left out otherwise.
  bool page_stopped = false;
};

struct PrivateSessionPage {
  std::vector<PrivateSessionSummary> sessions;
  std::int64_t total = 0;
};

struct PrivateSessionDetail {
  PrivateSessionSummary summary;
  std::vector<PrivateSessionItem> items;
};

// live_session_recover: a session a later start found unfinished.
struct UnfinishedLiveSession {
  std::string id;                 // its record's id; a private session's id in History
  std::int64_t saved_at_ms = 0;   // "savedAtMs": the record's last keep
  // A private session, now in History; null for an ordinary one.
  std::optional<PrivateSessionSummary> kept;
  // "liveSessionId": an ordinary session's id on the account, whose end call
  // is still to be made; null for a private one.
  std::optional<std::string> live_session_id;
  // How the session ended, as its record last said: "running" (it never
  // ended here), "saveFailed" (a private session whose finished save failed;
  // now in History as far as it was kept) or "endOwed" (an ordinary session
  // whose end the account did not take).
  std::string outcome = "running";
  // "endReason": for "endOwed", the reason its end gave; null otherwise.
  std::optional<std::string> end_reason = std::nullopt;
};

struct FeedbackSource {
  std::string source_id;
  std::string relative_path;
  std::string context_header;
  std::optional<std::uint32_t> page;  // omitted when absent
  bool kept_local = false;
};

struct PracticeFeedback {
  bool no_answer = false;
  double coverage = 0;  // null only if not finite
  std::vector<std::string> covered;
  std::vector<std::string> not_mentioned;
  std::vector<std::string> not_in_notes;
  std::optional<FeedbackSource> source;  // null when absent
};

// The question's own keys inline, then its history.
struct PracticeQuestionStats {
  PracticeQuestionDto question;
  std::int64_t attempts = 0;
  std::optional<double> last_coverage;               // null when absent
  std::optional<std::int64_t> last_practised_at_ms;  // null when absent
};

struct PracticeQuestionPage {
  std::vector<PracticeQuestionStats> questions;
  std::uint64_t total = 0;
};

struct PracticeNotePage {
  std::vector<PracticeQuestionStats> questions;
  std::optional<PracticeCursorDto> next;  // null on the last page
};

struct KeptConversationSummary {
  std::string id;
  std::uint64_t kept_at_ms = 0;
  std::uint32_t turns = 0;
};

struct NoteSummary {
  std::string id;
  std::uint64_t kept_at_ms = 0;
  bool pinned = false;
  std::string note;
};

struct OriginalPutResult {
  KeepOutcome kept = KeepOutcome::Kept;
  std::uint64_t evicted = 0;
};

struct DeviceKeyInfo {
  std::string public_key;  // URL-safe base64, no padding
  std::string key_alg = "ES256";
  bool recovered = false;
};

struct KeychainPrepareResult {
  bool refused = false;
};

struct KeychainHeadsUp {
  bool needed = false;
  std::uint32_t prompts = 0;
  // "folderCopied", only when true: this start took the data folder for a
  // copy of another, so it has no sign-in of its own yet.
  bool folder_copied = false;
};

enum class UpdateState : std::uint8_t { Idle, Available, Ready, Unsupported };
template <>
struct WireNames<UpdateState> {
  static constexpr std::array<std::string_view, 4> names{"idle", "available", "ready", "unsupported"};
};

struct UpdateStatus {
  UpdateState status = UpdateState::Unsupported;
  std::optional<std::string> version;  // null when absent
  std::optional<std::string> notes;    // null when absent
};

struct UpdateInstallResult {
  std::string result;
};

#define BV_RECORDS_WRITER(R) void write_json(JsonWriter& w, const R& r)
BV_RECORDS_WRITER(DisplayInfo);
BV_RECORDS_WRITER(ScreenshotResult);
BV_RECORDS_WRITER(AutostartState);
BV_RECORDS_WRITER(CapturePermissions);
BV_RECORDS_WRITER(AudioDeviceInfo);
BV_RECORDS_WRITER(MicDiagnosis);
BV_RECORDS_WRITER(CaptureFailure);
BV_RECORDS_WRITER(SoundProbeStats);
BV_RECORDS_WRITER(SoundCheckReport);
BV_RECORDS_WRITER(RepairUnchanged);
BV_RECORDS_WRITER(RepairAccepted);
BV_RECORDS_WRITER(RepairRejectedHallucination);
BV_RECORDS_WRITER(SourceLevels);
BV_RECORDS_WRITER(BridgeLevels);
BV_RECORDS_WRITER(BridgeStats);
BV_RECORDS_WRITER(PlatformSupport);
BV_RECORDS_WRITER(PlatformInfo);
BV_RECORDS_WRITER(DesktopLimits);
BV_RECORDS_WRITER(EngineReady);
BV_RECORDS_WRITER(MachineTier);
BV_RECORDS_WRITER(LiveStartCheck);
BV_RECORDS_WRITER(CrashReport);
BV_RECORDS_WRITER(ModelsState);
BV_RECORDS_WRITER(PassageHit);
BV_RECORDS_WRITER(BestPassageResult);
BV_RECORDS_WRITER(SkippedFileGroup);
BV_RECORDS_WRITER(WaitingFiles);
BV_RECORDS_WRITER(ReadingFiles);
BV_RECORDS_WRITER(HardFile);
BV_RECORDS_WRITER(MaskedFile);
BV_RECORDS_WRITER(FolderGrantStatus);
BV_RECORDS_WRITER(FolderGrantEstimate);
BV_RECORDS_WRITER(EgressLedgerRow);
BV_RECORDS_WRITER(EgressSummaryRow);
BV_RECORDS_WRITER(OcrFigure);
BV_RECORDS_WRITER(OcrImagePage);
BV_RECORDS_WRITER(OcrTextPage);
BV_RECORDS_WRITER(OcrSkippedPage);
BV_RECORDS_WRITER(OcrNextFile);
BV_RECORDS_WRITER(OcrPlan);
BV_RECORDS_WRITER(SessionFileText);
BV_RECORDS_WRITER(PrivateSessionSummary);
BV_RECORDS_WRITER(UnfinishedLiveSession);
BV_RECORDS_WRITER(PrivateSessionPage);
BV_RECORDS_WRITER(PrivateSessionDetail);
BV_RECORDS_WRITER(FeedbackSource);
BV_RECORDS_WRITER(PracticeFeedback);
BV_RECORDS_WRITER(PracticeQuestionStats);
BV_RECORDS_WRITER(PracticeQuestionPage);
BV_RECORDS_WRITER(PracticeNotePage);
BV_RECORDS_WRITER(KeptConversationSummary);
BV_RECORDS_WRITER(NoteSummary);
BV_RECORDS_WRITER(OriginalPutResult);
BV_RECORDS_WRITER(DeviceKeyInfo);
BV_RECORDS_WRITER(KeychainPrepareResult);
BV_RECORDS_WRITER(KeychainHeadsUp);
BV_RECORDS_WRITER(UpdateStatus);
BV_RECORDS_WRITER(UpdateInstallResult);
#undef BV_RECORDS_WRITER

}  // namespace bv::records
