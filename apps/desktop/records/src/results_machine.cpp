// Results of capture, live-session, sound-check and machine commands, and the
// answer of a call.
#include "records/results.hpp"

namespace bv::records {

std::string error_value(std::string_view text) { return to_json(text); }

std::string session_file_error_value(std::string_view code) {
  JsonWriter w;
  w.begin_object();
  field(w, "code", code);
  w.end_object();
  return w.take();
}

CommandReply reply_bytes(const Result<std::vector<std::uint8_t>>& outcome) {
  if (!outcome) return ErrorReply{error_value(outcome.error())};
  return BinaryReply{*outcome};
}

CommandReply reply_session_file(const std::expected<SessionFileText, std::string>& outcome) {
  if (!outcome) return ErrorReply{session_file_error_value(outcome.error())};
  return JsonReply{to_json(*outcome)};
}

void write_json(JsonWriter& w, const DisplayInfo& r) {
  w.begin_object();
  field(w, "id", r.id);
  field(w, "name", r.name);
  field(w, "width", r.width);
  field(w, "height", r.height);
  field(w, "primary", r.primary);
  w.end_object();
}

void write_json(JsonWriter& w, const ScreenshotResult& r) {
  w.begin_object();
  field(w, "image", r.image);
  field(w, "mime", r.mime);
  field(w, "width", r.width);
  field(w, "height", r.height);
  field(w, "bytes", r.bytes);
  field(w, "capture_ms", r.capture_ms);
  field(w, "encode_ms", r.encode_ms);
  w.end_object();
}

void write_json(JsonWriter& w, const AutostartState& r) {
  w.begin_object();
  field(w, "enabled", r.enabled);
  field(w, "offered", r.offered);
  w.end_object();
}

void write_json(JsonWriter& w, const CapturePermissions& r) {
  w.begin_object();
  field(w, "microphone", r.microphone);
  field(w, "system_audio", r.system_audio);
  w.end_object();
}

void write_json(JsonWriter& w, const AudioDeviceInfo& r) {
  w.begin_object();
  field(w, "name", r.name);
  field(w, "volume", r.volume);
  field(w, "muted", r.muted);
  field(w, "virtual", r.is_virtual);
  field(w, "sampleRate", r.sample_rate);
  w.end_object();
}

void write_json(JsonWriter& w, const MicDiagnosis& r) {
  w.begin_object();
  field(w, "permission", r.permission);
  field(w, "inputDevices", r.input_devices);
  field(w, "defaultInput", r.default_input);
  field(w, "failure", r.failure);
  field(w, "restartFailures", r.restart_failures);
  field(w, "loopbackFailure", r.loopback_failure);
  w.end_object();
}

void write_json(JsonWriter& w, const CaptureFailure& r) {
  w.begin_object();
  field(w, "source", r.source);
  field(w, "kind", r.kind);
  w.end_object();
}

void write_json(JsonWriter& w, const SoundProbeStats& r) {
  w.begin_object();
  field(w, "samples", r.samples);
  field(w, "nonzero", r.nonzero);
  field(w, "peak", r.peak);
  field(w, "rms", r.rms);
  field(w, "tone", r.tone);
  w.end_object();
}

void write_json(JsonWriter& w, const SoundCheckReport& r) {
  w.begin_object();
  field(w, "mic", r.mic);
  field(w, "loopback", r.loopback);
  field(w, "micFailure", r.mic_failure);
  field(w, "loopbackFailure", r.loopback_failure);
  field(w, "expired", r.expired);
  field(w, "soundServerFix", r.sound_server_fix);
  field(w, "soundServer", r.sound_server);
  w.end_object();
}

void write_json(JsonWriter& w, const RepairUnchanged&) {
  w.begin_object();
  field(w, "kind", "unchanged");
  w.end_object();
}

void write_json(JsonWriter& w, const RepairAccepted& r) {
  w.begin_object();
  field(w, "kind", "accepted");
  field(w, "repaired", r.repaired);
  w.end_object();
}

void write_json(JsonWriter& w, const RepairRejectedHallucination& r) {
  w.begin_object();
  field(w, "kind", "rejectedHallucination");
  field(w, "reason", r.reason);
  w.end_object();
}

void write_json(JsonWriter& w, const SourceLevels& r) {
  w.begin_object();
  field(w, "levelDbfs", r.level_dbfs);
  field(w, "peak", r.peak);
  field(w, "clippedSamples", r.clipped_samples);
  field(w, "listeningMs", r.listening_ms);
  field(w, "lastSignalAgoMs", r.last_signal_ago_ms);
  field(w, "speechMs", r.speech_ms);
  w.end_object();
}

void write_json(JsonWriter& w, const BridgeLevels& r) {
  w.begin_object();
  field(w, "mic", r.mic);
  field(w, "loopback", r.loopback);
  w.end_object();
}

void write_json(JsonWriter& w, const BridgeStats& r) {
  w.begin_object();
  field(w, "billedSeconds", r.billed_seconds);
  field(w, "speechSeconds", r.speech_seconds);
  field(w, "billedRatio", r.billed_ratio);
  field(w, "framesProcessed", r.frames_processed);
  field(w, "speechRatio", r.speech_ratio);
  field(w, "layer0RejectionRate", r.layer0_rejection_rate);
  field(w, "droppedAudioFrames", r.dropped_audio_frames);
  field(w, "audioCallbackJitterMaxMs", r.audio_callback_jitter_max_ms);
  field(w, "loopbackHealth", r.loopback_health);
  field(w, "decoderBacklogMs", r.decoder_backlog_ms);
  field(w, "decoderDroppedMs", r.decoder_dropped_ms);
  w.end_object();
}

void write_json(JsonWriter& w, const PlatformSupport& r) {
  w.begin_object();
  field(w, "supported", r.supported);
  w.end_object();
}

void write_json(JsonWriter& w, const PlatformInfo& r) {
  w.begin_object();
  field(w, "os", r.os);
  field(w, "version", r.version);
  field(w, "os_version", r.os_version);
  field(w, "weak_machine", r.weak_machine);
  field(w, "home", r.home);
  w.end_object();
}

void write_json(JsonWriter& w, const DesktopLimits& r) {
  w.begin_object();
  field(w, "shortcuts", r.shortcuts);
  field(w, "keepOnTop", r.keep_on_top);
  w.end_object();
}

void write_json(JsonWriter& w, const EngineReady& r) {
  w.begin_object();
  field(w, "ready", r.ready);
  w.end_object();
}

MachineTier machine_tier(std::uint64_t logical_cores, unsigned __int128 p95_ms, bool low_ram_mode,
                         std::uint64_t total_memory_bytes) {
  MachineTier t;
  t.logical_cores = logical_cores;
  t.measured_p95_ms = p95_ms;
  t.tier = p95_ms <= 50 ? MachineClass::S : p95_ms <= 75 ? MachineClass::M : p95_ms <= 110 ? MachineClass::L
                                                                                             : MachineClass::XL;
  if (low_ram_mode && t.tier != MachineClass::S) t.tier = MachineClass::M;
  t.strategy_implemented = t.tier != MachineClass::XL;
  t.low_ram_mode = low_ram_mode;
  t.total_memory_mb = total_memory_bytes >> 20;
  return t;
}

void write_json(JsonWriter& w, const MachineTier& r) {
  w.begin_object();
  field(w, "logical_cores", r.logical_cores);
  field(w, "measured_p95_ms", r.measured_p95_ms);
  field(w, "tier", r.tier);
  field(w, "strategy_implemented", r.strategy_implemented);
  field(w, "low_ram_mode", r.low_ram_mode);
  field(w, "total_memory_mb", r.total_memory_mb);
  w.end_object();
}

LiveStartCheck live_start_check(std::uint64_t available_bytes, std::optional<std::uint64_t> free_disk_bytes) {
  constexpr std::uint64_t kFloor = 858'783'744;     // 819 MiB
  constexpr std::uint64_t kAdvisory = 1'610'612'736;  // 1.5 GiB
  constexpr std::uint64_t kLowDisk = 1'073'741'824;   // 1 GiB
  LiveStartCheck c;
  if (available_bytes != 0) {
    c.available_bytes = available_bytes;
    if (available_bytes < kFloor) c.band = LiveStartBand::Floor;
    else if (available_bytes < kAdvisory) c.band = LiveStartBand::Advisory;
  }
  c.free_disk_bytes = free_disk_bytes;
  c.disk_low = free_disk_bytes.has_value() && *free_disk_bytes < kLowDisk;
  return c;
}

void write_json(JsonWriter& w, const LiveStartCheck& r) {
  w.begin_object();
  field(w, "band", r.band);
  field(w, "availableBytes", r.available_bytes);
  field(w, "freeDiskBytes", r.free_disk_bytes);
  field(w, "diskLow", r.disk_low);
  w.end_object();
}

void write_json(JsonWriter& w, const CrashReport& r) {
  w.begin_object();
  field(w, "file", r.file);
  field(w, "line", r.line);
  field(w, "os", r.os);
  field(w, "arch", r.arch);
  w.end_object();
}

void write_json(JsonWriter& w, const ModelsState& r) {
  w.begin_object();
  field(w, "models", r.models);
  w.end_object();
}

}  // namespace bv::records
