#include "records/events.hpp"

#include <fmt/format.h>

namespace bv::records {
namespace {

void kind(JsonWriter& w, std::string_view name) { field(w, "kind", name); }

}  // namespace

void write_json(JsonWriter& w, const TranscriptInterim& r) {
  w.begin_object();
  kind(w, "interim");
  field(w, "source", r.source);
  field(w, "text", r.text);
  field(w, "tMicros", r.t_micros);
  w.end_object();
}

void write_json(JsonWriter& w, const TranscriptFinal& r) {
  w.begin_object();
  kind(w, "final");
  field(w, "source", r.source);
  field(w, "text", r.text);
  field(w, "tMicros", r.t_micros);
  std::optional<std::int64_t> start, end;
  if (r.span) {
    start = r.span->start_micros;
    end = r.span->end_micros;
  }
  field(w, "spanStartMicros", start);
  field(w, "spanEndMicros", end);
  w.end_object();
}

void write_json(JsonWriter& w, const TranscriptTurn& r) {
  w.begin_object();
  kind(w, "turn");
  field(w, "source", r.source);
  w.end_object();
}

void write_json(JsonWriter& w, const TranscriptError& r) {
  w.begin_object();
  kind(w, "error");
  field(w, "message", r.message);
  w.end_object();
}

void write_json(JsonWriter& w, const TranscriptTierChange& r) {
  w.begin_object();
  kind(w, "tier");
  field(w, "tier", r.tier);
  field(w, "reason", r.reason);
  w.end_object();
}

void write_json(JsonWriter& w, const TranscriptReconnecting& r) {
  w.begin_object();
  kind(w, "reconnecting");
  field(w, "reason", r.reason);
  w.end_object();
}

void write_json(JsonWriter& w, const EndOfTurn& r) {
  w.begin_object();
  kind(w, "end_of_turn");
  field(w, "source", r.source);
  field(w, "reason", r.reason);
  field(w, "eotLatencyMicros", r.eot_latency_micros);
  w.end_object();
}

void write_json(JsonWriter& w, const FinalSettled& r) {
  w.begin_object();
  kind(w, "final_settled");
  field(w, "source", r.source);
  field(w, "finalLatencyMicros", r.final_latency_micros);
  w.end_object();
}

void write_json(JsonWriter& w, const SpeculativeRetrievalPayload& r) {
  w.begin_object();
  field(w, "source", r.source);
  field(w, "text", r.text);
  field(w, "chunkIds", r.chunk_ids);
  w.end_object();
}

void write_json(JsonWriter& w, const QuestionCascadePayload& r) {
  w.begin_object();
  field(w, "source", r.source);
  field(w, "text", r.text);
  field(w, "verdict", r.verdict);
  w.end_object();
}

void write_json(JsonWriter& w, const QuestionTriggered& r) {
  w.begin_object();
  kind(w, "triggered");
  field(w, "source", r.source);
  field(w, "text", r.text);
  field(w, "normalizedText", r.normalized_text);
  field(w, "correlationId", r.correlation_id);
  field_if(w, "repeatOf", r.repeat_of);
  field(w, "relation", r.relation);
  field_if_any(w, "relatedIds", r.related_ids);
  field_if_true(w, "unsure", r.unsure);
  w.end_object();
}

void write_json(JsonWriter& w, const QuestionSuppressed& r) {
  w.begin_object();
  kind(w, "suppressed");
  field(w, "source", r.source);
  field(w, "text", r.text);
  field(w, "reason", r.reason);
  field_if(w, "duplicateOf", r.duplicate_of);
  w.end_object();
}

void write_json(JsonWriter& w, const LiveInactivityPayload& r) {
  w.begin_object();
  field(w, "kind", r.kind);
  field_if(w, "secondsLeft", r.seconds_left);
  w.end_object();
}

void write_json(JsonWriter& w, const CloudTokenRequestPayload& r) {
  w.begin_object();
  field(w, "provider", r.provider);
  w.end_object();
}

void write_json(JsonWriter& w, const CloudUsagePayload& r) {
  w.begin_object();
  field(w, "reportId", r.report_id);
  field(w, "seconds", r.seconds);
  field(w, "provider", r.provider);
  w.end_object();
}

std::string cloud_usage_report_id(unsigned __int128 session_id, std::uint64_t counter) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), kHex[static_cast<unsigned>(session_id & 0xf)]);
    session_id >>= 4;
  } while (session_id != 0);
  return fmt::format("{}-{}", hex, counter);
}

void write_json(JsonWriter& w, const SpaceShortfall& r) {
  w.begin_object();
  field(w, "needBytes", r.need_bytes);
  field(w, "freeBytes", r.free_bytes);
  w.end_object();
}

void write_json(JsonWriter& w, const SpeechModelStatus& r) {
  w.begin_object();
  field(w, "status", r.status);
  field(w, "sizeBytes", r.size_bytes);
  field(w, "doneBytes", r.done_bytes);
  field_if(w, "noSpace", r.no_space);
  field_if(w, "failure", r.failure);
  w.end_object();
}

void write_json(JsonWriter& w, const ModelDownloadStatus& r) {
  w.begin_object();
  field(w, "id", r.id);
  field(w, "status", r.status);
  field(w, "sizeBytes", r.size_bytes);
  field(w, "doneBytes", r.done_bytes);
  field(w, "totalBytes", r.total_bytes);
  field_if(w, "noSpace", r.no_space);
  field_if_true(w, "certRefused", r.cert_refused);
  field_if_true(w, "viaOsRoots", r.via_os_roots);
  field_if(w, "failure", r.failure);
  field_if(w, "retryAtMs", r.retry_at_ms);
  field_if_true(w, "notInThisVersion", r.not_in_this_version);
  field_if_true(w, "damaged", r.damaged);
  w.end_object();
}

void write_json(JsonWriter& w, const ModelsNeededPayload& r) {
  w.begin_object();
  field(w, "id", r.id);
  w.end_object();
}

void write_json(JsonWriter& w, const RssSample& r) {
  w.begin_object();
  field(w, "rssBytes", r.rss_bytes);
  field(w, "growthBytesPerHour", r.growth_bytes_per_hour);
  field(w, "state", r.state);
  field(w, "ramClass", r.ram_class);
  w.end_object();
}

void write_json(JsonWriter& w, const MemoryElasticityPayload& r) {
  w.begin_object();
  field(w, "level", r.level);
  field(w, "previousLevel", r.previous_level);
  field(w, "availableBytes", r.available_bytes);
  field(w, "rerankerShed", r.reranker_shed);
  w.end_object();
}

void write_json(JsonWriter& w, const ModelsResident& r) {
  w.begin_object();
  field(w, "embedder", r.embedder);
  field(w, "reranker", r.reranker);
  field(w, "answerCheck", r.answer_check);
  field(w, "vad", r.vad);
  field(w, "asr", r.asr);
  w.end_object();
}

void write_json(JsonWriter& w, const ModelLoadStats& r) {
  w.begin_object();
  field(w, "longestLoadMs", r.longest_load_ms);
  field(w, "quickReloads", r.quick_reloads);
  w.end_object();
}

void write_json(JsonWriter& w, const ModelLoads& r) {
  w.begin_object();
  field(w, "embedder", r.embedder);
  field(w, "reranker", r.reranker);
  field(w, "answerCheck", r.answer_check);
  w.end_object();
}

void write_json(JsonWriter& w, const ResourceSample& r) {
  w.begin_object();
  field(w, "cpuPercent", r.cpu_percent);
  field(w, "lowRamMode", r.low_ram_mode);
  field(w, "modelsResident", r.models_resident);
  field(w, "modelLoads", r.model_loads);
  w.end_object();
}

void write_json(JsonWriter& w, const FolderIndexProgress& r) {
  w.begin_object();
  field(w, "sourceId", r.source_id);
  field(w, "filesDone", r.files_done);
  field(w, "filesTotal", r.files_total);
  field(w, "percent", r.percent);
  field(w, "secondsLeft", r.seconds_left);
  w.end_object();
}

void write_json(JsonWriter& w, const FolderIndexPaused& r) {
  w.begin_object();
  field(w, "sourceId", r.source_id);
  field(w, "paused", r.paused);
  field(w, "reason", r.reason);
  w.end_object();
}

void write_json(JsonWriter& w, const FolderReindexBatch& r) {
  w.begin_object();
  field(w, "latencyMs", r.latency_ms);
  field(w, "syncLagMs", r.sync_lag_ms);
  w.end_object();
}

void write_json(JsonWriter& w, const FolderCatchUp& r) {
  w.begin_object();
  field(w, "reason", r.reason);
  w.end_object();
}

EventTarget event_target(std::string_view event_name) {
  if (event_name == event::kLiveShortcut) return EventTarget::MainWindow;
  if (event_name == event::kLiveCompactState || event_name == event::kLiveCompactClickThrough) {
    return EventTarget::CompactWindow;
  }
  return EventTarget::AllWindows;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace bv::records
