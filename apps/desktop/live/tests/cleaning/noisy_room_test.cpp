// Questions asked in a room of steady pink noise at -53 dBFS, through the
// cleaning thread (the real chain and Silero): the voice activity's speech
// stops, and the cleaned audio a tier hears falls quiet, soon after each
// question ends, so a tier that ends an utterance after 300 ms of quiet (the
// replay tier's rule of level) gives every final within 0.6 s; and the room
// stays quiet to it through the pause after, where noise the gain lifted
// would be more speech (a late final for a tier that waits longer).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "cleaning/cleaning_fixture.hpp"
#include "end_to_end/replay_tier.hpp"
#include "pink_noise.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

constexpr std::uint32_t kRate = 48'000;
constexpr std::int64_t kQuietUs = 300'000;
constexpr std::int64_t kOnTimeUs = 600'000;
constexpr std::int64_t kBlockUs = 20'000;

// Keeps the end stamp of each pushed chunk and whether the replay tier would
// take it for speech.
class LevelSession final : public StubSession {
 public:
  struct Chunk {
    std::int64_t end_us;
    bool loud;
  };
  std::mutex mutex;
  std::vector<Chunk> chunks;

  transcription::TranscriptionResult<void> push_audio(AudioSource, std::span<const float> samples,
                                                      std::int64_t at_us) override {
    double energy = 0;
    for (float s : samples) energy += double(s) * s;
    const bool loud = !samples.empty() && std::sqrt(energy / double(samples.size())) >= ReplaySession::kSpeechRms;
    std::lock_guard lock(mutex);
    chunks.push_back({at_us + std::int64_t(samples.size()) * 1'000'000 / 16'000, loud});
    return {};
  }
};

// When such a tier gives the final for speech that ended at `end_us`: the
// end of the last loud chunk before the first kQuietUs without one, plus kQuietUs.
std::int64_t final_at(const std::vector<LevelSession::Chunk>& chunks, std::int64_t end_us) {
  std::int64_t last_loud = end_us;
  for (const auto& c : chunks) {
    if (c.end_us <= end_us) continue;
    if (c.end_us - last_loud >= kQuietUs) break;
    if (c.loud) last_loud = c.end_us;
  }
  return last_loud + kQuietUs;
}

TEST(NoisyRoom, TwentyQuestionsBesidePinkNoiseEndWithinSixTenthsOfASecondAndLeaveTheirPausesQuiet) {
  const std::vector<std::string> questions = {
      "what is the deadline for the migration project", "how many people joined the team last year",
      "can you tell me about the budget for next quarter", "where is the design document kept",
      "who signed off on the new supplier contract"};
  std::vector<std::vector<float>> words;
  for (const auto& q : questions) words.push_back(spoken(q, kRate, 1));  // made in the parent
  run_in_child([&] {
    CleaningBench bench(kRate, 1);
    auto owned = std::make_unique<LevelSession>();
    LevelSession* tier = owned.get();
    bench.session = std::make_shared<Guarded<transcription::SessionPtr>>("live session", std::move(owned));
    auto mic = bench.worker(AudioSource::Mic);

    // 2 s of the room, then each question at one of four voice levels and 3 s of the room.
    std::vector<float> signal = pink_noise(-53.0, 2 * kRate, 1);
    std::vector<std::int64_t> ends_us;
    const std::size_t block = kRate / 50;
    const float voices[] = {1.0f, 0.3f, 0.1f, 0.03f};
    for (std::size_t q = 0; q < 20; ++q) {
      const auto& w = words[q % words.size()];
      auto stretch = pink_noise(-53.0, w.size() + 3 * kRate, unsigned(10 + q));
      for (std::size_t i = 0; i < w.size(); ++i) stretch[i] += voices[q % 4] * w[i];
      signal.insert(signal.end(), stretch.begin(), stretch.end());
      // The block holding the last word's last sample carries the stamp of its tick (from 1).
      ends_us.push_back(std::int64_t((signal.size() - 3 * kRate + block - 1) / block) * kBlockUs);
    }

    // Each tick's stamp, kept when the tick found speech.
    std::vector<std::int64_t> speech_ticks;
    std::vector<CleaningBench::Feed> feeds{{mic.get(), AudioSource::Mic, signal}};
    std::uint64_t speech_before = 0;
    for (std::size_t t = 0; t < signal.size() / block + 10; ++t) {
      bench.run(feeds, 1);
      const std::uint64_t speech = bench.meters->mic_speech_us.load();
      if (speech != speech_before) speech_ticks.push_back(bench.now_us());
      speech_before = speech;
    }

    std::lock_guard lock(tier->mutex);
    int finals_on_time = 0;
    int speech_ended_on_time = 0;
    int quiet_pauses = 0;
    std::string heard_in_pauses;
    std::string delays;
    std::string last_speech;
    for (std::size_t q = 0; q < ends_us.size(); ++q) {
      const std::int64_t end_us = ends_us[q];
      const std::int64_t delay = final_at(tier->chunks, end_us) - end_us;
      if (delay <= kOnTimeUs) ++finals_on_time;
      delays += fmt::format(" {:.2f}", double(delay) / 1e6);
      // The last speech the voice activity found in the pause before the next question.
      const std::int64_t next_us = end_us + 3'000'000;
      std::int64_t last = end_us;
      for (std::int64_t tick : speech_ticks)
        if (tick > end_us && tick < next_us) last = tick;
      if (last - end_us <= kOnTimeUs) ++speech_ended_on_time;
      bool quiet = true;
      for (const auto& c : tier->chunks) {
        if (c.loud && c.end_us > end_us + kOnTimeUs && c.end_us < next_us) {
          if (quiet) heard_in_pauses += fmt::format(" {}: {:.2f} s after it", q, double(c.end_us - end_us) / 1e6);
          quiet = false;
        }
      }
      if (quiet) ++quiet_pauses;
      last_speech += fmt::format(" {:.2f}", double(last - end_us) / 1e6);
    }
    EXPECT_EQ(finals_on_time, 20) << "seconds from each question's end to its final:" << delays;
    EXPECT_EQ(quiet_pauses, 20) << "the tier heard speech in the pause after question" << heard_in_pauses;
    EXPECT_EQ(speech_ended_on_time, 20) << "seconds from each question's end to its last speech:" << last_speech;
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
