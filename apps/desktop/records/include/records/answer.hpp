#pragma once
// The answer card of a live question and the records around it: evidence,
// match bands, related questions and latency marks. The card and its
// neighbours also appear in the best-passage result.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/enums.hpp"
#include "records/writer.hpp"

namespace bv::records {

struct CodeSpan {
  std::string language;
  std::uint32_t line_start = 0;  // "lineStart"
  std::uint32_t line_end = 0;    // "lineEnd"
};

struct InstantCard {
  std::string chunk_id;
  std::string text;
  std::string context_header;
  std::string passage;
  bool kept_local = false;
  std::string relative_path;
  std::string source_id;
  bool cloud_read = false;
  std::optional<std::string> cloud_read_grant_id;  // omitted when absent
  std::optional<std::uint32_t> page;               // omitted when absent
  std::optional<CodeSpan> code;                    // omitted when absent
  bool read_with_cloud = false;                    // omitted when false
  std::shared_ptr<const InstantCard> bridge;       // omitted when absent; same form, may nest
  std::optional<std::string> older_version;        // omitted when absent
};

struct EvidencePassage {
  std::string chunk_id;
  std::string text;
  std::string context_header;
  std::string origin;
  std::optional<std::string> source_id;  // omitted when absent
  std::optional<std::string> grant_id;   // omitted when absent
  std::string relative_path;
  std::optional<std::uint32_t> page;  // omitted when absent
  std::optional<CodeSpan> code;       // omitted when absent
  bool read_with_cloud = false;       // omitted when false
};

struct MatchBand {
  std::string chunk_id;
  MatchStrength band = MatchStrength::Strong;
};

struct RelatedQuestion {
  std::string text;
  std::string relative_path;
  bool may_leave = false;
};

// Moments on the live session's clock, in microseconds.
struct LatencyMarks {
  std::int64_t t2_final = 0;
  std::int64_t t3_cascade_resolved = 0;
  std::int64_t t3_trigger_resolved = 0;
  std::int64_t t4_retrieval_started = 0;
  std::int64_t t5_retrieval_and_route_done = 0;
};

// Payload of "live-answer-context-event".
struct LiveAnswerContextPayload {
  AudioSource source = AudioSource::Mic;
  std::string normalized_text;
  std::optional<std::string> searched_as;  // omitted when absent
  std::optional<std::string> asked_as;     // omitted when absent
  std::string correlation_id;
  std::vector<EvidencePassage> evidence;
  std::vector<MatchBand> match_bands;
  std::vector<std::string> candidate_keyterms;
  std::vector<std::string> retrieved_titles;
  bool needs_repair = false;
  std::optional<InstantCard> instant_card;  // null when absent
  bool closest_only = false;
  std::vector<RelatedQuestion> related_questions;  // omitted when empty
  bool closest_only_in_private = false;
  AnswerPath answer_path = AnswerPath::InstantOnly;
  bool reasoning_heavy = false;
  std::optional<double> retrieval_confidence;  // null when absent or not finite
  bool retrieval_confidence_marginal = false;
  LatencyMarks latency_marks;
};

// Match bands from the answer's (passage id, strength byte) pairs: 0 strong,
// 1 good, anything else weak.
std::vector<MatchBand> match_bands_from(const std::vector<std::pair<std::string, std::uint8_t>>& strengths);

void write_json(JsonWriter& w, const CodeSpan& r);
void write_json(JsonWriter& w, const InstantCard& r);
// The card's keys alone, for records that embed the card inline.
void write_instant_card_keys(JsonWriter& w, const InstantCard& r);
void write_json(JsonWriter& w, const EvidencePassage& r);
void write_json(JsonWriter& w, const MatchBand& r);
void write_json(JsonWriter& w, const RelatedQuestion& r);
void write_json(JsonWriter& w, const LatencyMarks& r);
void write_json(JsonWriter& w, const LiveAnswerContextPayload& r);

}  // namespace bv::records
