// Results of private-session, practice, kept-item, original-document,
// device-key and update commands.
#include "records/results.hpp"

namespace bv::records {
namespace {

void write_summary_keys(JsonWriter& w, const PrivateSessionSummary& r) {
  field(w, "id", r.id);
  field(w, "startedAtMs", r.started_at_ms);
  field(w, "endedAtMs", r.ended_at_ms);
  field(w, "durationSeconds", r.duration_seconds);
  field(w, "questions", r.questions);
  field(w, "answered", r.answered);
  field(w, "skipped", r.skipped);
  field_if(w, "sessionType", r.session_type);
  if (r.ended_unexpectedly) field(w, "endedUnexpectedly", true);
  if (r.page_stopped) field(w, "pageStopped", true);
}

}  // namespace

void write_json(JsonWriter& w, const PrivateSessionSummary& r) {
  w.begin_object();
  write_summary_keys(w, r);
  w.end_object();
}

void write_json(JsonWriter& w, const PrivateSessionPage& r) {
  w.begin_object();
  field(w, "sessions", r.sessions);
  field(w, "total", r.total);
  w.end_object();
}

void write_json(JsonWriter& w, const PrivateSessionDetail& r) {
  w.begin_object();
  write_summary_keys(w, r.summary);
  field(w, "items", r.items);
  w.end_object();
}

void write_json(JsonWriter& w, const UnfinishedLiveSession& r) {
  w.begin_object();
  field(w, "id", r.id);
  field(w, "savedAtMs", r.saved_at_ms);
  field(w, "kept", r.kept);
  field(w, "liveSessionId", r.live_session_id);
  field(w, "outcome", r.outcome);
  field(w, "endReason", r.end_reason);
  w.end_object();
}

void write_json(JsonWriter& w, const FeedbackSource& r) {
  w.begin_object();
  field(w, "sourceId", r.source_id);
  field(w, "relativePath", r.relative_path);
  field(w, "contextHeader", r.context_header);
  field_if(w, "page", r.page);
  field(w, "keptLocal", r.kept_local);
  w.end_object();
}

void write_json(JsonWriter& w, const PracticeFeedback& r) {
  w.begin_object();
  field(w, "noAnswer", r.no_answer);
  field(w, "coverage", r.coverage);
  field(w, "covered", r.covered);
  field(w, "notMentioned", r.not_mentioned);
  field(w, "notInNotes", r.not_in_notes);
  field(w, "source", r.source);
  w.end_object();
}

void write_json(JsonWriter& w, const PracticeQuestionStats& r) {
  w.begin_object();
  write_practice_question_keys(w, r.question);
  field(w, "attempts", r.attempts);
  field(w, "lastCoverage", r.last_coverage);
  field(w, "lastPractisedAtMs", r.last_practised_at_ms);
  w.end_object();
}

void write_json(JsonWriter& w, const PracticeQuestionPage& r) {
  w.begin_object();
  field(w, "questions", r.questions);
  field(w, "total", r.total);
  w.end_object();
}

void write_json(JsonWriter& w, const PracticeNotePage& r) {
  w.begin_object();
  field(w, "questions", r.questions);
  field(w, "next", r.next);
  w.end_object();
}

void write_json(JsonWriter& w, const KeptConversationSummary& r) {
  w.begin_object();
  field(w, "id", r.id);
  field(w, "kept_at_ms", r.kept_at_ms);
  field(w, "turns", r.turns);
  w.end_object();
}

void write_json(JsonWriter& w, const NoteSummary& r) {
  w.begin_object();
  field(w, "id", r.id);
  field(w, "kept_at_ms", r.kept_at_ms);
  field(w, "pinned", r.pinned);
  field(w, "note", r.note);
  w.end_object();
}

void write_json(JsonWriter& w, const OriginalPutResult& r) {
  w.begin_object();
  field(w, "kept", r.kept);
  field(w, "evicted", r.evicted);
  w.end_object();
}

void write_json(JsonWriter& w, const DeviceKeyInfo& r) {
  w.begin_object();
  field(w, "public_key", r.public_key);
  field(w, "key_alg", r.key_alg);
  field(w, "recovered", r.recovered);
  w.end_object();
}

void write_json(JsonWriter& w, const KeychainPrepareResult& r) {
  w.begin_object();
  field(w, "refused", r.refused);
  w.end_object();
}

void write_json(JsonWriter& w, const KeychainHeadsUp& r) {
  w.begin_object();
  field(w, "needed", r.needed);
  field(w, "prompts", r.prompts);
  field_if_true(w, "folderCopied", r.folder_copied);
  w.end_object();
}

void write_json(JsonWriter& w, const UpdateStatus& r) {
  w.begin_object();
  field(w, "status", r.status);
  field(w, "version", r.version);
  field(w, "notes", r.notes);
  w.end_object();
}

void write_json(JsonWriter& w, const UpdateInstallResult& r) {
  w.begin_object();
  field(w, "result", r.result);
  w.end_object();
}

}  // namespace bv::records
