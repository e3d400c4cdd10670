// The failover's two costs on the live road: the caller's push of one 20 ms
// chunk (a copy and a channel send), and one tier switch that replays a full
// 30 s window of both sources (drain, sort, scratch window, pushes, put back).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "failover/supervisor.hpp"
#include "transcription/failover/failover.hpp"

namespace bv::transcription {
namespace {

// A tier session that counts what it is given. With `echo`, every push puts
// one event on its channel, so the supervisor never waits for events and
// keeps up with the caller.
class CountingSession final : public TranscriptionSession {
 public:
  explicit CountingSession(bool echo) : echo_(echo) {
    auto [sender, receiver] = make_event_channel();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  TranscriptionResult<void> push_audio(AudioSource source, std::span<const float> samples, std::int64_t) override {
    samples_ += samples.size();
    if (echo_) (void)sender_->send(TranscriptEvent::end_of_utterance(source));
    return {};
  }
  TranscriptionResult<void> set_key_terms(std::vector<KeyTerm>) override { return {}; }
  EventReceiver& events() override { return *receiver_; }
  TranscriptionResult<SessionTotals> finish() && override {
    return SessionTotals{static_cast<double>(samples_) / 16000.0, 0};
  }
  void set_cloud_allowed(bool) override {}
  double cloud_seconds() const override { return 0.0; }

 private:
  bool echo_;
  std::uint64_t samples_ = 0;
  std::optional<EventSender> sender_;
  std::optional<EventReceiver> receiver_;
};

class CountingProvider final : public TranscriptionProvider {
 public:
  CountingProvider(bool local, bool echo) : local_(local), echo_(echo) {}
  TranscriptionResult<SessionPtr> start_session(SessionConfig) override {
    return std::make_unique<CountingSession>(echo_);
  }
  bool is_local() const override { return local_; }

 private:
  bool local_;
  bool echo_;
};

const std::vector<float> kTwentyMs(320, 0.1f);

void BM_FailoverPushAudio20ms(benchmark::State& state) {
  FailoverTranscriptionProvider provider({std::make_shared<CountingProvider>(true, true)});
  auto session = provider.start_session(SessionConfig{{AudioSource::Mic}, {}, {}, {}});
  if (!session) {
    state.SkipWithError("the tier did not open");
    return;
  }
  std::int64_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize((*session)->push_audio(AudioSource::Mic, kTwentyMs, at));
    at += 20'000;
  }
  (void)finish_session(std::move(*session));
}
// A bounded run: the supervisor drains at its own pace behind the caller.
BENCHMARK(BM_FailoverPushAudio20ms)->Iterations(200'000)->Repetitions(5)->ReportAggregatesOnly(true);

// One switch from a failed cloud tier to a local tier (Arg 1: replays 30 s a
// source) or to a cloud tier (Arg 0: replays 8 s a source through the scratch
// window), with 30 s of 20 ms chunks held for each of the two sources.
void BM_FailoverSwitchWithFullReplay(benchmark::State& state) {
  const bool to_local = state.range(0) == 1;
  auto tiers = std::make_shared<const std::vector<ProviderPtr>>(std::vector<ProviderPtr>{
      std::make_shared<CountingProvider>(false, false), std::make_shared<CountingProvider>(to_local, false)});
  for (auto _ : state) {
    state.PauseTiming();
    auto [events, receiver] = make_event_channel();
    auto [commands_sender, commands] = bv::make_channel<FailoverCommand>();
    FailoverSupervisor s(tiers, 0, std::make_unique<CountingSession>(false), SessionConfig{}, std::move(commands),
                         std::move(events), std::make_shared<std::atomic<double>>(0.0), std::nullopt,
                         FailoverTime::system());
    for (std::int64_t at = 0; at < 30'000'000; at += 20'000) {
      s.replay.push(AudioSource::Mic, kTwentyMs, at);
      s.replay.push(AudioSource::Loopback, kTwentyMs, at + 7'000);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(failover_switch_tier(s, "provider error: bench", true));
    state.PauseTiming();
    benchmark::DoNotOptimize(receiver.try_recv());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FailoverSwitchWithFullReplay)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bv::transcription
