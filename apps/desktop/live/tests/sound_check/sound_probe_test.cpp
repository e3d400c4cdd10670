// The sound check: figures of raw samples, a tone through the private
// daemon's sink, digital silence from ALSA's null device, and the install
// hint for a missing sound server read from os-release fixtures.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>

#include "base/testing/scoped_env.hpp"
#include "capture_waits.hpp"
#include "live/capture_session.hpp"
#include "live/sound_probe.hpp"
#include "pink_noise.hpp"
#include "records/writer.hpp"
#include "sound_servers.hpp"
#include "test-support/sound_sources.hpp"
#include "test-support/temp_dir.hpp"

extern char** environ;

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using audio_capture::testing::PulseDaemon;
namespace fs = std::filesystem;

using testing::wait_until;

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(SoundProbeStats, FiguresOfExactlyTheSamplesGiven) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> samples;
    std::uint64_t nonzero;
    float peak;
    float rms;
  };
  const Case cases[] = {
      {{}, 0, 0.0f, 0.0f},
      {{0.0f, 0.0f, 0.0f}, 0, 0.0f, 0.0f},
      {{-0.0f, 0.0f}, 0, 0.0f, 0.0f},      // negative zero is zero
      {{0.5f, -0.5f}, 2, 0.5f, 0.5f},
      {{3.0f, 0.0f, -4.0f, 0.0f}, 2, 4.0f, 2.5f},
  };
  for (const auto& c : cases) {
    auto s = sound_probe_stats(c.samples);
    EXPECT_EQ(s.samples, c.samples.size());
    EXPECT_EQ(s.nonzero, c.nonzero);
    EXPECT_EQ(s.peak, c.peak);
    EXPECT_FLOAT_EQ(s.rms, c.rms);
  }
  // NaN counts as nonzero and is left out of the peak.
  auto s = sound_probe_stats(std::vector<float>{nan, 0.25f, -0.0f});
  EXPECT_EQ(s.nonzero, 2u);
  EXPECT_EQ(s.peak, 0.25f);
}

// The test tone's band: its amplitude read from any format, beside steady
// pink noise whose peaks pass the tone's, and nothing from noise or another
// tone alone.
TEST(SoundProbeTone, TheToneIsMeasuredInItsOwnBandBesideNoise) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto signal = [](std::uint32_t rate, std::uint16_t channels, double seconds, double tone_hz, float amplitude,
                   double noise_dbfs) {
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    const auto noise = noise_dbfs > -200.0 ? testing::pink_noise(noise_dbfs, frames, 5) : std::vector<float>(frames);
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * tone_hz * double(i) / rate));
      for (std::uint16_t c = 0; c < channels; ++c) out.push_back(v + noise[i]);
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<float> samples;
    std::uint32_t rate;
    std::uint16_t channels;
    float low, high;
  };
  const Case cases[] = {
      {"the tone alone, 48 kHz stereo", signal(48'000, 2, 0.2, 880.0, 0.01f, -300.0), 48'000, 2, 0.0095f, 0.0105f},
      {"the tone alone, 44.1 kHz mono", signal(44'100, 1, 0.2, 880.0, 0.3f, -300.0), 44'100, 1, 0.285f, 0.315f},
      {"a quiet tone beside noise at -53 dBFS", signal(48'000, 2, 0.2, 880.0, 0.006f, -53.0), 48'000, 2, 0.0054f,
       0.0066f},
      {"noise at -53 dBFS alone", signal(48'000, 2, 0.2, 880.0, 0.0f, -53.0), 48'000, 2, 0.0f, 0.0005f},
      {"a 440 Hz tone", signal(48'000, 2, 0.2, 440.0, 0.5f, -300.0), 48'000, 2, 0.0f, 0.0005f},
      {"no rate", signal(48'000, 1, 0.2, 880.0, 0.5f, -300.0), 0, 1, 0.0f, 0.0f},
      {"no channels", signal(48'000, 1, 0.2, 880.0, 0.5f, -300.0), 48'000, 0, 0.0f, 0.0f},
      {"one frame", {0.5f, 0.5f}, 48'000, 2, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    const float a = tone_amplitude(c.samples, c.rate, c.channels, kSoundCheckToneHz);
    EXPECT_GE(a, c.low) << c.what;
    EXPECT_LE(a, c.high) << c.what;
  }
  // Beside that noise the tone's peak is not four times the noise's own.
  const auto noise = signal(48'000, 2, 0.2, 880.0, 0.0f, -53.0);
  const auto mixed = signal(48'000, 2, 0.2, 880.0, 0.006f, -53.0);
  EXPECT_LT(sound_probe_stats(mixed).peak, 4.0f * sound_probe_stats(noise).peak);
  // A sample that is not finite counts as silence.
  auto broken = signal(48'000, 1, 0.2, 880.0, 0.1f, -300.0);
  broken[100] = nan;
  EXPECT_NEAR(tone_amplitude(broken, 48'000, 1, kSoundCheckToneHz), 0.1f, 0.005f);
}

TEST(SoundServerHint, OsReleaseWordsPickTheCommandByRuleOrder) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", "sudo apt install pipewire-pulse wireplumber"},
      {"ID=\"rocky\"\nID_LIKE=\"rhel fedora\"\n", "sudo dnf install pipewire-pulseaudio"},
      {"ID=gentoo\nNAME=Gentoo\n", std::nullopt},
      {"ID=\"Arch\"\r\n", "sudo pacman -S pipewire-pulse wireplumber"},
      {"ID=fedora\nID_LIKE=debian\n", "sudo apt install pipewire-pulse wireplumber"},  // rule order decides
      {"  ID  =  'opensuse-tumbleweed'  \nID_LIKE=\"suse opensuse\"\n", "sudo zypper install pipewire-pulseaudio"},
      {"id=ubuntu\nVARIANT_ID=ubuntu\nID_LIKE_X=debian\nNOEQUALS ubuntu\n", std::nullopt},  // exact keys only
      {"ID=debianish\n", std::nullopt},  // whole words only
      {"", std::nullopt},
  };
  const bv::testing::TempDir folder("bv-os-release");
  const fs::path& dir = folder.path();
  for (const auto& c : cases) {
    EXPECT_EQ(install_hint_from_os_release(c.text), c.want) << c.text;
    write_file(dir / "os-release", c.text);
    EXPECT_EQ(sound_server_install_hint({(dir / "os-release").string()}), c.want) << c.text;
  }
  // The first readable file decides; none readable gives nothing.
  write_file(dir / "second", "ID=arch\n");
  EXPECT_EQ(sound_server_install_hint({(dir / "missing").string(), (dir / "second").string()}),
            "sudo pacman -S pipewire-pulse wireplumber");
  EXPECT_EQ(sound_server_install_hint({(dir / "missing").string(), dir.string()}), std::nullopt);
  EXPECT_EQ(sound_server_install_hint({}), std::nullopt);
}

TEST(SoundServerHint, OnlyTheFirst64KiBAreRead) {
  const bv::testing::TempDir folder("bv-os-release");
  const fs::path& dir = folder.path();
  const std::string filler(64 * 1024 - 10, '#');
  write_file(dir / "inside", filler + "\nID=arch\n");   // ends within the limit
  write_file(dir / "beyond", filler + "\n# more\nID=arch\n");  // the ID line starts past it
  EXPECT_EQ(sound_server_install_hint({(dir / "inside").string()}), "sudo pacman -S pipewire-pulse wireplumber");
  EXPECT_EQ(sound_server_install_hint({(dir / "beyond").string()}), std::nullopt);
}

TEST(SoundProbeWindow, ACheckExpiresWhenItsWindowHasPassedAndARestartOpensANewOne) {
  testing::NoSoundServer server;
  ManualClock clock;
  SoundProbe probe(server.env, {}, clock);
  CaptureSession capture;
  ASSERT_TRUE(probe.start(capture));
  struct Step {
    std::chrono::milliseconds advance;
    bool expired;
  };
  const Step steps[] = {{0ms, false}, {1999ms, false}, {1ms, true}, {5000ms, true}};
  for (const auto& step : steps) {
    clock.advance(step.advance);
    EXPECT_EQ(probe.read().expired, step.expired) << step.advance.count() << " ms more";
  }
  // A new start has a whole window of its own.
  ASSERT_TRUE(probe.start(capture));
  EXPECT_FALSE(probe.read().expired);
  clock.advance(SoundProbe::kWindow - 1ms);
  EXPECT_FALSE(probe.read().expired);
  // A stopped check is over.
  probe.stop();
  EXPECT_TRUE(probe.read().expired);
}

TEST(SoundProbeIdle, AReadWithNoCheckHasEveryFieldAbsent) {
  SoundProbe probe;
  EXPECT_EQ(records::to_json(probe.read()),
            R"({"mic":null,"loopback":null,"micFailure":null,"loopbackFailure":null,"expired":true,"soundServerFix":null,"soundServer":null})");
  probe.stop();  // nothing to stop
  EXPECT_FALSE(probe.read().mic);
}

class SoundCheckOnDaemon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << daemon_.log(); }

  // Plays one second of a 440 Hz tone at 0.5 into the null sink.
  pid_t play_tone() { return bv::testing::play_sine_into_sink(daemon_.dir(), 0.5f, 1.0); }

  testing::PrivateDaemon server_;
  PulseDaemon& daemon_ = server_.daemon;
  SoundProbe probe_{server_.env};
  CaptureSession capture_{{}, server_.env};
};

TEST_F(SoundCheckOnDaemon, AToneIntoTheSinkShowsInTheLoopbackFigures) {
  ASSERT_TRUE(probe_.start(capture_));
  // Wait until the monitor delivers, so the tone is heard from its start.
  ASSERT_TRUE(wait_until([&] { return probe_.read().loopback->samples > 0; }, 5s));
  const pid_t player = play_tone();
  ASSERT_GT(player, 0);
  // A read covers everything since the one before, so the read that first
  // sees the tone may hold mostly the silence before it; the loudest read by
  // its mean square is the one taken inside the tone.
  records::SoundProbeStats loud{};
  records::SoundProbeStats steady{};
  wait_until(
      [&] {
        auto r = probe_.read();
        EXPECT_EQ(r.loopback_failure, std::nullopt);
        if (r.loopback->peak > loud.peak) loud = *r.loopback;
        if (r.loopback->rms > steady.rms) steady = *r.loopback;
        return loud.peak > 0.45f && steady.rms > 0.3f;
      },
      5s);
  int status = 0;
  ::waitpid(player, &status, 0);
  EXPECT_NEAR(loud.peak, 0.5f, 0.02f);
  EXPECT_GT(loud.nonzero, 0u);
  // Near a sine's peak / sqrt(2), and below the peak.
  EXPECT_GT(steady.rms, 0.2f);
  EXPECT_LT(steady.rms, steady.peak);

  // A read gathers everything since the one before: far more than one 20 ms
  // delivery block once it has waited long enough; the read right after it
  // holds only what came between the two.
  const double per_second = PulseDaemon::kSinkRate * PulseDaemon::kSinkChannels;
  const std::uint64_t first = audio_capture::testing::read_once_more_than(
      [&] { return probe_.read().loopback->samples; }, static_cast<std::uint64_t>(0.3 * per_second));
  ASSERT_GT(first, 0u) << "no read gathered 0.3 s of the monitor";
  EXPECT_LT(probe_.read().loopback->samples, first);
  probe_.stop();
  EXPECT_FALSE(probe_.read().loopback);
}

TEST_F(SoundCheckOnDaemon, AQuietToneBesideSteadyNoiseStandsOutInItsBand) {
  // The room's pink noise at -53 dBFS on this computer's sound, alone and
  // then with the check's tone at 0.02 beside it.
  auto play = [&](const char* name, float tone) {
    const std::size_t frames = PulseDaemon::kSinkRate;
    const auto noise = testing::pink_noise(-53.0, frames, tone > 0 ? 8 : 7);
    std::vector<float> samples;
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = noise[i] + tone * static_cast<float>(std::sin(2.0 * std::numbers::pi * kSoundCheckToneHz *
                                                                      double(i) / PulseDaemon::kSinkRate));
      samples.insert(samples.end(), PulseDaemon::kSinkChannels, v);
    }
    const fs::path file = daemon_.dir() / name;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    std::vector<std::string> args = {"pacat", "--playback", "--raw", std::string("--device=") + PulseDaemon::kSink,
                                     "--format=float32le", "--rate=48000", "--channels=2", file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t player = -1;
    EXPECT_EQ(::posix_spawnp(&player, "pacat", nullptr, nullptr, argv.data(), environ), 0);
    return player;
  };
  // The loudest figures of the reads from the start of the play until, once
  // the player has ended, a read holds only the sink's silence again.
  auto listen = [&](pid_t player) {
    records::SoundProbeStats most{};
    bool ended = false;
    const bool silent_again = wait_until(
        [&] {
          const auto r = probe_.read();
          const bool player_gone = ended;
          if (!ended) {
            int status = 0;
            ended = ::waitpid(player, &status, WNOHANG) == player;
          }
          if (!r.loopback) return false;
          most.peak = std::max(most.peak, r.loopback->peak);
          most.tone = std::max(most.tone, r.loopback->tone);
          return player_gone && r.loopback->samples > 0 && r.loopback->peak == 0.0f;
        },
        20s);
    EXPECT_TRUE(silent_again) << "the play did not end in silence";
    return most;
  };
  ASSERT_TRUE(probe_.start(capture_));
  ASSERT_TRUE(wait_until([&] { return probe_.read().loopback->samples > 0; }, 5s));
  const records::SoundProbeStats room = listen(play("room.raw", 0.0f));
  const records::SoundProbeStats toned = listen(play("tone.raw", 0.02f));
  probe_.stop();
  ASSERT_GT(room.peak, 0.004f) << "the noise was not heard";
  // By its peak the tone is lost in the noise; in its band it stands out.
  EXPECT_LT(toned.peak, 4.0f * room.peak);
  EXPECT_GE(toned.tone, 0.015f);
  EXPECT_GE(toned.tone, 4.0f * room.tone);
}

TEST_F(SoundCheckOnDaemon, AStartDuringACaptureIsRefusedAndAStartWhileRunningRestarts) {
  ASSERT_TRUE(capture_.start(probe_, CaptureSources{.mic = false, .loopback = true}));
  EXPECT_EQ(probe_.start(capture_).error(), "a live session is capturing; the sound check runs before one starts");
  EXPECT_FALSE(probe_.read().mic);  // nothing started
  capture_.stop();

  ASSERT_TRUE(probe_.start(capture_));
  ASSERT_TRUE(wait_until([&] { return probe_.read().loopback->samples > 0; }, 20s));
  // A tone plays to its end while nothing reads it: the running rings hold it.
  const pid_t player = play_tone();
  ASSERT_GT(player, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(player, &status, 0), player);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(probe_.start(capture_));
  // The old rings went with their workers: the new ones hear only the
  // silence after the tone.
  const double per_second = PulseDaemon::kSinkRate * PulseDaemon::kSinkChannels;
  std::uint64_t heard = 0;
  float loudest = 0.0f;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto fresh = probe_.read();
        if (!fresh.loopback) return false;
        heard += fresh.loopback->samples;
        loudest = std::max(loudest, fresh.loopback->peak);
        return heard > static_cast<std::uint64_t>(0.3 * per_second);
      },
      30s));
  EXPECT_EQ(loudest, 0.0f);
  probe_.stop();
}

// Without a sound server the check tells one that is not installed (the
// command that installs one) from one that is installed but not running
// (the command that starts it).
TEST(SoundCheckWithoutServer, DigitalSilenceAndTheFixForAServerNotInstalledOrNotRunning) {
  struct Case {
    const char* installed;  // the program in the program folder, or none
    std::string state;
    std::string fix;
  };
  const std::vector<Case> cases = {
      {nullptr, "not_installed", "sudo dnf install pipewire-pulseaudio"},
      {"pipewire-pulse", "not_running", "systemctl --user restart pipewire pipewire-pulse wireplumber"},
      {"pulseaudio", "not_running", "systemctl --user restart pulseaudio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.installed ? std::string(" ") + c.installed : ""));
    testing::NoSoundServer server;
    const fs::path& dir = server.dir;
    write_file(dir / "os-release", "ID=\"rocky\"\nID_LIKE=\"rhel fedora\"\n");
    fs::create_directories(dir / "bin");
    if (c.installed) {
      write_file(dir / "bin" / c.installed, "#!/bin/sh\n");
      fs::permissions(dir / "bin" / c.installed, fs::perms::owner_all);
    }
    SoundProbe probe(server.env, {(dir / "missing").string(), (dir / "os-release").string()}, system_clock(),
                     {(dir / "bin").string()});
    CaptureSession capture;
    ASSERT_TRUE(probe.start(capture));
    records::SoundCheckReport report;
    std::uint64_t mic_samples = 0, mic_nonzero = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          report = probe.read();
          mic_samples += report.mic->samples;
          mic_nonzero += report.mic->nonzero;
          return mic_samples > 0 && report.loopback_failure.has_value();
        },
        5s));
    // The null device delivers digital silence.
    EXPECT_EQ(mic_nonzero, 0u);
    EXPECT_EQ(report.mic_failure, std::nullopt);
    EXPECT_EQ(report.loopback_failure, "no sound server");
    EXPECT_EQ(report.sound_server, c.state);
    EXPECT_EQ(report.sound_server_fix, c.fix);
    EXPECT_EQ(report.loopback->samples, 0u);
    probe.stop();
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live
