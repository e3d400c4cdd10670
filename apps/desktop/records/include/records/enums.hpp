#pragma once
// Enumerations that cross to and from the front end, with their wire names in
// discriminant order. Each is written as a JSON string (write_value) and, where
// an argument carries it, decoded by decode<E>.
#include <array>
#include <cstdint>
#include <string_view>

#include "kept-conversations/kept_index.hpp"
#include "records/decode.hpp"

namespace bv::records {

#define BV_RECORDS_WIRE_NAMES(Enum, ...)                                             \
  template <>                                                                        \
  struct WireNames<Enum> {                                                           \
    static constexpr std::array names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// ---- sent to the front end ------------------------------------------------------

enum class AudioSource : std::uint8_t { Mic, Loopback };
enum class TranscriptTier : std::uint8_t { Cloud, Local };
enum class EndpointReason : std::uint8_t { ProviderSignal, Semantic, FixedTimer };
enum class QuestionVerdict : std::uint8_t { LikelyQuestion, LikelyNotQuestion, Uncertain };
enum class QuestionRelation : std::uint8_t { New, Repeat, Clarifies, FollowsUp };
enum class SuppressReason : std::uint8_t {
  SourceNotEligible,
  Duplicate,
  Cooldown,
  Incomplete,
  Rhetorical,
  DirectedAtUser,
  BudgetExhausted,
  LowConfidence,
};
enum class AnswerPath : std::uint8_t { InstantOnly, InstantThenRefine, KeptLocalOnly };
enum class MatchStrength : std::uint8_t { Strong, Good, Weak };
enum class ModelId : std::uint8_t { Embedder, Reranker, AnswerCheck, RepeatCheck, MultilingualRerank };
// Checking: its files are here with their pinned sizes, their digests not
// yet checked (at start, in the background).
enum class ModelDownloadState : std::uint8_t { Ready, Downloading, Waiting, Failed, Checking };
enum class SpeechModelState : std::uint8_t { Missing, Downloading, Ready, Failed, NoSpace };
// Why a model download failed: no server could be reached, a server answered
// with an error, the bytes did not match their pin, the disk is full.
enum class DownloadFailure : std::uint8_t { Offline, Server, Checksum, DiskFull };
enum class LoopbackHealth : std::uint8_t { Ok, Listening, SuspectSilent };
enum class PermissionState : std::uint8_t { Granted, Denied, NotDetermined, Unknown, NotRequired };
enum class KeepOutcome : std::uint8_t { Kept, TooLarge, Full, NoSecureStore };
enum class LiveStartBand : std::uint8_t { Floor, Advisory };
enum class CaptureStatus : std::uint8_t { None, NoDevice, Busy, OpenFailed, Disconnected, StreamError, NoSoundServer };
// The result of disk_encryption_status is this one text.
enum class DiskEncryptionStatus : std::uint8_t { On, Off, Unknown };

BV_RECORDS_WIRE_NAMES(AudioSource, "mic", "loopback");
BV_RECORDS_WIRE_NAMES(TranscriptTier, "cloud", "local");
BV_RECORDS_WIRE_NAMES(EndpointReason, "provider_signal", "semantic", "fixed_timer");
BV_RECORDS_WIRE_NAMES(QuestionVerdict, "likely_question", "likely_not_question", "uncertain");
BV_RECORDS_WIRE_NAMES(QuestionRelation, "new", "repeat", "clarifies", "follows_up");
BV_RECORDS_WIRE_NAMES(SuppressReason, "source_not_eligible", "duplicate", "cooldown", "incomplete", "rhetorical",
                      "directed_at_user", "budget_exhausted", "low_confidence");
BV_RECORDS_WIRE_NAMES(AnswerPath, "instant_only", "instant_then_refine", "kept_local_only");
BV_RECORDS_WIRE_NAMES(MatchStrength, "strong", "good", "weak");
BV_RECORDS_WIRE_NAMES(ModelId, "embedder", "reranker", "answer_check", "repeat_check", "multilingual_rerank");
BV_RECORDS_WIRE_NAMES(ModelDownloadState, "ready", "downloading", "waiting", "failed", "checking");
BV_RECORDS_WIRE_NAMES(SpeechModelState, "missing", "downloading", "ready", "failed", "nospace");
BV_RECORDS_WIRE_NAMES(DownloadFailure, "offline", "server", "checksum", "disk_full");
BV_RECORDS_WIRE_NAMES(LoopbackHealth, "ok", "listening", "suspect_silent");
BV_RECORDS_WIRE_NAMES(PermissionState, "granted", "denied", "not_determined", "unknown", "not_required");
BV_RECORDS_WIRE_NAMES(KeepOutcome, "kept", "too_large", "full", "no_secure_store");
BV_RECORDS_WIRE_NAMES(LiveStartBand, "floor", "advisory");
BV_RECORDS_WIRE_NAMES(CaptureStatus, "none", "no_device", "busy", "open_failed", "disconnected", "stream_error",
                      "no_sound_server");
BV_RECORDS_WIRE_NAMES(DiskEncryptionStatus, "on", "off", "unknown");

// ---- carried by command arguments only ------------------------------------------

enum class MicQuestionsArg : std::uint8_t { All, ClarifyOnly, Off };
enum class SessionShapeArg : std::uint8_t { Interview, Live };
enum class PrivacySettingsTarget : std::uint8_t { Microphone, SystemAudio, SoundInput, SoundOutput };

BV_RECORDS_WIRE_NAMES(MicQuestionsArg, "all", "clarify_only", "off");
BV_RECORDS_WIRE_NAMES(SessionShapeArg, "interview", "live");
BV_RECORDS_WIRE_NAMES(PrivacySettingsTarget, "microphone", "system_audio", "sound_input", "sound_output");

// ---- the kinds of kept items (their index file) ---------------------------------

// The kept store's own kinds, written by the names its index uses.
using KeptKind = kept_conversations::KeptKind;
BV_RECORDS_WIRE_NAMES(KeptKind, "conversation", "screenshot", "note");

#undef BV_RECORDS_WIRE_NAMES

}  // namespace bv::records
