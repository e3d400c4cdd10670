// The sinc resampler: fixed chunks, output count, pass band and stop band.
#include <gtest/gtest.h>

#include <cmath>

#include "audio-dsp/resample.hpp"
#include "support.hpp"

namespace bv::audio_dsp {
namespace {
namespace BV_UNITY_ID {

std::vector<float> run(SincResampler& r, std::span<const float> in) {
  std::vector<float> out;
  for (std::size_t i = 0; i + kResampleChunk <= in.size(); i += kResampleChunk)
    EXPECT_TRUE(r.process(in.subspan(i, kResampleChunk), out));
  return out;
}

// Rising zero crossings per second over the signal.
double frequency(std::span<const float> x, std::uint32_t rate) {
  std::size_t first = 0, last = 0, n = 0;
  for (std::size_t i = 1; i < x.size(); ++i)
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (n == 0) first = i;
      last = i;
      ++n;
    }
  return n > 1 ? double(n - 1) * rate / double(last - first) : 0.0;
}

TEST(SincResampler, ToneKeepsFrequencyAndLevel) {
  for (std::uint32_t rate : {44100u, 48000u, 32000u, 22050u, 8000u}) {
    SCOPED_TRACE(rate);
    auto r = SincResampler::create(rate, 16000);
    ASSERT_TRUE(r);
    const auto in = test::tone(1000, 0.5, rate, 2.0);
    const auto out = run(*r, in);
    ASSERT_NEAR(double(out.size()), 2.0 * 16000, 16000.0 * kResampleChunk / rate + 1);
    const auto steady = std::span<const float>(out).subspan(1000, 16000);
    EXPECT_NEAR(frequency(steady, 16000), 1000.0, 0.5);
    EXPECT_NEAR(test::rms_dbfs(steady), test::db(0.125), 0.5);
  }
}

TEST(SincResampler, ToneAboveTheOutputNyquistIsRemoved) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    auto r = SincResampler::create(rate, 16000);
    const auto out = run(*r, test::tone(10000, 0.5, rate, 1.0));
    EXPECT_LT(test::rms_dbfs(std::span<const float>(out).subspan(500)), test::db(0.125) - 60.0);
  }
}

TEST(SincResampler, OutputCountFollowsTheRatioExactly) {
  // 44.1 kHz chunks give 174 or 175 samples; over 160 chunks exactly 27,864
  // (the outputs whose position lies before 76,800 input samples).
  auto r = SincResampler::create(44100, 16000);
  std::vector<float> out;
  const std::vector<float> chunk(kResampleChunk, 0.0f);
  for (int i = 0; i < 160; ++i) {
    const auto before = out.size();
    ASSERT_TRUE(r->process(chunk, out));
    const auto got = out.size() - before;
    EXPECT_TRUE(got == 174 || got == 175) << got;
  }
  EXPECT_EQ(out.size(), std::size_t((76800ull * 16000 + 44099) / 44100));
}

TEST(SincResampler, ImpulseComesOutAfterHalfTheFilter) {
  auto r = SincResampler::create(48000, 16000);
  std::vector<float> in(4 * kResampleChunk, 0.0f);
  in[0] = 1.0f;
  const auto out = run(*r, in);
  std::size_t at = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::fabs(out[i]) > std::fabs(out[at])) at = i;
  EXPECT_NEAR(double(at), 128.0 / 3.0, 1.0);
}

TEST(SincResampler, RefusesOtherChunkSizesAndBadRates) {
  auto r = SincResampler::create(48000, 16000);
  std::vector<float> out;
  auto bad = r->process(std::vector<float>(479, 0.0f), out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "expected a chunk of 480 samples, got 479");
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(SincResampler::create(0, 16000));
  EXPECT_FALSE(SincResampler::create(48000, 0));
  EXPECT_FALSE(SincResampler::create(16000u * 300u, 16000));
}

TEST(SincResampler, RateWithALongPeriodMatchesTheCachedPath) {
  // 44,101 Hz repeats its output positions only every 16,000 outputs, too
  // many to keep, so its taps are computed per output; the tone must come out
  // as cleanly as through the cached path.
  auto r = SincResampler::create(44101, 16000);
  const auto out = run(*r, test::tone(1000, 0.5, 44101, 1.0));
  const auto steady = std::span<const float>(out).subspan(1000, 8000);
  EXPECT_NEAR(frequency(steady, 16000), 1000.0, 0.5);
  EXPECT_NEAR(test::rms_dbfs(steady), test::db(0.125), 0.5);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_dsp
