#pragma once
// The sound servers of the capture and sound-check tests: the audio-capture
// tests' private PulseAudio daemon (a null sink and a pipe source as
// defaults), or no server at all with an ALSA configuration of the test's
// own; each with its own host cell for the capture workers.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "audio-capture/capture.hpp"
#include "base/testing/scoped_env.hpp"
#include "capture_waits.hpp"
#include "pulse_daemon.hpp"

namespace bv::live::testing {

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Members in order: the daemon starts with start(), the clients find it
// through the environment.
struct PrivateDaemon {
  audio_capture::testing::PulseDaemon daemon;
  bv::testing::ScopedEnv server{"PULSE_SERVER", daemon.server().c_str()};
  bv::testing::ScopedEnv runtime{"PULSE_RUNTIME_PATH", (daemon.dir() / "state").c_str()};
  bv::testing::ScopedEnv xdg{"XDG_RUNTIME_DIR", (daemon.dir() / "state").c_str()};
  audio_capture::HostCell cell{[] { return audio_device::default_host(); }};
  audio_capture::testing::TickCounter ticks;
  audio_capture::CaptureEnv env{&system_clock(), &ticks, &cell};

  bool start() { return daemon.start(); }
};

// No sound server; ALSA reads `asound_conf` (by default the null device as
// the default, which delivers digital silence and has no monitor).
struct NoSoundServer {
  explicit NoSoundServer(const std::string& asound_conf = "pcm.!default {\n  type null\n}\n") {
    std::ofstream(dir / "asound.conf") << asound_conf;
  }
  ~NoSoundServer() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir = audio_capture::testing::make_temp_dir("bv-live-alsa");
  bv::testing::ScopedEnv server{"PULSE_SERVER", nullptr};
  bv::testing::ScopedEnv runtime{"PULSE_RUNTIME_PATH", dir.c_str()};
  bv::testing::ScopedEnv xdg{"XDG_RUNTIME_DIR", dir.c_str()};
  bv::testing::ScopedEnv alsa{"ALSA_CONFIG_PATH", (dir / "asound.conf").c_str()};
  audio_capture::HostCell cell{[] { return audio_device::default_host(); }};
  audio_capture::testing::TickCounter ticks;
  audio_capture::CaptureEnv env{&system_clock(), &ticks, &cell};
};

}  // namespace bv::live::testing
