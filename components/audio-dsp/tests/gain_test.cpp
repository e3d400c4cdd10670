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

// The room's frames that stood over a floor left at a moment of quiet are the
// room, once a second of them proves it: the speech level and the gain they
// moved go back to where they stood before. The first question after the
// moment leaves the room's noise as high as a question without the moment
// does, not lifted by a gain still aiming at the room's peaks as at speech.
// The room may come back loud and fade as the noise suppressor learns it
// again, or in pieces between moments of zeros, before a second proves it.
TEST(AdaptiveGain, TheRoomTakenForSpeechAfterAMomentOfQuietLeavesNoSpeechLevel) {
  const auto room = [](double seconds, unsigned seed) {
    return test::white_noise(test::from_db(-75.0), 16000, seconds, seed);
  };
  const auto question = bursts(-10.0, -75.0, 2.0);
  // The room, perhaps a moment of zeros after which the room comes back
  // `louder_db` louder and fades to its level over `fade_s`, with 30 ms of
  // zeros every 200 ms of its first `gaps_s` (a stream that comes back in
  // pieces), the room for 12 s, the question, and the room for a second; the
  // gain at the end.
  const auto gain_after_question = [&](bool moment, double louder_db, double fade_s, double gaps_s) {
    AdaptiveGain g{AdaptiveGainSettings{}};
    auto signal = room(3.0, 21);
    if (moment) signal.insert(signal.end(), 4800, 0.0f);
    auto after = room(12.0, 22);
    const auto fade = static_cast<std::size_t>(fade_s * 16000);
    for (std::size_t i = 0; i < fade && i < after.size(); ++i)
      after[i] *= float(test::from_db(louder_db * (1.0 - double(i) / double(fade))));
    for (std::size_t i = 0; i < static_cast<std::size_t>(gaps_s * 16000) && i < after.size(); ++i)
      if (i % 3200 < 480) after[i] = 0.0f;
    signal.insert(signal.end(), after.begin(), after.end());
    signal.insert(signal.end(), question.begin(), question.end());
    const auto tail = room(1.0, 23);
    signal.insert(signal.end(), tail.begin(), tail.end());
    run(g, signal);
    return std::pair{g.gain_db(), g.speech_peak_dbfs()};
  };
  const auto [plain_gain, plain_peak] = gain_after_question(false, 0.0, 0.0, 0.0);
  EXPECT_LT(plain_gain, 10.0f);
  const struct {
    const char* what;
    double louder_db;
    double fade_s;
    double gaps_s;
  } cases[] = {
      {"the room back as it was", 0.0, 0.0, 0.0},
      {"the room back 15 dB louder, fading over 1.5 s", 15.0, 1.5, 0.0},
      {"the room back 25 dB louder, fading over 3 s", 25.0, 3.0, 0.0},
      {"the room back in pieces for 2 s", 0.0, 0.0, 2.0},
      {"the room back in pieces for 2 s, 15 dB louder, fading over 1.5 s", 15.0, 1.5, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [gain, peak] = gain_after_question(true, c.louder_db, c.fade_s, c.gaps_s);
    // A louder room may cap the gain lower for a while; it never lifts it.
    EXPECT_LE(gain, plain_gain + 0.5f);
    EXPECT_NEAR(peak, plain_peak, 0.5f);
  }
}

// Speech that begins right after a moment of quiet stands over the floor the
// room's second proves, so what it taught the speech level and the gain is
// kept: only the room's frames are taken back. Each case is the room, perhaps
// a moment of zeros, four seconds of speech over the room, and the room for
// two seconds; with the moment it ends where it ends without it.
TEST(AdaptiveGain, SpeechRightAfterAMomentOfQuietKeepsWhatItTaughtOnceTheRoomIsProven) {
  const struct {
    const char* what;
    double speech_db;
    double room_db;
  } cases[] = {
      {"a talker", -20.0, -75.0},
      {"a quiet talker", -45.0, -75.0},
      {"a talker over a loud room", -25.0, -50.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto after = [&](bool moment) {
      AdaptiveGain g{AdaptiveGainSettings{}};
      auto signal = test::white_noise(test::from_db(c.room_db), 16000, 3.0, 41);
      if (moment) signal.insert(signal.end(), 4800, 0.0f);
      const auto speech = bursts(c.speech_db, c.room_db, 4.0);
      signal.insert(signal.end(), speech.begin(), speech.end());
      const auto room = test::white_noise(test::from_db(c.room_db), 16000, 2.0, 42);
      signal.insert(signal.end(), room.begin(), room.end());
      run(g, signal);
      return std::pair{g.gain_db(), g.speech_peak_dbfs()};
    };
    const auto [plain_gain, plain_peak] = after(false);
    const auto [gain, peak] = after(true);
    EXPECT_NEAR(peak, plain_peak, 1.0f);
    EXPECT_NEAR(gain, plain_gain, 1.0f);
  }
}

// A room that grows louder for good after speech (a fan turned on) is taken
// back to before the fan only: the speech level learned before it stands.
TEST(AdaptiveGain, ALouderRoomAfterSpeechKeepsTheSpeechLevel) {
  AdaptiveGain g{AdaptiveGainSettings{}};
  auto signal = bursts(-20.0, -70.0, 3.0);
  const auto room = test::white_noise(test::from_db(-70.0), 16000, 3.0, 31);
  signal.insert(signal.end(), room.begin(), room.end());
  const auto fan = test::white_noise(test::from_db(-58.0), 16000, 3.0, 32);
  signal.insert(signal.end(), fan.begin(), fan.end());
  const auto gains = run(g, signal);
  EXPECT_NEAR(g.speech_peak_dbfs(), -20.0f, 1.0f);
  EXPECT_LE(gains.back(), -50.0f + 58.0f + 0.5f);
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
