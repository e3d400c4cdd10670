#include "records/answer.hpp"

namespace bv::records {

std::vector<MatchBand> match_bands_from(const std::vector<std::pair<std::string, std::uint8_t>>& strengths) {
  std::vector<MatchBand> bands;
  bands.reserve(strengths.size());
  for (const auto& [id, strength] : strengths) {
    MatchStrength band = strength == 0 ? MatchStrength::Strong : strength == 1 ? MatchStrength::Good : MatchStrength::Weak;
    bands.push_back({id, band});
  }
  return bands;
}

void write_json(JsonWriter& w, const CodeSpan& r) {
  w.begin_object();
  field(w, "language", r.language);
  field(w, "lineStart", r.line_start);
  field(w, "lineEnd", r.line_end);
  w.end_object();
}

void write_instant_card_keys(JsonWriter& w, const InstantCard& r) {
  field(w, "chunkId", r.chunk_id);
  field(w, "text", r.text);
  field(w, "contextHeader", r.context_header);
  field(w, "passage", r.passage);
  field(w, "keptLocal", r.kept_local);
  field(w, "relativePath", r.relative_path);
  field(w, "sourceId", r.source_id);
  field(w, "cloudRead", r.cloud_read);
  field_if(w, "cloudReadGrantId", r.cloud_read_grant_id);
  field_if(w, "page", r.page);
  field_if(w, "code", r.code);
  field_if_true(w, "readWithCloud", r.read_with_cloud);
  if (r.bridge) field(w, "bridge", *r.bridge);
  field_if(w, "olderVersion", r.older_version);
}

void write_json(JsonWriter& w, const InstantCard& r) {
  w.begin_object();
  write_instant_card_keys(w, r);
  w.end_object();
}

void write_json(JsonWriter& w, const EvidencePassage& r) {
  w.begin_object();
  field(w, "chunkId", r.chunk_id);
  field(w, "text", r.text);
  field(w, "contextHeader", r.context_header);
  field(w, "origin", r.origin);
  field_if(w, "sourceId", r.source_id);
  field_if(w, "grantId", r.grant_id);
  field(w, "relativePath", r.relative_path);
  field_if(w, "page", r.page);
  field_if(w, "code", r.code);
  field_if_true(w, "readWithCloud", r.read_with_cloud);
  w.end_object();
}

void write_json(JsonWriter& w, const MatchBand& r) {
  w.begin_object();
  field(w, "chunkId", r.chunk_id);
  field(w, "band", r.band);
  w.end_object();
}

void write_json(JsonWriter& w, const RelatedQuestion& r) {
  w.begin_object();
  field(w, "text", r.text);
  field(w, "relativePath", r.relative_path);
  field(w, "mayLeave", r.may_leave);
  w.end_object();
}

void write_json(JsonWriter& w, const LatencyMarks& r) {
  w.begin_object();
  field(w, "t2Final", r.t2_final);
  field(w, "t3CascadeResolved", r.t3_cascade_resolved);
  field(w, "t3TriggerResolved", r.t3_trigger_resolved);
  field(w, "t4RetrievalStarted", r.t4_retrieval_started);
  field(w, "t5RetrievalAndRouteDone", r.t5_retrieval_and_route_done);
  w.end_object();
}

void write_json(JsonWriter& w, const LiveAnswerContextPayload& r) {
  w.begin_object();
  field(w, "source", r.source);
  field(w, "normalizedText", r.normalized_text);
  field_if(w, "searchedAs", r.searched_as);
  field_if(w, "askedAs", r.asked_as);
  field(w, "correlationId", r.correlation_id);
  field(w, "evidence", r.evidence);
  field(w, "matchBands", r.match_bands);
  field(w, "candidateKeyterms", r.candidate_keyterms);
  field(w, "retrievedTitles", r.retrieved_titles);
  field(w, "needsRepair", r.needs_repair);
  field(w, "instantCard", r.instant_card);
  field(w, "closestOnly", r.closest_only);
  field_if_any(w, "relatedQuestions", r.related_questions);
  field(w, "closestOnlyInPrivate", r.closest_only_in_private);
  field(w, "answerPath", r.answer_path);
  field(w, "reasoningHeavy", r.reasoning_heavy);
  field(w, "retrievalConfidence", r.retrieval_confidence);
  field(w, "retrievalConfidenceMarginal", r.retrieval_confidence_marginal);
  field(w, "latencyMarks", r.latency_marks);
  w.end_object();
}

}  // namespace bv::records
