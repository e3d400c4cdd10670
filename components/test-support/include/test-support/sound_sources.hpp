#pragma once
// Sound for the test devices of the private sound servers: a sine played
// into the null sink (what the other side says), and the pipe source's
// microphone fed with speech, a sine or silence while a test runs.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "test-support/sound_servers.hpp"

extern char** environ;

namespace bv::testing {

// Plays a 440 Hz sine of `amplitude` for `seconds` into a sink with pacat,
// which finds the server through the environment; the right channel is the
// left's negation when `opposite_right`, so channel order shows. The
// player's pid, to be waited for; -1 when it did not start.
inline pid_t play_sine_into(const std::filesystem::path& dir, const std::string& sink, float amplitude,
                            double seconds, bool opposite_right = false) {
  const auto tone = dir / (sink + "-tone.raw");
  {
    std::vector<float> frames;
    const auto n = static_cast<unsigned>(seconds * TestDevices::kSinkRate);
    for (unsigned i = 0; i < n; ++i) {
      const float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / TestDevices::kSinkRate));
      frames.push_back(v);
      frames.push_back(opposite_right ? -v : v);
    }
    std::ofstream out(tone, std::ios::binary);
    out.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 4));
  }
  std::vector<std::string> args = {"pacat",          "--playback", "--raw", "--device=" + sink,
                                   "--format=float32le", "--rate=48000", "--channels=2", tone.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t player = -1;
  if (::posix_spawnp(&player, "pacat", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return player;
}

inline pid_t play_sine_into_sink(const std::filesystem::path& dir, float amplitude, double seconds,
                                 bool opposite_right = false) {
  return play_sine_into(dir, TestDevices::kSink, amplitude, seconds, opposite_right);
}

// Feeds the pipe source at its own rate while it lives, from the moment the
// server reads the pipe: `spoken` (samples at the pipe's rate) first, then a
// 440 Hz sine of `amplitude`, or silence at zero, so the microphone delivers
// samples.
class PipeMicrophone {
 public:
  PipeMicrophone(const std::string& fifo, float amplitude, std::vector<float> spoken = {})
      : amplitude_(amplitude), spoken_(std::move(spoken)), worker_([this, fifo] { run(fifo); }) {}
  ~PipeMicrophone() {
    stop_ = true;
    worker_.join();
  }
  PipeMicrophone(const PipeMicrophone&) = delete;
  PipeMicrophone& operator=(const PipeMicrophone&) = delete;

  // Whether every spoken sample has gone into the pipe.
  bool spoken() const { return spoken_done_; }

 private:
  void run(const std::string& fifo) {
    // A server that stops reading the pipe makes a write fail, not end the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // The pipe opens for writing only once the server reads it, which a
    // server that answers before it has loaded its devices does not yet.
    int fd = -1;
    while (!stop_ && (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fd < 0) return;
    constexpr unsigned rate = TestDevices::kPipeRate;
    std::vector<float> block(rate / 10, 0.0f);
    std::size_t at = 0;
    std::size_t said = 0;
    while (!stop_) {
      for (auto& v : block) {
        if (said < spoken_.size()) {
          v = spoken_[said++];
        } else {
          v = amplitude_ == 0.0f
                  ? 0.0f
                  : amplitude_ * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(at++) / rate));
        }
      }
      // A full pipe drops the block: the source is then behind, not starved.
      [[maybe_unused]] auto n = ::write(fd, block.data(), block.size() * sizeof(float));
      if (said == spoken_.size()) spoken_done_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
  }

  const float amplitude_;
  const std::vector<float> spoken_;
  std::atomic<bool> spoken_done_{false};
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace bv::testing
