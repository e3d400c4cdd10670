// The speech gate over real speech: nothing before speech, the pre-roll on
// the first speech, the own-speech gate on and off, and the billed time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

// Where the tier ends an utterance by its trailing silence, its audio goes as
// it is (at most the 2 s hold) until one onset's look-behind before the last
// speech frame lies the rule and its margin back (the batches after wait in
// the pre-roll); then the utterance is closed with the rule's silence in
// 100 ms pieces stamped where sending stopped (so no stamp goes backwards)
// and billed as nothing, then nothing.
TEST(Gating, ATierThatEndsByItsSilenceIsSentThatSilenceOnceTheSpeechLiesItsRuleBack) {
  const auto words = spoken("hello wonderful morning", kRate, 1);  // made in the parent
  for (const std::int64_t rule_us : {300'000, 1'200'000, 2'400'000}) {
    SCOPED_TRACE(rule_us);
    run_in_child([&] {
      CleaningBench bench;
      LiveDspArgs args = bench.args(AudioSource::Mic);
      args.tier_end_silence_us = rule_us;
      auto mic = std::make_unique<LiveDspWorker>(load_vad(), std::move(args));
      const auto talk = speech_between(1.0, words, 5.0, kRate, 1);
      std::vector<CleaningBench::Feed> feeds{{mic.get(), AudioSource::Mic, talk}};
      bench.run(feeds, talk.size() / 320);
      const auto sent = bench.recorder->of(AudioSource::Mic);
      const auto span = (*bench.spans->lock())->take(AudioSource::Mic);
      ASSERT_TRUE(span);
      const std::int64_t close_at = span->second + rule_us + kEndRuleMarginUs;
      // The captured batches are one tick long; the pieces follow them.
      const auto first_piece = std::find_if(sent.begin(), sent.end(), [](const Push& p) { return p.samples == 1'600u; });
      ASSERT_NE(first_piece, sent.begin());
      const std::int64_t last_captured = std::prev(first_piece)->at_us;
      std::size_t pieces = 0;
      std::uint64_t piece_us = 0;
      for (auto p = sent.begin(); p != sent.end(); ++p) {
        if (p != sent.begin()) {
          EXPECT_GE(p->at_us, std::prev(p)->at_us) << "no stamp goes backwards";
        }
        if (p < first_piece) continue;
        EXPECT_EQ(p->samples, 1'600u);
        EXPECT_EQ(p->first, 0.0f);
        EXPECT_EQ(p->at_us, last_captured) << "where sending stopped";
        ++pieces;
        piece_us += p->samples * 1'000'000 / 16'000;
      }
      const std::int64_t sent_until = std::min(close_at - kOnsetLookBehindUs, span->second + kOwnSpeechHoldUs);
      EXPECT_LE(last_captured, sent_until);
      EXPECT_GT(last_captured, sent_until - 60'000) << "the audio went as it is until then";
      EXPECT_EQ(pieces, std::size_t(rule_us / 100'000)) << "the session's own 100 ms pieces";
      EXPECT_LT(close_at + 1'000'000, bench.now_us()) << "nothing followed";
      EXPECT_GT(mic->pre_roll().total_samples(), 0u) << "its pre-roll fills again";
      EXPECT_EQ(bench.meters->billed_us.load() + piece_us, billed_for(bench.recorder->pushes));
    });
  }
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
