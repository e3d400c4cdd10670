// The capture, sound-check and microphone commands through the command
// table on the private PulseAudio daemon, the constant permissions, the
// remote-start notice through dbusmock's notification daemon, and the tray's
// recording look following a capture started by the command, and its sound
// server's going.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "audio-capture/tests/capture_waits.hpp"
#include "desktop/window_rules.hpp"
#include "live/sound_probe.hpp"
#include "live_session/live_session_fixture.hpp"
#include "notification_daemon.hpp"
#include "records/json.hpp"
#include "sound_check_sounds.hpp"
#include "test-support/sound_sources.hpp"
#include "test-support/temp_dir.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using records::Json;

constexpr const char* kNoSoundCheck =
    R"({"mic":null,"loopback":null,"micFailure":null,"loopbackFailure":null,"expired":true,"soundServerFix":null,"soundServer":null})";

Json parsed(const std::string& answer) { return Json::parse(answer); }

class CaptureCommands : public LiveSessionCommands {
 protected:
  void TearDown() override {
    probe_->stop();
    capture_->stop();
  }
};

TEST_F(CaptureCommands, ASecondStartFailsAndTheFirstCaptureGoesOn) {
  use_pulse_daemon();
  EXPECT_EQ(call("live_session_runs"), "false");
  EXPECT_EQ(call("capture_session_start"), "null");
  EXPECT_EQ(call("live_session_runs"), "true");
  EXPECT_EQ(call("capture_session_start"), error_of("capture session already active"));
  EXPECT_EQ(call("live_session_runs"), "true");
  // The first capture's microphone opens the pipe source all the same.
  EXPECT_TRUE(eventually([&] { return call("capture_session_mic_name") != "null"; }, 10s));
  EXPECT_EQ(call("sound_probe_start"), error_of("a live session is capturing; the sound check runs before one starts"));
  EXPECT_EQ(call("sound_probe_read"), kNoSoundCheck);

  EXPECT_EQ(call("capture_session_stop"), "null");
  EXPECT_EQ(call("live_session_runs"), "false");
  EXPECT_EQ(call("capture_session_mic_name"), "null");
  // Healthy devices leave no failure; a stop with nothing running neither.
  EXPECT_EQ(call("capture_session_take_failures"), "[]");
  EXPECT_EQ(call("capture_session_stop"), "null");
  EXPECT_EQ(call("capture_session_take_failures"), "[]");
}

// With the sound server gone mid-session, both sources say so: the
// microphone is not taken for disconnected nor reopened on another road, and
// the system audio does not just wait.
// Someone objected: the capture stops before the transcription, and the
// session runs until both are stopped.
TEST_F(CaptureCommands, ASessionRunsUntilItsCaptureAndItsTranscriptionAreBothStopped) {
  use_pulse_daemon();
  ASSERT_EQ(call("capture_session_start"), "null");
  {
    auto live = bridge_->live.lock();
    ASSERT_TRUE(live.has_value());
    **live = live::LiveSession{};
  }
  EXPECT_EQ(call("live_session_runs"), "true");
  EXPECT_EQ(call("capture_session_stop"), "null");
  EXPECT_EQ(call("live_session_runs"), "true") << "the transcription still runs";
  bridge_->stop();
  EXPECT_EQ(call("live_session_runs"), "false");
}

TEST_F(CaptureCommands, AStoppedSoundServerIsNamedForBothSources) {
  use_pulse_daemon();
  ASSERT_EQ(call("capture_session_start"), "null");
  ASSERT_TRUE(eventually([&] { return !parsed(call("mic_diagnosis"))["defaultInput"]["sampleRate"].is_null(); }, 10s));
  EXPECT_EQ(parsed(call("mic_diagnosis"))["loopbackFailure"], "none");
  pulse_.daemon.stop();
  ASSERT_TRUE(eventually(
      [&] {
        const Json d = parsed(call("mic_diagnosis"));
        return d["failure"] == "no_sound_server" && d["loopbackFailure"] == "no_sound_server";
      },
      30s))
      << call("mic_diagnosis");
  ASSERT_EQ(call("capture_session_stop"), "null");
}

TEST_F(CaptureCommands, TheSourcesThatFailedAreListedOnceAfterTheStop) {
  use_pulse_daemon();
  ASSERT_EQ(call("capture_session_start"), "null");
  ASSERT_TRUE(eventually([&] { return !parsed(call("mic_diagnosis"))["defaultInput"]["sampleRate"].is_null(); }, 10s));
  // The sound server goes away under both streams.
  pulse_.daemon.kill_now();
  ASSERT_TRUE(eventually([&] { return parsed(call("mic_diagnosis"))["failure"] != "none"; }, 10s))
      << call("mic_diagnosis");
  // Each worker notes its first failure at its next tick: two whole ticks of
  // both after the failure shows.
  ASSERT_TRUE(pulse_.ticks.wait_for_ticks(2, 3, 30s));
  ASSERT_EQ(call("capture_session_stop"), "null");
  const Json failures = parsed(call("capture_session_take_failures"));
  ASSERT_EQ(failures.size(), 2u) << failures.dump();
  EXPECT_EQ(failures[0]["source"], "mic");
  EXPECT_EQ(failures[1]["source"], "loopback");
  for (const Json& f : failures) EXPECT_NE(f["kind"], "none") << f.dump();
  EXPECT_EQ(call("capture_session_take_failures"), "[]");
}

TEST_F(CaptureCommands, ACaptureStartEndsTheSoundCheckAndReadsDrainWhatArrived) {
  use_pulse_daemon();
  auto loopback_samples = [](const Json& report) { return report["loopback"]["samples"].get<std::uint64_t>(); };
  EXPECT_EQ(call("sound_probe_read"), kNoSoundCheck);
  ASSERT_EQ(call("sound_probe_start"), "null");
  // The null sink's monitor delivers silence all the time.
  ASSERT_TRUE(eventually([&] { return loopback_samples(parsed(call("sound_probe_read"))) > 0; }, 10s));
  // A read gathers everything since the one before: far more than one
  // 20 ms delivery block once it has waited long enough.
  const double per_second = audio_capture::testing::PulseDaemon::kSinkRate * audio_capture::testing::PulseDaemon::kSinkChannels;
  const std::uint64_t first = audio_capture::testing::read_once_more_than(
      [&] { return loopback_samples(parsed(call("sound_probe_read"))); }, static_cast<std::uint64_t>(0.3 * per_second));
  ASSERT_GT(first, 0u) << "no read gathered 0.3 s of the monitor";
  // The read right after it holds only what came between the two.
  const Json second = parsed(call("sound_probe_read"));
  EXPECT_LT(loopback_samples(second), first) << second.dump();
  EXPECT_TRUE(second["loopbackFailure"].is_null());

  // A capture start ends the sound check: the next read is all null.
  ASSERT_EQ(call("capture_session_start"), "null");
  EXPECT_EQ(call("sound_probe_read"), kNoSoundCheck);
  ASSERT_EQ(call("capture_session_stop"), "null");

  ASSERT_EQ(call("sound_probe_start"), "null");
  EXPECT_EQ(call("sound_probe_stop"), "null");
  EXPECT_EQ(call("sound_probe_read"), kNoSoundCheck);
  EXPECT_EQ(call("sound_probe_stop"), "null");
}

// The sound check's tone and the test audio play from the program, not the
// page: each arrives at the default output's monitor, the command answering
// once it has played; a sound it does not know, or no sound server, fails.
TEST_F(CaptureCommands, TheSoundChecksSoundsPlayFromTheProgramThroughTheDefaultOutput) {
  EXPECT_TRUE(call("sound_check_play", R"({"sound":"tone"})").starts_with(R"(error "the sound could not play: )"));
  use_pulse_daemon();
  auto loopback_peak = [](const Json& report) { return report["loopback"].is_null() ? 0.0 : report["loopback"]["peak"].get<double>(); };
  struct Case {
    const char* sound;
    double at_least;
  };
  for (const auto& c : {Case{"tone", 0.05}, Case{"test_audio", 0.05}}) {
    SCOPED_TRACE(c.sound);
    ASSERT_EQ(call("sound_probe_start"), "null");
    ASSERT_TRUE(eventually([&] { return !parsed(call("sound_probe_read"))["loopback"].is_null(); }, 10s));
    EXPECT_LT(loopback_peak(parsed(call("sound_probe_read"))), 0.01);
    EXPECT_EQ(call("sound_check_play", std::string(R"({"sound":")") + c.sound + R"("})"), "null");
    double peak = 0;
    EXPECT_TRUE(eventually(
        [&] {
          peak = std::max(peak, loopback_peak(parsed(call("sound_probe_read"))));
          return peak >= c.at_least;
        },
        10s))
        << peak;
    EXPECT_EQ(call("sound_probe_stop"), "null");
  }
  EXPECT_EQ(call("sound_check_play", R"({"sound":"chime"})"), error_of("a sound check's sound is tone or test_audio"));
}

// A WAV file's bytes: a RIFF header, an odd-sized chunk to skip, the fmt
// chunk and the data chunk.
std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      const std::string& data) {
  auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
  auto u32 = [&](std::uint32_t v) { return u16(std::uint16_t(v & 0xffff)) + u16(std::uint16_t(v >> 16)); };
  std::string fmt = u16(format) + u16(channels) + u32(rate) + u32(rate * channels * bits / 8) +
                    u16(std::uint16_t(channels * bits / 8)) + u16(bits);
  std::string body = "WAVE" + std::string("LIST") + u32(1) + "x" + std::string(1, '\0') + "fmt " + u32(16) + fmt +
                     "data" + u32(std::uint32_t(data.size())) + data;
  return "RIFF" + u32(std::uint32_t(body.size())) + body;
}

TEST(SoundCheckSounds, WavFilesOfTheirFormatsDecodeAndOthersAreRefused) {
  const std::string pcm{"\x00\x00\x00\x40\x00\x80\xff\x7f", 8};
  const auto a = detail::decode_wav(wav_bytes(1, 1, 22050, 16, pcm));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sample_rate, 22050u);
  EXPECT_EQ(a->samples, (std::vector<float>{0.0F, 0.5F, -1.0F, 32767.0F / 32768.0F}));
  float f[4] = {0.25F, -0.5F, 1.0F, 0.0F};
  const auto b = detail::decode_wav(wav_bytes(3, 2, 48000, 32, std::string(reinterpret_cast<const char*>(f), sizeof f)));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->channels, 2u);
  EXPECT_EQ(b->samples, (std::vector<float>{0.25F, -0.5F, 1.0F, 0.0F}));
  for (const std::string& bad : {std::string("RIFF"), std::string("RIFF....WAVEjunk"), wav_bytes(85, 1, 22050, 16, pcm),
                                 wav_bytes(1, 1, 100, 16, pcm), wav_bytes(1, 0, 22050, 16, pcm), wav_bytes(1, 1, 22050, 8, pcm)})
    EXPECT_FALSE(detail::decode_wav(bad)) << bad.size();
  // The shipped file: the spoken question, mono at 22,050 Hz.
  std::ifstream in(std::string(BV_TEST_SOURCE_DIR) + "/../../frontend/public/audio/test-audio.wav", std::ios::binary);
  const std::string shipped{std::istreambuf_iterator<char>(in), {}};
  const auto w = detail::decode_wav(shipped);
  ASSERT_TRUE(w) << shipped.size();
  EXPECT_EQ(w->sample_rate, 22050u);
  EXPECT_EQ(w->channels, 1u);
  EXPECT_GT(double(w->samples.size()) / w->sample_rate, 2.0);
}

// During a session the page lists each source's devices by description and
// picks one: the source records it at once.
TEST_F(CaptureCommands, ADevicePickedDuringASessionIsRecordedAtOnce) {
  use_pulse_daemon();
  auto& daemon = pulse_.daemon;
  const std::string other_fifo = (daemon.dir() / "headset.fifo").string();
  ASSERT_TRUE(daemon
                  .pactl("load-module module-pipe-source source_name=bv_headset_mic file=" + other_fifo +
                         " format=float32le rate=16000 channels=1 source_properties=device.description=Headset")
                  .ok)
      << daemon.log();
  EXPECT_EQ(call("capture_session_devices"), R"({"loopback":null,"mic":null})");
  ASSERT_EQ(call("capture_session_start"), "null");
  ASSERT_TRUE(eventually([&] { return call("capture_session_mic_name") != "null"; }, 10s));
  const Json devices = parsed(call("capture_session_devices"));
  std::set<std::string> mics, monitors;
  for (const auto& d : devices["mic"]["devices"]) mics.insert(d["id"].get<std::string>() + "=" + d["name"].get<std::string>());
  for (const auto& d : devices["loopback"]["devices"]) monitors.insert(d["id"].get<std::string>());
  EXPECT_TRUE(mics.contains("bv_headset_mic=Headset")) << devices.dump();
  EXPECT_EQ(mics.size(), 2u) << devices.dump();
  EXPECT_EQ(monitors, std::set<std::string>{std::string(audio_capture::testing::PulseDaemon::kSink) + ".monitor"});
  EXPECT_NE(devices["mic"]["current"], "Headset");

  bv::testing::PipeMicrophone voice(daemon.fifo_path(), 0.2f);
  bv::testing::PipeMicrophone headset(other_fifo, 0.4f);
  auto ring = capture_->live_capture()->mic->ring;
  std::vector<float> heard;
  auto peak = [&] {
    float p = 0;
    for (float v : heard) p = std::max(p, std::abs(v));
    return p;
  };
  ASSERT_TRUE(eventually([&] { return ring->drain_into(heard), peak() > 0.15f; }, 10s));
  EXPECT_LT(peak(), 0.3f);
  ASSERT_EQ(call("capture_session_choose_device", R"({"source":"mic","id":"bv_headset_mic"})"), "null");
  const auto chosen = std::chrono::steady_clock::now();
  heard.clear();
  ASSERT_TRUE(eventually([&] { return ring->drain_into(heard), peak() > 0.35f; }, 10s));
  // A figure, not a bound a loaded machine can keep: a choice not taken is never heard.
  std::printf("[capture commands] a chosen microphone heard after %.0f ms (target < 1000 ms)\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - chosen).count());
  EXPECT_TRUE(eventually([&] { return parsed(call("capture_session_devices"))["mic"]["current"] == "Headset"; }, 10s));
  EXPECT_EQ(call("capture_session_choose_device", R"({"source":"mic","id":"bv_gone"})"), error_of("that device is not available"));
  EXPECT_EQ(call("capture_session_choose_device", R"({"source":"mic","id":"bv_test_sink.monitor"})"),
            error_of("that device is not available"));
  EXPECT_EQ(call("capture_session_choose_device", R"({"source":"speakers","id":"x"})"), error_of("a source is mic or loopback"));
  ASSERT_EQ(call("capture_session_stop"), "null");
  EXPECT_EQ(call("capture_session_choose_device", R"({"source":"mic","id":"bv_headset_mic"})"),
            error_of("no capture session is running"));
}

TEST_F(CaptureCommands, TheMicrophoneDiagnosisWithAndWithoutACapture) {
  use_pulse_daemon();
  // No capture: the default device without a rate, no failure, no restarts.
  Json idle = parsed(call("mic_diagnosis"));
  EXPECT_EQ(idle["permission"], "unknown");
  EXPECT_EQ(idle["failure"], "none");
  EXPECT_EQ(idle["restartFailures"], 0);
  ASSERT_TRUE(idle["inputDevices"].is_number()) << idle.dump();
  EXPECT_GE(idle["inputDevices"].get<int>(), 1);
  ASSERT_TRUE(idle["defaultInput"].is_object()) << idle.dump();
  const std::string name = idle["defaultInput"]["name"].get<std::string>();
  EXPECT_FALSE(name.empty());
  for (const char* key : {"volume", "muted", "virtual", "sampleRate"})
    EXPECT_TRUE(idle["defaultInput"][key].is_null()) << key;
  EXPECT_EQ(call("restart_mic_capture"), error_of("No microphone is being captured right now."));

  // A capture: the running stream's rate.
  ASSERT_EQ(call("capture_session_start"), "null");
  ASSERT_TRUE(eventually([&] { return !parsed(call("mic_diagnosis"))["defaultInput"]["sampleRate"].is_null(); }, 10s));
  Json running = parsed(call("mic_diagnosis"));
  EXPECT_GT(running["defaultInput"]["sampleRate"].get<std::uint32_t>(), 0u) << running.dump();
  EXPECT_EQ(running["defaultInput"]["name"], name);
  EXPECT_EQ(running["failure"], "none");
  EXPECT_EQ(running["restartFailures"], 0);
  EXPECT_EQ(call("restart_mic_capture"), "null");
  // The rebuilt stream opens again.
  EXPECT_TRUE(eventually([&] { return parsed(call("mic_diagnosis"))["failure"] == "none"; }, 10s));
  ASSERT_EQ(call("capture_session_stop"), "null");
  EXPECT_EQ(call("restart_mic_capture"), error_of("No microphone is being captured right now."));
  EXPECT_TRUE(parsed(call("mic_diagnosis"))["defaultInput"]["sampleRate"].is_null());
}

TEST_F(CaptureCommands, PermissionsAreUnknownOnThisPlatform) {
  EXPECT_EQ(call("capture_permission_status"), R"({"microphone":"unknown","system_audio":"unknown"})");
}

TEST_F(CaptureCommands, ArgumentsAndMissingStateFailByTheFrameRule) {
  // The family's only argument of its own is the remote-start flag; a
  // missing shared object names its parameter and type.
  auto bare = std::make_unique<webview_shell::StateRegistry>();
  webview_shell::TaskRuntime runtime;
  dispatch::AppHandle empty(*bare, runtime);
  const std::string answer = calls_.call(empty, "capture_session_start");
  EXPECT_EQ(answer.rfind("error ", 0), 0u) << answer;
  EXPECT_NE(answer.find("capture"), std::string::npos) << answer;
  EXPECT_EQ(calls_.call(empty, "capture_permission_status"), R"({"microphone":"unknown","system_audio":"unknown"})");
}

TEST(SoundCheckWithoutServer, TheReadCarriesTheInstallCommandOfThisDistribution) {
  // No sound server: ALSA's null device as the default, no monitor.
  // Removed however the test ends, a failed assertion among them.
  const bv::testing::TempDir folder("bv-live-alsa");
  const fs::path& dir = folder.path();
  std::ofstream(dir / "asound.conf") << "pcm.!default {\n  type null\n}\n";
  std::ofstream(dir / "os-release") << "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n";
  bv::testing::ScopedEnv server("PULSE_SERVER", nullptr);
  bv::testing::ScopedEnv runtime_dir("PULSE_RUNTIME_PATH", dir.c_str());
  bv::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", dir.c_str());
  bv::testing::ScopedEnv alsa("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str());
  audio_capture::HostCell cell{[] { return audio_device::default_host(); }};
  const audio_capture::CaptureEnv env{&system_clock(), &system_sleeper(), &cell};
  webview_shell::StateRegistry registry;
  // No sound server installed either: the folders hold none.
  auto probe = std::make_shared<SoundProbe>(env, std::vector<std::string>{(dir / "os-release").string()},
                                            system_clock(), std::vector<std::string>{dir.string()});
  registry.manage(probe);
  registry.manage(std::make_shared<CaptureSession>(live::CaptureHooks{}, env));
  webview_shell::TaskRuntime runtime;
  dispatch::AppHandle app(registry, runtime);
  CommandCalls calls;
  ASSERT_EQ(calls.call(app, "sound_probe_start"), "null");
  Json report;
  ASSERT_TRUE(eventually(
      [&] {
        report = parsed(calls.call(app, "sound_probe_read"));
        return !report["loopbackFailure"].is_null();
      },
      10s));
  EXPECT_EQ(report["loopbackFailure"], "no sound server") << report.dump();
  EXPECT_EQ(report["soundServerFix"], "sudo apt install pipewire-pulse wireplumber") << report.dump();
  EXPECT_EQ(report["soundServer"], "not_installed") << report.dump();
  EXPECT_EQ(calls.call(app, "sound_probe_stop"), "null");
  probe->stop();
}

// ---- the remote-start notice ---------------------------------------------------------

// From now on the daemon's Notify fails with this message.
bool refuse_notices(GDBusConnection* bus, const std::string& message) {
  const std::string code =
      "raise dbus.exceptions.DBusException('" + message + "', name='org.freedesktop.Notifications.Error.Refused')";
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "AddMethod",
      g_variant_new("(sssss)", "org.freedesktop.Notifications", "Notify", "susssasa{sv}i", "u", code.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

TEST_F(CaptureCommands, TheRemoteStartNoticeReachesTheDaemonAndItsRefusalComesBack) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  NotificationDaemon daemon(dir_ / "calls.log");
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(eventually([&] { return name_has_owner(bus, "org.freedesktop.Notifications"); }, 10s));

  // Without a capture nothing is shown.
  EXPECT_EQ(call("desktop_notify_remote_start"), error_of("no capture session is running"));
  EXPECT_EQ(daemon.calls().find("Notify"), std::string::npos) << daemon.calls();

  use_pulse_daemon();
  ASSERT_EQ(call("capture_session_start"), "null");
  EXPECT_EQ(call("desktop_notify_remote_start"), "null");
  const std::string calls = daemon.calls();
  EXPECT_NE(calls.find("Notify"), std::string::npos) << calls;
  EXPECT_NE(calls.find("A session started from your phone"), std::string::npos) << calls;
  EXPECT_NE(calls.find("Capture is on. End it from the tray or your phone."), std::string::npos) << calls;

  ASSERT_TRUE(refuse_notices(bus, "notices are switched off"));
  EXPECT_EQ(call("desktop_notify_remote_start"), error_of("notices are switched off"));
  g_object_unref(bus);
}

// ---- the tray ------------------------------------------------------------------------

std::string main_title() {
  GtkWindow* w = detail::main_gtk_window();
  const char* t = w ? gtk_window_get_title(w) : nullptr;
  return t ? t : "";
}

TEST_F(CaptureCommands, TheTrayShowsItsRecordingLookWhileTheCommandsCapture) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
  use_pulse_daemon();
  auto made = webview_shell::Shell::create({});
  ASSERT_TRUE(made) << made.error();
  auto shell = std::move(*made);
  shell->state().manage(capture_);
  shell->state().manage(probe_);
  shell->state().manage(bridge_);
  shell->state().manage(RetrievalStateTest::state_);
  webview_shell::TaskRuntime runtime;
  dispatch::AppHandle app(shell->state(), runtime, shell.get());
  const WindowIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)};
  auto tray = detail::build_tray(*shell, icon);
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(open_main_window(*shell));
  ASSERT_TRUE(shell->run_until([] { return detail::main_gtk_window() != nullptr; }, 10s));
  detail::spawn_tray_status_thread(*shell);
  EXPECT_EQ(main_title(), "Brisvander");

  // The status thread looks once a second. The transcription stands in as
  // the bridge holds it while it runs: a capture alone is no recording.
  ASSERT_EQ(calls_.call(app, "capture_session_start"), "null");
  (**bridge_->live.lock()).emplace();
  EXPECT_TRUE(shell->run_until([] { return main_title() == tray_look(LiveLook::Recording).title; }, 5s)) << main_title();
  EXPECT_EQ(main_title(), "Brisvander: recording");
  // The sound server goes: neither source records, and the title says so.
  pulse_.daemon.kill_now();
  EXPECT_TRUE(shell->run_until([] { return main_title() == "Brisvander: waiting for sound"; }, 10s)) << main_title();
  ASSERT_EQ(calls_.call(app, "capture_session_stop"), "null");
  EXPECT_TRUE(shell->run_until([] { return main_title() == tray_look(LiveLook::Idle).title; }, 5s)) << main_title();
  (**bridge_->live.lock()).reset();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
