// The chain's contract: errors, framing into 10 ms frames and 480-sample
// chunks, and the reference queue and positions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio-dsp/dsp_chain.hpp"
#include "support.hpp"

namespace bv::audio_dsp {
namespace {
namespace BV_UNITY_ID {

using test::fixed_unity_gain;

// A 10 ms frame holds rate / 100 samples, which is zero at 99 Hz, so creation itself has to fail.
TEST(DspChainErrors, RatesBelowOneFrameAreUnknown) {
  auto capture = DspChain::create(99, 1);
  ASSERT_FALSE(capture);
  ASSERT_NE(capture.error().as<DspError::UnknownRate>(), nullptr);
  EXPECT_EQ(capture.error().as<DspError::UnknownRate>()->rate, 99u);
  EXPECT_EQ(capture.error().text(), "sample rate 99 Hz is not known yet (under 100 Hz: no 10 ms frame)");

  // The reference rate is held to the same limit, and the error carries the offending 50, not the
  // valid capture rate.
  auto reference = DspChain::with_reference(48000, 2, 50, 2, AdaptiveGainSettings{}, std::nullopt);
  ASSERT_FALSE(reference);
  ASSERT_NE(reference.error().as<DspError::UnknownRate>(), nullptr);
  EXPECT_EQ(reference.error().as<DspError::UnknownRate>()->rate, 50u);
}

// Five samples hold two whole stereo pairs and one left over. The chain must not keep the two
// pairs: accepting part of a refused buffer would leave the caller unable to tell what was
// consumed.
TEST(DspChainErrors, OddLengthIsRefusedWholeAndChangesNothing) {
  auto chain = DspChain::create(48000, 2);
  ASSERT_TRUE(chain);
  std::vector<float> five(5, 0.1f);
  auto out = chain->process(five);
  ASSERT_FALSE(out);
  const auto* e = out.error().as<DspError::ChannelMismatch>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->expected, 2);
  EXPECT_EQ(e->len, 5u);
  EXPECT_EQ(out.error().text(),
            "expected 2-channel interleaved input, got a buffer of length 5 which is not a multiple of 2");
  EXPECT_EQ(chain->pending_samples(), 0u);
  EXPECT_EQ(chain->capture_position(), 0u);

  auto ref = chain->push_reference(five);
  ASSERT_FALSE(ref);
  EXPECT_NE(ref.error().as<DspError::ChannelMismatch>(), nullptr);
  EXPECT_EQ(chain->reference_queued(), 0u);
}

// Creation accepts these rates, and the error only appears once a full frame reaches the module.
// Each call therefore passes exactly rate / 100 samples, such as 1 at 100 Hz or 79 at 7999 Hz. The
// failed frame does not advance the capture position.
TEST(DspChainErrors, RatesTheModuleCannotRunFailOnFirstProcess) {
  // Also a rate far above what sound servers offer: the module is never sized for it.
  for (std::uint32_t rate : {100u, 1000u, 4410u, 7999u, 1000000u}) {
    SCOPED_TRACE(rate);
    auto chain = DspChain::create(rate, 1);
    ASSERT_TRUE(chain) << chain.error().text();
    auto out = chain->process(std::vector<float>(rate / 100, 0.0f));
    ASSERT_FALSE(out);
    ASSERT_NE(out.error().as<DspError::Apm>(), nullptr);
    EXPECT_EQ(out.error().text(),
              "audio processing module error: InvalidSampleRate { rate: " + std::to_string(rate) + " }");
    EXPECT_EQ(chain->capture_position(), 0u);
  }
}

TEST(DspChainErrors, BogusRatesNeitherCrashNorReserveMemory) {
  // Going from 4 GHz to the 16 kHz output is a ratio of 0.000004, below the resampler's lower
  // bound of 1/256, so creation fails here already.
  auto capture = DspChain::create(4000000000u, 1);
  ASSERT_FALSE(capture);
  ASSERT_NE(capture.error().as<DspError::Resample>(), nullptr);
  EXPECT_EQ(capture.error().text().rfind("resample error: ", 0), 0u);

  // The same rate is accepted for the reference. One 10 ms frame would need 40 million samples, so
  // the 1000 pushed never complete one, and the three capture frames are processed without any
  // reference.
  auto reference = DspChain::with_reference(16000, 1, 4000000000u, 1, AdaptiveGainSettings{}, std::nullopt);
  ASSERT_TRUE(reference);
  ASSERT_TRUE(reference->push_reference(std::vector<float>(1000, 0.0f)));
  auto out = reference->process(std::vector<float>(480, 0.0f));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(reference->capture_position(), 480u);
}

// At 4000 Hz a frame is 40 samples, so each call brings two frames and fails. Pending input must
// stay below one frame; a chain that kept the failed input would hold 16000 samples after the 200
// calls.
TEST(DspChainErrors, LastingModuleErrorKeepsNoBacklog) {
  auto chain = DspChain::create(4000, 1);
  ASSERT_TRUE(chain);
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(chain->process(std::vector<float>(80, 0.0f)));  // 20 ms a call
    EXPECT_LT(chain->pending_samples(), 40u);
  }
}

TEST(DspChainFraming, StereoFrameMakesOneChunk) {
  auto chain = DspChain::create(48000, 2);
  ASSERT_TRUE(chain);
  auto out = chain->process(std::vector<float>(960, 0.0f));
  ASSERT_TRUE(out) << out.error().text();
  // Positions count samples per channel: 960 interleaved values are 480 per channel, one frame and
  // also one resampler chunk. At a third of the rate that gives about 160 output samples.
  EXPECT_EQ(chain->capture_position(), 480u);
  EXPECT_NEAR(double(out->size()), 160.0, 2.0);

  // One sample short of a frame is a success with empty output, and the samples wait for the next
  // call.
  auto mono = DspChain::create(48000, 1);
  auto none = mono->process(std::vector<float>(479, 0.0f));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(mono->pending_samples(), 479u);
  EXPECT_EQ(mono->capture_position(), 0u);
}

// A 44.1 kHz frame has 441 samples, fewer than the 480 the resampler takes at once. The first
// frame counts as captured yet yields nothing; the second brings the total to 882, enough for one
// chunk with 402 left over.
TEST(DspChainFraming, ResamplerWaitsForAFullChunk) {
  auto chain = DspChain::create(44100, 1);
  ASSERT_TRUE(chain);
  auto first = chain->process(std::vector<float>(441, 0.0f));
  ASSERT_TRUE(first);
  EXPECT_EQ(chain->capture_position(), 441u);
  EXPECT_TRUE(first->empty());
  auto second = chain->process(std::vector<float>(441, 0.0f));
  ASSERT_TRUE(second);
  EXPECT_EQ(chain->capture_position(), 882u);
  EXPECT_GT(second->size(), 150u);  // 480 samples at 44.1 kHz make about 174
}

// With zero channels an interleaving check has no divisor, so the count is treated as one: 7
// samples are a valid push, and 161 make one frame with one sample pending.
TEST(DspChainFraming, ZeroChannelsActAsOne) {
  auto chain = DspChain::with_reference(16000, 0, 16000, 0, AdaptiveGainSettings{}, std::nullopt);
  ASSERT_TRUE(chain);
  ASSERT_TRUE(chain->push_reference(std::vector<float>(7, 0.0f)));
  EXPECT_EQ(chain->reference_queued(), 7u);
  auto out = chain->process(std::vector<float>(161, 0.0f));
  ASSERT_TRUE(out);
  EXPECT_EQ(chain->capture_position(), 160u);
  EXPECT_EQ(chain->pending_samples(), 1u);
}

TEST(DspChainFraming, StereoIsFoldedToTheMeanOfItsChannels) {
  // Opposite channels cancel; a chain fed only that must put out silence.
  auto chain = DspChain::with_reference(16000, 2, 16000, 2, fixed_unity_gain(), std::nullopt);
  auto t = test::tone(440, 0.5, 16000, 1.0);
  std::vector<float> stereo;
  for (float s : t) {
    stereo.push_back(s);
    stereo.push_back(-s);
  }
  auto out = chain->process(stereo);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->empty());
  EXPECT_LT(test::rms_dbfs(*out), -120.0);
}

// The pushes total 96000 samples against a limit of 80000. The 16000 dropped still advance the
// reference position, so position plus queue equals everything pushed and the timeline stays
// aligned.
TEST(DspChainReference, QueueHoldsFiveSeconds) {
  auto chain = DspChain::with_reference(48000, 1, 16000, 1, AdaptiveGainSettings{}, std::nullopt);
  ASSERT_TRUE(chain);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(chain->push_reference(std::vector<float>(320, 0.01f)));  // 6 s
  EXPECT_EQ(chain->reference_queued(), 80000u);
  EXPECT_EQ(chain->reference_position(), 16000u);

  // A flood in one push is bounded the same way.
  ASSERT_TRUE(chain->push_reference(std::vector<float>(16000 * 60, 0.01f)));
  EXPECT_EQ(chain->reference_queued(), 80000u);
  // Again position plus queue matches the total pushed: 976000 + 80000 = 96000 + 960000.
  EXPECT_EQ(chain->reference_position(), 16000u + 16000u * 60u);
}

TEST(DspChainReference, FeedsAtMostAQuarterSecondAhead) {
  auto chain = DspChain::create(16000, 1);
  ASSERT_TRUE(chain->push_reference(std::vector<float>(16000, 0.01f)));
  ASSERT_TRUE(chain->process(std::vector<float>(160, 0.0f)));
  // Target after one frame: 160 + 4000, reached in whole 160-sample frames.
  EXPECT_EQ(chain->reference_position(), 4160u);
  // Feeding moves samples from queue to position, here 26 frames, so the two still add up to the
  // 16000 pushed.
  EXPECT_EQ(chain->reference_queued(), 16000u - 4160u);
}

TEST(DspChainReference, WithoutReferenceProcessingGoesOnAndCatchUpNeverLowers) {
  auto chain = DspChain::with_reference(48000, 1, 16000, 1, AdaptiveGainSettings{}, std::nullopt);
  ASSERT_TRUE(chain);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(chain->process(std::vector<float>(960, 0.0f)));  // 2 s
  EXPECT_EQ(chain->capture_position(), 96000u);
  EXPECT_EQ(chain->reference_position(), 0u);

  // With an empty queue the position jumps to the capture time in reference samples, 2 s or 32000,
  // less the quarter second of lead.
  chain->catch_up_reference();
  EXPECT_EQ(chain->reference_position(), 32000u - 4000u);

  // A reference that ran ahead is not pulled back.
  ASSERT_TRUE(chain->push_reference(std::vector<float>(16000 * 6, 0.0f)));  // drops 1 s
  // The position is now 28000 plus the 16000 dropped, 44000. After the next call the feeding
  // target is only 32320 + 4000 = 36320, so nothing needs feeding.
  const auto ahead = chain->reference_position();
  ASSERT_TRUE(chain->process(std::vector<float>(960, 0.0f)));
  const auto fed = chain->reference_position();
  EXPECT_GE(fed, ahead);
  chain->catch_up_reference();  // queue not empty: no change
  EXPECT_EQ(chain->reference_position(), fed);
}

// Capture time less a quarter second would be 1600 - 4000, below zero, so the position must stop
// at 0.
TEST(DspChainReference, CatchUpEarlyInTheStreamStaysAtZero) {
  auto chain = DspChain::create(16000, 1);
  ASSERT_TRUE(chain->process(std::vector<float>(1600, 0.0f)));  // 0.1 s, less than a quarter second
  chain->catch_up_reference();
  EXPECT_EQ(chain->reference_position(), 0u);
}

// A reference frame is 50 samples and the target after frame n is 50n + 1250. At n = 75 that is
// exactly the 5000 already dropped; at n = 76 it is 5050, which forces the first feed and the
// error.
TEST(DspChainReference, FailedCallCountsOnlyCompletedFrames) {
  // The module cannot run a 5000 Hz reference. Six seconds pushed drop one
  // second, so the first 75 frames need no reference and the 76th fails.
  auto chain = DspChain::with_reference(16000, 1, 5000, 1, AdaptiveGainSettings{}, std::nullopt);
  ASSERT_TRUE(chain);
  ASSERT_TRUE(chain->push_reference(std::vector<float>(30000, 0.01f)));
  ASSERT_EQ(chain->reference_position(), 5000u);
  auto out = chain->process(std::vector<float>(16000, 0.0f));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "audio processing module error: InvalidSampleRate { rate: 5000 }");
  EXPECT_EQ(chain->capture_position(), 75u * 160u);
  EXPECT_EQ(chain->reference_position(), 5000u);
  // The rest of the failed call's input is discarded, not kept for a retry.
  EXPECT_EQ(chain->pending_samples(), 0u);
}

// A NaN or infinity that reached recursive filter state could persist in all later output. Bad
// samples are therefore spread over both channels, and the same buffer goes in as reference and
// capture.
TEST(DspChainReference, NonFiniteInputGivesFiniteOutput) {
  auto chain = DspChain::create(48000, 2);
  auto sig = test::white_noise(0.1, 48000, 2.0);
  std::vector<float> stereo;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    stereo.push_back(i % 997 == 0 ? std::numeric_limits<float>::quiet_NaN() : sig[i]);
    stereo.push_back(i % 1009 == 0 ? std::numeric_limits<float>::infinity() : -sig[i] * 0.5f);
  }
  std::vector<float> all;
  for (std::size_t i = 0; i + 1920 <= stereo.size(); i += 1920) {
    ASSERT_TRUE(chain->push_reference(std::span<const float>(stereo.data() + i, 1920)));
    auto out = chain->process(std::span<const float>(stereo.data() + i, 1920));
    ASSERT_TRUE(out);
    all.insert(all.end(), out->begin(), out->end());
  }
  // After the bad samples the stream must still carry sound, not just stay finite.
  ASSERT_GT(all.size(), 30000u);
  for (float s : all) ASSERT_TRUE(std::isfinite(s));
  // Pure silence would pass the finite check, so the last half second must also carry a level.
  EXPECT_GT(test::rms_dbfs(std::span<const float>(all).last(8000)), -60.0);
}

// The level stage exists only when its settings are given. Of 250 frames, ordinals 0 to 249, the
// history keeps 50 to 249, oldest first.
TEST(DspChainLevelStage, KeepsTheNewest200FrameEnergies) {
  auto plain = DspChain::create(16000, 1);
  EXPECT_EQ(plain->level_stage(), nullptr);

  auto chain = DspChain::with_reference(16000, 1, 16000, 1, AdaptiveGainSettings{}, LevelStageSettings{});
  ASSERT_NE(chain->level_stage(), nullptr);
  std::vector<float> in(160 * 250);
  // Alternating signs at one magnitude make a frame's mean square exactly that magnitude squared:
  // frame 57 has 0.07, so 0.0049. Matching it shows the energies describe the input, before
  // cleaning or gain.
  for (std::size_t f = 0; f < 250; ++f)
    for (std::size_t i = 0; i < 160; ++i) in[f * 160 + i] = (i % 2 ? 1.0f : -1.0f) * float(f % 10) * 0.01f;
  ASSERT_TRUE(chain->process(in));
  const auto h = chain->level_stage()->history();
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h.front().ordinal, 50u);
  EXPECT_EQ(h.back().ordinal, 249u);
  for (const auto& e : h) {
    const float a = float(e.ordinal % 10) * 0.01f;
    EXPECT_NEAR(e.mean_square, a * a, 1e-7f);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_dsp
