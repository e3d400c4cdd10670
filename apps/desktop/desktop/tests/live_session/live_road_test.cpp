// The live road through the commands as the product builds it: a capture on
// the private PulseAudio daemon, a start without cloud tiers over the
// product's on-device tier running the recognizer's generated test model,
// spoken words written into the daemon's pipe source, and the transcript
// reaching the page as "transcript-event".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "inference/tests/support.hpp"
#include "live_session/live_session_fixture.hpp"
#include "base/sha256.hpp"
#include "transcription/local/catalogue.hpp"
#include "transcription/local/session.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using inference::testing::run_program;

const fs::path kSpeechModelScript =
    fs::path(BV_INFERENCE_TEST_DIR) / ".." / ".." / "transcription" / "tests" / "local" / "make_speech_model.py";

// 16 kHz mono float samples of the words (espeak-ng, then sox).
std::vector<float> spoken(const fs::path& dir, const std::string& words) {
  const fs::path wav = dir / "speech.wav";
  const fs::path raw = dir / "speech.f32";
  if (run_program({"/usr/bin/espeak-ng", "-w", wav.string(), words}) != 0 ||
      run_program({"/usr/bin/sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t",
                   "raw", raw.string()}) != 0)
    return {};
  const std::string bytes = inference::testing::read_bytes(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

class LiveRoad : public LiveSessionCommands {
 protected:
  void TearDown() override {
    bridge_->stop();
    capture_->stop();
  }

  // The generated recognizer model where the speech model download leaves it.
  void install_speech_model() {
    const fs::path made = dir_ / "speech-model";
    ASSERT_EQ(run_program({BV_PYTHON, kSpeechModelScript.string(), made.string()}), 0);
    const fs::path folder = dir_ / "data" / "models" / "transcription-local" /
                            std::string(transcription::local::kSpeechModelDirName);
    fs::create_directories(folder);
    for (const auto& file : transcription::local::kSpeechModelFiles)
      fs::copy_file(made / std::string(file.name), folder / std::string(file.name));
    // The recognizer checks its files against their pins: these files' own.
    transcription::local::SpeechModelSource source;
    source.files.clear();
    for (const auto& file : transcription::local::kSpeechModelFiles) {
      digests_.push_back(sha256_hex(inference::testing::read_bytes(folder / std::string(file.name))));
      sizes_.push_back(fs::file_size(folder / std::string(file.name)));
    }
    for (std::size_t i = 0; i < transcription::local::kSpeechModelFiles.size(); ++i)
      source.files.push_back({transcription::local::kSpeechModelFiles[i].name, digests_[i], sizes_[i]});
    auto catalogue = std::make_shared<const transcription::local::ModelCatalogue>(std::move(source));
    auto services = std::make_shared<live::LiveServices>();
    services->local_provider = [catalogue](const fs::path& models, std::shared_ptr<transcription::DecodeQueueStats>) {
      return std::make_shared<transcription::local::LocalTranscriptionProvider>(models, catalogue, system_clock());
    };
    use_services(std::move(services));
    ASSERT_TRUE(transcription::local::ModelCatalogue::ensure_bpe_vocab(
        folder / "tokens.txt", inference::testing::read_bytes(made / "test.vocab")));
  }

  std::vector<std::string> digests_;
  std::vector<std::uint64_t> sizes_;

  // Writes the samples into the pipe source at about the pace it plays them.
  void speak(const std::vector<float>& samples) {
    const int fd = ::open(pulse_.daemon.fifo_path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    constexpr std::size_t kChunk = 320;  // 20 ms
    for (std::size_t at = 0; at < samples.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, samples.size() - at);
      const auto* bytes = reinterpret_cast<const char*>(samples.data() + at);
      std::size_t left = n * sizeof(float);
      while (left > 0) {
        const ssize_t wrote = ::write(fd, bytes, left);
        if (wrote <= 0) break;
        bytes += wrote;
        left -= static_cast<std::size_t>(wrote);
      }
      std::this_thread::sleep_for(20ms);
    }
    ::close(fd);
  }
};

// The road runs in a program of its own: the inference engine and the sound
// server client are process-wide, and earlier tests of this program leave
// them bound to their own models and servers.
constexpr const char* kInnerRun = "BV_LIVE_ROAD_INNER";

bool run_self_alone(const std::string& test) {
  if (std::getenv(kInnerRun)) return false;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ::setenv(kInnerRun, "1", 1);
  const int rc = run_program({self, "--gtest_filter=LiveRoad." + test});
  ::unsetenv(kInnerRun);
  EXPECT_EQ(rc, 0) << "the live road program failed; its output is above";
  return true;
}

TEST_F(LiveRoad, SpokenWordsIntoThePipeSourceReachThePageAsTranscript) {
  if (run_self_alone("SpokenWordsIntoThePipeSourceReachThePageAsTranscript")) return;
  ASSERT_NO_FATAL_FAILURE(install_speech_model());
  put_vad_model();
  std::vector<float> speech = spoken(dir_.path(), "hello, this is the weekly deploy review");
  ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
  // Silence after the words closes the turn.
  speech.insert(speech.begin(), 8000, 0.0f);
  speech.insert(speech.end(), 32000, 0.0f);
  use_pulse_daemon();
  run_in_child([&] {
    retrieval::testing::load_engine();
    use_own_runtime();
    ASSERT_EQ(call("capture_session_start"), "null");
    const std::string started = call("transcript_bridge_start");
    ASSERT_EQ(started, "null");
    EXPECT_EQ(call("transcript_bridge_is_active"), "true");
    // The microphone opens its stream before the words play.
    ASSERT_TRUE(eventually([&] { return call("capture_session_mic_name") != "null"; }, 10s));
    speak(speech);
    const bool heard = eventually(
        [&] {
          // The test model hears every spoken word as "HELLO".
          for (std::string p : payloads("transcript-event")) {
            std::transform(p.begin(), p.end(), p.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
            if (p.find("hello") != std::string::npos) return true;
          }
          return false;
        },
        60s);
    if (!heard) {
      std::string seen;
      for (const auto& e : events()) seen += e.name + " " + e.json.substr(0, 160) + "\n";
      FAIL() << "no transcript-event with the words; the events were:\n" << seen;
    }
    const std::string first = payloads("transcript-event").front();
    EXPECT_NE(first.find(R"("source":"mic")"), std::string::npos) << first;
    const records::Json stats = records::Json::parse(call("transcript_bridge_stats"));
    EXPECT_GT(stats["framesProcessed"].get<std::int64_t>(), 0) << stats.dump();

    EXPECT_EQ(call("transcript_bridge_pause"), "null");
    EXPECT_EQ(call("transcript_bridge_is_paused"), "true");
    EXPECT_EQ(call("transcript_bridge_stop"), "null");
    EXPECT_EQ(call("transcript_bridge_stop"), "null");
    EXPECT_EQ(call("transcript_bridge_is_paused"), "false");
    EXPECT_EQ(call("capture_session_stop"), "null");
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
