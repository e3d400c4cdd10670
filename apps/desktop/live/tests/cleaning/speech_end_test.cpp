// The end of a question beside steady noise, through the cleaning thread (the
// real chain, Silero, the speech gate) into a tier that ends an utterance as
// the on-device recognizer's end rule does: after its trailing silence, counted
// in the audio it is given. Beside noise each final must come when the same
// question's final comes in a quiet room, a pause inside a question shorter
// than the rule must not end it, and no audio of the question may reach the
// tier other than as it was cleaned.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cleaning/cleaning_fixture.hpp"
#include "pink_noise.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kBlock = kRate / 50;  // one tick of capture
constexpr std::int64_t kTickUs = 20'000;
// The project's default end rule of the on-device recognizer.
constexpr std::int64_t kEndRuleUs = 1'200'000;
// How far a final beside noise may lie from the same question's final in a quiet room.
constexpr std::int64_t kBesideQuietUs = 600'000;

// A stand-in for the on-device recognizer (no package here ships a streaming
// model). Its end rule is the recognizer's: the utterance ends after
// kEndRuleUs of audio that decoded no new token, counted in the audio, with no
// clock (without audio nothing ends). A token comes per 250 ms of audio at
// speech level; digital silence and audio under -80 dBFS decode nothing; the
// room's noise mostly decodes nothing too, but now and then a token (one
// chance in 400 per 10 ms, seeded). That chance is a model of why the trials
// beside -53 dBFS noise were late about one run in four, not a measured rate
// of any recognizer: the code before the close fails this test only through it.
class EndRuleTier final : public StubSession {
 public:
  static constexpr float kSpeechRms = 0.003f;
  static constexpr float kSilenceRms = 0.0001f;
  static constexpr std::int64_t kWordUs = 250'000;
  static constexpr double kNoiseTokenChance = 1.0 / 400.0;

  explicit EndRuleTier(std::int64_t rule_us = kEndRuleUs, double noise_token_chance = kNoiseTokenChance)
      : rule_us_(rule_us), noise_token_chance_(noise_token_chance) {}

  struct Ended {
    std::int64_t at_us;  // stamp of the push that ended it
    std::int64_t words;
  };
  struct Pushed {
    std::int64_t at_us;
    std::vector<float> samples;
  };
  std::mutex mutex;
  std::vector<Ended> finals;
  std::vector<Pushed> pushes;

  transcription::TranscriptionResult<void> push_audio(AudioSource, std::span<const float> samples,
                                                      std::int64_t at_us) override {
    std::lock_guard lock(mutex);
    pushes.push_back({at_us, std::vector<float>(samples.begin(), samples.end())});
    for (std::size_t at = 0; at < samples.size(); at += 160) {
      const std::size_t n = std::min<std::size_t>(160, samples.size() - at);
      double energy = 0;
      for (std::size_t i = 0; i < n; ++i) energy += double(samples[at + i]) * samples[at + i];
      const double rms = std::sqrt(energy / double(n));
      const std::int64_t step_us = std::int64_t(n) * 1'000'000 / 16'000;
      if (rms >= kSpeechRms) {
        speech_us_ += step_us;
        words_ = std::max(words_, 1 + speech_us_ / kWordUs);
        since_token_us_ = 0;
      } else if (rms >= kSilenceRms && chance_(random_) < noise_token_chance_) {
        ++words_;
        since_token_us_ = 0;
      } else if (words_ > 0) {
        since_token_us_ += step_us;
      }
      if (words_ > 0 && since_token_us_ >= rule_us_) {
        finals.push_back({at_us, words_});
        words_ = speech_us_ = since_token_us_ = 0;
      }
    }
    return {};
  }

 private:
  std::int64_t rule_us_;
  double noise_token_chance_;
  std::mt19937 random_{141};
  std::uniform_real_distribution<double> chance_{0.0, 1.0};
  std::int64_t words_ = 0;
  std::int64_t speech_us_ = 0;
  std::int64_t since_token_us_ = 0;
};

// A signal of the room with questions in it, and where each starts and ends.
struct Room {
  std::vector<float> signal;
  std::vector<std::int64_t> starts_us;  // stamp of the tick holding a question's first sample
  std::vector<std::int64_t> ends_us;    // stamp of the tick holding its last sound
};

// The room's noise under every sample (digital silence below -120 dBFS).
std::vector<float> room_noise(double dbfs, std::size_t samples, unsigned seed) {
  if (dbfs < -120.0) return std::vector<float>(samples, 0.0f);
  return pink_noise(dbfs, samples, seed);
}

std::int64_t tick_of(std::size_t sample) { return std::int64_t(sample / kBlock + 1) * kTickUs; }

// 2 s of the room, then each question followed by 3 s of the room.
Room make_room(double noise_dbfs, const std::vector<std::vector<float>>& questions) {
  Room room;
  room.signal = room_noise(noise_dbfs, 2 * kRate, 1);
  for (std::size_t q = 0; q < questions.size(); ++q) {
    const auto& w = questions[q];
    auto part = room_noise(noise_dbfs, w.size() + 3 * kRate, unsigned(10 + q));
    for (std::size_t i = 0; i < w.size(); ++i) part[i] += w[i];
    room.starts_us.push_back(tick_of(room.signal.size()));
    std::size_t last = w.size();
    while (last > 1 && std::fabs(w[last - 1]) < 1e-4f) --last;
    room.ends_us.push_back(tick_of(room.signal.size() + last - 1));
    room.signal.insert(room.signal.end(), part.begin(), part.end());
  }
  return room;
}

struct Heard {
  std::vector<EndRuleTier::Ended> finals;
  std::vector<EndRuleTier::Pushed> pushes;
};

// The room through a microphone cleaning thread into the stand-in tier, told
// (or not, with 0) that the tier ends an utterance after `rule_us` of silence.
// The thread drains the capture every `ticks_per_batch` ticks, as a loaded
// machine's thread does, in batches that many times longer.
Heard hear(const Room& room, std::int64_t rule_us, std::int64_t tier_rule_us = kEndRuleUs,
           double noise_token_chance = EndRuleTier::kNoiseTokenChance, std::size_t ticks_per_batch = 1) {
  CleaningBench bench(kRate, 1);
  auto owned = std::make_unique<EndRuleTier>(tier_rule_us, noise_token_chance);
  EndRuleTier* tier = owned.get();
  bench.session = std::make_shared<Guarded<transcription::SessionPtr>>("live session", std::move(owned));
  LiveDspArgs args = bench.args(AudioSource::Mic);
  args.tier_end_silence_us = rule_us;
  auto mic = std::make_unique<LiveDspWorker>(load_vad(), std::move(args));
  const std::size_t ticks = room.signal.size() / kBlock + 10;
  if (ticks_per_batch == 1) {
    std::vector<CleaningBench::Feed> feeds{{mic.get(), AudioSource::Mic, room.signal}};
    bench.run(feeds, ticks);
  } else {
    std::size_t at = 0;
    for (std::size_t t = 1; t <= ticks; ++t) {
      bench.clock.advance(kCleaningTick);
      std::vector<float> block(kBlock, 0.0f);
      for (std::size_t i = 0; i < kBlock && at < room.signal.size(); ++i) block[i] = room.signal[at++];
      bench.capture(AudioSource::Mic).write(block);
      if (t % ticks_per_batch == 0) mic->tick();
    }
  }
  std::lock_guard lock(tier->mutex);
  return {tier->finals, tier->pushes};
}

// The first push, from `from_us` on, where the two runs sent something
// different (a stamp, a length or a sample); nullopt: none.
std::optional<std::int64_t> first_difference(const Heard& told, const Heard& as_before, std::int64_t from_us) {
  auto a = std::find_if(told.pushes.begin(), told.pushes.end(), [&](const auto& p) { return p.at_us >= from_us; });
  auto b = std::find_if(as_before.pushes.begin(), as_before.pushes.end(),
                        [&](const auto& p) { return p.at_us >= from_us; });
  for (; a != told.pushes.end() && b != as_before.pushes.end(); ++a, ++b)
    if (a->at_us != b->at_us || a->samples != b->samples) return std::min(a->at_us, b->at_us);
  if (a != told.pushes.end()) return a->at_us;
  if (b != as_before.pushes.end()) return b->at_us;
  return std::nullopt;
}

// Pushes stamped before the push ahead of them (a stamp going backwards).
int stamps_back(const Heard& h) {
  int back = 0;
  for (std::size_t i = 1; i < h.pushes.size(); ++i)
    if (h.pushes[i].at_us < h.pushes[i - 1].at_us) ++back;
  return back;
}

// Key clicks over the whole room: 3 ms bursts of decaying noise peaking about
// -26 dBFS, every 0.25-0.7 s (seeded), as typing beside the microphone.
void add_clicks(std::vector<float>& signal) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> gap_s(0.25, 0.7);
  std::uniform_real_distribution<float> sign(-1.0f, 1.0f);
  const std::size_t burst = kRate * 3 / 1000;
  for (std::size_t at = std::size_t(gap_s(random) * kRate); at + burst < signal.size();
       at += std::size_t(gap_s(random) * kRate)) {
    for (std::size_t i = 0; i < burst; ++i)
      signal[at + i] += 0.05f * sign(random) * float(std::exp(-3.0 * double(i) / double(burst)));
  }
}

// Music pulsing over the whole room: a chord struck every 0.5 s, decaying over
// about 120 ms from a peak near -36 dBFS, which the voice activity scores as
// no speech.
void add_pulses(std::vector<float>& signal) {
  const double notes_hz[] = {220.0, 277.2, 329.6, 440.0};
  const std::size_t beat = kRate / 2;
  const std::size_t length = kRate * 240 / 1000;
  for (std::size_t at = beat / 3; at + length < signal.size(); at += beat) {
    for (std::size_t i = 0; i < length; ++i) {
      const double t = double(i) / kRate;
      double v = 0.0;
      for (const double f : notes_hz) v += std::sin(2.0 * std::numbers::pi * f * t);
      signal[at + i] += float(0.004 * v * std::exp(-t / 0.04));
    }
  }
}

std::vector<float> scaled(std::vector<float> w, float gain) {
  for (float& v : w) v *= gain;
  return w;
}

struct Question {
  std::string first;
  std::string rest;
};

// Beside pink noise at -53 dBFS (14 dB quieter, and with key clicks or music
// pulsing over it) every one of 20 questions, at four voice levels and with
// pauses of 0.5 and 0.8 s inside some, gets its final, none before its last sound (no split), the first within
// 0.6 s of the same question's final in a quiet room of digital silence; the
// cleaning thread sent everything up to past the question's end exactly as a
// source not told the tier's rule does, and no stamp went backwards.
TEST(SpeechEnd, BesideSteadyNoiseEachQuestionGetsItsFinalWhenItDoesInAQuietRoomAndNoneBeforeItsEnd) {
  const std::vector<Question> texts = {{"what is the deadline", "for the migration project"},
                                       {"how many people joined the team", "last year"},
                                       {"can you tell me about the budget", "for next quarter"},
                                       {"where is the design document", "kept"},
                                       {"who signed off on the new supplier", "contract"}};
  const float voices[] = {1.0f, 0.3f, 0.1f, 0.05f};  // peaks about -1, -11, -21 and -27 dBFS
  const double pauses[] = {0.0, 0.5, 0.8};           // inside the question, under the rule
  struct Asked {
    float voice;
    double pause_s;
  };
  std::vector<std::vector<float>> questions;
  std::vector<Asked> asked;
  for (std::size_t q = 0; q < 20; ++q) {  // the words are made in the parent
    const Question& t = texts[q % texts.size()];
    const Asked a{voices[q % 4], pauses[(q / 4) % 3]};
    std::vector<float> w;
    if (a.pause_s == 0.0) {
      w = spoken(t.first + " " + t.rest, kRate, 1);
    } else {
      w = spoken(t.first, kRate, 1);
      w.resize(w.size() + std::size_t(a.pause_s * kRate), 0.0f);
      const auto rest = spoken(t.rest, kRate, 1);
      w.insert(w.end(), rest.begin(), rest.end());
    }
    questions.push_back(scaled(std::move(w), a.voice));
    asked.push_back(a);
  }
  struct Case {
    const char* name;
    double noise_dbfs;
    void (*add)(std::vector<float>&) = nullptr;  // short loud sounds over the whole room
    std::size_t ticks_per_batch = 1;
  };
  run_in_child([&] {
    std::vector<std::optional<std::int64_t>> quiet_finals;
    for (const Case c : {Case{"quiet room", -200.0}, Case{"-53 dBFS pink noise", -53.0},
                         Case{"-67 dBFS pink noise", -67.0}, Case{"key clicks, -53 dBFS pink noise", -53.0, add_clicks},
                         Case{"music pulsing, -53 dBFS pink noise", -53.0, add_pulses},
                         Case{"key clicks, -53 dBFS pink noise, 80 ms batches", -53.0, add_clicks, 4},
                         Case{"music pulsing, -53 dBFS pink noise, 80 ms batches", -53.0, add_pulses, 4}}) {
      SCOPED_TRACE(c.name);
      Room room = make_room(c.noise_dbfs, questions);
      if (c.add) c.add(room.signal);
      const Heard told = hear(room, kEndRuleUs, kEndRuleUs, EndRuleTier::kNoiseTokenChance, c.ticks_per_batch);
      const Heard as_before = hear(room, 0, kEndRuleUs, EndRuleTier::kNoiseTokenChance, c.ticks_per_batch);
      EXPECT_EQ(stamps_back(told), 0) << "no push stamped before the one ahead of it";
      std::string figures;
      int room_finals = 0;
      std::vector<std::optional<std::int64_t>> finals_at;
      for (std::size_t q = 0; q < questions.size(); ++q) {
        SCOPED_TRACE(fmt::format("question {} (voice {}, pause {} s)", q, asked[q].voice, asked[q].pause_s));
        const std::int64_t start = room.starts_us[q];
        const std::int64_t end = room.ends_us[q];
        const std::int64_t next = q + 1 < room.starts_us.size() ? room.starts_us[q + 1] : INT64_MAX;
        // A final before the question's last sound is a question split at a
        // pause. One after its final is of the room's own audio sent after the
        // tier's end (also on the code before the close, held there to the next
        // question): counted, not a part of the question.
        std::vector<std::int64_t> in_span;
        for (const auto& f : told.finals)
          if (f.at_us >= start && f.at_us < next) in_span.push_back(f.at_us);
        const auto split = std::count_if(in_span.begin(), in_span.end(), [&](std::int64_t at) { return at < end; });
        if (in_span.size() > 1) room_finals += int(in_span.size()) - 1;
        finals_at.push_back(in_span.empty() ? std::nullopt : std::optional(in_span.front()));
        const auto differs = first_difference(told, as_before, start - std::int64_t(kPreRollWindowUs));
        figures += in_span.empty() ? std::string(" none") : fmt::format(" {:.2f}", double(in_span[0] - end) / 1e6);
        EXPECT_EQ(split, 0) << "no final before its last sound: not split at a pause";
        EXPECT_FALSE(in_span.empty()) << "a final before the next question";
        if (in_span.empty()) continue;
        EXPECT_GT(differs.value_or(INT64_MAX), end) << "every batch up to the question's end went as it was cleaned";
        if (!quiet_finals.empty() && quiet_finals[q]) {
          EXPECT_LE(std::llabs(in_span[0] - *quiet_finals[q]), kBesideQuietUs)
              << "in a quiet room its final came " << double(*quiet_finals[q] - end) / 1e6 << " s after its end, here "
              << double(in_span[0] - end) / 1e6 << " s";
        }
      }
      if (quiet_finals.empty()) quiet_finals = finals_at;
      // Seconds from each question's end to its final, for the record.
      std::printf("%s, seconds from each end to its final:%s; finals of the room's audio after them: %d\n",
                  c.name, figures.c_str(), room_finals);
    }
  });
}

// Where the close comes at the moment a talker goes on, or the talker goes on
// more softly than the voice activity scores as speech, the tier hears what it
// hears from a source not told its rule: the same finals of the same words.
// The noise decodes no token of its own here, so the finals of the two runs
// compare one to one up to the question's close. After it the room's noise,
// sent by the hold alone while the chain's gain climbs back, can reach speech
// level and decode a word of its own: the close may leave out such a final of
// the room's audio, never add one. Swept pauses put the start of a word at the close, at the default rule
// and at the shortest one; a clause 20 dB softer follows a question's start
// after a pause, and the rest of the question follows it.
TEST(SpeechEnd, AWordSaidAsTheCloseComesAndASofterClauseReachTheTierAsWithoutTheClose) {
  struct Row {
    std::string name;
    double noise_dbfs;
    std::int64_t rule_us;
    std::vector<std::vector<float>> questions;
    std::vector<std::string> asked;
    bool softer;  // soft speech in the question: sent as it is to its end
    // The question ends on soft speech: the hold alone sends the room's noise,
    // lifted by the gain, until it stops, and the tier then hears no end at
    // all, so the close must give the question's one final, after its end.
    bool ends_soft = false;
    std::size_t ticks_per_batch = 1;
    void (*add)(std::vector<float>&) = nullptr;  // short loud sounds over the whole room
  };
  const auto first = spoken("can you tell me about the budget", kRate, 1);
  const auto rest = spoken("for next quarter", kRate, 1);
  const auto clause = spoken("and the rest of the plan for the team", kRate, 1);
  auto with_pause = [](std::vector<float> w, double pause_s, const std::vector<float>& after) {
    w.resize(w.size() + std::size_t(pause_s * kRate), 0.0f);
    w.insert(w.end(), after.begin(), after.end());
    return w;
  };
  std::vector<Row> rows;
  // The rest at `rest_voice` where it is given (soft speech the voice activity
  // misses), after pauses shorter than the close's wait, across the point
  // where sending stops: it must go as it is up to the question's end.
  auto swept = [&](double noise_dbfs, std::int64_t rule_us, float voice, std::optional<float> rest_voice = {}) {
    Row row{fmt::format("pause past the {} s rule, {} dBFS room, voice {}{}", double(rule_us) / 1e6, noise_dbfs, voice,
                        rest_voice ? fmt::format(", the rest at {}", *rest_voice) : std::string()),
            noise_dbfs, rule_us, {}, {}, rest_voice.has_value()};
    for (std::int64_t past_ms = 100; past_ms <= (rest_voice ? 200 : 400); past_ms += 20) {
      const double pause_s = double(rule_us / 1000 + past_ms) / 1000.0;
      row.questions.push_back(with_pause(scaled(first, voice), pause_s, scaled(rest, rest_voice.value_or(voice))));
      row.asked.push_back(fmt::format("pause {:.2f} s", pause_s));
    }
    rows.push_back(std::move(row));
  };
  swept(-200.0, kEndRuleUs, 0.3f);
  swept(-53.0, kEndRuleUs, 1.0f);
  swept(-53.0, kEndRuleUs, 0.3f);
  swept(-200.0, 300'000, 0.3f);
  swept(-53.0, 300'000, 0.3f);
  const std::size_t softest_rest = rows.size();
  swept(-53.0, 300'000, 0.3f, 0.02f);
  swept(-53.0, 300'000, 0.3f, 0.03f);
  Row softer{"a clause 20 dB softer, -53 dBFS room", -53.0, kEndRuleUs, {}, {}, true};
  for (const double pause_s : {0.2, 0.6, 1.0}) {
    auto w = with_pause(scaled(first, 0.3f), pause_s, scaled(clause, 0.03f));
    const auto loud = scaled(rest, 0.3f);
    w.insert(w.end(), loud.begin(), loud.end());
    softer.questions.push_back(std::move(w));
    softer.asked.push_back(fmt::format("pause {:.1f} s", pause_s));
  }
  rows.push_back(std::move(softer));
  // The question ends on a clause 20-24 dB softer (peaks near -35 dBFS at
  // 0.02), still plainly heard over the room.
  const std::size_t softest_last = rows.size();
  for (const auto& [voice, pauses] : {std::pair{0.02f, std::vector{0.0}}, std::pair{0.03f, std::vector{0.0, 0.6}}}) {
    Row last{fmt::format("the last clause at {}, -53 dBFS room", voice), -53.0, kEndRuleUs, {}, {}, true, true};
    for (const double pause_s : pauses) {
      last.questions.push_back(with_pause(scaled(first, 0.3f), pause_s, scaled(clause, voice)));
      last.asked.push_back(fmt::format("pause {:.1f} s", pause_s));
    }
    rows.push_back(std::move(last));
  }
  // The softest rows again in the longer batches of a loaded machine.
  for (const std::size_t at : {softest_rest, softest_last}) {
    Row longer = rows[at];
    longer.name += ", 80 ms batches";
    longer.ticks_per_batch = 4;
    rows.push_back(std::move(longer));
  }
  // The question ends on one soft short word after a pause, a lone syllable
  // over the room that the voice activity misses (at 0.05 cut to 150 ms): it
  // goes as it is and gets its final after its end, beside key clicks too.
  const auto yes = spoken("yes", kRate, 1);
  auto cut = [](const std::vector<float>& w, double keep_s) {
    std::size_t from = 0;
    while (from < w.size() && std::fabs(w[from]) < 1e-3f) ++from;
    return std::vector<float>(w.begin() + std::ptrdiff_t(from),
                              w.begin() + std::ptrdiff_t(std::min(w.size(), from + std::size_t(keep_s * kRate))));
  };
  for (const bool clicks : {false, true}) {
    for (const auto& [voice, keep_s] : {std::pair{0.02f, 0.0}, std::pair{0.03f, 0.0}, std::pair{0.05f, 0.15}}) {
      Row lone{fmt::format("the question ends on a lone short word at {}{}, 0.3 s rule, -53 dBFS room{}", voice,
                           keep_s > 0.0 ? ", 150 ms" : "", clicks ? ", key clicks" : ""),
               -53.0, 300'000, {}, {}, true};
      lone.add = clicks ? add_clicks : nullptr;
      for (int pause_ms = 300; pause_ms <= 550; pause_ms += 50) {
        lone.questions.push_back(
            with_pause(scaled(first, 0.3f), pause_ms / 1000.0, scaled(keep_s > 0.0 ? cut(yes, keep_s) : yes, voice)));
        lone.asked.push_back(fmt::format("pause {:.2f} s", pause_ms / 1000.0));
      }
      rows.push_back(std::move(lone));
    }
  }
  run_in_child([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Room room = make_room(row.noise_dbfs, row.questions);
      if (row.add) row.add(room.signal);
      const Heard told = hear(room, row.rule_us, row.rule_us, 0.0, row.ticks_per_batch);
      const Heard as_before = hear(room, 0, row.rule_us, 0.0, row.ticks_per_batch);
      EXPECT_EQ(stamps_back(told), 0) << "no push stamped before the one ahead of it";
      auto words_in = [&](const Heard& h, std::int64_t from, std::int64_t to) {
        std::vector<std::int64_t> words;
        for (const auto& f : h.finals)
          if (f.at_us >= from && f.at_us < to) words.push_back(f.words);
        return words;
      };
      std::string figures;
      for (std::size_t q = 0; q < row.questions.size(); ++q) {
        SCOPED_TRACE(row.asked[q]);
        const std::int64_t start = room.starts_us[q];
        const std::int64_t end = room.ends_us[q];
        const std::int64_t next = q + 1 < room.starts_us.size() ? room.starts_us[q + 1] : INT64_MAX;
        const std::int64_t closed = std::min(next, end + row.rule_us + kEndRuleMarginUs);
        const auto heard = words_in(told, start, closed);
        const auto before = words_in(as_before, start, closed);
        figures += fmt::format(" {}{}", heard.size(), heard == before || row.ends_soft ? "" : "*");
        if (row.ends_soft) {
          EXPECT_TRUE(words_in(told, start, end).empty()) << "no final before the question's last sound";
          EXPECT_EQ(words_in(told, end, next).size(), 1U) << "the question's one final, after its end";
          const auto differs = first_difference(told, as_before, start - std::int64_t(kPreRollWindowUs));
          EXPECT_GT(differs.value_or(INT64_MAX), end) << "every batch up to the question's end went as it was cleaned";
          continue;
        }
        EXPECT_FALSE(before.empty()) << "the question ends before the next";
        EXPECT_EQ(heard, before) << "the same finals of the same words as without the close";
        EXPECT_LE(words_in(told, closed, next).size(), words_in(as_before, closed, next).size())
            << "no final of the room's own audio after the close that the hold alone would not send";
        if (row.softer) {
          const auto differs = first_difference(told, as_before, start - std::int64_t(kPreRollWindowUs));
          EXPECT_GT(differs.value_or(INT64_MAX), end) << "every batch up to the question's end went as it was cleaned";
        }
      }
      // Finals per question, for the record (* where they differ from without the close).
      std::printf("%s, finals per question:%s\n", row.name.c_str(), figures.c_str());
    }
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
