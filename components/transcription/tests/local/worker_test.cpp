/*
 * Drives speech_model_worker_step with scripted jobs and a manual clock, then checks the snapshots
 * it emits, the state it leaves and what it writes to stderr. A job gets a progress callback and a
 * cancel query; the step turns progress calls into Downloading snapshots and the job's result into
 * the closing one. Time moves just when a job advances the clock, so throttling is exact and needs
 * no real waiting. The diagnostics test changes a process-wide environment variable and restores
 * it at the end.
 */
#include "transcription/local/worker.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace bv::transcription::local {
namespace {
namespace BV_UNITY_ID {

struct Sent {
  SpeechModelStatus status;
  Instant at;
};

// A job that reports progress every 30 ms of the manual clock, then ends with `outcome`.
SpeechModelJob job_with(ManualClock& clock, int steps, TranscriptionResult<void> outcome) {
  // The clock is captured by reference and must outlive the job. It advances before the report, so
  // report i falls at 30 × i ms.
  return [&clock, steps, outcome](const ProgressFn& progress, const CancelFn&) {
    for (int i = 1; i <= steps; ++i) {
      clock.advance(std::chrono::milliseconds(30));
      progress(static_cast<std::uint64_t>(i) * 1'000'000, kSpeechModelTotalBytes);
    }
    return outcome;
  };
}

TEST(SpeechModelWorkerStep, SnapshotsAreThrottledAndEndWithTheOutcome) {
  struct Case {
    TranscriptionResult<void> outcome;
    SpeechModelState last;
    std::uint64_t last_done;
  };
  // After the report at 30 ms, the next one at least 100 ms later is at 150 ms, so reports 1, 5, 9
  // and so on up to 37 get out. A failure therefore keeps 37'000'000, not the 40'000'000 of the
  // last call.
  const Case cases[] = {
      {{}, SpeechModelState::Ready, kSpeechModelTotalBytes},
      {std::unexpected(TranscriptionError::model_fetch("every origin failed")), SpeechModelState::Failed, 37'000'000},
      {std::unexpected(TranscriptionError::download_cancelled()), SpeechModelState::Missing, 0},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    SpeechModelWorkerState state;
    // Set beforehand because the step returns the flag's old value and clears it.
    state.busy = true;
    std::vector<Sent> sent;
    const bool was_busy = speech_model_worker_step(state, job_with(clock, 40, c.outcome),
                                                   [&](const SpeechModelStatus& s) { sent.push_back({s, clock.now()}); },
                                                   clock);
    EXPECT_TRUE(was_busy);
    EXPECT_FALSE(state.busy);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front().status, (SpeechModelStatus{SpeechModelState::Downloading, kSpeechModelTotalBytes, 0}));
    // The first progress call emits at once; later ones at least 100 ms apart.
    EXPECT_EQ(sent[1].status.done_bytes, 1'000'000u);
    // Leaves out the closing snapshot, which is not throttled: it comes at 1200 ms, 90 ms after
    // report 37.
    for (std::size_t i = 2; i + 1 < sent.size(); ++i) {
      EXPECT_GE(sent[i].at - sent[i - 1].at, std::chrono::milliseconds(100));
      EXPECT_EQ(sent[i].status.status, SpeechModelState::Downloading);
    }
    EXPECT_EQ(sent.back().status.status, c.last);
    EXPECT_EQ(sent.back().status.done_bytes, c.last_done);
    EXPECT_EQ(state.snapshot(), sent.back().status);
  }
}

TEST(SpeechModelWorkerStep, ProgressIsCappedAtTheStatesOwnSizeAndTheStepGivesTheBusyFlag) {
  ManualClock clock;
  SpeechModelWorkerState state(1000);
  std::vector<SpeechModelStatus> sent;
  const bool was_busy = speech_model_worker_step(
      state,
      [](const ProgressFn& progress, const CancelFn& cancelled) -> TranscriptionResult<void> {
        // Both numbers exceed the state's size of 1000, so the snapshot shows 1000 and the job's
        // total of 9000 goes unused.
        progress(5000, 9000);
        EXPECT_FALSE(cancelled());
        return std::unexpected(TranscriptionError::model_fetch("x"));
      },
      [&](const SpeechModelStatus& s) { sent.push_back(s); }, clock);
  EXPECT_FALSE(was_busy);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].done_bytes, 1000u);
  EXPECT_EQ(sent[2], (SpeechModelStatus{SpeechModelState::Failed, 1000, 1000}));
}

TEST(SpeechModelWorkerStep, DiagnosticsLineOnlyWhenEnabledAndNeverForACancel) {
  struct Case {
    const char* diagnostics;
    TranscriptionResult<void> outcome;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, std::unexpected(TranscriptionError::model_fetch("no route")), ""},
      {"0", std::unexpected(TranscriptionError::model_fetch("no route")), ""},
      {"1", std::unexpected(TranscriptionError::model_fetch("no route")),
       "[SM-01] could not fetch local transcription model: no route\n"},
      {"1", std::unexpected(TranscriptionError::download_cancelled()), ""},
      {"1", {}, ""},
  };
  const char* old = std::getenv("BRISVANDER_DIAGNOSTICS");
  // Copied at once, because a later setenv or unsetenv can invalidate the pointer from getenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const Case& c : cases) {
    if (c.diagnostics) {
      ::setenv("BRISVANDER_DIAGNOSTICS", c.diagnostics, 1);
    } else {
      ::unsetenv("BRISVANDER_DIAGNOSTICS");
    }
    ManualClock clock;
    SpeechModelWorkerState state;
    ::testing::internal::CaptureStderr();
    // The emit callback is empty here, so the step must work without a listener.
    speech_model_worker_step(state, job_with(clock, 1, c.outcome), {}, clock);
    // EXPECT rather than ASSERT keeps the loop going, so the restore below is reached.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
  }
  if (saved) {
    ::setenv("BRISVANDER_DIAGNOSTICS", saved->c_str(), 1);
  } else {
    ::unsetenv("BRISVANDER_DIAGNOSTICS");
  }
}

TEST(SpeechModelWorkerStep, StateNames) {
  EXPECT_EQ(speech_model_state_name(SpeechModelState::Missing), "missing");
  EXPECT_EQ(speech_model_state_name(SpeechModelState::Downloading), "downloading");
  EXPECT_EQ(speech_model_state_name(SpeechModelState::Ready), "ready");
  EXPECT_EQ(speech_model_state_name(SpeechModelState::Failed), "failed");
  EXPECT_EQ(speech_model_state_name(SpeechModelState::NoSpace), "nospace");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::local
