// What the chain does to sound: echo removed, noise reduced, quiet speech
// lifted within the gain limits, noise never lifted above its ceiling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "audio-dsp/dsp_chain.hpp"
#include "support.hpp"

namespace bv::audio_dsp {
namespace {
namespace BV_UNITY_ID {

constexpr const char* kSentence = "Tell me about a project where you had to change the design late";

// Repeats the utterance with pauses until the signal lasts at least `seconds`.
std::vector<float> talk(std::uint32_t rate, double peak_dbfs, double seconds, double pause = 0.4) {
  const auto once = test::speech(kSentence, rate, peak_dbfs);
  std::vector<float> out;
  while (out.size() < std::size_t(seconds * rate)) {
    out.insert(out.end(), once.begin(), once.end());
    out.resize(out.size() + std::size_t(pause * rate), 0.0f);
  }
  return out;
}

struct Run {
  std::vector<float> out;  // 16 kHz
};

// Feeds capture (and, when given, the reference) in 20 ms batches, the way a
// cleaning thread does.
Run drive(DspChain& chain, std::span<const float> capture, std::span<const float> reference, std::uint32_t rate) {
  Run r;
  const std::size_t batch = rate / 50;
  for (std::size_t i = 0; i + batch <= capture.size(); i += batch) {
    if (!reference.empty()) {
      EXPECT_TRUE(chain.push_reference(reference.subspan(i, batch)));
    }
    auto out = chain.process(capture.subspan(i, batch));
    EXPECT_TRUE(out) << out.error().text();
    if (out) r.out.insert(r.out.end(), out->begin(), out->end());
  }
  return r;
}

// Power of the 16 kHz output over [from, to) seconds, compensating the
// resampler's lag of 128 capture samples.
double window_db(const std::vector<float>& out16, double from, double to) {
  const std::size_t a = std::min(out16.size(), std::size_t(from * 16000));
  const std::size_t b = std::min(out16.size(), std::size_t(to * 16000));
  return test::rms_dbfs(std::span<const float>(out16.data() + a, b - a));
}

TEST(DspChainQuality, EchoOfTheReferenceIsRemoved) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    SCOPED_TRACE(rate);
    const double seconds = 14.0;
    const auto far = talk(rate, -6.0, seconds);
    // The microphone hears the far end 60 ms later, 12 dB down, over faint room noise.
    const auto room = test::white_noise(test::from_db(-70.0), rate, double(far.size()) / rate + 0.1, 3);
    std::vector<float> mic(far.size());
    const std::size_t delay = rate * 60 / 1000;
    for (std::size_t i = 0; i < mic.size(); ++i)
      mic[i] = (i >= delay ? float(test::from_db(-12.0)) * far[i - delay] : 0.0f) + room.at(i);

    auto cancelled = DspChain::with_reference(rate, 1, rate, 1, test::fixed_unity_gain(), std::nullopt);
    auto plain = DspChain::with_reference(rate, 1, rate, 1, test::fixed_unity_gain(), std::nullopt);
    ASSERT_TRUE(cancelled && plain);
    const auto with_ref = drive(*cancelled, mic, far, rate);
    const auto without = drive(*plain, mic, {}, rate);

    // After convergence (the last third), the cancelling chain leaves far less.
    const double echo_in = window_db(without.out, seconds * 2 / 3, seconds - 0.5);
    const double echo_out = window_db(with_ref.out, seconds * 2 / 3, seconds - 0.5);
    const double reduction = echo_in - echo_out;
    const auto stats = cancelled->echo_stats();
    std::printf("[ echo ] %u Hz: echo %.1f dBFS -> %.1f dBFS, reduction %.1f dB; module ERL %s ERLE %s delay %s\n",
                rate, echo_in, echo_out, reduction, stats.erl_db ? std::to_string(*stats.erl_db).c_str() : "-",
                stats.erle_db ? std::to_string(*stats.erle_db).c_str() : "-",
                stats.delay_ms ? std::to_string(*stats.delay_ms).c_str() : "-");
    EXPECT_GT(reduction, 30.0);
    ASSERT_TRUE(stats.erle_db);
    EXPECT_GT(*stats.erle_db, 6.0);
  }
}

TEST(DspChainQuality, EchoStatsAbsentUntilReported) {
  auto chain = DspChain::create(16000, 1);
  EXPECT_FALSE(chain->echo_stats().erl_db);
  EXPECT_FALSE(chain->echo_stats().erle_db);
  EXPECT_FALSE(chain->echo_stats().delay_ms);
  ASSERT_TRUE(chain->process(std::vector<float>(320, 0.0f)));
  EXPECT_FALSE(chain->echo_stats().erl_db);  // silence measures nothing

  // The canceller measures only while the far end is active (speech, not a
  // steady signal).
  const auto far = talk(16000, -6.0, 8.0);
  std::vector<float> mic(far.size());
  for (std::size_t i = 320; i < mic.size(); ++i) mic[i] = 0.3f * far[i - 320];
  drive(*chain, mic, far, 16000);
  const auto stats = chain->echo_stats();
  ASSERT_TRUE(stats.erl_db);
  ASSERT_TRUE(stats.erle_db);
  ASSERT_TRUE(stats.delay_ms);
  EXPECT_NEAR(*stats.erl_db, 10.0, 3.0);  // the copy is 10.5 dB down
}

TEST(DspChainQuality, StationaryNoiseIsReduced) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    SCOPED_TRACE(rate);
    const auto noise = test::white_noise(0.03, rate, 6.0, 11);
    auto chain = DspChain::with_reference(rate, 1, rate, 1, test::fixed_unity_gain(), std::nullopt);
    const auto run = drive(*chain, noise, {}, rate);
    // What the band up to 8 kHz carried before cleaning.
    const auto reference_band = test::convert(noise, rate, 16000);
    const double before = window_db(reference_band, 3.0, 5.5);
    const double after = window_db(run.out, 3.0, 5.5);
    EXPECT_LT(after, before - 6.0) << before << " -> " << after;
  }
}

TEST(DspChainQuality, QuietSpeechRisesWithinTheGainLimit) {
  const std::uint32_t rate = 48000;
  const auto once = test::speech(kSentence, rate, -40.0);
  const double period = double(once.size()) / rate + 0.4;
  const auto mic = talk(rate, -40.0, 40.0);
  auto chain = DspChain::create(rate, 1);
  const auto run = drive(*chain, mic, {}, rate);

  // The same utterance over and over: its level at the output shows the gain.
  std::vector<double> levels;
  for (double t = 0; t + period <= 40.0; t += period) levels.push_back(window_db(run.out, t, t + period - 0.4));
  ASSERT_GE(levels.size(), 8u);
  for (std::size_t i = 1; i < levels.size(); ++i) {
    EXPECT_LE(levels[i] - levels[i - 1], 3.0 * period + 1.0) << "repeat " << i;
    EXPECT_GT(levels[i], levels[i - 1] - 1.5) << "repeat " << i;
  }
  // Peaks at -40 dBFS aim at -5 dBFS: the gain climbs from 15 dB to about 35 dB.
  EXPECT_GT(levels[1] - levels[0], 3.0 * period * 0.5);
  EXPECT_NEAR(levels.back() - levels.front(), 20.0, 4.0);
}

TEST(DspChainQuality, NoiseAloneIsNeverLiftedAboveTheCeiling) {
  // Gain may lift noise up to -50 dBFS and no further; louder noise it leaves
  // where the noise suppressor put it (compared with a chain held at 0 dB).
  for (double noise_dbfs : {-30.0, -45.0, -60.0, -75.0}) {
    SCOPED_TRACE(noise_dbfs);
    const auto noise = test::white_noise(test::from_db(noise_dbfs), 16000, 8.0, 13);
    auto chain = DspChain::create(16000, 1);
    auto unity = DspChain::with_reference(16000, 1, 16000, 1, test::fixed_unity_gain(), std::nullopt);
    const auto run = drive(*chain, noise, {}, 16000);
    const auto flat = drive(*unity, noise, {}, 16000);
    for (double t = 0.0; t + 0.1 <= 7.9; t += 0.1) {
      const double ceiling = std::max(-50.0, window_db(flat.out, t, t + 0.1)) + 0.5;
      ASSERT_LE(window_db(run.out, t, t + 0.1), ceiling) << "at " << t;
    }
  }
}

TEST(DspChainQuality, NoiseAfterSpeechIsNeverLiftedAboveTheCeiling) {
  // Questions at three voice levels in a room of steady pink noise at
  // -53 dBFS, each followed by 4 s of the room: past the speech's own tail no
  // 20 ms of the noise leaves above -50 dBFS, where a tier would take it for
  // more speech.
  const std::uint32_t rate = 48000;
  const double pause = 4.0;
  for (double voice_dbfs : {-6.0, -16.0, -26.0}) {
    SCOPED_TRACE(voice_dbfs);
    const auto words = test::speech(kSentence, rate, voice_dbfs);
    const double spoken = double(words.size()) / rate;
    const double period = spoken + pause;
    auto mic = test::pink_noise(-53.0, rate, 1.0 + 3 * period, 17);
    for (int n = 0; n < 3; ++n) {
      const std::size_t at = std::size_t((1.0 + n * period) * rate);
      for (std::size_t i = 0; i < words.size(); ++i) mic[at + i] += words[i];
    }
    auto chain = DspChain::create(rate, 1);
    const auto run = drive(*chain, mic, {}, rate);
    for (int n = 0; n < 3; ++n) {
      const double end = 1.0 + n * period + spoken;
      for (double t = end + 0.3; t + 0.02 <= end + pause - 0.1; t += 0.02)
        ASSERT_LE(window_db(run.out, t, t + 0.02), -50.0) << "utterance " << n << ", " << t - end << " s after it";
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_dsp
