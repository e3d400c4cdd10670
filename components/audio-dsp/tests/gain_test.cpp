// The adaptive digital gain stage on its own: start, rate limit, ceiling,
// noise cap and limiter.
#include <gtest/gtest.h>

#include <cmath>

#include "adaptive_gain.hpp"
#include "support.hpp"

namespace bv::audio_dsp {
namespace {
namespace BV_UNITY_ID {

// 10 ms frames of a 16 kHz signal, one after the other; gain after each.
std::vector<float> run(AdaptiveGain& g, std::vector<float> x, std::vector<float>* out = nullptr) {
  std::vector<float> gains;
  for (std::size_t i = 0; i + 160 <= x.size(); i += 160) {
    g.process(std::span<float>(x.data() + i, 160));
    gains.push_back(g.gain_db());
  }
  if (out) *out = std::move(x);
  return gains;
}

// Speech-like bursts: 200 ms of quiet noise, then 300 ms of a tone at the given peak.
std::vector<float> bursts(double peak_dbfs, double noise_dbfs, double seconds) {
  auto x = test::white_noise(test::from_db(noise_dbfs), 16000, seconds, 9);
  const double a = test::from_db(peak_dbfs);
  for (std::size_t i = 0; i < x.size(); ++i)
    if ((i % 8000) >= 3200) x[i] += float(a * std::sin(2 * M_PI * 300 * double(i) / 16000));
  return x;
}

TEST(AdaptiveGain, StartsAtTheInitialGainAndMovesAtMostThreeDbPerSecond) {
  AdaptiveGain g{AdaptiveGainSettings{}};
  EXPECT_FLOAT_EQ(g.gain_db(), 15.0f);
  const auto gains = run(g, bursts(-40.0, -90.0, 12.0));
  float prev = 15.0f;
  for (float v : gains) {
    EXPECT_LE(std::fabs(v - prev), 0.03f + 1e-4f);
    prev = v;
  }
  // Peaks at -40 aim at -5 dBFS: 35 dB, approached at the full rate from
  // the first burst (0.2 s) on.
  EXPECT_NEAR(gains[299], 15.0f + 2.8f * 3.0f, 0.5f);
  EXPECT_NEAR(gains.back(), 35.0f, 0.5f);
}

TEST(AdaptiveGain, SettlesOnTheHeadroomTargetAndNeverPassesTheMaximum) {
  AdaptiveGainSettings fast;
  fast.max_gain_change_db_per_second = 100.0f;
  {
    AdaptiveGain g{fast};
    const auto gains = run(g, bursts(-25.0, -90.0, 8.0));
    EXPECT_NEAR(gains.back(), 20.0f, 1.0f);  // -25 dBFS peaks to -5 dBFS
  }
  {
    AdaptiveGain g{fast};
    const auto gains = run(g, bursts(-80.0, -120.0, 8.0));
    for (float v : gains) EXPECT_LE(v, 50.0f);
    EXPECT_NEAR(gains.back(), 50.0f, 0.01f);
  }
}

TEST(AdaptiveGain, NoiseFloorCapsTheGainAtOnce) {
  // Noise at -60 dBFS allows at most 10 dB; the 15 dB start is cut from the first frame.
  AdaptiveGain g{AdaptiveGainSettings{}};
  std::vector<float> out;
  const auto noise = test::white_noise(test::from_db(-60.0), 16000, 5.0, 21);
  const auto gains = run(g, noise, &out);
  for (float v : gains) EXPECT_LE(v, 10.5f);
  for (std::size_t i = 0; i + 1600 <= out.size(); i += 1600)
    EXPECT_LE(test::rms_dbfs(std::span<const float>(out.data() + i, 1600)), -49.5);
}

TEST(AdaptiveGain, DigitalSilenceBeforeTheNoiseDoesNotBecomeItsFloor) {
  // A tenth of a second of zeros (a muted microphone), then the same -60 dBFS
  // noise: within a second it is capped as without the zeros, for good.
  AdaptiveGain g{AdaptiveGainSettings{}};
  std::vector<float> out;
  auto signal = std::vector<float>(1600, 0.0f);
  const auto noise = test::white_noise(test::from_db(-60.0), 16000, 5.0, 21);
  signal.insert(signal.end(), noise.begin(), noise.end());
  const auto gains = run(g, signal, &out);
  for (std::size_t i = 110; i < gains.size(); ++i) EXPECT_LE(gains[i], 10.5f) << "frame " << i;
  for (std::size_t i = 17600; i + 1600 <= out.size(); i += 1600)
    EXPECT_LE(test::rms_dbfs(std::span<const float>(out.data() + i, 1600)), -49.5);
}

// A room's noise, a moment in which nothing sounds (a sound server's monitor
// back from a restart before the call plays again, its samples the chain's
// fading residue at any level rather than zeros) or the room is quieter, and
// the noise again: within a second the gain is capped by the noise as before
// the moment, for good, and never climbs on the noise taken for speech.
TEST(AdaptiveGain, AMomentOfNearSilenceInsideTheNoiseDoesNotBecomeItsFloor) {
  const struct {
    const char* what;
    double residue_dbfs;  // the moment's level; none below -400
  } cases[] = {
      {"zeros", -500.0},
      {"a residue at -150 dBFS", -150.0},
      {"a residue at -120 dBFS", -120.0},
      {"a residue at -105 dBFS", -105.0},
      {"a residue at -95 dBFS", -95.0},
      {"a moment of a quieter room at -80 dBFS", -80.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdaptiveGain g{AdaptiveGainSettings{}};
    auto signal = test::white_noise(test::from_db(-60.0), 16000, 3.0, 21);
    const auto moment = c.residue_dbfs < -400.0 ? std::vector<float>(4800, 0.0f)
                                                : test::white_noise(test::from_db(c.residue_dbfs), 16000, 0.3, 5);
    signal.insert(signal.end(), moment.begin(), moment.end());
    const std::size_t back = signal.size() / 160;
    const auto noise = test::white_noise(test::from_db(-60.0), 16000, 12.0, 22);
    signal.insert(signal.end(), noise.begin(), noise.end());
    std::vector<float> out;
    const auto gains = run(g, signal, &out);
    for (std::size_t i = back + 110; i < gains.size(); ++i) ASSERT_LE(gains[i], 10.5f) << "frame " << i;
    for (std::size_t i = (back + 110) * 160; i + 1600 <= out.size(); i += 1600)
      ASSERT_LE(test::rms_dbfs(std::span<const float>(out.data() + i, 1600)), -49.5);
  }
}

TEST(AdaptiveGain, LimiterKeepsEverySampleWithinFullScale) {
  AdaptiveGainSettings loud;
  loud.initial_gain_db = 40.0f;
  AdaptiveGain g{loud};
  std::vector<float> out;
  run(g, bursts(-10.0, -100.0, 2.0), &out);
  for (float s : out) ASSERT_LE(std::fabs(s), 1.0f);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_dsp
