/*
 * Pins the exact texts, numbers and rounding of the small value types that the rest of the
 * transcription code passes around. Most checks compare one call with a literal, so a changed
 * message prefix, enum order or rounding rule shows up here first. Sample counts are turned into
 * time at 16,000 samples a second, and that one rate links the duration, queue and counter tests.
 * Only the counter test uses threads; the others build their values locally and share nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transcription/audio.hpp"
#include "transcription/counters.hpp"
#include "transcription/error.hpp"
#include "transcription/event.hpp"
#include "transcription/timing.hpp"

namespace bv::transcription {
namespace {
namespace BV_UNITY_ID {

TEST(TranscriptionErrorText, EveryKindWithCarriedAndEmptyText) {
  struct Case {
    TranscriptionError error;
    TranscriptionError::Kind kind;
    std::string text;
  };
  // Kinds that carry text appear twice, once with text and once empty. An empty text leaves the
  // prefix with its colon and trailing space, so nothing is trimmed. The last two kinds take no
  // text and have a fixed sentence.
  const std::vector<Case> cases = {
      {TranscriptionError::connection("no transcription providers configured"), TranscriptionError::Kind::Connection,
       "transcription connection error: no transcription providers configured"},
      {TranscriptionError::connection(""), TranscriptionError::Kind::Connection, "transcription connection error: "},
      {TranscriptionError::protocol("no open worker for Mic"), TranscriptionError::Kind::Protocol,
       "transcription protocol error: no open worker for Mic"},
      {TranscriptionError::protocol(""), TranscriptionError::Kind::Protocol, "transcription protocol error: "},
      {TranscriptionError::model_load("bad graph"), TranscriptionError::Kind::ModelLoad,
       "could not load local transcription model: bad graph"},
      {TranscriptionError::model_load(""), TranscriptionError::Kind::ModelLoad,
       "could not load local transcription model: "},
      {TranscriptionError::model_fetch("http 503"), TranscriptionError::Kind::ModelFetch,
       "could not fetch local transcription model: http 503"},
      {TranscriptionError::model_fetch(""), TranscriptionError::Kind::ModelFetch,
       "could not fetch local transcription model: "},
      {TranscriptionError::download_cancelled(), TranscriptionError::Kind::DownloadCancelled,
       "the speech model download was cancelled"},
      {TranscriptionError::session_closed(), TranscriptionError::Kind::SessionClosed, "session already closed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
  // Fixes the number as well as the name: a kind inserted ahead of this one would shift it and
  // fail here.
  EXPECT_EQ(static_cast<int>(TranscriptionError::Kind::SessionClosed), 5);
}

TEST(SampleDurations, WholeMicrosecondsTruncated) {
  EXPECT_EQ(samples_duration(0).count(), 0u);
  // One sample lasts 62.5 microseconds, and the half is cut off, not rounded up.
  EXPECT_EQ(samples_duration(1).count(), 62u);
  EXPECT_EQ(samples_duration(3).count(), 187u);  // 187.5 truncated
  EXPECT_EQ(samples_duration(16'000).count(), 1'000'000u);
  EXPECT_EQ(samples_duration(24'000).count(), 1'500'000u);
}

TEST(DecodeQueueStats, BacklogIsTheLargerQueueAndDroppedFollowsItsCount) {
  DecodeQueueStats stats;
  EXPECT_EQ(stats.backlog_duration().count(), 0u);
  EXPECT_EQ(stats.dropped_duration().count(), 0u);

  stats.queued_samples[source_index(AudioSource::Mic)] = 8'000;
  stats.queued_samples[source_index(AudioSource::Loopback)] = 24'000;
  // The longer queue alone counts: 24,000 / 16,000 gives 1.5 s, where adding both queues would
  // give 2 s. The next step makes the microphone the longer one, so the answer cannot be tied to
  // one source.
  EXPECT_EQ(stats.backlog_duration().count(), 1'500'000u);
  stats.queued_samples[source_index(AudioSource::Mic)] = 32'000;
  EXPECT_EQ(stats.backlog_duration().count(), 2'000'000u);

  stats.dropped_samples += 1;
  EXPECT_EQ(stats.dropped_duration().count(), 62u);
  // Brings the total to 96,000 samples, exactly 6 s. The count must be kept in samples and
  // converted on reading, since adding up 62 truncated microseconds per sample would give only
  // 5.952 s.
  stats.dropped_samples += 96'000 - 1;
  EXPECT_EQ(stats.dropped_duration().count(), 6'000'000u);
}

TEST(AudioSecondsCounter, SharedHoldersAddSampleCountsOverSixteenThousand) {
  auto counter = std::make_shared<AudioSecondsCounter>();
  EXPECT_EQ(counter->seconds(), 0.0);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([held = counter] {
      // The threads add to one counter without a lock here, so the add itself must be atomic. A
      // single lost add would leave the total 0.02 s short, far outside the tolerance below.
      for (int i = 0; i < 1000; ++i) held->add_samples(320);
    });
  for (auto& w : workers) w.join();
  EXPECT_NEAR(counter->seconds(), 80.0, 1e-9);  // 4000 chunks of 20 ms
  counter->add_samples(8);
  EXPECT_NEAR(counter->seconds(), 80.0005, 1e-9);
}

TEST(AudioSourceNames, NamesAndTableIndices) {
  EXPECT_EQ(audio_source_name(AudioSource::Mic), "Mic");
  EXPECT_EQ(audio_source_name(AudioSource::Loopback), "Loopback");
  // These values index per-source arrays such as queued_samples, so the order of the sources
  // matters.
  EXPECT_EQ(source_index(AudioSource::Mic), 0u);
  EXPECT_EQ(source_index(AudioSource::Loopback), 1u);
}

TEST(TranscriptEventKinds, TagsFollowTheKindOrder) {
  EXPECT_EQ(TranscriptEvent::partial(AudioSource::Mic, 1, "a").kind(), TranscriptEventKind::Partial);
  EXPECT_EQ(TranscriptEvent::final_text(AudioSource::Mic, 1, "a").kind(), TranscriptEventKind::Final);
  EXPECT_EQ(TranscriptEvent::end_of_utterance(AudioSource::Loopback).kind(), TranscriptEventKind::EndOfUtterance);
  EXPECT_EQ(TranscriptEvent::error("x").kind(), TranscriptEventKind::Error);
  EXPECT_EQ(TranscriptEvent::tier_changed(true, "x").kind(), TranscriptEventKind::TierChanged);
  EXPECT_EQ(static_cast<int>(TranscriptEvent::unavailable("x").kind()), 5);
}

TEST(StampArithmetic, DifferencesAndShiftsSaturateAtTheSignedRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_sub(10, 3), 7);
  // The true difference is about twice the largest signed value, so it is clamped instead of
  // wrapping to a negative number.
  EXPECT_EQ(saturating_sub(kMax, kMin), kMax);
  EXPECT_EQ(saturating_sub(kMin, kMax), kMin);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(saturating_advance(kMax - 5, 10), kMax);
  // The shift is unsigned and may exceed the signed range. Here the exact sum is -2^63 + 2^64 - 1
  // = 2^63 - 1, which just fits; converting the shift to signed first would turn it into -1.
  EXPECT_EQ(saturating_advance(kMin, std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(saturating_advance(-1, 1ull << 63), kMax);
  // A shift of 2^63 from the minimum lands exactly on 0, so a large shift alone must not cause
  // clamping.
  EXPECT_EQ(saturating_advance(kMin, 1ull << 63), 0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription
