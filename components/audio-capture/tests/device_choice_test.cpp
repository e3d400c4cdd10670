#include <gtest/gtest.h>

#include "audio-capture/capture.hpp"
#include "fake_host.hpp"

namespace bv::audio_capture {
namespace {
namespace BV_UNITY_ID {

using namespace bv::audio_capture::testing;

std::shared_ptr<FakeDevice> dev(ad::HostKind h, std::string name, std::string desc = {}, bool input = true) {
  return std::make_shared<FakeDevice>(h, std::move(name), std::move(desc), input);
}

struct Fixture {
  std::shared_ptr<FakeHost> host;
  HostCell cell;
  explicit Fixture(ad::HostKind kind = ad::HostKind::Pulse)
      : host(std::make_shared<FakeHost>(kind)), cell([h = host] { return h; }) {}
};

std::string chosen_name(Fixture& f, CaptureSource s) {
  auto d = choose_capture_device(s, f.cell);
  return d ? (*d)->id()->name : std::string("<none>");
}

TEST(ChooseCaptureDevice, LoopbackMatchesMonitorOfDefaultSinkExactly) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<FakeDevice>> list;
    std::string want;
  };
  const auto P = ad::HostKind::Pulse;
  const std::vector<Case> cases = {
      {"monitor found", {dev(P, "out", "", false), dev(P, "out.monitor"), dev(P, "mic")}, "out.monitor"},
      {"case differs", {dev(P, "OUT.monitor")}, "<none>"},
      {"identifier extends the wanted one", {dev(P, "out.monitor2")}, "<none>"},
      {"output-only device with the name is skipped", {dev(P, "out.monitor", "", false)}, "<none>"},
      {"no monitor at all", {dev(P, "mic")}, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host->output = dev(P, "out", "", false);
    for (auto& d : c.list) f.host->list.push_back(d);
    EXPECT_EQ(chosen_name(f, CaptureSource::Loopback), c.want);
  }
}

TEST(ChooseCaptureDevice, FirstOfEqualIdentifiersWinsAndUnreadableIdsAreSkipped) {
  Fixture f;
  f.host->output = dev(ad::HostKind::Pulse, "out", "", false);
  auto broken = dev(ad::HostKind::Pulse, "out.monitor", "broken");
  broken->id_fails = true;
  auto first = dev(ad::HostKind::Pulse, "out.monitor", "first");
  auto second = dev(ad::HostKind::Pulse, "out.monitor", "second");
  f.host->list = {broken, first, second};
  auto d = choose_capture_device(CaptureSource::Loopback, f.cell);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->display_name(), "first");
}

TEST(ChooseCaptureDevice, TheMicrophoneIsNeverAMonitor) {
  // A server without a microphone names an output's monitor its default input.
  Fixture f;
  auto monitor = dev(ad::HostKind::Pulse, "auto_null.monitor", "Monitor of Dummy Output");
  monitor->monitor = true;
  f.host->input = monitor;
  f.host->list = {monitor};
  EXPECT_EQ(chosen_name(f, CaptureSource::Mic), "<none>");
  CaptureCells cells(16);
  EXPECT_EQ(open_input_stream(CaptureSource::Mic, cells, f.cell).error(), "no device available");
  EXPECT_EQ(monitor->log->built, 0);
  EXPECT_EQ(default_mic_device_name(f.cell), std::nullopt);
}

// An open with a chosen device looks only for that one, by its identifier,
// whatever the defaults are now; on another host the choice binds as the
// table says.
TEST(OpenInputStream, WithAChosenDevice) {
  const auto P = ad::HostKind::Pulse;
  const auto A = ad::HostKind::Alsa;
  struct Case {
    const char* name;
    CaptureSource source;
    ad::HostKind chosen_on;
    ad::HostKind host;
    bool chosen_listed;
    std::string want;  // the opened device, or the error text
  };
  const std::vector<Case> cases = {
      {"mic listed", CaptureSource::Mic, P, P, true, "opens mic"},
      {"monitor listed", CaptureSource::Loopback, P, P, true, "opens out.monitor"},
      {"mic missing", CaptureSource::Mic, P, P, false, "Chosen One is not available; waiting for it to come back"},
      {"monitor missing", CaptureSource::Loopback, P, P, false,
       "Chosen One is not available; waiting for it to come back"},
      {"mic of a server that is gone", CaptureSource::Mic, P, A, true, "no sound server"},
      {"monitor of a server that is gone", CaptureSource::Loopback, P, A, true, "no sound server"},
      {"ALSA choice, a server came up", CaptureSource::Mic, A, P, false, "opens other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.host);
    const std::string chosen_name = c.source == CaptureSource::Mic ? "mic" : "out.monitor";
    // The defaults name other devices than the chosen one.
    f.host->input = dev(c.host, "other");
    f.host->output = dev(c.host, "dummy", "", false);
    f.host->list = {dev(c.host, "dummy", "", false), dev(c.host, "dummy.monitor"), *f.host->input};
    if (c.chosen_listed) f.host->list.push_back(dev(c.host, chosen_name));
    const ChosenDevice chosen{ad::DeviceId{c.chosen_on, chosen_name}, "Chosen One"};
    CaptureCells cells(16);
    auto r = open_input_stream(c.source, cells, f.cell, chosen);
    if (r) {
      EXPECT_EQ("opens " + r->id->name, c.want);
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST(OpenInputStream, NoDeviceTexts) {
  struct Case {
    ad::HostKind kind;
    CaptureSource source;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ad::HostKind::Alsa, CaptureSource::Loopback, "no sound server"},
      {ad::HostKind::Alsa, CaptureSource::Mic, "no device available"},
      {ad::HostKind::Pulse, CaptureSource::Loopback, "no device available"},
      {ad::HostKind::Pulse, CaptureSource::Mic, "no device available"},
  };
  for (const auto& c : cases) {
    Fixture f(c.kind);
    CaptureCells cells(16);
    auto r = open_input_stream(c.source, cells, f.cell);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(OpenInputStream, LoopbackOnAlsaIsNoSoundServerWhileMicOpens) {
  Fixture f(ad::HostKind::Alsa);
  auto def = dev(ad::HostKind::Alsa, "default", "Default Audio Device");
  f.host->input = def;
  f.host->output = def;
  f.host->list = {def};
  CaptureCells cells(16);
  EXPECT_EQ(open_input_stream(CaptureSource::Loopback, cells, f.cell).error(), "no sound server");
  auto mic = open_input_stream(CaptureSource::Mic, cells, f.cell);
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->device_name, "Default Audio Device");
}

TEST(OpenInputStream, FailureTextsAndNothingLeftOpen) {
  struct Case {
    const char* name;
    std::optional<ad::DeviceError> config_error, build_error, play_error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"config", ad::device_error(ad::ErrorKind::UnsupportedConfig, "Sample format is not supported"), {}, {},
       "no default config for USB Mic: Sample format is not supported"},
      {"build", {}, ad::device_error(ad::ErrorKind::InvalidInput), {},
       "failed to build stream on USB Mic: Invalid input or argument."},
      {"play", {}, {}, ad::device_error(ad::ErrorKind::DeviceBusy, "Device or resource busy"),
       "failed to play stream on USB Mic: Device or resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto mic = dev(ad::HostKind::Pulse, "usb", "USB Mic");
    if (c.config_error) mic->config = std::unexpected(*c.config_error);
    mic->build_error = c.build_error;
    mic->play_error = c.play_error;
    f.host->input = mic;
    CaptureCells cells(16);
    auto r = open_input_stream(CaptureSource::Mic, cells, f.cell);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(mic->log->alive, 0);
  }
}

TEST(OpenInputStream, AlwaysRequestsTheDefaultRateAndChannelsAndFeedsTheCells) {
  Fixture f;
  auto mic = dev(ad::HostKind::Pulse, "usb", "USB Mic");
  mic->config = ad::InputConfig{1, 44100, ad::SampleFormat::S16};
  f.host->input = mic;
  CaptureCells cells(16);
  auto r = open_input_stream(CaptureSource::Mic, cells, f.cell);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sample_rate, 44100u);
  EXPECT_EQ(r->channels, 1u);
  EXPECT_EQ(mic->log->config.sample_rate, 44100u);
  EXPECT_EQ(mic->log->config.channels, 1u);
  // Overrun before data is silent; after data it is printed but harmless.
  ::testing::internal::CaptureStderr();
  mic->log->on_error(ad::device_error(ad::ErrorKind::BufferUnderrun));
  const std::vector<float> block = {0.25f, 0.5f};
  mic->log->on_data(block, ad::BlockInfo{});
  mic->log->on_error(ad::device_error(ad::ErrorKind::BufferUnderrun));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Mic] stream error: A buffer underrun or overrun occurred.\n");
  EXPECT_EQ(cells.stream_error->load(), 0);
  std::vector<float> out;
  cells.ring->drain_into(out);
  EXPECT_EQ(out, block);
  r->stream.reset();
  EXPECT_EQ(mic->log->alive, 0);
}

TEST(HostCell, ReusesAnsweringPulseHostAndReplacesOthers) {
  int made = 0;
  std::vector<std::shared_ptr<FakeHost>> hosts;
  ad::HostKind next = ad::HostKind::Pulse;
  HostCell cell([&] {
    ++made;
    hosts.push_back(std::make_shared<FakeHost>(next));
    return hosts.back();
  });
  auto a = cell.default_capture_host();
  auto b = cell.default_capture_host();
  EXPECT_EQ(a, b);
  EXPECT_EQ(made, 1);
  hosts.back()->list_fails = true;  // the server stops answering
  next = ad::HostKind::Alsa;
  auto c = cell.default_capture_host();
  EXPECT_EQ(c->kind(), ad::HostKind::Alsa);
  EXPECT_EQ(made, 2);
  auto d = cell.default_capture_host();  // ALSA is never reused
  EXPECT_NE(c, d);
  next = ad::HostKind::Pulse;  // a server comes up
  EXPECT_EQ(cell.default_capture_host()->kind(), ad::HostKind::Pulse);
}

TEST(CountInputDevices, CountsInputsOrNone) {
  Fixture f;
  EXPECT_EQ(count_input_devices(f.cell), std::optional<std::size_t>(0));
  f.host->list = {dev(ad::HostKind::Pulse, "sink", "", false), dev(ad::HostKind::Pulse, "a"),
                  dev(ad::HostKind::Pulse, "b")};
  EXPECT_EQ(count_input_devices(f.cell), std::optional<std::size_t>(2));
  f.host->list_fails = true;
  Fixture failing;
  failing.host->list_fails = true;
  EXPECT_EQ(count_input_devices(failing.cell), std::nullopt);
}

TEST(DefaultMicDeviceName, BlankIsNoneOtherwiseUntrimmed) {
  struct Case {
    std::string desc;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Built-in Mic", "Built-in Mic"},
      {"  Headset  ", "  Headset  "},
      {" \t\n", std::nullopt},
      {"\xC2\xA0\xE3\x80\x80", std::nullopt},  // no-break space, ideographic space
  };
  for (const auto& c : cases) {
    Fixture f;
    f.host->input = dev(ad::HostKind::Pulse, "src", c.desc);
    if (c.desc.empty()) continue;
    EXPECT_EQ(default_mic_device_name(f.cell), c.want) << c.desc;
  }
  Fixture none;
  EXPECT_EQ(default_mic_device_name(none.cell), std::nullopt);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_capture
