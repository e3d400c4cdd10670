#pragma once
// What the front end hears about indexing a kept folder: the progress sink of
// a run, the catch-up and batch events, and the launch catch-up's diagnostics.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "local-retrieval/indexer/catch_up.hpp"
#include "records/events.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::retrieval {

// The payload of one progress report: percent by bytes (100 with nothing to
// read), seconds left rounded half away from zero, negative or NaN as 0,
// saturated at the largest value.
records::FolderIndexProgress folder_index_progress(std::string_view source_id,
                                                   const local_retrieval::IndexProgress& progress);

// Reports progress and pauses to the front end and waits while a live
// session runs, as the shell answers.
class FolderIndexProgressSink : public local_retrieval::IndexProgressSink {
 public:
  FolderIndexProgressSink(AppHandle app, std::string source_id, std::shared_ptr<RetrievalState> state,
                          const local_retrieval::MachineProfile& profile);
  void on_progress(const local_retrieval::IndexProgress& progress) override;
  bool should_pause() override;
  void on_paused(bool paused) override;
  std::chrono::nanoseconds pause_poll_interval() override;
  std::uint64_t batch_file_cap() override;
  // Whether the run waited for a live session at some point.
  bool paused_once() const { return paused_once_; }

 private:
  AppHandle app_;
  std::string source_id_;
  std::shared_ptr<RetrievalState> state_;
  std::uint64_t cap_;
  bool paused_once_ = false;
};

void emit_folder_catch_up(const AppHandle& app, std::string_view reason);
// Nothing without a first-arrival time; both times are monotonic readings.
void emit_folder_reindex_batch(const AppHandle& app, const Clock& clock, Instant run_start,
                               std::optional<Instant> first_arrival);
// "[LI-04]" to "[LI-07]" and "[LI-01]", only with diagnostics on.
void log_catch_up_outcome(const local_retrieval::CatchUpOutcome& outcome);
// The text log_catch_up_outcome writes (empty for none).
std::string catch_up_outcome_lines(const local_retrieval::CatchUpOutcome& outcome);

}  // namespace bv::retrieval
