// One session of the real model on the real runtime, and generated models for
// the output checks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vad/model.hpp"

namespace bv::vad {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using testing::ensure_engine;
using testing::run_program;
using testing::TempDir;
using testing::vad_models;

std::vector<float> noise_frame(unsigned seed, float level) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-level, level);
  std::vector<float> f(kFrameSamples);
  for (float& s : f) s = u(rng);
  return f;
}

std::vector<float> ramp_frame(float start) {
  std::vector<float> f(kFrameSamples);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = start + static_cast<float>(i) / 1024.0F;
  return f;
}

SileroVad load_or_die(const fs::path& path) {
  auto vad = SileroVad::load(path);
  if (!vad) {
    ADD_FAILURE() << vad.error().text();
    std::abort();
  }
  return std::move(*vad);
}

class SileroVadTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_engine(); }
};

TEST_F(SileroVadTest, AFrameOfAnotherSizeIsRefusedAndChangesNothing) {
  SileroVad vad = load_or_die(testing::kSileroModel);
  for (unsigned i = 0; i < 3; ++i) ASSERT_TRUE(vad.predict(noise_frame(i, 0.3F)));
  const std::vector<float> state(vad.state().begin(), vad.state().end());
  const std::vector<float> context(vad.context().begin(), vad.context().end());
  for (std::size_t size : {480u, 0u, 511u, 513u, 1024u}) {
    std::vector<float> frame(size, 0.25F);
    auto p = vad.predict(frame);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, VadError::Kind::FrameSize);
    EXPECT_EQ(p.error().text(), "expected a 512-sample frame, got " + std::to_string(size));
    EXPECT_EQ(std::vector<float>(vad.state().begin(), vad.state().end()), state);
    EXPECT_EQ(std::vector<float>(vad.context().begin(), vad.context().end()), context);
  }
}

TEST_F(SileroVadTest, TwoSessionsFedTheSameFramesAgreeExactly) {
  SileroVad a = load_or_die(testing::kSileroModel);
  SileroVad b = load_or_die(testing::kSileroModel);
  std::vector<float> seen;
  for (unsigned i = 0; i < 40; ++i) {
    const std::vector<float> frame = noise_frame(i, i % 2 == 0 ? 0.5F : 0.01F);
    auto pa = a.predict(frame);
    auto pb = b.predict(frame);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(*pa, *pb) << "frame " << i;
    EXPECT_TRUE(*pa >= 0.0F && *pa <= 1.0F);
    seen.push_back(*pa);
  }
  // The reused output values are read afresh on every frame.
  EXPECT_NE(*std::min_element(seen.begin(), seen.end()), *std::max_element(seen.begin(), seen.end()));
}

// Spoken words from espeak-ng at 16 kHz mono, with silences of our own between them.
struct Speech {
  std::vector<float> samples;
  std::vector<std::pair<std::size_t, std::size_t>> words;    // sample ranges
  std::vector<std::pair<std::size_t, std::size_t>> silences;  // sample ranges
};

std::vector<float> spoken(const TempDir& dir, const std::string& word) {
  const std::string wav = (dir / (word + ".wav")).string();
  const std::string raw = (dir / (word + ".f32")).string();
  if (run_program({"/usr/bin/espeak-ng", "-w", wav, word}) != 0) return {};
  if (run_program({"/usr/bin/sox", wav, "-t", "raw", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                   raw}) != 0) {
    return {};
  }
  const std::string bytes = testing::read_bytes(raw);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  // The synthesiser's own lead-in and tail are near silence: the word is what lies between.
  auto loud = [](float v) { return std::fabs(v) > 0.02F; };
  const auto first = std::find_if(out.begin(), out.end(), loud);
  const auto last = std::find_if(out.rbegin(), out.rend(), loud).base();
  return first < last ? std::vector<float>(first, last) : std::vector<float>{};
}

Speech make_speech() {
  TempDir dir;
  Speech s;
  const std::size_t gap = 16'000;  // one second
  s.samples.assign(gap, 0.0F);
  for (const char* word : {"hello", "wonderful", "morning"}) {
    std::vector<float> w = spoken(dir, word);
    EXPECT_GT(w.size(), 4'000u) << word;
    s.words.emplace_back(s.samples.size(), s.samples.size() + w.size());
    s.samples.insert(s.samples.end(), w.begin(), w.end());
    s.silences.emplace_back(s.samples.size(), s.samples.size() + gap);
    s.samples.insert(s.samples.end(), gap, 0.0F);
  }
  return s;
}

TEST_F(SileroVadTest, SpeechScoresAboveOneHalfAndInsertedSilenceBelow) {
  const Speech speech = make_speech();
  SileroVad vad = load_or_die(testing::kSileroModel);
  std::vector<float> probs;
  for (std::size_t at = 0; at + kFrameSamples <= speech.samples.size(); at += kFrameSamples) {
    auto p = vad.predict(std::span(speech.samples).subspan(at, kFrameSamples));
    ASSERT_TRUE(p) << p.error().text();
    probs.push_back(*p);
  }
  auto frames_in = [&](std::pair<std::size_t, std::size_t> range, std::size_t skip_start) {
    const std::size_t first = (range.first + kFrameSamples - 1) / kFrameSamples + skip_start;
    const std::size_t last = std::min(range.second / kFrameSamples, probs.size());
    return std::pair(first, last);
  };
  for (auto w : speech.words) {
    auto [first, last] = frames_in(w, 0);
    std::size_t voiced = 0;
    for (std::size_t f = first; f < last; ++f) voiced += probs[f] > 0.5F ? 1 : 0;
    EXPECT_GE(voiced * 5, (last - first) * 4) << "word at sample " << w.first;  // four in five at least
  }
  // Frames of the inserted silences, past the model's hangover of a few frames.
  for (auto s : speech.silences) {
    auto [first, last] = frames_in(s, 8);
    for (std::size_t f = first; f < last; ++f) EXPECT_LT(probs[f], 0.5F) << "frame " << f;
  }
  auto [first, last] = frames_in({0, 16'000}, 0);
  for (std::size_t f = first; f < last; ++f) EXPECT_LT(probs[f], 0.5F) << "leading frame " << f;
}

TEST_F(SileroVadTest, FramesWithNonFiniteSamplesNeverSpoilLaterFrames) {
  const Speech speech = make_speech();
  SileroVad clean = load_or_die(testing::kSileroModel);
  SileroVad dirty = load_or_die(testing::kSileroModel);
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  std::size_t n = 0;
  for (std::size_t at = 0; at + kFrameSamples <= speech.samples.size(); at += kFrameSamples, ++n) {
    std::vector<float> frame(speech.samples.begin() + at, speech.samples.begin() + at + kFrameSamples);
    std::vector<float> spoiled = frame;
    if (n % 7 == 3) {
      for (std::size_t i = 0; i < spoiled.size(); i += 5) {
        spoiled[i] = bad[i % 3];
        frame[i] = 0.0F;  // what a non-finite sample is heard as
      }
    }
    auto pc = clean.predict(frame);
    auto pd = dirty.predict(spoiled);
    ASSERT_TRUE(pc && pd) << "frame " << n;
    ASSERT_TRUE(std::isfinite(*pd)) << "frame " << n;
    EXPECT_EQ(*pc, *pd) << "frame " << n;
  }
  for (float v : dirty.state()) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(SileroVadTest, UnloadableFilesGiveLoad) {
  TempDir dir;
  const fs::path missing = dir / "nothing-here.onnx";
  auto none = SileroVad::load(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, VadError::Kind::Load);
  EXPECT_EQ(none.error().text(), "could not load Silero VAD model: File at `" + missing.string() + "` does not exist");

  const std::string model = testing::read_bytes(testing::kSileroModel);
  testing::write_bytes(dir / "truncated.onnx", model.substr(0, model.size() / 3));
  testing::write_bytes(dir / "text.onnx", "this is not a model at all\n");
  for (const char* name : {"truncated.onnx", "text.onnx"}) {
    auto bad = SileroVad::load(dir / name);
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(bad.error().kind, VadError::Kind::Load);
    const std::string text = bad.error().text();
    EXPECT_EQ(text.rfind("could not load Silero VAD model: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("could not load Silero VAD model: ").size() + 10) << text;
    EXPECT_EQ(text.find("does not exist"), std::string::npos) << text;
  }
}

TEST(SileroVadEngine, LoadWaitsForTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, in which the engine was never loaded.
  EXPECT_EXIT(
      {
        auto vad = SileroVad::load(testing::kSileroModel);
        const bool ok = !vad && vad.error().kind == VadError::Kind::Load &&
                        vad.error().text() ==
                            "could not load Silero VAD model: on-device AI engine is not ready "
                            "(local_ai_engine_not_ready)";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SileroVadTest, MissingOrMalformedOutputsFailAndKeepTheState) {
  struct Case {
    fs::path model;
    std::string text;
  };
  const Case cases[] = {
      {vad_models().no_output, "Silero VAD inference failed: model produced no 'output' tensor"},
      {vad_models().no_state, "Silero VAD inference failed: model produced no 'stateN' tensor"},
      {vad_models().empty_output, "Silero VAD inference failed: model's 'output' tensor was empty"},
      {vad_models().short_state, "Silero VAD inference failed: model's 'stateN' tensor has 128 values, expected 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.filename().string());
    SileroVad vad = load_or_die(c.model);
    for (int round = 0; round < 2; ++round) {
      auto p = vad.predict(ramp_frame(0.0F));
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().kind, VadError::Kind::Inference);
      EXPECT_EQ(p.error().text(), c.text);
      for (float v : vad.state()) ASSERT_EQ(v, 0.0F);
    }
  }
}

TEST_F(SileroVadTest, AfterAFailedRunTheNextInputStartsWithTheFailedFramesTail) {
  // The echo model answers input[k] for k = the frame's last sample, and
  // fails when k is out of range; "stateN" is the state plus one.
  std::vector<float> failing = ramp_frame(0.5F);
  failing.back() = 1000.0F;
  for (std::size_t k : {0u, 1u, 31u, 63u}) {
    SileroVad vad = load_or_die(vad_models().echo);
    std::vector<float> probe(kFrameSamples, 0.0F);
    probe.back() = 1.0F;
    ASSERT_TRUE(vad.predict(probe));  // one good run first: state 1
    auto failed = vad.predict(failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, VadError::Kind::Inference);
    EXPECT_EQ(failed.error().text().rfind("Silero VAD inference failed: ", 0), 0u);
    for (float v : vad.state()) ASSERT_EQ(v, 1.0F);

    probe.back() = static_cast<float>(k);
    auto echoed = vad.predict(probe);
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(*echoed, failing[kFrameSamples - kContextSamples + k]) << "k " << k;
    for (float v : vad.state()) ASSERT_EQ(v, 2.0F);
  }
}

TEST_F(SileroVadTest, ContextCarriesTheLastSamplesFromFrameToFrame) {
  SileroVad vad = load_or_die(vad_models().echo);
  for (float v : vad.context()) ASSERT_EQ(v, 0.0F);
  for (int i = 0; i < 3; ++i) {
    std::vector<float> probe(kFrameSamples, static_cast<float>(i));
    probe.back() = 10.0F;  // answers input[10]: the previous frame's sample 458
    auto p = vad.predict(probe);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, i == 0 ? 0.0F : static_cast<float>(i - 1));
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::vad
