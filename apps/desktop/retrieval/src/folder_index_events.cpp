#include "retrieval/folder_index_events.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/diagnostics.hpp"
#include "records/writer.hpp"
#include "retrieval/app_environment.hpp"

namespace bv::retrieval {

namespace lr = local_retrieval;

records::FolderIndexProgress folder_index_progress(std::string_view source_id, const lr::IndexProgress& progress) {
  records::FolderIndexProgress out;
  out.source_id = std::string(source_id);
  out.files_done = progress.files_done;
  out.files_total = progress.files_total;
  out.percent = progress.bytes_total > 0
                    ? static_cast<std::uint8_t>(std::min<unsigned __int128>(
                          static_cast<unsigned __int128>(progress.bytes_done) * 100 / progress.bytes_total, 255))
                    : 100;
  const double left = progress.seconds_left;
  if (std::isnan(left) || left <= 0) {
    out.seconds_left = 0;
  } else {
    const double rounded = std::round(left);  // halves away from zero
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    out.seconds_left = rounded >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rounded);
  }
  return out;
}

FolderIndexProgressSink::FolderIndexProgressSink(AppHandle app, std::string source_id,
                                                 std::shared_ptr<RetrievalState> state,
                                                 const lr::MachineProfile& profile)
    : app_(app), source_id_(std::move(source_id)), state_(std::move(state)), cap_(lr::indexer_batch_file_cap(profile)) {}

void FolderIndexProgressSink::on_progress(const lr::IndexProgress& progress) {
  emit_event(app_, records::event::kFolderIndexProgress, records::to_json(folder_index_progress(source_id_, progress)));
}

bool FolderIndexProgressSink::should_pause() { return live_session_active(app_); }

void FolderIndexProgressSink::on_paused(bool paused) {
  paused_once_ = paused_once_ || paused;
  records::FolderIndexPaused payload{source_id_, paused, std::nullopt};
  if (paused) payload.reason = "live_session";
  emit_event(app_, records::event::kFolderIndexPaused, records::to_json(payload));
}

std::chrono::nanoseconds FolderIndexProgressSink::pause_poll_interval() { return std::chrono::milliseconds(200); }

std::uint64_t FolderIndexProgressSink::batch_file_cap() { return cap_; }

void emit_folder_catch_up(const AppHandle& app, std::string_view reason) {
  emit_event(app, records::event::kFolderCatchUp, records::to_json(records::FolderCatchUp{std::string(reason)}));
}

namespace {

std::uint64_t millis_since(Instant now, Instant then) {
  if (now < then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

}  // namespace

void emit_folder_reindex_batch(const AppHandle& app, const Clock& clock, Instant run_start,
                               std::optional<Instant> first_arrival) {
  if (!first_arrival) return;
  const Instant now = clock.now();
  emit_event(app, records::event::kFolderReindexBatch,
             records::to_json(records::FolderReindexBatch{millis_since(now, run_start), millis_since(now, *first_arrival)}));
}

std::string catch_up_outcome_lines(const lr::CatchUpOutcome& outcome) {
  using Kind = lr::CatchUpOutcome::Kind;
  std::string out;
  const auto& s = outcome.stats;
  switch (outcome.kind) {
    case Kind::Reindexed:
      out = fmt::format("[LI-04] {} {} {} {}\n", outcome.source_id, lr::indexer_pipeline_version(), s.files_indexed,
                        s.failed.size());
      break;
    case Kind::CaughtUp:
      if (s.files_indexed + s.files_removed > 0)
        out = fmt::format("[LI-05] {} {} {} {}\n", outcome.source_id, s.files_indexed, s.files_removed, s.failed.size());
      break;
    case Kind::RootMissing:
    case Kind::RootNotAnswering: out = fmt::format("[LI-06] {}\n", outcome.source_id); break;
    case Kind::Failed: out = fmt::format("[LI-07] {} {}\n", outcome.source_id, outcome.error); break;
    case Kind::Revoked:
    case Kind::AlreadyWatched: break;
  }
  if (outcome.watcher_error) out += fmt::format("[LI-01] {} {}\n", outcome.source_id, *outcome.watcher_error);
  return out;
}

void log_catch_up_outcome(const lr::CatchUpOutcome& outcome) {
  if (!diagnostics_enabled()) return;
  const std::string lines = catch_up_outcome_lines(outcome);
  if (!lines.empty()) std::fwrite(lines.data(), 1, lines.size(), stderr);
}

}  // namespace bv::retrieval
