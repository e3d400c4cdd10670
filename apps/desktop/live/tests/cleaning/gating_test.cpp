// The speech gate over real speech: nothing before speech, the pre-roll on
// the first speech, the own-speech gate on and off, and the billed time.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "cleaning/cleaning_fixture.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

constexpr std::uint32_t kRate = 16'000;

std::uint64_t billed_for(const std::vector<Push>& pushes) {
  std::uint64_t us = 0;
  for (const auto& p : pushes) us += p.samples * 1'000'000 / 16'000;
  return us;
}

TEST(Gating, FirstSpeechReleasesTheHalfSecondPreRollOldestFirstThenTheChunk) {
  const auto words = spoken("hello wonderful morning", kRate, 1);  // made in the parent
  run_in_child([&] {
    CleaningBench bench;
    auto mic = bench.worker(AudioSource::Mic);
    const auto signal = speech_between(1.5, words, 1.0, kRate, 1);
    std::size_t at = 0;
    std::int64_t first_push_tick_us = -1;
    while (at < signal.size()) {
      bench.clock.advance(kCleaningTick);
      const std::size_t n = std::min<std::size_t>(320, signal.size() - at);
      bench.mic.write(std::span(signal).subspan(at, n));
      at += n;
      mic->tick();
      if (bench.recorder->pushes.empty()) continue;
      if (first_push_tick_us < 0) {
        first_push_tick_us = bench.now_us();
        const auto pushes = bench.recorder->of(AudioSource::Mic);
        ASSERT_GE(pushes.size(), 2u);
        std::size_t pre_roll = 0;
        for (std::size_t i = 0; i + 1 < pushes.size(); ++i) {
          pre_roll += pushes[i].samples;
          EXPECT_LT(pushes[i].at_us, first_push_tick_us);
          if (i > 0) {
            EXPECT_LT(pushes[i - 1].at_us, pushes[i].at_us) << "oldest first";
          }
        }
        EXPECT_EQ(pre_roll, 8'000u) << "0.5 s of pre-roll after 1.5 s of silence";
        EXPECT_EQ(pushes.back().at_us, first_push_tick_us) << "then the chunk of this batch";
        EXPECT_TRUE((*bench.tracker->lock())->speech_heard());
      }
    }
    // Nothing was pushed before the speech began.
    ASSERT_GE(first_push_tick_us, 1'500'000) << "speech was found";
    // Speech reached the meters, the activity clock and the spans.
    EXPECT_GT(bench.meters->speech_us.load(), 0u);
    EXPECT_EQ(bench.meters->mic_speech_us.load(), bench.meters->speech_us.load());
    EXPECT_EQ(bench.meters->mic.speech_us.load(), static_cast<std::int64_t>(bench.meters->speech_us.load()));
    EXPECT_GE(bench.activity->last_activity_us.load(), first_push_tick_us);
    const auto span = (*bench.spans->lock())->take(AudioSource::Mic);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->first, first_push_tick_us);
    EXPECT_GT(bench.meters->frames.load(), 0u);
    // billed_us is what was pushed.
    EXPECT_EQ(bench.meters->billed_us.load(), billed_for(bench.recorder->pushes));
  });
}

TEST(Gating, OwnSpeechGateKeepsASilentSourceOutAndStopsTwoSecondsAfterItsLastSpeech) {
  const auto words = spoken("hello wonderful morning", kRate, 1);  // made in the parent
  run_in_child([&] {
    CleaningBench bench;
    auto mic = bench.worker(AudioSource::Mic, true);
    auto loopback = bench.worker(AudioSource::Loopback, true);
    const auto talk = speech_between(1.0, words, 4.0, kRate, 1);
    std::vector<CleaningBench::Feed> feeds{{mic.get(), AudioSource::Mic, {}}, {loopback.get(), AudioSource::Loopback, talk}};
    bench.run(feeds, talk.size() / 320);
    EXPECT_TRUE(bench.recorder->of(AudioSource::Mic).empty()) << "a source that never spoke sends nothing";
    const auto sent = bench.recorder->of(AudioSource::Loopback);
    ASSERT_FALSE(sent.empty());
    const auto span = (*bench.spans->lock())->take(AudioSource::Loopback);
    ASSERT_TRUE(span);
    const std::int64_t last_speech = span->second;
    const std::int64_t last_sent = sent.back().at_us;
    EXPECT_LE(last_sent, last_speech + kOwnSpeechHoldUs);
    EXPECT_GT(last_sent, last_speech + kOwnSpeechHoldUs - 60'000) << "it kept sending until then";
    EXPECT_LT(last_sent + 1'000'000, bench.now_us()) << "and stopped well before the end";
    EXPECT_GT(loopback->pre_roll().total_samples(), 0u) << "its pre-roll fills again";
    EXPECT_EQ(bench.meters->billed_us.load(), billed_for(bench.recorder->pushes));
  });
}

TEST(Gating, WithTheGateOffBothSourcesSendWhileTheTrackerHoldsSpeech) {
  const auto words = spoken("hello wonderful morning", kRate, 1);  // made in the parent
  run_in_child([&] {
    CleaningBench bench;
    auto mic = bench.worker(AudioSource::Mic, false);
    auto loopback = bench.worker(AudioSource::Loopback, false);
    const auto talk = speech_between(1.0, words, 3.0, kRate, 1);
    std::vector<CleaningBench::Feed> feeds{{mic.get(), AudioSource::Mic, {}}, {loopback.get(), AudioSource::Loopback, talk}};
    bench.run(feeds, talk.size() / 320);
    for (const AudioSource source : {AudioSource::Mic, AudioSource::Loopback}) {
      const auto sent = bench.recorder->of(source);
      ASSERT_FALSE(sent.empty()) << transcription::audio_source_name(source);
      EXPECT_EQ(sent.back().at_us, bench.now_us()) << "still sending at the last tick";
    }
    EXPECT_EQ(mic->pre_roll().total_samples(), 0u);
    EXPECT_EQ(bench.meters->mic_speech_us.load(), 0u);
    EXPECT_EQ(bench.meters->billed_us.load(), billed_for(bench.recorder->pushes));
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
