#pragma once
// The sound check run before a live session: raw capture of the microphone
// and of the system audio, read as plain figures of what arrived since the
// last read, and, when no sound server runs, the command that installs
// PipeWire's PulseAudio service on this distribution (shown, never run).
// A check lasts its window: once that has passed since its workers could
// first open (at the start, or once workers that ended before it let their
// streams go), every read says it expired, and the page stops the check
// without waiting longer.
//
// Locks: one mutex over the running check; start and stop hold it while the
// capture workers are told to stop and started. A stopped check's workers
// are joined off the caller's thread (a sound server that does not answer
// holds them for its deadline), so neither waits for them.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio-capture/capture.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "live/retired_captures.hpp"
#include "records/results.hpp"

namespace bv::live {

class CaptureSession;

inline constexpr std::string_view kSoundCheckDuringCapture =
    "a live session is capturing; the sound check runs before one starts";

// The figures of exactly these samples.
records::SoundProbeStats sound_probe_stats(std::span<const float> samples);

// The frequency of the page's test tone.
inline constexpr double kSoundCheckToneHz = 880.0;

// The amplitude of the `hz` component of interleaved samples (channels folded
// to mono, a Hann window over the whole run), so a tone is told from broadband
// noise of the same peak; samples that are not finite count as silence. 0 for
// no samples, no rate or no channels.
float tone_amplitude(std::span<const float> interleaved, std::uint32_t rate, std::uint16_t channels, double hz);

// The install command for the words of an os-release text; none for an
// unknown distribution.
std::optional<std::string> install_hint_from_os_release(std::string_view text);

// "/etc/os-release", then "/usr/lib/os-release".
std::vector<std::string> default_os_release_paths();

// The folders a sound server's programs are installed in.
std::vector<std::string> default_program_dirs();

// The command that starts the sound server installed in one of `dirs`
// (PipeWire's PulseAudio server before PulseAudio itself); none when
// neither is installed.
std::optional<std::string> sound_server_start_command(const std::vector<std::string>& dirs = default_program_dirs());

// The first of `paths` that can be read (at most 64 KiB of it) decides.
std::optional<std::string> sound_server_install_hint(
    const std::vector<std::string>& paths = default_os_release_paths());

class SoundProbe {
 public:
  static constexpr std::size_t kRingSamples = 960000;
  // The page's tone ends 1.5 s after the start; the rest of the window lets
  // its last samples come back through the sound server.
  static constexpr std::chrono::milliseconds kWindow{2000};

  // env opens the devices (tests hand in their own host cell); the paths are
  // the os-release files the install hint reads; the clock times the window;
  // the program folders tell an installed sound server that is not running.
  explicit SoundProbe(audio_capture::CaptureEnv env = {},
                      std::vector<std::string> os_release_paths = default_os_release_paths(),
                      const Clock& clock = system_clock(),
                      std::vector<std::string> program_dirs = default_program_dirs());
  ~SoundProbe();

  // Refused while a live capture runs; otherwise (re)starts both captures.
  Result<void> start(const CaptureSession& capture);
  // What arrived since the previous read; every field absent without a check,
  // which counts as expired.
  records::SoundCheckReport read();
  void stop();
  // Whether every worker of a stopped check has been joined.
  bool workers_joined() { return retired_.idle(); }
  // Waits up to `timeout` for them; true once they are joined.
  bool wait_for_workers(std::chrono::milliseconds timeout) { return retired_.wait_idle(timeout); }
  // The stopped checks' workers so far, which a capture's workers wait for.
  RetiredCaptures::Ticket retired_ticket() const { return retired_.ticket(); }

 private:
  // When the check's window began: none while its workers still wait to
  // open.
  struct Opening {
    std::mutex mutex;
    int waiting = 2;               // under mutex
    std::optional<Instant> began;  // under mutex
  };
  struct Run {
    audio_capture::CaptureHandle mic;
    audio_capture::CaptureHandle loopback;
    Instant started;
    std::shared_ptr<Opening> opening;
  };

  audio_capture::CaptureEnv env_;
  std::vector<std::string> os_release_paths_;
  const Clock& clock_;
  std::vector<std::string> program_dirs_;
  std::mutex mutex_;
  std::optional<Run> run_;     // under mutex_
  std::vector<float> buffer_;  // under mutex_: reused between reads
  RetiredCaptures retired_;    // joins the stopped checks' workers

  void retire_run();  // under mutex_
};

}  // namespace bv::live
