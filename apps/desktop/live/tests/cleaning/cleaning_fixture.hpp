/*
 * Connects real cleaning workers to hand-written capture rings and a session that records what it
 * is sent, all on one manual clock. A test writes samples into a capture, advances the clock and
 * ticks a worker, then reads the recorded pushes and the shared meters, spans and tracker. Workers
 * from one bench share that state, so speech found by one can open sending for another. The echo
 * reference has to be made before the workers that use it, and the bench has to outlive them.
 * Speech is best synthesized before entering the child process, where its cache would be lost.
 */
#pragma once
// The cleaning thread's test bench: the real capture rings written as the
// capture worker would, the real chain, Silero on the npm model, the segment
// gate, pre-roll and end-of-turn tracker, a recording session, and espeak-ng
// speech at any capture format.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "inference/tests/support.hpp"
#include "state/state_fixture.hpp"
#include "live/live_threads.hpp"
#include "stub_session.hpp"

namespace bv::live::testing {

using retrieval::testing::run_in_child;  // the engine's ready flag lives for the process: it is loaded in a child
using transcription::AudioSource;
namespace fs = std::filesystem;

// The engine has to be up before the model loads. Without a model there is nothing to return, so a
// failure is reported and the process aborts.
inline vad::SileroVad load_vad() {
  inference::testing::ensure_engine();
  auto loaded = vad::SileroVad::load(BV_SILERO_MODEL);
  if (!loaded) {
    ADD_FAILURE() << loaded.error().text();
    std::abort();
  }
  return std::move(*loaded);
}

// Standard error goes to a temporary file while this lives: the death test
// around a child holds gtest's own capture.
class StderrToFile {
 public:
  StderrToFile() {
    // Text buffered earlier goes to the real standard error, not into the file.
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  // Restores standard error when a test leaves early; after an explicit take() this does nothing.
  ~StderrToFile() { (void)take(); }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  // Restores standard error and gives what was written.
  std::string take() {
    // -1 marks an earlier take(), so the descriptor and the file are never closed twice.
    if (saved_ < 0) return {};
    // Flushed while descriptor 2 still points at the file, or buffered text would come out on the
    // restored standard error.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    std::string out;
    // The duplicated descriptor shares the file's offset, which the writes left at the end.
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
    std::fclose(file_);
    return out;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// espeak-ng's words at the given format, its quiet lead-in and tail cut off.
inline std::vector<float> spoken(const std::string& words, std::uint32_t rate, std::uint16_t channels) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<float>> made;
  static inference::testing::TempDir dir;
  // Held for the whole call, so two callers can neither make the same words twice nor pick the
  // same file stem.
  std::lock_guard lock(mutex);
  const std::string key = words + "@" + std::to_string(rate) + "x" + std::to_string(channels);
  if (auto found = made.find(key); found != made.end()) return found->second;
  // The cache's size serves as a file name: it grows with each new entry, and a failed attempt's
  // stem is simply used again.
  const std::string stem = std::to_string(made.size());
  const std::string wav = (dir / (stem + ".wav")).string();
  const std::string raw = (dir / (stem + ".f32")).string();
  if (inference::testing::run_program({"/usr/bin/espeak-ng", "-w", wav, words}) != 0 ||
      inference::testing::run_program({"/usr/bin/sox", wav, "-t", "raw", "-r", std::to_string(rate), "-c",
                                       std::to_string(channels), "-e", "floating-point", "-b", "32", raw}) != 0) {
    ADD_FAILURE() << "espeak-ng or sox failed for " << words;
    return {};
  }
  const std::string bytes = inference::testing::read_bytes(raw);
  // sox wrote headerless 32-bit floats with channels interleaved, so the byte count alone gives
  // the sample count.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  auto loud = [](float v) { return std::fabs(v) > 0.02F; };
  auto first = std::find_if(out.begin(), out.end(), loud);
  // base() of the reverse iterator points one past the last loud sample, an exclusive end.
  auto last = std::find_if(out.rbegin(), out.rend(), loud).base();
  // The cut must fall on whole frames, or the channels would swap. In stereo, a first loud index
  // of 7 gives 6, and an exclusive end of 9 gives 10.
  const std::size_t from = static_cast<std::size_t>(first - out.begin()) / channels * channels;
  const std::size_t to = (static_cast<std::size_t>(last - out.begin()) + channels - 1) / channels * channels;
  // With no loud sample, first is the end and last the beginning, so from is not below to and the
  // result is empty.
  std::vector<float> words_only = from < to ? std::vector<float>(out.begin() + from, out.begin() + std::min(to, out.size()))
                                            : std::vector<float>{};
  made[key] = words_only;
  return words_only;
}

struct Push {
  AudioSource source;
  std::size_t samples;
  std::int64_t at_us;
  // Lets a test tell a silent piece from captured audio without keeping the samples; 0 for an
  // empty push.
  float first;
};

// Records every push; pushes numbered in `failing` (from 0) fail.
class RecordingSession final : public StubSession {
 public:
  std::mutex mutex;
  std::vector<Push> pushes;
  std::vector<std::size_t> failing;
  std::size_t calls = 0;

  transcription::TranscriptionResult<void> push_audio(AudioSource source, std::span<const float> samples,
                                                      std::int64_t at_us) override {
    std::lock_guard lock(mutex);
    // The number is taken before the failure check, so a failing call uses one up: with failing =
    // {0}, the second call is number 1 and succeeds.
    const std::size_t n = calls++;
    if (std::find(failing.begin(), failing.end(), n) != failing.end())
      return std::unexpected(transcription::TranscriptionError::connection("the socket closed"));
    pushes.push_back({source, samples.size(), at_us, samples.empty() ? 0.0f : samples.front()});
    return {};
  }

  // Gives a copy in call order, which stays valid while later pushes grow the list.
  std::vector<Push> of(AudioSource source) {
    std::lock_guard lock(mutex);
    std::vector<Push> out;
    for (const auto& p : pushes)
      if (p.source == source) out.push_back(p);
    return out;
  }
};

// One source's capture as the capture worker leaves it.
struct FakeCapture {
  explicit FakeCapture(std::uint32_t rate, std::uint16_t channels, const Clock& clock, std::size_t capacity = 480'000)
      : source{std::make_shared<audio_capture::RingBuffer>(capacity),
               std::make_shared<std::atomic<std::uint32_t>>(rate), std::make_shared<std::atomic<std::uint16_t>>(channels),
               std::make_shared<audio_capture::JitterStats>(20'000, clock)} {}
  // Holds shared pointers, so a worker's copy sees a rate or channel count stored here later.
  LiveSource source;
  std::uint32_t rate() const { return source.sample_rate->load(); }
  std::uint16_t channels() const { return source.channels->load(); }
  void write(std::span<const float> samples) { source.ring->write(samples); }
};

class CleaningBench {
 public:
  CleaningBench(std::uint32_t rate = 16'000, std::uint16_t channels = 1)
      : mic(rate, channels, clock), loopback(rate, channels, clock) {}

  // Members are initialized in declaration order, so the clock has to stand before everything
  // built from it.
  ManualClock clock;
  Instant live_clock = clock.now();
  FakeCapture mic, loopback;
  std::shared_ptr<LiveMeters> meters = std::make_shared<LiveMeters>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ActivityClock> activity = std::make_shared<ActivityClock>(clock, live_clock);
  SharedSpans spans = std::make_shared<Guarded<SpeechSpans>>("speech spans");
  SharedTracker tracker = std::make_shared<Guarded<transcription::EndpointTracker>>("end-of-turn tracker");
  // Not owning: the session holds the object. Has to be declared before session, whose initializer
  // sets it; declared after, its own nullptr would overwrite that.
  RecordingSession* recorder = nullptr;
  SharedSession session = [this] {
    auto owned = std::make_unique<RecordingSession>();
    recorder = owned.get();
    return std::make_shared<Guarded<transcription::SessionPtr>>("live session", std::move(owned));
  }();
  // Null until with_echo_reference() is called.
  std::shared_ptr<EchoReference> echo;
  SharedEchoStats echo_stats = std::make_shared<Guarded<EchoStatsRecord>>("echo statistics");

  // Makes the echo reference from the system-audio capture.
  void with_echo_reference() {
    echo = std::make_shared<EchoReference>(loopback.source.sample_rate, loopback.source.channels, clock);
    echo->with_loopback_ring(loopback.source.ring);
  }

  std::int64_t now_us() const { return micros_since(clock, live_clock); }

  FakeCapture& capture(AudioSource source) { return source == AudioSource::Mic ? mic : loopback; }

  // Copies shared pointers, so later changes to flags and meters reach the worker, but the echo
  // pointer is taken as it is now. The clock goes in as a raw pointer, also as the sleeper, so the
  // bench must outlive the worker.
  LiveDspArgs args(AudioSource source, bool own_speech_gate = true) {
    LiveDspArgs a;
    a.source = source;
    a.own_speech_gate = own_speech_gate;
    a.capture = capture(source).source;
    a.live_clock = live_clock;
    a.meters = meters;
    a.stop = stop;
    a.paused = paused;
    a.activity = activity;
    a.spans = spans;
    a.tracker = tracker;
    a.session = session;
    a.echo_reference = echo;
    a.echo_stats = echo_stats;
    a.clock = &clock;
    a.sleeper = &clock;
    return a;
  }

  std::unique_ptr<LiveDspWorker> worker(AudioSource source, bool own_speech_gate = true) {
    return std::make_unique<LiveDspWorker>(load_vad(), args(source, own_speech_gate));
  }

  // Feeds each source its signal 20 ms at a time (silence once it runs out),
  // advancing the clock and ticking the given workers, for `ticks` ticks.
  struct Feed {
    LiveDspWorker* worker;
    AudioSource source;
    // A view only: the caller keeps the samples alive. An empty one feeds pure silence.
    std::span<const float> signal;
    // Stays in the feed, so a second run() goes on where the first stopped.
    std::size_t at = 0;
  };
  void run(std::vector<Feed>& feeds, std::size_t ticks) {
    for (std::size_t t = 0; t < ticks; ++t) {
      // Advanced once for all feeds, so their batches in one tick carry the same time.
      clock.advance(kCleaningTick);
      for (auto& f : feeds) {
        FakeCapture& cap = capture(f.source);
        // A fiftieth of a second in interleaved samples: 48,000 Hz stereo gives 960 * 2 = 1,920. A
        // channel count of 0 is taken as 1.
        const std::size_t n = std::size_t(cap.rate()) / 50 * std::max<std::uint16_t>(cap.channels(), 1);
        std::vector<float> block(n, 0.0f);
        for (std::size_t i = 0; i < n && f.at < f.signal.size(); ++i) block[i] = f.signal[f.at++];
        cap.write(block);
        f.worker->tick();
      }
    }
  }
};

// Silence, then the words, then silence, at the capture's format.
inline std::vector<float> speech_between(double lead_s, const std::vector<float>& words, double tail_s,
                                         std::uint32_t rate, std::uint16_t channels) {
  // Truncated to whole frames before multiplying by the channels, so the words start on a frame:
  // 1.5 s at 16 kHz mono is 24,000 zeros. The words must already be in this format.
  std::vector<float> out(std::size_t(lead_s * rate) * channels, 0.0f);
  out.insert(out.end(), words.begin(), words.end());
  out.resize(out.size() + std::size_t(tail_s * rate) * channels, 0.0f);
  return out;
}

}  // namespace bv::live::testing
