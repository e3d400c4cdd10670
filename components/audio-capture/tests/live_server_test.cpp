// Capture against a real private PulseAudio daemon, and against ALSA alone
// when no sound server runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

#include "audio-capture/capture.hpp"
#include "pulse_daemon.hpp"
#include "test-support/sound_sources.hpp"
#include "test-support/temp_dir.hpp"

namespace bv::audio_capture {
namespace {
namespace BV_UNITY_ID {

using namespace bv::audio_capture::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The source's stream plays: its format is known and nothing is wrong.
bool opened(const CaptureHandle& h) { return h.sample_rate()->load() != 0 && h.status() == kStatusNone; }

class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    env_.set("PULSE_SERVER", daemon_.server());
    env_.set("PULSE_RUNTIME_PATH", (daemon_.dir() / "state").string());
    env_.set("XDG_RUNTIME_DIR", (daemon_.dir() / "state").string());
  }

  CaptureHandle start(CaptureSource source) {
    return CaptureHandle::start(source, 480000, CaptureEnv{&system_clock(), &system_sleeper(), &cell_});
  }

  PulseDaemon daemon_;
  EnvGuard env_;
  HostCell cell_{[] { return audio_device::default_host(); }};
};

TEST_F(LiveServer, HostListsSinksThenSourcesAndResolvesDefaults) {
  auto host = cell_.default_capture_host();
  ASSERT_EQ(host->kind(), audio_device::HostKind::Pulse);
  auto list = host->devices();
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::pair<std::string, bool>> seen;
  for (auto& d : *list) seen.emplace_back(d->id()->name, d->supports_input());
  const std::string sink = PulseDaemon::kSink;
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {sink, false}, {sink + ".monitor", true}, {PulseDaemon::kPipeSource, true}}));
  EXPECT_EQ(list->front()->default_input_config().error().text(), "Device does not support input");
  EXPECT_EQ((*host->default_output_device())->id()->name, sink);
  auto mic = host->default_input_device();
  ASSERT_TRUE(mic);
  EXPECT_EQ((*mic)->id()->name, PulseDaemon::kPipeSource);
  EXPECT_NE((*mic)->display_name(), PulseDaemon::kPipeSource);  // the server's description
  auto config = (*mic)->default_input_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->sample_rate, PulseDaemon::kPipeRate);
  EXPECT_EQ(config->format, audio_device::SampleFormat::F32);
  EXPECT_EQ(count_input_devices(cell_), std::optional<std::size_t>(2));
  EXPECT_EQ(default_mic_device_name(cell_), (*mic)->display_name());
  EXPECT_EQ(cell_.default_capture_host(), host);  // an answering server's host is reused
}

TEST_F(LiveServer, ToneIntoTheSinkArrivesInTheLoopbackRing) {
  auto h = start(CaptureSource::Loopback);
  ASSERT_TRUE(wait_until([&] { return opened(h); }, 30s)) << h.last_error().value_or("");
  EXPECT_EQ(h.sample_rate()->load(), PulseDaemon::kSinkRate);
  EXPECT_EQ(h.channels()->load(), PulseDaemon::kSinkChannels);
  EXPECT_FALSE(h.device_name().empty());

  // Left a 440 Hz sine at 0.5, right its negation, so channel order shows.
  const pid_t player = bv::testing::play_sine_into_sink(daemon_.dir(), 0.5f, 1.0, true);
  ASSERT_GT(player, 0);

  std::vector<float> got;
  float peak = 0;
  wait_until(
      [&] {
        h.ring()->drain_into(got);
        peak = 0;
        for (float s : got) peak = std::max(peak, std::abs(s));
        return peak > 0.4f && got.size() > PulseDaemon::kSinkRate;
      },
      30s);
  int status = 0;
  ::waitpid(player, &status, 0);
  EXPECT_NEAR(peak, 0.5f, 0.02f);
  ASSERT_EQ(got.size() % 2, 0u);
  std::size_t loud = 0;
  for (std::size_t i = 0; i + 1 < got.size(); i += 2) {
    if (std::abs(got[i]) > 0.1f) {
      ++loud;
      ASSERT_NEAR(got[i + 1], -got[i], 0.01f) << "frame " << i / 2;
    }
  }
  EXPECT_GT(loud, 1000u);
  EXPECT_GT(h.timing()->callback_count(), 10u);
  CaptureHandle::stop(std::move(h));
}

TEST_F(LiveServer, SamplesWrittenIntoThePipeArriveInTheMicRingPromptly) {
  auto h = start(CaptureSource::Mic);
  ASSERT_TRUE(wait_until([&] { return opened(h); }, 30s)) << h.last_error().value_or("");
  EXPECT_EQ(h.sample_rate()->load(), PulseDaemon::kPipeRate);
  EXPECT_EQ(h.channels()->load(), 1u);
  const int fd = ::open(daemon_.fifo_path().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // A writer feeds 10 ms blocks in real time, as a microphone would; some
  // blocks carry a known ramp, every other sample is 0.
  constexpr int kBlock = 160, kBlocks = 120, kMarkEvery = 10;
  // Written by the writer, read when the block shows up in the ring.
  std::vector<std::atomic<Clock::rep>> marked_at(kBlocks);
  std::thread writer([&] {
    std::vector<float> block(kBlock);
    auto next = Clock::now();
    for (int b = 0; b < kBlocks; ++b) {
      const bool mark = b % kMarkEvery == kMarkEvery - 1;
      for (int i = 0; i < kBlock; ++i) block[i] = mark ? static_cast<float>(b * kBlock + i + 1) / 32768.0f : 0.0f;
      marked_at[b].store(Clock::now().time_since_epoch().count());
      if (::write(fd, block.data(), block.size() * sizeof(float)) < 0) return;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });

  std::vector<float> got;
  std::vector<double> latencies_ms;
  int next_mark = kMarkEvery - 1;
  const auto give_up = Clock::now() + 60s;
  while (next_mark < kBlocks && Clock::now() < give_up) {
    const std::size_t before = got.size();
    h.ring()->drain_into(got);
    const auto now = Clock::now();
    // One drain may bring several marked blocks on a busy machine: each is
    // looked for after the one before it.
    auto from = got.begin() + static_cast<std::ptrdiff_t>(before);
    while (next_mark < kBlocks) {
      const float first = static_cast<float>(next_mark * kBlock + 1) / 32768.0f;
      const auto found = std::find(from, got.end(), first);
      if (found == got.end()) break;
      const Clock::time_point sent{Clock::duration(marked_at[next_mark].load())};
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
      next_mark += kMarkEvery;
      from = found;
    }
    std::this_thread::sleep_for(1ms);
  }
  writer.join();
  ::close(fd);
  // The rest of the last marked block follows its first sample.
  const float last_first = static_cast<float>((kBlocks - 1) * kBlock + 1) / 32768.0f;
  wait_until(
      [&] {
        h.ring()->drain_into(got);
        const auto it = std::find(got.begin(), got.end(), last_first);
        return it != got.end() && std::distance(it, got.end()) >= kBlock;
      },
      30s);
  const std::uint64_t deliveries = h.timing()->callback_count();
  CaptureHandle::stop(std::move(h));

  // Every marked block arrives whole and in order.
  for (int b = kMarkEvery - 1; b < kBlocks; b += kMarkEvery) {
    const float first = static_cast<float>(b * kBlock + 1) / 32768.0f;
    auto it = std::find(got.begin(), got.end(), first);
    ASSERT_NE(it, got.end()) << "block " << b;
    ASSERT_GE(std::distance(it, got.end()), kBlock);
    for (int i = 0; i < kBlock; ++i) ASSERT_EQ(it[i], static_cast<float>(b * kBlock + i + 1) / 32768.0f);
  }
  ASSERT_EQ(latencies_ms.size(), static_cast<std::size_t>(kBlocks / kMarkEvery));
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double median = latencies_ms[latencies_ms.size() / 2];
  std::cout << "pipe-to-ring latency ms: median " << median << ", max " << latencies_ms.back() << "\n";
  RecordProperty("latency_median_ms", std::to_string(median));
  RecordProperty("latency_max_ms", std::to_string(latencies_ms.back()));
  // The server sends the capture in its 20 ms fragments, not batched into
  // long blocks: the 1.2 s written came in many deliveries. (The latency
  // above depends on the machine's load, so it is reported, not judged.)
  EXPECT_GE(deliveries, static_cast<std::uint64_t>(kBlocks / 10));
}

TEST_F(LiveServer, KilledServerGivesOneStreamErrorAndTheHandleReopensWhenItReturns) {
  auto loop = start(CaptureSource::Loopback);
  ASSERT_TRUE(wait_until([&] { return opened(loop); }, 30s)) << loop.last_error().value_or("");

  ::testing::internal::CaptureStderr();
  daemon_.kill_now();
  ASSERT_TRUE(wait_until([&] { return loop.status() != kStatusNone; }, 30s));
  EXPECT_EQ(loop.status(), kStatusStreamError);
  // The worker records the first failure at its next tick.
  ASSERT_TRUE(wait_until([&] { return loop.first_failure() != kStatusNone; }, 30s));
  EXPECT_EQ(loop.first_failure(), kStatusStreamError);
  // The rebuild finds no server and falls back to ALSA, which has no monitor.
  ASSERT_TRUE(wait_until([&] { return loop.status() == kStatusNoSoundServer; }, 30s)) << int(loop.status());
  EXPECT_EQ(loop.last_error(), "no sound server");

  ASSERT_TRUE(daemon_.start()) << daemon_.log();
  ASSERT_TRUE(wait_until([&] { return opened(loop) && loop.open_count() >= 1; }, 60s))
      << loop.last_error().value_or("");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[Loopback] stream error: PulseAudio disconnected\n");
  EXPECT_EQ(loop.first_failure(), kStatusStreamError);
  CaptureHandle::stop(std::move(loop));
}

TEST(NoSoundServer, MicOpensOnAlsaNullDeviceAndLoopbackHasNoServer) {
  const bv::testing::TempDir folder("bv-alsa");
  const std::filesystem::path& dir = folder.path();
  {
    std::ofstream conf(dir / "asound.conf");
    conf << "pcm.!default {\n  type null\n}\n";
  }
  EnvGuard env;
  env.set("PULSE_SERVER", std::nullopt);
  // Nor does a client.conf of this machine's name one: a missing file that
  // PULSE_CLIENTCONFIG names stands for all of them.
  env.set("PULSE_CLIENTCONFIG", (dir / "missing-client.conf").string());
  env.set("PULSE_RUNTIME_PATH", dir.string());
  env.set("XDG_RUNTIME_DIR", dir.string());
  env.set("ALSA_CONFIG_PATH", (dir / "asound.conf").string());
  HostCell cell([] { return audio_device::default_host(); });
  EXPECT_EQ(cell.default_capture_host()->kind(), audio_device::HostKind::Alsa);
  EXPECT_EQ(default_mic_device_name(cell), "Default Audio Device");
  CaptureEnv e{&system_clock(), &system_sleeper(), &cell};
  auto mic = CaptureHandle::start(CaptureSource::Mic, 48000, e);
  auto loop = CaptureHandle::start(CaptureSource::Loopback, 48000, e);
  EXPECT_TRUE(wait_until([&] { return mic.sample_rate()->load() != 0; }, 30s)) << mic.last_error().value_or("");
  EXPECT_TRUE(wait_until([&] { return loop.first_failure() != kStatusNone; }, 30s));
  EXPECT_EQ(mic.status(), kStatusNone);
  EXPECT_EQ(mic.device_name(), "Default Audio Device");
  EXPECT_EQ(mic.sample_rate()->load(), 48000u);
  EXPECT_EQ(mic.channels()->load(), 2u);
  EXPECT_TRUE(wait_until([&] { return mic.ring()->available() > 0; }, 30s));  // the null device delivers silence
  EXPECT_EQ(loop.last_error(), "no sound server");
  EXPECT_EQ(loop.status(), kStatusNoSoundServer);
  EXPECT_EQ(loop.first_failure(), kStatusNoSoundServer);
  CaptureHandle::stop(std::move(mic));
  CaptureHandle::stop(std::move(loop));
}

// A sound server named only in a client.conf (no PULSE_SERVER, nothing in
// the runtime folders) is the capture's, as it is libpulse's own clients'
// (pactl here): the system audio records from its monitor, not from ALSA,
// which has none. The file is the one PULSE_CLIENTCONFIG names, or the
// user's in ~/.config (where libpulse looks, though XDG_CONFIG_HOME names
// another folder).
TEST(ClientConfServer, IsTheCapturesWithItsMonitors) {
  PulseDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const bv::testing::TempDir folder("bv-clientconf");
  const std::filesystem::path& dir = folder.path();
  std::filesystem::create_directories(dir / "run");
  std::filesystem::create_directories(dir / "home");
  struct Case {
    const char* variable;
    std::string value;
    std::filesystem::path file;
  };
  const std::vector<Case> cases = {
      {"PULSE_CLIENTCONFIG", (dir / "named.conf").string(), dir / "named.conf"},
      {"XDG_CONFIG_HOME", (dir / "config").string(), dir / "home" / ".config" / "pulse" / "client.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    std::filesystem::create_directories(c.file.parent_path());
    std::ofstream(c.file) << "; the desktop's server\nautospawn = no\ndefault-server = unix:" << daemon.socket_path()
                          << "\n";
    EnvGuard env;
    for (const char* unset : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_CONFIG_PATH", "XDG_CONFIG_HOME"}) {
      env.set(unset, std::nullopt);
    }
    env.set("PULSE_RUNTIME_PATH", (dir / "run").string());
    env.set("XDG_RUNTIME_DIR", (dir / "run").string());
    env.set("HOME", (dir / "home").string());
    env.set(c.variable, c.value);
    const auto info = bv::testing::command_output("pactl info 2>&1");
    ASSERT_NE(info.out.find(daemon.socket_path()), std::string::npos) << "libpulse's own client: " << info.out;

    HostCell cell([] { return audio_device::default_host(); });
    ASSERT_EQ(cell.default_capture_host()->kind(), audio_device::HostKind::Pulse);
    auto monitor = choose_capture_device(CaptureSource::Loopback, cell);
    ASSERT_TRUE(monitor);
    EXPECT_EQ((*monitor)->id()->name, std::string(PulseDaemon::kSink) + ".monitor");
    auto loop = CaptureHandle::start(CaptureSource::Loopback, 48000, CaptureEnv{&system_clock(), &system_sleeper(), &cell});
    EXPECT_TRUE(wait_until([&] { return opened(loop); }, 30s)) << loop.last_error().value_or("");
    EXPECT_TRUE(wait_until([&] { return daemon.record_streams() == 1; }, 30s)) << daemon.record_streams();
    CaptureHandle::stop(std::move(loop));
    EXPECT_TRUE(wait_until([&] { return daemon.record_streams() == 0; }, 30s)) << daemon.record_streams();
    std::filesystem::remove(c.file);
  }
}

// Capture on each sound server a Linux desktop runs: PulseAudio, and
// PipeWire with WirePlumber and pipewire-pulse.
template <class Server>
class OnEachSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.log();
    env_.set("PULSE_SERVER", server_.server());
    env_.set("PULSE_RUNTIME_PATH", server_.runtime_dir());
    env_.set("XDG_RUNTIME_DIR", server_.runtime_dir());
  }

  CaptureHandle start(CaptureSource source, StatusListener on_status = {}) {
    return CaptureHandle::start(source, 480000, CaptureEnv{&system_clock(), &system_sleeper(), &cell_},
                                std::move(on_status));
  }

  Server server_;
  EnvGuard env_;
  HostCell cell_{[] { return audio_device::default_host(); }};
};

using Servers = ::testing::Types<PulseDaemon, bv::testing::PipeWireSession>;
TYPED_TEST_SUITE(OnEachSoundServer, Servers);

// The blocks of `pactl list <what>` (one per client or stream) that hold `needle`.
std::vector<std::string> pactl_blocks(const bv::testing::SoundServerBase& server, const std::string& what,
                                      const std::string& needle) {
  const std::string all = server.pactl("list " + what).out;
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find("\n\n", at);
    if (end == std::string::npos) end = all.size();
    std::string block = all.substr(at, end - at);
    if (block.find(needle) != std::string::npos) out.push_back(std::move(block));
    at = end + 2;
  }
  return out;
}

// The desktop's sound settings and microphone indicator list the program by
// name and icon, and each of its streams by what it records.
TYPED_TEST(OnEachSoundServer, StreamsNameTheProgramItsIconAndWhatEachRecords) {
  auto mic = this->start(CaptureSource::Mic);
  auto loop = this->start(CaptureSource::Loopback);
  ASSERT_TRUE(wait_until([&] { return mic.sample_rate()->load() != 0 && loop.sample_rate()->load() != 0; }, 30s));
  const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
  const auto clients = pactl_blocks(this->server_, "clients", pid);
  ASSERT_FALSE(clients.empty()) << this->server_.pactl("list clients").out;
  for (const auto& c : clients) EXPECT_NE(c.find("application.name = \"Brisvander\""), std::string::npos) << c;
  const auto streams = pactl_blocks(this->server_, "source-outputs", pid);
  ASSERT_EQ(streams.size(), 2u) << this->server_.pactl("list source-outputs").out;
  std::set<std::string> names;
  for (const auto& st : streams) {
    EXPECT_NE(st.find("application.name = \"Brisvander\""), std::string::npos) << st;
    EXPECT_NE(st.find("application.icon_name = \"brisvander\""), std::string::npos) << st;
    EXPECT_NE(st.find("media.role = \"production\""), std::string::npos) << st;
    for (const char* name : {"Microphone", "This computer's sound"})
      if (st.find("media.name = \"" + std::string(name) + "\"") != std::string::npos) names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Microphone", "This computer's sound"}));
  CaptureHandle::stop(std::move(mic));
  CaptureHandle::stop(std::move(loop));
}

// A quiet 200 Hz voice (at 0.2 unless told) written into a microphone's
// pipe in real time while it lives. A writer opens only once the server
// reads the pipe, and a server that does not, or stops reading, must not
// hold the test up.
class Voice {
 public:
  explicit Voice(const std::string& fifo, float amplitude = 0.2f) {
    wait_until(
        [&] {
          fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd_ >= 0;
        },
        30s);
    if (fd_ < 0) return;
    worker_ = std::thread([this, amplitude] {
      std::vector<float> block(160);
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 200.0 * static_cast<double>(i) / 16000.0));
      auto next = Clock::now();
      while (speaking_.load()) {
        // A full pipe (a server that reads it no more) drops the block.
        if (::write(fd_, block.data(), block.size() * sizeof(float)) < 0 && errno != EAGAIN) return;
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Voice() {
    speaking_ = false;
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;
  bool speaking() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> speaking_{true};
  std::thread worker_;
};

float peak_of(const std::vector<float>& samples) {
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::abs(s));
  return peak;
}

// A sound server restarts mid-session and its devices come back 3 s after it
// answers again (meanwhile it offers only its dummy output, whose monitor it
// names the default input): the reopened microphone records the microphone
// chosen at the start and the reopened system audio that output's monitor,
// never the stand-ins, and neither records the other's sound, so nothing the
// other side says is heard twice.
TYPED_TEST(OnEachSoundServer, ARestartWithLateDevicesReopensOnTheChosenOnes) {
  auto mic = this->start(CaptureSource::Mic);
  auto loop = this->start(CaptureSource::Loopback);
  ASSERT_TRUE(wait_until([&] { return opened(mic) && opened(loop); }, 30s))
      << mic.last_error().value_or("") << " / " << loop.last_error().value_or("");
  const std::string mic_name = mic.device_name();
  const std::string loop_name = loop.device_name();
  ASSERT_NE(mic_name, loop_name);

  ::testing::internal::CaptureStderr();
  this->server_.stop();
  ASSERT_TRUE(wait_until([&] { return mic.status() != kStatusNone && loop.status() != kStatusNone; }, 30s));
  ASSERT_TRUE(this->server_.start(false)) << this->server_.log();
  // The devices are 3 s late: until then the sources wait and say so.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(mic.open_count(), 0u) << mic.device_name();
  EXPECT_EQ(loop.open_count(), 0u) << loop.device_name();
  for (const CaptureHandle* h : {&mic, &loop}) {
    const CaptureStatus st = h->status();
    EXPECT_TRUE(st == kStatusDisconnected || st == kStatusNoSoundServer || st == kStatusStreamError)
        << int(st) << " " << h->last_error().value_or("");
  }
  ASSERT_TRUE(this->server_.add_devices()) << this->server_.log();
  ASSERT_TRUE(wait_until([&] { return opened(mic) && opened(loop) && mic.open_count() >= 1 && loop.open_count() >= 1; },
                         60s))
      << mic.last_error().value_or("") << " / " << loop.last_error().value_or("");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mic.device_name(), mic_name);
  EXPECT_EQ(loop.device_name(), loop_name);
  EXPECT_EQ(this->server_.record_streams(), 2);

  // The microphone says something quiet, the other side something loud.
  auto voice = std::make_unique<Voice>(this->server_.fifo_path());
  ASSERT_TRUE(voice->speaking());
  const pid_t player = bv::testing::play_sine_into_sink(this->server_.dir(), 0.5f, 2.0);
  ASSERT_GT(player, 0);
  std::vector<float> heard_mic, heard_loop;
  wait_until(
      [&] {
        mic.ring()->drain_into(heard_mic);
        loop.ring()->drain_into(heard_loop);
        return peak_of(heard_loop) > 0.45f && peak_of(heard_mic) > 0.15f;
      },
      30s);
  int status = 0;
  ::waitpid(player, &status, 0);
  // Whatever the sink played until now has reached the loopback ring.
  mic.ring()->drain_into(heard_mic);
  voice.reset();
  EXPECT_NEAR(peak_of(heard_loop), 0.5f, 0.05f);
  // The microphone heard the voice and nothing of the other side.
  EXPECT_NEAR(peak_of(heard_mic), 0.2f, 0.05f);
  CaptureHandle::stop(std::move(mic));
  CaptureHandle::stop(std::move(loop));
}

// What each source's worker last told its listener.
class ToldStatus {
 public:
  StatusListener listener() {
    return [this](CaptureSource source, CaptureStatus status, std::uint64_t restarts) {
      std::lock_guard lock(mutex_);
      (source == CaptureSource::Mic ? mic_ : loop_) = status;
      most_restarts_ = std::max(most_restarts_, restarts);
    };
  }
  // The most restarts either source told.
  std::uint64_t most_restarts() {
    std::lock_guard lock(mutex_);
    return most_restarts_;
  }
  bool both(CaptureStatus status) {
    std::lock_guard lock(mutex_);
    return mic_ == status && loop_ == status;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return std::to_string(mic_) + " / " + std::to_string(loop_);
  }

 private:
  std::mutex mutex_;
  CaptureStatus mic_ = 255;
  CaptureStatus loop_ = 255;
  std::uint64_t most_restarts_ = 0;
};

// Both sources record, and have told so.
bool both_record(ToldStatus& told, const CaptureHandle& mic, const CaptureHandle& loop) {
  return told.both(kStatusNone) && mic.sample_rate()->load() != 0 && loop.sample_rate()->load() != 0;
}

// The status the sources tell follows the sound server as it goes and comes
// back: no sound server, then, once it answers again without its devices,
// waiting for them, then recording as soon as they are back (it tries every
// 250 ms; the 10 s are for a loaded machine). While the server is away no
// source counts a retry: waiting for it is not retrying, and a source that
// counted each failed open would by 15 s be on a 16 s backoff and go on
// saying the server stopped for seconds after it was back.
TYPED_TEST(OnEachSoundServer, TheToldStatusFollowsARestartedServerAndItsDevicesAsTheyComeBack) {
  ToldStatus told;
  auto mic = this->start(CaptureSource::Mic, told.listener());
  auto loop = this->start(CaptureSource::Loopback, told.listener());
  ASSERT_TRUE(wait_until([&] { return both_record(told, mic, loop); }, 30s)) << told.text();
  ::testing::internal::CaptureStderr();
  this->server_.stop();
  EXPECT_TRUE(wait_until([&] { return told.both(kStatusNoSoundServer); }, 30s)) << told.text();
  // The server stays away 15 s; a source that counts its waiting tries as
  // retries shows within a few seconds.
  EXPECT_FALSE(wait_until([&] { return told.most_restarts() > 0; }, 15s)) << told.most_restarts();
  ASSERT_TRUE(this->server_.start(false)) << this->server_.log();
  EXPECT_TRUE(wait_until([&] { return told.both(kStatusDisconnected); }, 10s)) << told.text();
  ASSERT_TRUE(this->server_.add_devices()) << this->server_.log();
  EXPECT_TRUE(wait_until([&] { return told.both(kStatusNone) && mic.open_count() >= 1 && loop.open_count() >= 1; }, 10s))
      << told.text() << " " << mic.last_error().value_or("") << " / " << loop.last_error().value_or("");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mic.status(), kStatusNone);
  EXPECT_EQ(loop.status(), kStatusNone);
  CaptureHandle::stop(std::move(mic));
  CaptureHandle::stop(std::move(loop));
}

// A sound server that goes five times, each time a few seconds after the
// sources reopened on it (the kills 5 to 8 s apart): each outage is said at
// once, each reopen follows the server's return with its devices, and no
// restart is counted against either source, which would read as a device
// that keeps breaking. A source that backed off its young stream instead
// looked again only after 2, 4, 8 and 16 s. The deadlines are for a loaded
// machine; the times each took are printed.
TYPED_TEST(OnEachSoundServer, FiveOutagesSoonAfterEachReopenAreEachSaidAndFollowedBack) {
  ToldStatus told;
  auto mic = this->start(CaptureSource::Mic, told.listener());
  auto loop = this->start(CaptureSource::Loopback, told.listener());
  ASSERT_TRUE(wait_until([&] { return both_record(told, mic, loop); }, 30s)) << told.text();
  ::testing::internal::CaptureStderr();
  const std::vector<std::chrono::seconds> apart = {5s, 6s, 7s, 8s, 5s};
  const auto ms_since = [](Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  };
  for (std::size_t k = 0; k < apart.size(); ++k) {
    SCOPED_TRACE(k + 1);
    const std::uint64_t mic_opens = mic.open_count();
    const std::uint64_t loop_opens = loop.open_count();
    const auto killed = Clock::now();
    this->server_.kill_now();
    EXPECT_TRUE(wait_until([&] { return told.both(kStatusNoSoundServer); }, 5s)) << told.text();
    const long long said = ms_since(killed);
    // A killed server leaves the microphone's FIFO behind, and PulseAudio's
    // pipe source will not make it again over one that is there.
    std::error_code ec;
    std::filesystem::remove(this->server_.fifo_path(), ec);
    ASSERT_TRUE(this->server_.start()) << this->server_.log();
    const auto back = Clock::now();
    EXPECT_TRUE(wait_until([&] { return told.both(kStatusNone) && mic.open_count() > mic_opens && loop.open_count() > loop_opens; }, 5s))
        << told.text() << " " << mic.last_error().value_or("") << " / " << loop.last_error().value_or("");
    std::cout << "outage " << k + 1 << ": said after " << said << " ms, reopened " << ms_since(back)
              << " ms after the server was back\n";
    EXPECT_EQ(told.most_restarts(), 0u);
    // The next outage comes while the streams are still young.
    std::this_thread::sleep_until(killed + apart[k]);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mic.status(), kStatusNone);
  EXPECT_EQ(loop.status(), kStatusNone);
  CaptureHandle::stop(std::move(mic));
  CaptureHandle::stop(std::move(loop));
}

// A computer without a microphone makes its output's monitor the default
// input. The system audio's stream opened then stays on that monitor when a
// microphone arrives and becomes the default input: the server would move a
// stream on its default device to the new default, and the other side's
// stream would record the user's voice, heard twice, and lose the other side.
TYPED_TEST(OnEachSoundServer, TheSystemAudioStaysOnItsMonitorWhenAMicrophoneBecomesTheDefault) {
  this->server_.stop();
  ASSERT_TRUE(this->server_.start(false)) << this->server_.log();
  const std::string sink = TypeParam::kSink;
  ASSERT_TRUE(this->server_
                  .pactl("load-module module-null-sink sink_name=" + sink + " rate=" +
                         std::to_string(TypeParam::kSinkRate) + " channels=" + std::to_string(TypeParam::kSinkChannels))
                  .ok);
  ASSERT_TRUE(this->server_.pactl("set-default-sink " + sink).ok);
  ASSERT_TRUE(this->server_.pactl("set-default-source " + sink + ".monitor").ok);
  ASSERT_TRUE(wait_until(
      [&] {
        return this->server_.pactl("get-default-sink").out == sink + "\n" &&
               this->server_.pactl("get-default-source").out == sink + ".monitor\n";
      },
      30s));
  auto loop = this->start(CaptureSource::Loopback);
  ASSERT_TRUE(wait_until([&] { return opened(loop); }, 30s))
      << loop.last_error().value_or("");

  // The microphone arrives; the server now names it the default input.
  ASSERT_TRUE(this->server_.add_devices()) << this->server_.log();
  auto voice = std::make_unique<Voice>(this->server_.fifo_path());
  ASSERT_TRUE(voice->speaking());
  const pid_t player = bv::testing::play_sine_into_sink(this->server_.dir(), 0.5f, 2.0);
  ASSERT_GT(player, 0);
  std::vector<float> heard;
  wait_until(
      [&] {
        loop.ring()->drain_into(heard);
        return peak_of(heard) > 0.45f;
      },
      30s);
  int status = 0;
  ::waitpid(player, &status, 0);
  loop.ring()->drain_into(heard);
  voice.reset();
  EXPECT_NEAR(peak_of(heard), 0.5f, 0.05f);
  EXPECT_EQ(loop.open_count(), 0u) << loop.last_error().value_or("");
  CaptureHandle::stop(std::move(loop));
}

// The output whose sound the system audio records goes (a headset
// unplugged): the stream ends with it and the source waits for it to come
// back, where the server would carry it to its default input, the user's
// microphone, with every status saying all was well.
TYPED_TEST(OnEachSoundServer, TheSystemAudioWaitsForItsOutputWhenItGoes) {
  const auto module = this->server_.pactl("load-module module-null-sink sink_name=bv_headset");
  ASSERT_TRUE(module.ok);
  ASSERT_TRUE(this->server_.pactl("set-default-sink bv_headset").ok);
  ASSERT_TRUE(wait_until([&] { return this->server_.pactl("get-default-sink").out == "bv_headset\n"; }, 30s));
  auto loop = this->start(CaptureSource::Loopback);
  ASSERT_TRUE(wait_until([&] { return opened(loop); }, 30s))
      << loop.last_error().value_or("");
  const std::string headset = loop.device_name();

  ASSERT_TRUE(this->server_.pactl("unload-module " + module.out.substr(0, module.out.find('\n'))).ok);
  auto voice = std::make_unique<Voice>(this->server_.fifo_path());
  ASSERT_TRUE(voice->speaking());
  EXPECT_TRUE(wait_until([&] { return loop.status() != kStatusNone; }, 30s)) << loop.device_name();
  EXPECT_TRUE(wait_until(
      [&] { return loop.last_error().value_or("") == headset + " is not available; waiting for it to come back"; }, 30s))
      << loop.last_error().value_or("");
  std::vector<float> heard;
  loop.ring()->drain_into(heard);
  voice.reset();
  EXPECT_LT(peak_of(heard), 0.05f);
  CaptureHandle::stop(std::move(loop));
}

// A second microphone (a headset's), fed from a pipe of its own.
constexpr const char* kOtherMic = "bv_other_mic";

std::string other_mic_fifo(const bv::testing::SoundServerBase& server) { return (server.dir() / "other.fifo").string(); }

bool add_other_mic(const bv::testing::SoundServerBase& server) {
  // PipeWire's pipe source reads a FIFO that is there; PulseAudio's makes
  // its own, and a daemon stopped leaves it.
  const std::string fifo = other_mic_fifo(server);
  const bool pipewire = dynamic_cast<const bv::testing::PipeWireSession*>(&server) != nullptr;
  if (!pipewire) std::filesystem::remove(fifo);
  if (pipewire && !std::filesystem::exists(fifo) && ::mkfifo(fifo.c_str(), 0600) != 0) return false;
  return server
      .pactl("load-module module-pipe-source source_name=" + std::string(kOtherMic) + " file=" + fifo +
             " format=float32le rate=" + std::to_string(bv::testing::TestDevices::kPipeRate) + " channels=1")
      .ok;
}

// The server's description of a source, as the capture names its device.
std::string source_description(const bv::testing::SoundServerBase& server, const std::string& name) {
  for (const auto& block : pactl_blocks(server, "sources", "Name: " + name + "\n")) {
    const auto at = block.find("Description: ");
    if (at != std::string::npos) return block.substr(at + 13, block.find('\n', at) - at - 13);
  }
  return {};
}

// The index of the one record stream the server serves, as pactl lists it.
std::string only_record_stream(const bv::testing::SoundServerBase& server) {
  const std::string list = server.pactl("list short source-outputs").out;
  return list.substr(0, list.find_first_of("\t "));
}

// The server's index of a source, as pactl lists it.
std::string source_index(const bv::testing::SoundServerBase& server, const std::string& name) {
  std::istringstream list(server.pactl("list short sources").out);
  std::string index, source, rest;
  while (list >> index >> source && std::getline(list, rest)) {
    if (source == name) return index;
  }
  return {};
}

// The index of the source a record stream records, as pactl lists it.
std::string stream_source(const bv::testing::SoundServerBase& server, const std::string& stream) {
  std::istringstream list(server.pactl("list short source-outputs").out);
  std::string index, source, rest;
  while (list >> index >> source && std::getline(list, rest)) {
    if (index == stream) return source;
  }
  return {};
}

// Moves the record stream to a source as the desktop's sound settings do,
// and once more when the server took a request without carrying it out
// (PipeWire's pulse server, about once in ten: the stream stays where it
// was, its target unchanged, and no move reaches the client). The time of
// the request the server carried out; none when it carried out none.
std::optional<Clock::time_point> move_stream(const bv::testing::SoundServerBase& server, const std::string& stream,
                                             const std::string& source) {
  const std::string index = source_index(server, source);
  if (index.empty()) return std::nullopt;
  for (int request = 0; request < 5; ++request) {
    const auto sent = Clock::now();
    if (!server.pactl("move-source-output " + stream + " " + source).ok) return std::nullopt;
    if (wait_until([&] { return stream_source(server, stream) == index; }, 5s)) return sent;
  }
  return std::nullopt;
}

float tail_peak(const std::vector<float>& samples, std::size_t n) {
  const std::size_t from = samples.size() > n ? samples.size() - n : 0;
  return peak_of(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end()));
}

// A sine player into one sink that ends with the test.
class Player {
 public:
  Player(const bv::testing::SoundServerBase& server, const std::string& sink, float amplitude)
      : pid_(bv::testing::play_sine_into(server.dir(), sink, amplitude, 60.0)) {}
  ~Player() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  bool playing() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

// Waits until the source's ring has brought at least `samples` more and
// returns what it brought.
std::vector<float> next_samples(const CaptureHandle& h, std::size_t samples) {
  std::vector<float> heard;
  wait_until(
      [&] {
        h.ring()->drain_into(heard);
        return heard.size() >= samples;
      },
      30s);
  return heard;
}

// The user picks another microphone for the program's stream in the
// desktop's sound settings: the stream records it at once, it is the
// source's device from then on, and a reopen after a restart of the server
// looks for it, not for the microphone the session began on.
TYPED_TEST(OnEachSoundServer, AMicrophoneStreamMovedToAnotherMicrophoneRecordsItAlsoAfterARestart) {
  ASSERT_TRUE(add_other_mic(this->server_)) << this->server_.log();
  auto mic = this->start(CaptureSource::Mic);
  ASSERT_TRUE(wait_until([&] { return opened(mic); }, 30s)) << mic.last_error().value_or("");
  const std::string other = source_description(this->server_, kOtherMic);
  ASSERT_FALSE(other.empty());
  ASSERT_NE(mic.device_name(), other);
  {
    Voice voice(this->server_.fifo_path(), 0.2f);
    Voice headset(other_mic_fifo(this->server_), 0.4f);
    ASSERT_TRUE(voice.speaking() && headset.speaking());
    std::vector<float> heard;
    ASSERT_TRUE(wait_until(
        [&] {
          mic.ring()->drain_into(heard);
          return peak_of(heard) > 0.15f;
        },
        30s));
    EXPECT_LT(peak_of(heard), 0.25f);

    const std::string stream = only_record_stream(this->server_);
    ASSERT_FALSE(stream.empty());
    const auto moved = move_stream(this->server_, stream, kOtherMic);
    ASSERT_TRUE(moved) << this->server_.log();
    const auto moved_at = *moved;
    heard.clear();
    ASSERT_TRUE(wait_until(
        [&] {
          mic.ring()->drain_into(heard);
          return peak_of(heard) > 0.35f;
        },
        30s));
    // The time to follow is a figure, not a bound a loaded machine can keep:
    // a stream the capture refused to follow is never heard at all.
    std::printf("[capture] a moved microphone stream heard after %.0f ms (target < 1000 ms)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - moved_at).count());
    // It stays there, without a reopen.
    EXPECT_NEAR(tail_peak(next_samples(mic, 8000), 3200), 0.4f, 0.05f);
    EXPECT_TRUE(wait_until([&] { return mic.device_name() == other; }, 30s)) << mic.device_name();
    EXPECT_EQ(mic.open_count(), 0u) << mic.last_error().value_or("");
  }

  ::testing::internal::CaptureStderr();
  this->server_.stop();
  ASSERT_TRUE(wait_until([&] { return mic.status() != kStatusNone; }, 30s));
  ASSERT_TRUE(this->server_.start(false)) << this->server_.log();
  ASSERT_TRUE(this->server_.add_devices()) << this->server_.log();
  ASSERT_TRUE(add_other_mic(this->server_)) << this->server_.log();
  ASSERT_TRUE(wait_until([&] { return opened(mic) && mic.open_count() >= 1; }, 60s)) << mic.last_error().value_or("");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mic.device_name(), other);
  Voice voice(this->server_.fifo_path(), 0.2f);
  Voice headset(other_mic_fifo(this->server_), 0.4f);
  ASSERT_TRUE(voice.speaking() && headset.speaking());
  std::vector<float> heard;
  wait_until(
      [&] {
        mic.ring()->drain_into(heard);
        return peak_of(heard) > 0.35f;
      },
      30s);
  EXPECT_NEAR(tail_peak(heard, 3200), 0.4f, 0.05f);
  CaptureHandle::stop(std::move(mic));
}

// The peak of the last `tail` samples the source brought, once they play at
// `level` (within 0.05), or 30 s on. A player starved on a loaded machine
// leaves gaps of silence in what its output's monitor plays (PipeWire gives
// a player a short buffer), so a level read at one moment may fall in one.
float tail_peak_once_near(const CaptureHandle& h, float level, std::size_t tail) {
  std::vector<float> heard;
  wait_until(
      [&] {
        h.ring()->drain_into(heard);
        return heard.size() >= tail && std::abs(tail_peak(heard, tail) - level) <= 0.05f;
      },
      30s);
  return tail_peak(heard, tail);
}

// The user sends the program's system-audio stream to another output's
// monitor (the headset the call now plays on): it records that output at
// once and, after a restart of the server, again.
TYPED_TEST(OnEachSoundServer, ASystemAudioStreamMovedToAnotherOutputsMonitorRecordsItAlsoAfterARestart) {
  const std::string headset = "bv_headset";
  const std::string load = "load-module module-null-sink sink_name=" + headset + " sink_properties=device.description=Headset";
  ASSERT_TRUE(this->server_.pactl(load).ok);
  auto loop = this->start(CaptureSource::Loopback);
  ASSERT_TRUE(wait_until([&] { return opened(loop); }, 30s)) << loop.last_error().value_or("");
  const std::string monitor = source_description(this->server_, headset + ".monitor");
  ASSERT_FALSE(monitor.empty());
  ASSERT_NE(loop.device_name(), monitor);
  {
    Player speakers(this->server_, TypeParam::kSink, 0.2f);
    Player call(this->server_, headset, 0.45f);
    ASSERT_TRUE(speakers.playing() && call.playing());
    std::vector<float> heard;
    ASSERT_TRUE(wait_until(
        [&] {
          loop.ring()->drain_into(heard);
          return peak_of(heard) > 0.15f;
        },
        30s));
    EXPECT_LT(peak_of(heard), 0.25f);

    const std::string stream = only_record_stream(this->server_);
    ASSERT_FALSE(stream.empty());
    const auto moved = move_stream(this->server_, stream, headset + ".monitor");
    ASSERT_TRUE(moved) << this->server_.log();
    const auto moved_at = *moved;
    heard.clear();
    ASSERT_TRUE(wait_until(
        [&] {
          loop.ring()->drain_into(heard);
          return peak_of(heard) > 0.4f;
        },
        30s))
        << "stream " << stream << ", peak " << peak_of(heard) << "\n"
        << this->server_.pactl("list source-outputs").out;
    std::printf("[capture] a moved system-audio stream heard after %.0f ms (target < 1000 ms)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - moved_at).count());
    // A second on, it still records that output.
    next_samples(loop, 48000);
    EXPECT_NEAR(tail_peak_once_near(loop, 0.45f, 9600), 0.45f, 0.05f);
    EXPECT_TRUE(wait_until([&] { return loop.device_name() == monitor; }, 30s)) << loop.device_name();
    EXPECT_EQ(loop.open_count(), 0u) << loop.last_error().value_or("");
  }

  ::testing::internal::CaptureStderr();
  this->server_.stop();
  ASSERT_TRUE(wait_until([&] { return loop.status() != kStatusNone; }, 30s));
  ASSERT_TRUE(this->server_.start(false)) << this->server_.log();
  ASSERT_TRUE(this->server_.add_devices()) << this->server_.log();
  ASSERT_TRUE(this->server_.pactl(load).ok);
  ASSERT_TRUE(wait_until([&] { return opened(loop) && loop.open_count() >= 1; }, 60s))
      << loop.last_error().value_or("");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loop.device_name(), monitor);
  Player speakers(this->server_, TypeParam::kSink, 0.2f);
  Player call(this->server_, headset, 0.45f);
  ASSERT_TRUE(speakers.playing() && call.playing());
  std::vector<float> heard;
  wait_until(
      [&] {
        loop.ring()->drain_into(heard);
        return peak_of(heard) > 0.4f;
      },
      30s);
  EXPECT_NEAR(tail_peak_once_near(loop, 0.45f, 9600), 0.45f, 0.05f);
  CaptureHandle::stop(std::move(loop));
}

// A sine of `seconds` at 48 kHz, mono.
std::vector<float> sine(float amplitude, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 880.0 * static_cast<double>(i) / 48000.0));
  return out;
}

// The program plays the sound check's sounds itself, through the default
// output: they arrive at its monitor, and the call returns once they have.
TYPED_TEST(OnEachSoundServer, ASoundPlayedOnTheDefaultOutputReachesItsMonitor) {
  auto loop = this->start(CaptureSource::Loopback);
  ASSERT_TRUE(wait_until([&] { return opened(loop); }, 30s)) << loop.last_error().value_or("");
  const auto played = audio_device::play_on_default_output(sine(0.3f, 0.7), 48000, 1, "Sound check");
  ASSERT_TRUE(played) << played.error().text();
  std::vector<float> heard;
  wait_until(
      [&] {
        loop.ring()->drain_into(heard);
        return peak_of(heard) > 0.25f;
      },
      30s);
  EXPECT_NEAR(peak_of(heard), 0.3f, 0.05f);
  CaptureHandle::stop(std::move(loop));
}

// A sound server that goes while a sound plays ends the call with an error
// soon after, however long the sound.
TYPED_TEST(OnEachSoundServer, ASoundServerThatGoesWhileASoundPlaysEndsThePlayWithAnError) {
  std::atomic<bool> started{false};
  std::optional<std::expected<void, audio_device::DeviceError>> played;
  std::thread player([&] {
    started = true;
    played = audio_device::play_on_default_output(sine(0.1f, 60.0), 48000, 1, "Sound check");
  });
  const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
  const bool playing = wait_until([&] { return !pactl_blocks(this->server_, "sink-inputs", pid).empty(); }, 30s);
  const auto killed_at = Clock::now();
  this->server_.kill_now();
  player.join();
  ASSERT_TRUE(playing);
  EXPECT_LT(Clock::now() - killed_at, 10s);
  ASSERT_TRUE(played.has_value());
  EXPECT_FALSE(*played);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_capture
