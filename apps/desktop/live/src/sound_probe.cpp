#include "live/sound_probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "live/capture_session.hpp"

namespace bv::live {

namespace {
constexpr std::size_t kOsReleaseLimit = 64 * 1024;

// At most the first 64 KiB of the file; none when it cannot be read.
std::optional<std::string> read_limited(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kOsReleaseLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view strip_both(std::string_view s, char quote) {
  while (!s.empty() && s.front() == quote) s.remove_prefix(1);
  while (!s.empty() && s.back() == quote) s.remove_suffix(1);
  return s;
}

struct HintRule {
  std::string_view word;
  std::string_view command;
};
constexpr HintRule kHintRules[] = {
    {"debian", "sudo apt install pipewire-pulse wireplumber"},
    {"ubuntu", "sudo apt install pipewire-pulse wireplumber"},
    {"fedora", "sudo dnf install pipewire-pulseaudio"},
    {"rhel", "sudo dnf install pipewire-pulseaudio"},
    {"arch", "sudo pacman -S pipewire-pulse wireplumber"},
    {"suse", "sudo zypper install pipewire-pulseaudio"},
    {"opensuse", "sudo zypper install pipewire-pulseaudio"},
};
}  // namespace

records::SoundProbeStats sound_probe_stats(std::span<const float> samples) {
  records::SoundProbeStats out;
  out.samples = samples.size();
  double squares = 0.0;
  float peak = 0.0f;
  for (float s : samples) {
    // NaN compares unequal to 0 and counts; -0.0 compares equal and does not.
    if (s != 0.0f) ++out.nonzero;
    const float a = std::fabs(s);
    if (a > peak) peak = a;  // false for NaN, which is ignored
    squares += static_cast<double>(s) * static_cast<double>(s);
  }
  out.peak = peak;
  out.rms = samples.empty() ? 0.0f : static_cast<float>(std::sqrt(squares / static_cast<double>(samples.size())));
  return out;
}

float tone_amplitude(std::span<const float> interleaved, std::uint32_t rate, std::uint16_t channels, double hz) {
  if (rate == 0 || channels == 0) return 0.0f;
  const std::size_t frames = interleaved.size() / channels;
  if (frames < 2) return 0.0f;
  // Goertzel's recurrence at exactly `hz`, on the windowed mono fold.
  const double w = 2.0 * std::numbers::pi * hz / static_cast<double>(rate);
  const double coeff = 2.0 * std::cos(w);
  const double step = 2.0 * std::numbers::pi / static_cast<double>(frames - 1);
  double s1 = 0.0;
  double s2 = 0.0;
  double window_sum = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    double mono = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
      const float v = interleaved[i * channels + c];
      if (std::isfinite(v)) mono += v;
    }
    const double window = 0.5 - 0.5 * std::cos(step * static_cast<double>(i));
    window_sum += window;
    const double s0 = mono / channels * window + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double re = s1 - s2 * std::cos(w);
  const double im = s2 * std::sin(w);
  return static_cast<float>(2.0 * std::sqrt(re * re + im * im) / window_sum);
}

std::optional<std::string> install_hint_from_os_release(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    if (key != "ID" && key != "ID_LIKE") continue;
    std::string value(strip_both(strip_both(trim(line.substr(eq + 1)), '"'), '\''));
    for (char& c : value)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view rest = value;
    while (!rest.empty()) {
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && !is_space(rest[n])) ++n;
      if (n > 0) words.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  for (const auto& rule : kHintRules)
    for (const auto& word : words)
      if (word == rule.word) return std::string(rule.command);
  return std::nullopt;
}

std::vector<std::string> default_os_release_paths() { return {"/etc/os-release", "/usr/lib/os-release"}; }

std::optional<std::string> sound_server_install_hint(const std::vector<std::string>& paths) {
  for (const auto& path : paths)
    if (auto text = read_limited(path)) return install_hint_from_os_release(*text);
  return std::nullopt;
}

std::vector<std::string> default_program_dirs() { return {"/usr/bin", "/bin", "/usr/local/bin"}; }

std::optional<std::string> sound_server_start_command(const std::vector<std::string>& dirs) {
  struct Server {
    std::string_view program;
    std::string_view command;
  };
  // A restart also starts a server whose socket is up while the server is not.
  constexpr Server kServers[] = {
      {"pipewire-pulse", "systemctl --user restart pipewire pipewire-pulse wireplumber"},
      {"pulseaudio", "systemctl --user restart pulseaudio"},
  };
  for (const auto& server : kServers) {
    for (const auto& dir : dirs) {
      const std::string path = (std::filesystem::path(dir) / server.program).string();
      if (::access(path.c_str(), X_OK) == 0) return std::string(server.command);
    }
  }
  return std::nullopt;
}

SoundProbe::SoundProbe(audio_capture::CaptureEnv env, std::vector<std::string> os_release_paths, const Clock& clock,
                       std::vector<std::string> program_dirs)
    : env_(env), os_release_paths_(std::move(os_release_paths)), clock_(clock), program_dirs_(std::move(program_dirs)) {}

SoundProbe::~SoundProbe() { stop(); }

Result<void> SoundProbe::start(const CaptureSession& capture) {
  std::lock_guard lock(mutex_);
  // Checked under the lock, so a check cannot start beside a capture that
  // stopped it a moment ago.
  if (capture.is_active()) return fail(std::string(kSoundCheckDuringCapture));
  retire_run();  // the old workers are joined meanwhile, off this thread
  // The new workers open once neither the old ones nor an ended capture's
  // hold a stream (or a hand-over deadline passed): a device may take one
  // opener.
  std::vector<RetiredCaptures::Ticket> tickets{retired_.ticket(), capture.retired_ticket()};
  const bool held = std::ranges::any_of(tickets, [](const auto& t) { return t.holding(); });
  const Instant started = clock_.now();
  auto opening = std::make_shared<Opening>();
  if (!held) opening->began = started;
  // Held, the window begins once both workers may open, so a check waiting
  // for the device is not over before it heard anything.
  const audio_capture::BeforeFirstOpen wait = [held, opening, clock = &clock_,
                                               hand = hand_over(std::move(tickets))](const std::atomic<bool>& stop) {
    hand(stop);
    if (!held) return;
    std::lock_guard lock(opening->mutex);
    if (--opening->waiting == 0) opening->began = clock->now();
  };
  auto mic = audio_capture::CaptureHandle::start(audio_capture::CaptureSource::Mic, kRingSamples, env_, {}, wait);
  auto loopback =
      audio_capture::CaptureHandle::start(audio_capture::CaptureSource::Loopback, kRingSamples, env_, {}, wait);
  run_.emplace(Run{std::move(mic), std::move(loopback), started, std::move(opening)});
  return {};
}

records::SoundCheckReport SoundProbe::read() {
  std::lock_guard lock(mutex_);
  records::SoundCheckReport report;
  if (!run_) return report;
  std::optional<Instant> began;
  {
    std::lock_guard opened(run_->opening->mutex);
    began = run_->opening->began;
  }
  // A worker that never reaches its open (no thread) ends the wait too.
  report.expired = began ? clock_.now() - *began >= kWindow
                         : clock_.now() - run_->started >= RetiredCaptures::kHandOverDeadline + kWindow;
  auto figures = [&](const audio_capture::CaptureHandle& handle) {
    buffer_.clear();
    handle.ring()->drain_into(buffer_);
    records::SoundProbeStats stats = sound_probe_stats(buffer_);
    stats.tone = tone_amplitude(buffer_, handle.sample_rate()->load(), handle.channels()->load(), kSoundCheckToneHz);
    return stats;
  };
  report.mic = figures(run_->mic);
  report.loopback = figures(run_->loopback);
  report.mic_failure = run_->mic.last_error();
  report.loopback_failure = run_->loopback.last_error();
  if (report.loopback_failure == "no sound server") {
    // A server that is installed but stopped needs starting, not installing.
    if (auto start = sound_server_start_command(program_dirs_)) {
      report.sound_server = "not_running";
      report.sound_server_fix = std::move(start);
    } else {
      report.sound_server = "not_installed";
      report.sound_server_fix = sound_server_install_hint(os_release_paths_);
    }
  }
  return report;
}

void SoundProbe::stop() {
  std::lock_guard lock(mutex_);
  retire_run();
}

void SoundProbe::retire_run() {
  if (!run_) return;
  std::vector<audio_capture::CaptureHandle> workers;
  workers.push_back(std::move(run_->mic));
  workers.push_back(std::move(run_->loopback));
  run_.reset();
  retired_.retire(std::move(workers));
}

}  // namespace bv::live
