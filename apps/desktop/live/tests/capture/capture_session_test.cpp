// The capture session on a private PulseAudio daemon (a null sink and a pipe
// source as defaults), and on ALSA alone where a source fails.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/testing/scoped_env.hpp"
#include "fake_host.hpp"
#include "live/capture_session.hpp"
#include "live/sound_probe.hpp"
#include "records/json.hpp"
#include "records/writer.hpp"
#include "sound_servers.hpp"

extern char** environ;

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using audio_capture::testing::PulseDaemon;

using testing::wait_until;

// Runs a PulseAudio client tool against the daemon; its exit status.
int run_tool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The same without a shell, for arguments with quotes and spaces.
int run_argv(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The retrieval pin as the capture sees it: every call counted, failing
// when told to.
struct PinLog {
  std::atomic<int> begun{0}, ended{0}, readers{0};
  std::optional<std::string> failure;
  CaptureHooks hooks() {
    return CaptureHooks{[this]() -> Result<void> {
                          ++begun;
                          if (failure) return fail(*failure);
                          return {};
                        },
                        [this]() -> Result<void> {
                          ++ended;
                          if (failure) return fail(*failure);
                          return {};
                        },
                        [this] { ++readers; },
                        {}};
  }
};

// Every status text the capture tells, in the order told.
struct StatusLog {
  std::mutex mutex;
  std::vector<records::Json> sent;
  CaptureHooks hooks() {
    CaptureHooks hooks;
    hooks.status_changed = [this](std::string json) {
      std::lock_guard lock(mutex);
      sent.push_back(records::Json::parse(json));
    };
    return hooks;
  }
  records::Json last() {
    std::lock_guard lock(mutex);
    return sent.empty() ? records::Json() : sent.back();
  }
};

class CaptureOnDaemon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << daemon_.log(); }

  std::string pactl(const std::string& args) { return "pactl --server=" + daemon_.server() + " " + args; }

  testing::PrivateDaemon server_;
  PulseDaemon& daemon_ = server_.daemon;
  PinLog pins_;
  SoundProbe probe_{server_.env};
  CaptureSession capture_{pins_.hooks(), server_.env};
};

TEST_F(CaptureOnDaemon, ASecondStartIsRefusedAndTheFirstKeepsRunning) {
  ASSERT_TRUE(capture_.start(probe_));
  EXPECT_TRUE(capture_.is_active());
  EXPECT_EQ(pins_.begun, 1);
  EXPECT_EQ(pins_.readers, 1);
  auto first = capture_.live_capture();
  ASSERT_TRUE(first && first->mic && first->loopback);
  // The monitor of the null sink delivers silence continuously.
  ASSERT_TRUE(wait_until([&] { return first->loopback->ring->available() > 0; }, 5s));
  EXPECT_TRUE(wait_until([&] { return first->loopback->sample_rate->load() == PulseDaemon::kSinkRate; }, 5s));

  EXPECT_EQ(capture_.start(probe_).error(), "capture session already active");
  EXPECT_EQ(pins_.begun, 1);
  auto again = capture_.live_capture();
  ASSERT_TRUE(again && again->loopback);
  EXPECT_EQ(again->loopback->ring, first->loopback->ring);
  const std::uint64_t before = first->loopback->ring->available();
  EXPECT_TRUE(wait_until([&] { return first->loopback->ring->available() > before; }, 5s));
  EXPECT_TRUE(wait_until([&] { return capture_.mic_name().has_value(); }, 5s));

  capture_.stop();
  EXPECT_FALSE(capture_.is_active());
  EXPECT_FALSE(capture_.live_capture());
  EXPECT_EQ(pins_.ended, 1);
  EXPECT_EQ(pins_.readers, 2);
  EXPECT_TRUE(capture_.take_failures().empty());
}

TEST_F(CaptureOnDaemon, AStartStopsARunningSoundCheck) {
  ASSERT_TRUE(probe_.start(capture_));
  EXPECT_TRUE(probe_.read().mic.has_value());
  ASSERT_TRUE(capture_.start(probe_));
  auto report = probe_.read();
  EXPECT_EQ(records::to_json(report),
            R"({"mic":null,"loopback":null,"micFailure":null,"loopbackFailure":null,"expired":true,"soundServerFix":null,"soundServer":null})");
  // And the check cannot come back while the capture runs.
  EXPECT_EQ(probe_.start(capture_).error(), "a live session is capturing; the sound check runs before one starts");
  capture_.stop();
}

TEST_F(CaptureOnDaemon, WithTheLoopbackAloneThereIsNoMicrophoneWorker) {
  ASSERT_TRUE(capture_.start(probe_, CaptureSources{.mic = false, .loopback = true}));
  auto live = capture_.live_capture();
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->mic);
  EXPECT_TRUE(live->loopback);
  EXPECT_FALSE(capture_.restart_mic());
  EXPECT_EQ(capture_.mic_name(), std::nullopt);
  const auto diagnosis = capture_.mic_diagnosis();
  EXPECT_EQ(diagnosis.status, 255);
  EXPECT_EQ(diagnosis.restarts, 0u);
  capture_.stop();
}

TEST_F(CaptureOnDaemon, TheMicrophoneWorkerAnswersItsQuestions) {
  ASSERT_TRUE(capture_.start(probe_, CaptureSources{.mic = true, .loopback = false}));
  ASSERT_TRUE(wait_until([&] { return capture_.mic_name().has_value(); }, 5s));
  auto diagnosis = capture_.mic_diagnosis();
  EXPECT_EQ(diagnosis.status, 0);
  EXPECT_EQ(diagnosis.counter, 0u);
  // A reopen request rebuilds the stream: the rebuild count grows.
  EXPECT_TRUE(capture_.restart_mic());
  EXPECT_TRUE(wait_until([&] { return capture_.mic_diagnosis().counter >= 1; }, 5s));
  EXPECT_EQ(capture_.mic_diagnosis().status, 0);
  capture_.stop();
  EXPECT_EQ(capture_.mic_diagnosis().status, 255);
}

TEST_F(CaptureOnDaemon, ADeviceNameOfOnlySpacesCountsAsNone) {
  // A second pipe source whose description is blank, made the default.
  const std::string fifo = (daemon_.dir() / "blank.fifo").string();
  ASSERT_EQ(run_argv({"pactl", "--server=" + daemon_.server(), "load-module", "module-pipe-source",
                      "source_name=bv_blank", "file=" + fifo, "format=float32le", "rate=16000", "channels=1",
                      "source_properties=\"device.description='   '\""}),
            0);
  ASSERT_EQ(run_tool(pactl("set-default-source bv_blank")), 0);
  ASSERT_TRUE(capture_.start(probe_, CaptureSources{.mic = true, .loopback = false}));
  auto live = capture_.live_capture();
  ASSERT_TRUE(live && live->mic);
  ASSERT_TRUE(wait_until([&] { return live->mic->sample_rate->load() != 0; }, 5s));
  EXPECT_EQ(capture_.mic_name(), std::nullopt);
  capture_.stop();
}

TEST_F(CaptureOnDaemon, PinFailuresAreOptInLinesAndNeverFailTheCapture) {
  pins_.failure = "index busy";
  for (const char* diagnostics : {"1", "0"}) {
    bv::testing::ScopedEnv diag("BRISVANDER_DIAGNOSTICS", diagnostics);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(capture_.start(probe_, CaptureSources{.mic = false, .loopback = true}));
    capture_.stop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string(diagnostics) == "1" ? "[CS-02] index busy\n[CS-03] index busy\n" : "");
  }
}

TEST(RemoteStartNotice, GoesOutOnlyWhileCapturing) {
  CaptureSession capture;
  std::vector<std::pair<std::string, std::string>> shown;
  auto notify = [&](std::string_view title, std::string_view body) { shown.emplace_back(title, body); };
  EXPECT_EQ(notify_remote_start(capture, notify).error(), "no capture session is running");
  EXPECT_TRUE(shown.empty());
}

// No sound server: ALSA's null device as the default, on which the system
// audio has no monitor and fails at once.
TEST(CaptureWithoutServer, AMissingMicrophoneIsListedAfterTheStopAndTakenOnce) {
  // The default device names a sound card this machine does not have.
  testing::NoSoundServer server("pcm.!default {\n  type hw\n  card 97\n}\n");
  SoundProbe probe(server.env);
  CaptureSession capture({}, server.env);
  ASSERT_TRUE(capture.start(probe, CaptureSources{.mic = true, .loopback = false}));
  ASSERT_TRUE(wait_until([&] { return capture.mic_diagnosis().status != 0; }, 30s));
  const std::uint8_t status = capture.mic_diagnosis().status;
  // The worker records its first failure at its next tick: one whole tick.
  ASSERT_TRUE(server.ticks.wait_for_ticks(1, 2, 30s));
  capture.stop();
  auto failures = capture.take_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].source, records::AudioSource::Mic);
  EXPECT_EQ(static_cast<std::uint8_t>(failures[0].kind), status);
  EXPECT_TRUE(capture.take_failures().empty());
  // Stopping with nothing running adds nothing.
  capture.stop();
  EXPECT_TRUE(capture.take_failures().empty());
}

// The status goes out as the workers tell it, each text under a larger
// sequence number than the one before and carrying its capture's number, a
// start's first and an end's last with both sources not told; the session
// answers the last text sent while it runs, and no status once it ended.
TEST(CaptureWithoutServer, TheStatusGoesOutAsTheWorkersTellItUnderGrowingNumbers) {
  testing::NoSoundServer server;
  StatusLog log;
  SoundProbe probe(server.env);
  CaptureSession capture(log.hooks(), server.env);
  const auto last = [&] { return log.last(); };
  EXPECT_EQ(capture.status_json(), "null");
  std::vector<records::Json> sessions;
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(capture.start(probe, CaptureSources{.mic = false, .loopback = true}));
    sessions.push_back(records::Json::parse(capture.status_json())["session"]);
    EXPECT_TRUE(sessions.back().is_number_unsigned()) << capture.status_json();
    // Without a sound server the system audio has none to record.
    ASSERT_TRUE(wait_until([&] { return last()["loopback"].is_object(); }, 30s)) << last().dump();
    EXPECT_EQ(last()["loopback"]["status"], "no_sound_server") << last().dump();
    EXPECT_TRUE(last()["mic"].is_null()) << last().dump();
    EXPECT_EQ(records::Json::parse(capture.status_json()), last());
    EXPECT_EQ(last()["session"], sessions.back()) << last().dump();
    capture.stop();
    // The ended capture answers nothing, and its last text told nothing.
    EXPECT_EQ(capture.status_json(), "null");
    EXPECT_EQ(last()["session"], sessions.back()) << last().dump();
    EXPECT_TRUE(last()["loopback"].is_null() && last()["mic"].is_null()) << last().dump();
  }
  EXPECT_NE(sessions[0], sessions[1]);
  std::lock_guard lock(log.mutex);
  const auto& sent = log.sent;
  ASSERT_GE(sent.size(), 4u);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i]["seq"], sent[i - 1]["seq"]) << i;
  // Each start begins with nothing told, under its own number.
  std::size_t starts = 0;
  for (const auto& j : sent) starts += j["seq"] == j["session"] ? 1 : 0;
  EXPECT_EQ(starts, 2u);
  for (const auto& j : sent) {
    if (j["seq"] == j["session"]) {
      EXPECT_TRUE(j["mic"].is_null() && j["loopback"].is_null()) << j.dump();
    }
  }
}

// A sound server that accepts and never answers makes every look for it
// wait out the connection's deadline. The two sources' looks go on side by
// side, none waiting behind the other's, and the end tells both workers
// before it waits for either, so it waits for about one deadline, not one
// per source.
TEST(CaptureWithoutServer, AnEndBesideASilentSoundServerWaitsForOneConnectionDeadlineNotOnePerSource) {
  constexpr auto kDeadline = 1s;  // the stand-in connection's deadline
  std::mutex mutex;
  int inside = 0, most_inside = 0;
  audio_capture::HostCell cell([&]() -> audio_device::HostPtr {
    {
      std::lock_guard lock(mutex);
      most_inside = std::max(most_inside, ++inside);
    }
    std::this_thread::sleep_for(kDeadline);
    std::lock_guard lock(mutex);
    --inside;
    // No answer: the ALSA host, which has no device the sources want.
    return std::make_shared<audio_capture::testing::FakeHost>(audio_device::HostKind::Alsa);
  });
  audio_capture::CaptureEnv env;
  env.hosts = &cell;
  testing::NoSoundServer server;
  SoundProbe probe(server.env);
  CaptureSession capture({}, env);
  ASSERT_TRUE(capture.start(probe, CaptureSources{.mic = true, .loopback = true}));
  // Both sources are inside a look at the same time.
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return most_inside >= 2;
      },
      30s));
  const auto began = std::chrono::steady_clock::now();
  capture.stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::cout << "end beside a silent server: " << took.count() << " ms (deadline " << kDeadline.count() << " s)\n";
  // One deadline and a tick, with room for a loaded machine; one per source
  // and a try begun while the first was waited for would be about 2 s more.
  EXPECT_LT(took, 4 * kDeadline) << took.count();
  // The end does not wait for the workers; they are joined within as long.
  EXPECT_TRUE(wait_until([&] { return capture.workers_joined(); }, 4 * kDeadline - took));
}

// A sound server that accepts connections and never answers (stopped, not
// gone), with ALSA's default routed to it as a desktop's is: a microphone
// with no chosen device is told to have no sound server after one
// connection deadline (2 s), and an End returns within another and a tick.
// ALSA's default there is the server's own plugin: its open waits out the
// client library's own 30 s, and a stream it opened waits on a server that
// hangs later without any deadline, so an End held on it.
TEST(CaptureWithoutServer, AnEndBesideASoundServerThatNeverAnswersReturnsWithNoChosenMicrophone) {
  testing::NoSoundServer server("pcm.!default {\n  type pulse\n}\n");
  const std::string sock = (server.dir / "native").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  bv::testing::ScopedEnv pulse("PULSE_SERVER", ("unix:" + sock).c_str());
  StatusLog log;
  SoundProbe probe(server.env);
  CaptureSession capture(log.hooks(), server.env);
  ASSERT_TRUE(capture.start(probe, CaptureSources{.mic = true, .loopback = false}));
  const auto mic_told = [&] {
    records::Json last = log.last();
    return last["mic"].is_object() ? last["mic"]["status"].get<std::string>() : std::string();
  };
  // Seven deadlines: room for a loaded machine, and well inside the
  // plugin's 30 s.
  EXPECT_TRUE(wait_until([&] { return mic_told() == "no_sound_server"; }, 14s)) << mic_told();
  const auto began = std::chrono::steady_clock::now();
  auto ended = std::async(std::launch::async, [&] { capture.stop(); });
  // A connection's deadline and a tick, with room for a loaded machine.
  const bool in_time = ended.wait_for(10s) == std::future_status::ready;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_TRUE(in_time) << "the end had not returned after " << took.count() << " ms";
  std::cout << "end beside a server that never answers: " << took.count() << " ms\n";
  // The end does not wait for the worker; it is joined within as long.
  EXPECT_TRUE(wait_until([&] { return capture.workers_joined(); }, 10s - took));
  // Closing the listener resets the connections it never accepted, which
  // frees an open stuck on one.
  ::close(listener);
  ended.wait();
}

// A host cell whose next look, once held, waits until it is let go, as one
// beside a sound server that accepts and never answers waits out its
// deadline; every other look finds no sound server at once. The look held
// ends with the ALSA host, on which no source finds its device.
class HeldLook {
 public:
  HeldLook()
      : cell_([this]() -> audio_device::HostPtr {
          std::unique_lock lock(mutex_);
          if (!hold_next_) return nullptr;
          hold_next_ = false;
          ++inside_;
          changed_.notify_all();
          changed_.wait(lock, [this] { return released_; });
          --inside_;
          return std::make_shared<audio_capture::testing::FakeHost>(audio_device::HostKind::Alsa);
        }) {
    env_.hosts = &cell_;
  }
  ~HeldLook() { release(); }

  const audio_capture::CaptureEnv& env() const { return env_; }
  // The next look waits; true once a worker is inside it.
  bool hold_next() {
    std::unique_lock lock(mutex_);
    hold_next_ = true;
    return changed_.wait_for(lock, 30s, [this] { return inside_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_next_ = false;  // under mutex_
  bool released_ = false;   // under mutex_
  int inside_ = 0;          // under mutex_
  audio_capture::HostCell cell_;
  audio_capture::CaptureEnv env_;
};

// Runs `call` and says whether it returned within 5 s; if not, the held look
// is let go so that it does return before the test goes on.
bool returns_while_held(HeldLook& look, const std::function<void()>& call) {
  auto done = std::async(std::launch::async, call);
  const bool in_time = done.wait_for(5s) == std::future_status::ready;
  if (!in_time) look.release();
  done.wait();
  return in_time;
}

// Lets the held look go as it is destroyed: declared after the owners, it
// runs first, so an assertion that returns early fails the test rather than
// leaving the owners' destructors joining a worker held for good.
struct LetGoAtEnd {
  HeldLook& look;
  ~LetGoAtEnd() { look.release(); }
};

// An End while a worker waits on a sound server that does not answer
// returns at once, the capture ended for the pages; the worker is joined
// meanwhile, and what it tells once its look returns reaches no capture,
// also not one started before then.
TEST(CaptureWithoutServer, AnEndDoesNotWaitForAWorkerInsideALookAndItsLateWordsReachNoLaterCapture) {
  HeldLook look;
  testing::NoSoundServer server;
  StatusLog log;
  SoundProbe probe(server.env);
  CaptureSession capture(log.hooks(), look.env());
  const LetGoAtEnd let_go{look};
  ASSERT_TRUE(capture.start(probe, CaptureSources{.mic = true, .loopback = false}));
  const auto told = [&](const char* source) {
    records::Json last = log.last();
    return last[source].is_object() ? last[source]["status"].get<std::string>() : std::string();
  };
  ASSERT_TRUE(wait_until([&] { return told("mic") == "no_sound_server"; }, 30s)) << log.last().dump();
  // The microphone's next try waits inside its look.
  ASSERT_TRUE(look.hold_next());
  EXPECT_TRUE(returns_while_held(look, [&] { capture.stop(); })) << "the end waited for the worker's look";
  EXPECT_FALSE(capture.is_active());
  EXPECT_EQ(capture.status_json(), "null");
  // A capture of the system audio alone starts while the old worker waits.
  ASSERT_TRUE(capture.start(probe, CaptureSources{.mic = false, .loopback = true}));
  const records::Json second = records::Json::parse(capture.status_json())["session"];
  ASSERT_TRUE(wait_until([&] { return told("loopback") == "no_sound_server"; }, 30s)) << log.last().dump();
  look.release();
  // The old worker finds its device missing, tells it, and is joined.
  ASSERT_TRUE(wait_until([&] { return capture.workers_joined(); }, 30s));
  EXPECT_TRUE(records::Json::parse(capture.status_json())["mic"].is_null()) << capture.status_json();
  {
    std::lock_guard lock(log.mutex);
    for (const auto& j : log.sent) {
      if (j["session"] == second) {
        EXPECT_TRUE(j["mic"].is_null()) << j.dump();
      }
    }
  }
  capture.stop();
}

// "Check again" (a start over a running check) and a check's stop return
// while a worker of the check waits on a sound server that does not answer.
TEST(CaptureWithoutServer, ASoundCheckStartsAgainAndStopsWhileAWorkerIsInsideALook) {
  for (const bool again : {true, false}) {
    HeldLook look;
    SoundProbe probe(look.env());
    CaptureSession capture({}, look.env());
    const LetGoAtEnd let_go{look};
    ASSERT_TRUE(probe.start(capture));
    ASSERT_TRUE(look.hold_next()) << again;
    EXPECT_TRUE(returns_while_held(look, [&] {
      if (again) {
        EXPECT_TRUE(probe.start(capture));
      } else {
        probe.stop();
      }
    })) << (again ? "checking again" : "the stop") << " waited for the worker's look";
    // A check runs after checking again, none after the stop.
    EXPECT_EQ(probe.read().mic.has_value(), again);
    if (again) {
      // The old worker inside its look holds no device, so the new check's
      // workers open at once and tell that no sound server answers before
      // its window ends, rather than hearing nothing.
      records::SoundCheckReport report;
      ASSERT_TRUE(wait_until(
          [&] {
            report = probe.read();
            return report.expired || (report.mic_failure && report.loopback_failure);
          },
          30s));
      EXPECT_FALSE(report.expired) << "the check's window ended before its workers opened";
      EXPECT_EQ(report.mic_failure, "no sound server");
      EXPECT_EQ(report.loopback_failure, "no sound server");
    }
    look.release();
    EXPECT_TRUE(wait_until([&] { return probe.workers_joined(); }, 30s)) << again;
  }
}

// Once shut, the close of a stream waits until it is let go, as a close
// beside a sound server that stopped answering does.
class CloseGate {
 public:
  void shut() {
    std::lock_guard lock(mutex_);
    shut_ = true;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    shut_ = false;
    changed_.notify_all();
  }
  void close() {
    std::unique_lock lock(mutex_);
    ++closing_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !shut_; });
  }
  // True once a close waits.
  bool wait_closing() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return closing_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool shut_ = false;  // under mutex_
  int closing_ = 0;    // under mutex_
};

class GatedStream final : public audio_device::Stream {
 public:
  GatedStream(std::unique_ptr<audio_device::Stream> inner, std::shared_ptr<CloseGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  ~GatedStream() override { gate_->close(); }
  std::expected<void, audio_device::DeviceError> play() override { return inner_->play(); }

 private:
  std::unique_ptr<audio_device::Stream> inner_;
  std::shared_ptr<CloseGate> gate_;
};

// A microphone of the ALSA host that takes one opener, as an hw device
// does: an open while a stream of it is alive is refused as busy.
struct OneOpenerDevice final : audio_device::Device {
  std::shared_ptr<audio_capture::testing::StreamLog> log = std::make_shared<audio_capture::testing::StreamLog>();
  std::shared_ptr<CloseGate> gate = std::make_shared<CloseGate>();
  // Once shut, an open that got the device waits until let go, as an ALSA
  // open beside a server that answers late does.
  std::shared_ptr<CloseGate> open_gate = std::make_shared<CloseGate>();
  int refused = 0;  // under log->mutex

  std::expected<audio_device::DeviceId, audio_device::DeviceError> id() const override {
    return audio_device::DeviceId{audio_device::HostKind::Alsa, "hw:7,0"};
  }
  std::string display_name() const override { return "One opener"; }
  bool supports_input() const override { return true; }
  bool is_monitor() const override { return false; }
  std::expected<audio_device::InputConfig, audio_device::DeviceError> default_input_config() const override {
    return audio_device::InputConfig{1, 48000, audio_device::SampleFormat::S16};
  }
  std::expected<std::unique_ptr<audio_device::Stream>, audio_device::DeviceError> build_input_stream(
      const audio_device::StreamConfig& config, audio_device::DataCallback on_data,
      audio_device::ErrorCallback on_error) override {
    {
      std::lock_guard lock(log->mutex);
      if (log->alive > 0) {
        ++refused;
        return std::unexpected(
            audio_device::device_error(audio_device::ErrorKind::DeviceBusy, "Device or resource busy"));
      }
      ++log->built;
      ++log->alive;
      log->on_data = std::move(on_data);
      log->on_error = std::move(on_error);
      log->config = config;
    }
    open_gate->close();
    return std::unique_ptr<audio_device::Stream>(std::make_unique<GatedStream>(
        std::make_unique<audio_capture::testing::FakeStream>(log, std::nullopt), gate));
  }
  int built() {
    std::lock_guard lock(log->mutex);
    return log->built;
  }
  int refusals() {
    std::lock_guard lock(log->mutex);
    return refused;
  }
};

// A host whose one microphone takes one opener, and the two owners of its
// workers over it.
struct OneOpenerRig {
  std::shared_ptr<OneOpenerDevice> device = std::make_shared<OneOpenerDevice>();
  std::shared_ptr<audio_capture::testing::FakeHost> host = [this] {
    auto made = std::make_shared<audio_capture::testing::FakeHost>(audio_device::HostKind::Alsa);
    made->list = {device};
    made->input = device;
    return made;
  }();
  audio_capture::HostCell cell{[host = host]() -> audio_device::HostPtr { return host; }};
  audio_capture::CaptureEnv env = [this] {
    audio_capture::CaptureEnv made;
    made.hosts = &cell;
    return made;
  }();
  SoundProbe probe{env};
  CaptureSession capture{{}, env};
};

// A device that takes one opener is handed over from the workers that end to
// the ones that start: a sound check then a session, "Check again", and an
// End then a new session each find it free at their first open, with no busy
// told and no failure kept.
TEST(CaptureWithoutServer, ADeviceThatTakesOneOpenerIsHandedOverToTheNextWorkers) {
  enum class Road { CheckThenStart, CheckAgain, EndThenStart };
  for (const Road road : {Road::CheckThenStart, Road::CheckAgain, Road::EndThenStart}) {
    const char* name = road == Road::CheckThenStart ? "check then start"
                       : road == Road::CheckAgain   ? "check again"
                                                    : "end then start";
    OneOpenerRig rig;
    auto& [device, host, cell, env, probe, capture] = rig;
    const CaptureSources mic_only{.mic = true, .loopback = false};
    if (road == Road::EndThenStart) {
      ASSERT_TRUE(capture.start(probe, mic_only)) << name;
    } else {
      ASSERT_TRUE(probe.start(capture)) << name;
    }
    // The first workers hold the device.
    ASSERT_TRUE(wait_until([&] { return device->built() == 1; }, 30s)) << name;
    if (road == Road::CheckThenStart) {
      ASSERT_TRUE(capture.start(probe, mic_only)) << name;
    } else if (road == Road::CheckAgain) {
      ASSERT_TRUE(probe.start(capture)) << name;
    } else {
      capture.stop();
      ASSERT_TRUE(capture.start(probe, mic_only)) << name;
    }
    // The next worker's open, once made, finds the device free.
    ASSERT_TRUE(wait_until([&] { return device->built() == 2; }, 30s)) << name;
    EXPECT_EQ(device->refusals(), 0) << name;
    if (road == Road::CheckAgain) {
      EXPECT_EQ(probe.read().mic_failure, std::nullopt) << name;
      probe.stop();
    } else {
      EXPECT_EQ(capture.mic_diagnosis().status, audio_capture::kStatusNone) << name;
      capture.stop();
      EXPECT_TRUE(capture.take_failures().empty()) << name;
    }
    EXPECT_TRUE(wait_until([&] { return capture.workers_joined() && probe.workers_joined(); }, 30s)) << name;
  }
}

// A worker ended while its open holds the device (an ALSA open answered
// late) holds it as one that has opened does: the next session's or check's
// first open waits for it, and no busy is told or kept.
TEST(CaptureWithoutServer, AWorkerEndedInsideItsOpenHandsTheDeviceOverToTheNextWorkers) {
  for (const bool check_again : {false, true}) {
    const char* name = check_again ? "check again" : "end then start";
    OneOpenerRig rig;
    auto& [device, host, cell, env, probe, capture] = rig;
    struct LetGo {
      CloseGate& gate;
      ~LetGo() { gate.let_go(); }
    } const let_go{*device->open_gate};
    const CaptureSources mic_only{.mic = true, .loopback = false};
    device->open_gate->shut();
    if (check_again) {
      ASSERT_TRUE(probe.start(capture)) << name;
    } else {
      ASSERT_TRUE(capture.start(probe, mic_only)) << name;
    }
    // The first worker is inside its open, the device its.
    ASSERT_TRUE(device->open_gate->wait_closing()) << name;
    if (check_again) {
      ASSERT_TRUE(probe.start(capture)) << name;
    } else {
      capture.stop();
      ASSERT_TRUE(capture.start(probe, mic_only)) << name;
    }
    // A next worker that does not wait is refused at once; one that waits
    // never is, so this only bounds how long a refusal is looked for.
    EXPECT_FALSE(wait_until([&] { return device->refusals() > 0; }, 1s)) << name;
    device->open_gate->let_go();
    ASSERT_TRUE(wait_until([&] { return device->built() == 2; }, 30s)) << name;
    EXPECT_EQ(device->refusals(), 0) << name;
    if (check_again) {
      EXPECT_EQ(probe.read().mic_failure, std::nullopt) << name;
      probe.stop();
    } else {
      capture.stop();
      EXPECT_TRUE(capture.take_failures().empty()) << name;
    }
    EXPECT_TRUE(wait_until([&] { return capture.workers_joined() && probe.workers_joined(); }, 30s)) << name;
  }
}

// A sound check started while an ended capture's worker still closes its
// stream waits for the device; told to stop meanwhile, its workers leave
// the wait at once, well inside the hand-over deadline, and never open.
TEST(CaptureWithoutServer, ACheckStoppedWhileItWaitsForAHeldDeviceEndsAtOnceAndNeverOpens) {
  OneOpenerRig rig;
  auto& [device, host, cell, env, probe, capture] = rig;
  struct LetGo {
    CloseGate& gate;
    ~LetGo() { gate.let_go(); }
  } const let_go{*device->gate};
  ASSERT_TRUE(capture.start(probe, CaptureSources{.mic = true, .loopback = false}));
  ASSERT_TRUE(wait_until([&] { return device->built() == 1; }, 30s));
  device->gate->shut();
  capture.stop();
  // The ended worker is inside its stream's close: it still holds the device.
  ASSERT_TRUE(device->gate->wait_closing());
  ASSERT_TRUE(probe.start(capture));
  probe.stop();
  EXPECT_TRUE(probe.wait_for_workers(RetiredCaptures::kHandOverDeadline - 1s))
      << "the stopped check's workers sat out the hand-over";
  EXPECT_EQ(device->refusals(), 0) << "a stopped check's worker opened the device";
  EXPECT_EQ(device->built(), 1);
  device->gate->let_go();
  EXPECT_TRUE(capture.wait_for_workers(30s));
}

TEST(CaptureWithoutServer, FailuresAccumulateUpToThirtyTwo) {
  testing::NoSoundServer server;
  SoundProbe probe(server.env);
  CaptureSession capture({}, server.env);
  // The open fails at once, before the worker's first tick, whose end
  // follows the recording of that failure.
  auto started_and_failed = [&] {
    // The ticks counted are the new worker's: the ended capture's workers
    // are joined after its end, and one still there would tick too.
    if (!wait_until([&] { return capture.workers_joined(); }, 30s)) return false;
    if (!capture.start(probe, CaptureSources{.mic = false, .loopback = true})) return false;
    const bool ticked = server.ticks.wait_for_ticks(1, 1, 30s);
    capture.stop();
    return ticked;
  };
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(started_and_failed()) << i;
  auto failures = capture.take_failures();
  ASSERT_EQ(failures.size(), 32u);
  for (const auto& f : failures) {
    EXPECT_EQ(f.source, records::AudioSource::Loopback);
    EXPECT_EQ(f.kind, records::CaptureStatus::NoSoundServer);
  }
  EXPECT_EQ(records::to_json(failures[0]), R"({"source":"loopback","kind":"no_sound_server"})");
  EXPECT_TRUE(capture.take_failures().empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live
