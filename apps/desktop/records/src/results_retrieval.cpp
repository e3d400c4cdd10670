// Results of passage search, kept folders, egress and text-recognition commands.
#include "records/results.hpp"

#include <algorithm>

namespace bv::records {

void write_json(JsonWriter& w, const PassageHit& r) {
  w.begin_object();
  field(w, "chunk_id", r.chunk_id);
  field(w, "source_id", r.source_id);
  field(w, "relative_path", r.relative_path);
  field(w, "text", r.text);
  field(w, "context_header", r.context_header);
  field(w, "origin", r.origin);
  field(w, "score", r.score);
  field(w, "cloud_read_grant_id", r.cloud_read_grant_id);
  field(w, "injection_flag", r.injection_flag);
  field(w, "page", r.page);
  field_if(w, "code", r.code);
  field_if_true(w, "read_with_cloud", r.read_with_cloud);
  field_if_true(w, "holds_words", r.holds_words);
  w.end_object();
}

void write_json(JsonWriter& w, const BestPassageResult& r) {
  w.begin_object();
  write_instant_card_keys(w, r.card);
  field(w, "closestOnly", r.closest_only);
  field(w, "closestOnlyInPrivate", r.closest_only_in_private);
  field(w, "cloudWouldRefine", r.cloud_would_refine);
  field(w, "reasoningHeavy", r.reasoning_heavy);
  field(w, "relevant", r.relevant);
  field(w, "matchBands", r.match_bands);
  field(w, "evidence", r.evidence);
  field_if_any(w, "relatedQuestions", r.related_questions);
  w.end_object();
}

std::string_view skip_reason_description(SkipReason reason) {
  switch (reason) {
    case SkipReason::GitIgnored: return "matches a .gitignore/.ignore rule";
    case SkipReason::Denylisted: return "a denylisted directory or filename";
    case SkipReason::Binary: return "detected as binary content";
    case SkipReason::SecretPattern: return "matches a secret-file naming pattern";
    case SkipReason::UserExcluded: return "excluded by a rule you set";
    case SkipReason::Unreadable: return "could not be read";
    case SkipReason::TooLarge: return "too large to extract";
  }
  return "";
}

namespace {

void write_group(JsonWriter& w, const SkippedFileGroup& r, bool forward_slashes) {
  w.begin_object();
  field(w, "reason", r.reason);
  field(w, "description", skip_reason_description(r.reason));
  w.key("files");
  w.begin_array();
  for (const auto& path : r.files) {
    if (forward_slashes && path.find('\\') != std::string::npos) {
      std::string fixed = path;
      std::replace(fixed.begin(), fixed.end(), '\\', '/');
      w.string(fixed);
    } else {
      w.string(path);
    }
  }
  w.end_array();
  field(w, "count", r.count);
  w.end_object();
}

}  // namespace

void write_json(JsonWriter& w, const SkippedFileGroup& r) { write_group(w, r, false); }

void write_json(JsonWriter& w, const WaitingFiles& r) {
  w.begin_object();
  field(w, "files", r.files);
  field(w, "whole_folder", r.whole_folder);
  field(w, "held_for", r.held_for);
  field_if_true(w, "since_last_run", r.since_last_run);
  w.end_object();
}

void write_json(JsonWriter& w, const ReadingFiles& r) {
  w.begin_object();
  field(w, "files", r.files);
  field(w, "held_for", r.held_for);
  w.end_object();
}

void write_json(JsonWriter& w, const HardFile& r) {
  w.begin_object();
  field(w, "relative_path", r.relative_path);
  field(w, "pages", r.pages);
  w.end_object();
}

void write_json(JsonWriter& w, const MaskedFile& r) {
  w.begin_object();
  field(w, "relative_path", r.relative_path);
  field(w, "kinds", r.kinds);
  w.end_object();
}

void write_json(JsonWriter& w, const FolderGrantStatus& r) {
  w.begin_object();
  field(w, "source_id", r.source_id);
  field(w, "display_path", r.display_path);
  field(w, "file_count", r.file_count);
  field(w, "chunk_count", r.chunk_count);
  field(w, "failed_file_count", r.failed_file_count);
  field(w, "scan_duration_ms", r.scan_duration_ms);
  field(w, "cloud_read_grant_id", r.cloud_read_grant_id);
  field(w, "skipped_files", r.skipped_files);
  field(w, "failed_files", r.failed_files);
  field(w, "last_indexed_at", r.last_indexed_at);
  field(w, "waiting", r.waiting);
  field(w, "reading", r.reading);
  field(w, "hard_pages", r.hard_pages);
  field(w, "hard_file_count", r.hard_file_count);
  field(w, "cloud_reading", r.cloud_reading);
  field(w, "cloud_read_pages", r.cloud_read_pages);
  field(w, "masked_files", r.masked_files);
  field(w, "masked_file_count", r.masked_file_count);
  field(w, "code_reads_low", r.code_reads_low);
  field(w, "unreachable", r.unreachable);
  w.end_object();
}

void write_json(JsonWriter& w, const FolderGrantEstimate& r) {
  w.begin_object();
  field(w, "file_count", r.file_count);
  field(w, "estimated_chunks", r.estimated_chunks);
  field(w, "estimated_text_bytes", r.estimated_text_bytes);
  field(w, "estimated_seconds", r.estimated_seconds);
  field(w, "tier", r.tier);
  field(w, "skipped_count", r.skipped_count);
  field(w, "skipped_by_reason", r.skipped_by_reason);
  w.key("skipped_files");
  w.begin_array();
  for (const auto& group : r.skipped_files) write_group(w, group, true);
  w.end_array();
  w.end_object();
}

void write_json(JsonWriter& w, const EgressLedgerRow& r) {
  w.begin_object();
  field(w, "occurred_at", r.occurred_at);
  field(w, "destination", r.destination);
  field(w, "direction", r.direction);
  field(w, "byte_count", r.byte_count);
  field(w, "purpose", r.purpose);
  field(w, "category", r.category);
  field(w, "id", r.id);
  // Only where it holds: the rows of requests that left read as before.
  if (!r.not_sent.empty()) field(w, "not_sent", r.not_sent);
  w.end_object();
}

void write_json(JsonWriter& w, const EgressSummaryRow& r) {
  w.begin_object();
  field(w, "category", r.category);
  field(w, "direction", r.direction);
  field(w, "byteCount", r.byte_count);
  field(w, "events", r.events);
  if (r.not_sent) field(w, "notSent", true);
  w.end_object();
}

void write_json(JsonWriter& w, const OcrFigure& r) {
  w.begin_object();
  field(w, "image", r.image);
  field(w, "skipped_reason", r.skipped_reason);
  w.end_object();
}

void write_json(JsonWriter& w, const OcrImagePage& r) {
  w.begin_object();
  field(w, "kind", "image");
  field(w, "page", r.page);
  field(w, "image", r.image);
  w.end_object();
}

void write_json(JsonWriter& w, const OcrTextPage& r) {
  w.begin_object();
  field(w, "kind", "text");
  field(w, "page", r.page);
  field(w, "text", r.text);
  field(w, "figures", r.figures);
  w.end_object();
}

void write_json(JsonWriter& w, const OcrSkippedPage& r) {
  w.begin_object();
  field(w, "kind", "skipped");
  field(w, "page", r.page);
  field(w, "reason", r.reason);
  w.end_object();
}

void write_json(JsonWriter& w, const OcrNextFile& r) {
  w.begin_object();
  field(w, "source_id", r.source_id);
  field(w, "relative_path", r.relative_path);
  field(w, "content_hash", r.content_hash);
  field(w, "has_text", r.has_text);
  field(w, "pages", r.pages);
  field(w, "image_file", r.image_file);
  w.end_object();
}

void write_json(JsonWriter& w, const OcrPlan& r) {
  w.begin_object();
  field(w, "plan", r.plan);
  field(w, "page_texts", r.page_texts);
  field(w, "hard_pages", r.hard_pages);
  field(w, "pdf", r.pdf);
  field(w, "bytes", r.bytes);
  w.end_object();
}

void write_json(JsonWriter& w, const SessionFileText& r) {
  w.begin_object();
  field(w, "text", r.text);
  field(w, "pagesTotal", r.pages_total);
  field(w, "pagesUsed", r.pages_used);
  w.end_object();
}

}  // namespace bv::records
