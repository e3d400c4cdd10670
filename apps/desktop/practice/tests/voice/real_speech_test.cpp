// The desktop's own speech program and server (speech-dispatcher with its
// espeak-ng voice) speaking into the audio tests' private PulseAudio daemon:
// a short question is heard on the null sink's monitor, and stop silences a
// long one, the server included. Runs in a child, since the sound server,
// home and runtime folders are set in its environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <future>
#include <thread>

#include "pulse_daemon.hpp"
#include "practice/voice.hpp"
#include "voice/recording_speaker.hpp"
#include "webview-shell/tasks.hpp"

namespace bv::practice::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using retrieval::testing::eventually;
using retrieval::testing::run_in_child;

// parec of the null sink's monitor into a file, as 16-bit mono samples.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(fs::path file) : file_(std::move(file)) {
    std::vector<std::string> args = {"parec", "-d", std::string(audio_capture::testing::PulseDaemon::kSink) + ".monitor",
                                     "--raw", "--format=s16le", "--rate=16000", "--channels=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~MonitorRecorder() { stop(); }
  bool started() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Samples louder than a whisper so far.
  std::size_t loud_samples() const {
    std::ifstream in(file_, std::ios::binary);
    std::size_t loud = 0;
    std::int16_t sample = 0;
    while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) loud += (sample > 300 || sample < -300);
    return loud;
  }

 private:
  fs::path file_;
  pid_t pid_ = -1;
};

TEST(RealSpeech, SpeaksIntoTheSoundServerAndStopSilencesIt) {
  audio_capture::testing::PulseDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  TempDir dir;
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "run");
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  run_in_child([&] {
    ::setenv("PULSE_SERVER", daemon.server().c_str(), 1);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    ASSERT_TRUE(speech_command_lookup("spd-say"));
    webview_shell::TaskRuntime runtime;
    const BlockingRunner run = blocking_pool_runner(runtime);
    PracticeSpeech speech;
    {
      MonitorRecorder heard(dir.path() / "short.raw");
      ASSERT_TRUE(heard.started());
      auto spoken = speech.speak("What does the release team own?", run);
      ASSERT_TRUE(spoken.has_value()) << spoken.error();
      heard.stop();
      EXPECT_GT(heard.loud_samples(), 1000u);
    }
    {
      MonitorRecorder heard(dir.path() / "long.raw");
      std::string text;
      for (int i = 0; i < 8; ++i) text += "Walk me through the deploy pipeline and what happens after a failed check. ";
      auto waiting = std::async(std::launch::async, [&] { return speech.speak(text, run); });
      ASSERT_TRUE(eventually([&] { return heard.loud_samples() > 1000; }));
      speech.stop();
      EXPECT_TRUE(waiting.get().has_value());
      heard.stop();
    }
    // What the server still plays after the stop would reach this window.
    std::this_thread::sleep_for(300ms);
    MonitorRecorder after(dir.path() / "after.raw");
    std::this_thread::sleep_for(1500ms);
    after.stop();
    EXPECT_EQ(after.loud_samples(), 0u);
    // The server this child's first speak started.
    std::ifstream pid_file(dir.path() / "run" / "speech-dispatcher" / "pid" / "speech-dispatcher.pid");
    if (pid_t server = 0; pid_file >> server && server > 0) ::kill(server, SIGTERM);
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::practice::testing
