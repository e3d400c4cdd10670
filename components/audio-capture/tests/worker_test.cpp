#include <gtest/gtest.h>

#include <iostream>

#include "audio-capture/capture.hpp"
#include "fake_host.hpp"

namespace bv::audio_capture {
namespace {
namespace BV_UNITY_ID {

using namespace bv::audio_capture::testing;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Runs the worker on the test thread; every 100 ms sleep advances a manual
// clock and gives the test a turn.
struct Harness {
  ManualClock clock;
  Instant start = clock.now();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(ad::HostKind::Pulse);
  // What the device layer gives when the cell asks for a new default host.
  ad::HostPtr next_host = host;
  HostCell cell{[this] { return next_host; }};
  CaptureSource source = CaptureSource::Mic;
  std::shared_ptr<CaptureCells> cells = std::make_shared<CaptureCells>(64, clock);
  std::function<void()> on_tick;
  ms until{0};
  int sleeps = 0;

  long long t() const { return std::chrono::duration_cast<ms>(clock.now() - start).count(); }

  // The host lists the microphone beside naming it the default input.
  std::shared_ptr<FakeDevice> plug_mic() {
    auto d = std::make_shared<FakeDevice>(ad::HostKind::Pulse, "mic", "Desk Mic");
    std::lock_guard lock(host->mutex);
    host->input = d;
    host->list = {d};
    return d;
  }
  void unplug_mic() {
    std::lock_guard lock(host->mutex);
    host->input.reset();
    host->list.clear();
  }

  struct TickSleeper final : Sleeper {
    Harness& h;
    explicit TickSleeper(Harness& harness) : h(harness) {}
    void sleep_for(std::chrono::nanoseconds d) override {
      EXPECT_EQ(d, 100ms);
      h.clock.advance(d);
      ++h.sleeps;
      if (h.t() >= h.until.count()) h.cells->stop_requested.store(true);
      if (h.on_tick) h.on_tick();
    }
  };

  void run_until(ms end) {
    until = end;
    TickSleeper sleeper(*this);
    capture_worker_loop(source, cells, CaptureEnv{&clock, &sleeper, &cell});
  }
  CaptureStatus sticky() {
    std::lock_guard lock(cells->sticky_mutex);
    return cells->sticky_status;
  }
};

TEST(BackoffDelay, Table) {
  const std::vector<std::pair<std::uint64_t, long>> cases = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {9, 30}};
  for (auto [r, s] : cases) EXPECT_EQ(backoff_delay(r).count(), s) << r;
}

TEST(CaptureWorker, MissingDeviceRetriesOnTheBackoffTimeline) {
  Harness h;
  std::vector<long long> attempts;
  std::vector<std::uint64_t> retries_at;
  h.host->on_input_query = [&] {
    attempts.push_back(h.t());
    retries_at.push_back(h.cells->retries.load());
  };
  h.run_until(125s);
  EXPECT_EQ(attempts, (std::vector<long long>{0, 1000, 3000, 7000, 15000, 31000, 61000, 91000, 121000}));
  EXPECT_EQ(retries_at, (std::vector<std::uint64_t>{0, 0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(h.cells->copy_last_error(), "no device available");
  EXPECT_EQ(h.sticky(), kStatusNoDevice);
  EXPECT_EQ(h.cells->sample_rate->load(), 0u);
  EXPECT_EQ(h.cells->copy_device_name(), "");
  EXPECT_EQ(h.cells->open_count.load(), 0u);
}

TEST(CaptureWorker, DevicePluggedInDuringBackoffOpensAtTheNextDueRetry) {
  Harness h;
  std::shared_ptr<FakeDevice> mic;
  std::vector<long long> builds;
  h.on_tick = [&] {
    if (h.t() == 5000) {
      mic = h.plug_mic();
      mic->on_build = [&] { builds.push_back(h.t()); };
    }
  };
  h.run_until(9s);
  EXPECT_EQ(builds, std::vector<long long>{7000});
  EXPECT_EQ(h.cells->open_count.load(), 1u);
  EXPECT_EQ(h.cells->copy_last_error(), std::nullopt);
  EXPECT_EQ(h.cells->status(), kStatusNone);
  EXPECT_EQ(h.sticky(), kStatusNoDevice);
  EXPECT_EQ(h.cells->copy_device_name(), "Desk Mic");
  EXPECT_EQ(h.cells->sample_rate->load(), 48000u);
  EXPECT_EQ(mic->log->alive, 0);  // stopping dropped the stream
}

TEST(CaptureWorker, StreamsFailingSoonAfterEachRebuildBackOffFurther) {
  Harness h;
  auto mic = h.plug_mic();
  std::vector<long long> builds, errors;
  mic->on_build = [&] { builds.push_back(h.t()); };
  long long fail_at = 500;  // the first stream breaks at 0.5 s
  h.on_tick = [&] {
    const long long now = h.t();
    // Break each of the first rebuilds 0.2 s after it; then stream healthily.
    if (!builds.empty() && builds.size() < 8 && now == builds.back() + 200) fail_at = now;
    if (now == fail_at || now == 105000) {
      errors.push_back(now);
      mic->log->on_error(ad::device_error(ad::ErrorKind::DeviceNotAvailable));
    }
  };
  ::testing::internal::CaptureStderr();
  h.run_until(107s);
  ::testing::internal::GetCapturedStderr();
  ASSERT_GE(builds.size(), 9u);
  std::vector<long long> gaps;
  for (std::size_t i = 0; i + 1 < builds.size(); ++i) gaps.push_back(builds[i + 1] - errors[i]);
  // First stream: 1 s; then 2, 4, 8, 16 and 30 s; after healthy running 1 s again.
  EXPECT_EQ(gaps, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 1000}));
  EXPECT_EQ(h.sticky(), kStatusDisconnected);
}

TEST(CaptureWorker, HealthyStreamingResetsRetries) {
  Harness h;
  auto mic = h.plug_mic();
  std::vector<std::uint64_t> retries_seen;
  h.cells->retries.store(3);
  h.on_tick = [&] {
    if (h.t() == 9900 || h.t() == 10100) retries_seen.push_back(h.cells->retries.load());
  };
  h.run_until(11s);
  EXPECT_EQ(retries_seen, (std::vector<std::uint64_t>{3, 0}));
  EXPECT_EQ(h.sticky(), kStatusNone);  // a clean run records no failure
}

TEST(CaptureWorker, LostDeviceReadsDisconnectedAndItsReopenWaitsForIt) {
  Harness h;
  auto mic = h.plug_mic();
  std::vector<CaptureStatus> statuses;
  h.on_tick = [&] {
    if (h.t() == 300) {
      mic->log->on_error(ad::device_error(ad::ErrorKind::DeviceNotAvailable));
      h.unplug_mic();
    }
    if (h.t() == 800 || h.t() == 1500) statuses.push_back(h.cells->status());
  };
  ::testing::internal::CaptureStderr();
  h.run_until(2s);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(statuses, (std::vector<CaptureStatus>{kStatusDisconnected, kStatusDisconnected}));
  EXPECT_EQ(h.cells->copy_last_error(), "Desk Mic is not available; waiting for it to come back");
  EXPECT_EQ(h.sticky(), kStatusDisconnected);
  EXPECT_EQ(h.cells->copy_device_name(), "Desk Mic");  // kept from the last good open
  EXPECT_FALSE(h.cells->stream_open.load());
}

std::shared_ptr<FakeDevice> device(std::string name, bool input = true, bool monitor = false) {
  auto d = std::make_shared<FakeDevice>(ad::HostKind::Pulse, name, "Device " + name, input);
  d->monitor = monitor;
  return d;
}

// A server's devices: each output with its monitor, then the microphones.
std::shared_ptr<FakeHost> server(const std::vector<std::string>& outputs, const std::vector<std::string>& mics,
                                 const std::string& default_input, const std::string& default_output) {
  auto host = std::make_shared<FakeHost>(ad::HostKind::Pulse);
  for (const auto& o : outputs) host->list.push_back(device(o, false));
  for (const auto& o : outputs) host->list.push_back(device(o + ".monitor", true, true));
  for (const auto& m : mics) host->list.push_back(device(m));
  for (auto& d : host->list) {
    auto fake = std::static_pointer_cast<FakeDevice>(d);
    if (fake->name == default_input) host->input = d;
    if (fake->name == default_output) host->output = d;
  }
  return host;
}

int builds_on(const std::shared_ptr<FakeHost>& host, const std::string& name) {
  for (auto& d : host->list) {
    auto fake = std::static_pointer_cast<FakeDevice>(d);
    if (fake->name == name) return fake->log->built;
  }
  return -1;
}

// A sound server restarts mid-session: for a while none answers, then it
// answers with only its dummy output, whose monitor it offers as the default
// input, and its devices come back later while the defaults still name the
// stand-ins. Each source says it waits, and reopens on the device it chose
// once that is back: never on a monitor as the microphone, never on the
// device of the other source.
TEST(CaptureWorker, ReopensOnTheChosenDeviceAfterASoundServerRestartWithLateDevices) {
  struct Case {
    CaptureSource source;
    std::string chosen;
  };
  for (const auto& c : {Case{CaptureSource::Mic, "mic"}, Case{CaptureSource::Loopback, "speakers.monitor"}}) {
    SCOPED_TRACE(c.chosen);
    Harness h;
    h.source = c.source;
    auto before = server({"speakers"}, {"mic"}, "mic", "speakers");
    auto dummy = server({"auto_null"}, {}, "auto_null.monitor", "auto_null");
    auto back = server({"auto_null", "speakers"}, {"mic"}, "speakers.monitor", "auto_null");
    h.next_host = before;
    std::vector<std::pair<long long, CaptureStatus>> statuses;
    h.on_tick = [&] {
      const long long t = h.t();
      if (t == 300) {
        before->list_fails = true;
        h.next_host = std::make_shared<FakeHost>(ad::HostKind::Alsa);
        auto live = std::static_pointer_cast<FakeDevice>(c.source == CaptureSource::Mic ? *before->input : before->list[1]);
        live->log->on_error(ad::device_error(ad::ErrorKind::StreamInvalidated, "PulseAudio disconnected"));
      }
      if (t == 2000) h.next_host = dummy;
      if (t == 4000) {
        dummy->list_fails = true;  // the devices come back on the server's next answer
        h.next_host = back;
      }
      if (statuses.empty() || statuses.back().second != h.cells->status()) statuses.emplace_back(t, h.cells->status());
    };
    ::testing::internal::CaptureStderr();
    h.run_until(12s);
    ::testing::internal::GetCapturedStderr();
    std::vector<CaptureStatus> seen;
    for (auto& [t, st] : statuses) seen.push_back(st);
    // Running, the broken stream, no server, waiting for the device, running again.
    EXPECT_EQ(seen, (std::vector<CaptureStatus>{kStatusNone, kStatusStreamError, kStatusNoSoundServer,
                                                kStatusDisconnected, kStatusNone}));
    EXPECT_EQ(builds_on(back, c.chosen), 1);
    EXPECT_EQ(builds_on(back, "auto_null.monitor"), 0);
    EXPECT_EQ(builds_on(dummy, "auto_null.monitor"), 0);
    EXPECT_EQ(builds_on(back, c.source == CaptureSource::Mic ? "speakers.monitor" : "mic"), 0);
    EXPECT_EQ(h.cells->copy_device_name(), "Device " + c.chosen);
  }
}

// A sound server stays away long enough for the backoff to reach seconds,
// answers again without the source's device, and later with it: the source
// says at once what it waits for, and records again as soon as its device is
// back, not at its next backoff. Its listener hears each status once.
TEST(CaptureWorker, ASourceWaitingForItsServerOrItsDeviceFollowsThemAsTheyComeBack) {
  Harness h;
  auto before = server({"speakers"}, {"mic"}, "mic", "speakers");
  auto dummy = server({"auto_null"}, {}, "auto_null.monitor", "auto_null");
  auto back = server({"auto_null", "speakers"}, {"mic"}, "speakers.monitor", "auto_null");
  h.next_host = before;
  std::vector<std::pair<long long, CaptureStatus>> told;
  std::vector<long long> builds;
  for (auto& d : back->list) std::static_pointer_cast<FakeDevice>(d)->on_build = [&] { builds.push_back(h.t()); };
  h.on_tick = [&] {
    const long long t = h.t();
    if (t == 300) {
      before->list_fails = true;
      h.next_host = std::make_shared<FakeHost>(ad::HostKind::Alsa);
      std::static_pointer_cast<FakeDevice>(*before->input)
          ->log->on_error(ad::device_error(ad::ErrorKind::StreamInvalidated, "PulseAudio disconnected"));
    }
    if (t == 20000) h.next_host = dummy;
    if (t == 30000) {
      dummy->list_fails = true;
      h.next_host = back;
    }
  };
  const StatusListener listen = [&](CaptureSource source, CaptureStatus status, std::uint64_t) {
    EXPECT_EQ(source, CaptureSource::Mic);
    told.emplace_back(h.t(), status);
  };
  ::testing::internal::CaptureStderr();
  h.until = 32s;
  Harness::TickSleeper sleeper(h);
  capture_worker_loop(h.source, h.cells, CaptureEnv{&h.clock, &sleeper, &h.cell}, listen);
  ::testing::internal::GetCapturedStderr();
  // When the listener was first told `status` at or after `from`.
  const auto first = [&](CaptureStatus status, long long from) -> long long {
    for (auto& [t, st] : told)
      if (t >= from && st == status) return t;
    return -1;
  };
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), (std::pair<long long, CaptureStatus>{0, kStatusNone}));
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_NE(told[i].second, told[i - 1].second) << told[i].first;
  const long long gone = first(kStatusNoSoundServer, 300);
  const long long waiting = first(kStatusDisconnected, 20000);
  const long long recording = first(kStatusNone, 30000);
  EXPECT_TRUE(gone >= 300 && gone <= 1000) << gone;
  EXPECT_TRUE(waiting >= 20000 && waiting <= 20500) << waiting;
  EXPECT_TRUE(recording >= 30000 && recording <= 30500) << recording;
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds.front(), recording);
  EXPECT_EQ(builds_on(back, "mic"), 1);
  EXPECT_EQ(builds_on(dummy, "auto_null.monitor"), 0);
  // Waiting is not retrying: a stream that breaks again backs off from the start.
  EXPECT_EQ(h.cells->retries.load(), 0u);
}

// A device that drops out as its stream breaks and is listed again soon
// after is backed off once its streams keep breaking soon after each reopen;
// one that comes back and stays is recorded as soon as it is listed.
TEST(CaptureWorker, ADeviceThatKeepsDroppingOutAsItsStreamBreaksIsStillBackedOff) {
  struct Case {
    const char* name;
    bool keeps_breaking;
    std::size_t max_builds;
  };
  for (const Case& c : {Case{"keeps breaking", true, 12}, Case{"comes back once", false, 2}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto mic = h.plug_mic();
    std::vector<long long> builds;
    mic->on_build = [&] { builds.push_back(h.t()); };
    long long break_at = 200, relist_at = -1, recorded = -1;
    h.on_tick = [&] {
      const long long t = h.t();
      // Each reopened stream breaks 200 ms after it, as long as the case says.
      if (c.keeps_breaking && builds.size() >= 2 && t == builds.back() + 200) break_at = t;
      if (builds.size() >= 2 && recorded < 0) recorded = builds.back() - relist_at;
      if (t == break_at) {
        h.unplug_mic();
        mic->log->on_error(ad::device_error(ad::ErrorKind::DeviceNotAvailable));
        relist_at = t + 600;
      }
      if (t == relist_at) {
        std::lock_guard lock(h.host->mutex);
        h.host->input = mic;
        h.host->list = {mic};
      }
    };
    ::testing::internal::CaptureStderr();
    h.run_until(120s);
    ::testing::internal::GetCapturedStderr();
    std::cout << c.name << ": " << builds.size() << " builds in 120 s, retries " << h.cells->retries.load() << "\n";
    EXPECT_LE(builds.size(), c.max_builds);
    ASSERT_GE(builds.size(), 2u);
    if (!c.keeps_breaking) {
      EXPECT_TRUE(recorded >= 0 && recorded <= 500) << recorded;
      EXPECT_EQ(h.cells->status(), kStatusNone);
    }
  }
}

// The server goes: it lists nothing more, its microphone's stream breaks and
// none answers in its place.
void server_goes(Harness& h, const std::shared_ptr<FakeHost>& host) {
  host->list_fails = true;
  h.next_host = std::make_shared<FakeHost>(ad::HostKind::Alsa);
  std::static_pointer_cast<FakeDevice>(*host->input)
      ->log->on_error(ad::device_error(ad::ErrorKind::StreamInvalidated, "PulseAudio disconnected"));
}

using Told = std::vector<std::tuple<long long, CaptureStatus, std::uint64_t>>;

// Runs the worker until `end`; what its listener heard, and when.
Told run_listening(Harness& h, ms end) {
  Told told;
  const StatusListener listen = [&](CaptureSource, CaptureStatus status, std::uint64_t retries) {
    told.emplace_back(h.t(), status, retries);
  };
  ::testing::internal::CaptureStderr();
  h.until = end;
  Harness::TickSleeper sleeper(h);
  capture_worker_loop(h.source, h.cells, CaptureEnv{&h.clock, &sleeper, &h.cell}, listen);
  ::testing::internal::GetCapturedStderr();
  return told;
}

// A sound server that goes again a few seconds after the source reopened on
// it is no device that keeps breaking: each of five outages 5 to 8 s apart is
// said within a second, each reopen follows the server's (or its devices')
// return within a second, and no retry is counted against the microphone.
// So too for a server back before the source's first look, which only its
// new host tells.
TEST(CaptureWorker, ASoundServerThatGoesSoonAfterAReopenIsSaidAndFollowedBackEveryTime) {
  struct Case {
    const char* name;
    long long away;          // no server answers this long
    long long devices_late;  // then it answers this long with only its dummy output
  };
  const std::vector<Case> cases = {
      {"away for 1.5 s", 1500, 0},
      {"answers before its devices", 1500, 700},
      {"back before the first look", 0, 0},
  };
  const std::vector<long long> kills = {3000, 8000, 14000, 21000, 29000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::vector<long long> builds;
    // A server as it answers after each start, its microphone's builds noted.
    const auto start_server = [&] {
      auto host = server({"speakers"}, {"mic"}, "mic", "speakers");
      std::static_pointer_cast<FakeDevice>(*host->input)->on_build = [&] { builds.push_back(h.t()); };
      return host;
    };
    auto live = start_server();
    h.next_host = live;
    std::shared_ptr<FakeHost> dummy;
    std::vector<long long> back;  // when each outage's server and devices answered again
    std::vector<std::tuple<long long, CaptureStatus, std::uint64_t>> told;
    h.on_tick = [&] {
      const long long t = h.t();
      for (const long long kill : kills) {
        if (t == kill) {
          live->list_fails = true;
          std::static_pointer_cast<FakeDevice>(*live->input)
              ->log->on_error(ad::device_error(ad::ErrorKind::StreamInvalidated, "PulseAudio disconnected"));
          h.next_host = std::make_shared<FakeHost>(ad::HostKind::Alsa);
        }
        if (c.devices_late > 0 && t == kill + c.away) {
          dummy = server({"auto_null"}, {}, "auto_null.monitor", "auto_null");
          h.next_host = dummy;
        }
        if (t == kill + c.away + c.devices_late) {
          if (dummy) dummy->list_fails = true;
          live = start_server();
          h.next_host = live;
          back.push_back(t);
        }
      }
    };
    const StatusListener listen = [&](CaptureSource, CaptureStatus status, std::uint64_t retries) {
      told.emplace_back(h.t(), status, retries);
    };
    ::testing::internal::CaptureStderr();
    h.until = 33s;
    Harness::TickSleeper sleeper(h);
    capture_worker_loop(h.source, h.cells, CaptureEnv{&h.clock, &sleeper, &h.cell}, listen);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(back.size(), kills.size());
    for (std::size_t k = 0; k < kills.size(); ++k) {
      SCOPED_TRACE(kills[k]);
      if (c.away > 0) {
        long long said = -1;
        for (const auto& [t, status, retries] : told) {
          if (t >= kills[k] && status == kStatusNoSoundServer) {
            said = t;
            break;
          }
        }
        EXPECT_TRUE(said >= kills[k] && said <= kills[k] + 1000) << said;
      }
      long long reopened = -1;
      for (const long long b : builds) {
        if (b >= kills[k]) {
          reopened = b;
          break;
        }
      }
      EXPECT_TRUE(reopened >= back[k] && reopened <= back[k] + 1000) << reopened;
    }
    for (const auto& [t, status, retries] : told) EXPECT_EQ(retries, 0u) << t;
    EXPECT_EQ(builds.size(), kills.size() + 1);
    EXPECT_EQ(h.cells->status(), kStatusNone);
  }
}

// A sound server that goes again while the source reopens on it, after the
// source found its device and before the stream connected, is a server that
// is away, not an open that failed: the source says so, counts no retry and
// reopens as soon as the server is back, however often it goes.
TEST(CaptureWorker, AServerThatGoesWhileTheStreamIsBeingReopenedIsWaitedForUncounted) {
  Harness h;
  auto first = server({"speakers"}, {"mic"}, "mic", "speakers");
  h.next_host = first;
  // Each of these answers, lists the microphone, and goes as its stream connects.
  std::vector<std::shared_ptr<FakeHost>> flaky;
  for (int i = 0; i < 3; ++i) flaky.push_back(server({"speakers"}, {"mic"}, "mic", "speakers"));
  auto last = server({"speakers"}, {"mic"}, "mic", "speakers");
  std::vector<long long> builds_on_last;
  std::static_pointer_cast<FakeDevice>(*last->input)->on_build = [&] { builds_on_last.push_back(h.t()); };
  for (auto& host : flaky) {
    auto mic = std::static_pointer_cast<FakeDevice>(*host->input);
    mic->build_error = ad::device_error(ad::ErrorKind::StreamInvalidated, "PulseAudio disconnected");
    mic->on_build = [&h, raw = host.get()] {
      raw->list_fails = true;
      h.next_host = std::make_shared<FakeHost>(ad::HostKind::Alsa);
    };
  }
  const long long back = 6000;
  h.on_tick = [&] {
    const long long t = h.t();
    if (t == 1000) server_goes(h, first);
    for (std::size_t i = 0; i < flaky.size(); ++i) {
      if (t == 2000 + 1000 * static_cast<long long>(i)) h.next_host = flaky[i];
    }
    if (t == back) h.next_host = last;
  };
  const Told told = run_listening(h, 9s);
  for (const auto& host : flaky) EXPECT_EQ(std::static_pointer_cast<FakeDevice>(*host->input)->log->built, 0);
  for (const auto& [t, status, retries] : told) {
    EXPECT_TRUE(status == kStatusNone || status == kStatusStreamError || status == kStatusNoSoundServer)
        << t << ": " << static_cast<int>(status);
    EXPECT_EQ(retries, 0u) << t;
  }
  ASSERT_EQ(builds_on_last.size(), 1u);
  EXPECT_TRUE(builds_on_last.front() >= back && builds_on_last.front() <= back + 500) << builds_on_last.front();
  EXPECT_EQ(h.cells->status(), kStatusNone);
}

// A sound server that restarts while the source reopens on it, after the
// source found its device and before the stream connected, and answers again
// at once with only its dummy output, broke the connect itself: the source
// waits for its device, counts no retry and reopens as soon as the device is
// back, not at a backoff.
TEST(CaptureWorker, AServerThatRestartsWhileTheStreamIsBeingReopenedIsFollowedBackUncounted) {
  Harness h;
  auto first = server({"speakers"}, {"mic"}, "mic", "speakers");
  h.next_host = first;
  auto restarting = server({"speakers"}, {"mic"}, "mic", "speakers");
  auto dummy = server({"auto_null"}, {}, "auto_null.monitor", "auto_null");
  auto last = server({"speakers"}, {"mic"}, "mic", "speakers");
  std::vector<long long> builds_on_last;
  std::static_pointer_cast<FakeDevice>(*last->input)->on_build = [&] { builds_on_last.push_back(h.t()); };
  auto mic = std::static_pointer_cast<FakeDevice>(*restarting->input);
  mic->build_error = ad::device_error(ad::ErrorKind::StreamInvalidated, "PulseAudio disconnected");
  mic->on_build = [&] {
    restarting->list_fails = true;
    h.next_host = dummy;
  };
  const long long back = 3000;
  h.on_tick = [&] {
    const long long t = h.t();
    if (t == 1000) server_goes(h, first);
    if (t == 2000) h.next_host = restarting;
    if (t == back) {
      dummy->list_fails = true;
      h.next_host = last;
    }
  };
  const Told told = run_listening(h, 6s);
  EXPECT_EQ(mic->log->built, 0);
  for (const auto& [t, status, retries] : told) {
    EXPECT_NE(status, kStatusOpenFailed) << t;
    EXPECT_EQ(retries, 0u) << t;
  }
  ASSERT_EQ(builds_on_last.size(), 1u);
  EXPECT_TRUE(builds_on_last.front() >= back && builds_on_last.front() <= back + 500) << builds_on_last.front();
  EXPECT_EQ(h.cells->status(), kStatusNone);
}

// A stream whose connect costs the server connection each time (the server
// answers anew after each) is followed back uncounted once, then backed off
// as any stream that fails to open: it is not reopened every quarter second
// for good.
TEST(CaptureWorker, AStreamWhoseConnectCostsTheServerConnectionEachTimeIsBackedOff) {
  Harness h;
  std::vector<std::shared_ptr<FakeHost>> hosts;
  std::vector<long long> builds;
  std::function<void()> next_server = [&] {
    auto host = server({"speakers"}, {"mic"}, "mic", "speakers");
    auto mic = std::static_pointer_cast<FakeDevice>(*host->input);
    mic->build_error = ad::device_error(ad::ErrorKind::StreamInvalidated, "PulseAudio disconnected");
    FakeHost* raw = host.get();
    mic->on_build = [&, raw] {
      builds.push_back(h.t());
      raw->list_fails = true;
      next_server();
    };
    hosts.push_back(host);
    h.next_host = host;
  };
  next_server();
  const Told told = run_listening(h, 10s);
  // Without the backoff, a build every 250 ms: about forty.
  EXPECT_LE(builds.size(), 6u);
  ASSERT_GE(builds.size(), 3u);
  ASSERT_FALSE(told.empty());
  EXPECT_GE(std::get<2>(told.back()), 2u);
}

// A stream whose move back the server gave up on is opened again at once on
// the device it left, which is there: no retry is counted and no backoff
// waited out, however soon after its last reopen it came. A stream that
// broke is backed off as before.
TEST(CaptureWorker, AStreamTheServerDidNotMoveBackIsOpenedAgainAtOnceUncounted) {
  struct Case {
    const char* name;
    ad::ErrorKind kind;
    long long reopened_within;  // after the error, in ms
    std::uint64_t retries;
  };
  const std::vector<Case> cases = {
      {"not moved back", ad::ErrorKind::DeviceChanged, 100, 0},
      {"broke", ad::ErrorKind::BackendError, 2000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto mic = h.plug_mic();
    std::vector<long long> builds;
    mic->on_build = [&] { builds.push_back(h.t()); };
    long long failed_at = -1;
    h.on_tick = [&] {
      const long long t = h.t();
      // The first stream is reopened at once, so the second is young.
      if (t == 1000) h.cells->request_reopen();
      if (t == 2000) {
        failed_at = t;
        mic->log->on_error(ad::device_error(c.kind, "the sound server did not move the stream back to mic"));
      }
    };
    ::testing::internal::CaptureStderr();
    h.run_until(6s);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(builds.size(), 3u);
    EXPECT_GE(builds[2], failed_at);
    EXPECT_LE(builds[2] - failed_at, c.reopened_within);
    EXPECT_EQ(h.cells->retries.load(), c.retries);
    EXPECT_EQ(h.cells->status(), kStatusNone);
    EXPECT_EQ(mic->log->alive, 0);
  }
}

// A move of a source's stream is its new choice only when the user made it
// to a device of the source's kind; a reopen then looks for that device.
TEST(CaptureWorker, AUsersMoveToADeviceOfTheSourcesKindIsItsChoiceAndNoOtherMoveIs) {
  struct Case {
    CaptureSource source;
    std::string to;
    bool monitor;
    bool by_user;
    bool kept;
  };
  const std::vector<Case> cases = {
      {CaptureSource::Mic, "headset", false, true, true},
      {CaptureSource::Mic, "headset", false, false, false},
      {CaptureSource::Mic, "speakers.monitor", true, true, false},
      {CaptureSource::Loopback, "phones.monitor", true, true, true},
      {CaptureSource::Loopback, "phones.monitor", true, false, false},
      {CaptureSource::Loopback, "mic", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + (c.by_user ? " by the user" : " by the server"));
    Harness h;
    h.source = c.source;
    h.next_host = server({"speakers", "phones"}, {"mic", "headset"}, "mic", "speakers");
    auto host = std::static_pointer_cast<FakeHost>(h.next_host);
    const std::string first = c.source == CaptureSource::Mic ? "mic" : "speakers.monitor";
    std::optional<bool> kept;
    h.on_tick = [&] {
      if (h.t() == 300) {
        for (auto& d : host->list) {
          auto fake = std::static_pointer_cast<FakeDevice>(d);
          if (fake->name != first) continue;
          std::lock_guard lock(fake->log->mutex);
          kept = fake->log->config.on_moved(ad::StreamMove{{ad::HostKind::Pulse, c.to}, "Device " + c.to, c.monitor, c.by_user});
        }
      }
      if (h.t() == 600) h.cells->request_reopen();
    };
    h.run_until(1s);
    EXPECT_EQ(kept, std::optional<bool>(c.kept));
    EXPECT_EQ(builds_on(host, first), c.kept ? 1 : 2);
    EXPECT_EQ(builds_on(host, c.to), c.kept ? 1 : 0);
    EXPECT_EQ(h.cells->copy_device_name(), "Device " + (c.kept ? c.to : first));
  }
}

TEST(CaptureWorker, ReopenRequestDuringALongWaitRebuildsAtOnceAndRestartsBackoff) {
  Harness h;
  std::vector<long long> attempts;
  h.host->on_input_query = [&] { attempts.push_back(h.t()); };
  h.on_tick = [&] {
    if (h.t() == 40000) h.cells->request_reopen();
  };
  h.run_until(43100ms);
  EXPECT_EQ(attempts, (std::vector<long long>{0, 1000, 3000, 7000, 15000, 31000, 40000, 41000, 43000}));
}

TEST(CaptureWorker, ReopenRequestOnAHealthyStreamKeepsUnreadSamples) {
  Harness h;
  auto mic = h.plug_mic();
  h.on_tick = [&] {
    if (h.t() == 200) {
      const std::vector<float> block = {1, 2, 3};
      mic->log->on_data(block, ad::BlockInfo{});
      h.cells->request_reopen();
    }
  };
  h.run_until(1s);
  EXPECT_EQ(mic->log->built, 2);
  EXPECT_EQ(h.cells->open_count.load(), 1u);
  EXPECT_EQ(h.cells->retries.load(), 0u);
  EXPECT_EQ(h.cells->ring->available(), 3u);
}

TEST(CaptureWorker, StopDuringTheFirstOpenEndsWithoutRecordingAStatus) {
  Harness h;
  h.host->on_input_query = [&] { h.cells->stop_requested.store(true); };
  h.run_until(10s);
  EXPECT_EQ(h.sleeps, 0);
  EXPECT_EQ(h.sticky(), kStatusNone);
  EXPECT_EQ(h.cells->copy_last_error(), "no device available");
}

// A source asked to stop while it looks whether its broken stream's server
// went opens nothing more, though the server answers anew by then: a young
// stream's and an old one's alike.
TEST(CaptureWorker, StopWhileLookingAtABrokenStreamsServerOpensNoNewStream) {
  for (const long long broken_at : {3000LL, 12000LL}) {
    SCOPED_TRACE(broken_at);
    Harness h;
    auto before = server({"speakers"}, {"mic"}, "mic", "speakers");
    auto back = server({"speakers"}, {"mic"}, "mic", "speakers");
    // The server answers anew as the stop arrives, while the cell looks.
    bool stopping = false;
    HostCell cell([&]() -> ad::HostPtr {
      if (!stopping) return before;
      h.cells->stop_requested.store(true);
      return back;
    });
    h.on_tick = [&] {
      if (h.t() != broken_at) return;
      before->list_fails = true;
      stopping = true;
      std::static_pointer_cast<FakeDevice>(*before->input)
          ->log->on_error(ad::device_error(ad::ErrorKind::StreamInvalidated, "PulseAudio disconnected"));
    };
    h.until = ms(broken_at + 5000);
    Harness::TickSleeper sleeper(h);
    ::testing::internal::CaptureStderr();
    capture_worker_loop(h.source, h.cells, CaptureEnv{&h.clock, &sleeper, &cell});
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(h.cells->stop_requested.load());
    EXPECT_EQ(builds_on(before, "mic"), 1);
    EXPECT_EQ(builds_on(back, "mic"), 0);
    EXPECT_LT(h.t(), broken_at + 1000);
  }
}

TEST(CaptureHandle, StartsAndStopsOnItsOwnThread) {
  auto host = std::make_shared<FakeHost>(ad::HostKind::Pulse);
  auto mic = std::make_shared<FakeDevice>(ad::HostKind::Pulse, "mic", "Desk Mic");
  mic->config = ad::InputConfig{1, 16000, ad::SampleFormat::F32};
  host->input = mic;
  HostCell cell([host] { return host; });
  auto handle = CaptureHandle::start(CaptureSource::Mic, 32, CaptureEnv{&system_clock(), &system_sleeper(), &cell});
  const auto opened_by = std::chrono::steady_clock::now() + 30s;
  while (handle.sample_rate()->load() == 0 && std::chrono::steady_clock::now() < opened_by)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(handle.sample_rate()->load(), 16000u);
  EXPECT_EQ(handle.channels()->load(), 1u);
  EXPECT_EQ(handle.device_name(), "Desk Mic");
  EXPECT_EQ(handle.status(), kStatusNone);
  auto ring = handle.ring();
  const auto began = std::chrono::steady_clock::now();
  CaptureHandle::stop(std::move(handle));
  // It waits out the worker's 100 ms tick, never a rebuild pause (up to
  // 30 s); the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(mic->log->alive, 0);
  EXPECT_EQ(ring->capacity(), 32u);  // the owner's reference outlives the handle
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_capture
