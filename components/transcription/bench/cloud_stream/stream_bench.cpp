// Client CPU per message on a cloud stream over loopback TLS: one 20 ms audio
// message (640 bytes) sent and one short transcript text received. The fake
// vendor runs in its own process, so the process CPU time is the client's.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "fake_vendor.hpp"
#include "transcription/cloud_stream/stream.hpp"

namespace bv::transcription::cloud_stream {
namespace {

// Microseconds of user and of system CPU this process has used.
std::pair<double, double> cpu_split() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(u.ru_utime), us(u.ru_stime)};
}

void BM_CloudStreamAudioAndTranscript(benchmark::State& state) {
  testing::FakeVendor server(
      R"({"connections":[{"actions":[{"reply_each":"{\"type\":\"Results\",\"transcript\":\"hello there\"}"}]}]})");
  auto stream = testing::open_test_stream(server, CloudVendor::Deepgram);
  if (!stream) {
    state.SkipWithError(stream.error().message().c_str());
    return;
  }
  const std::vector<std::uint8_t> audio(640, 0x11);
  std::size_t received = 0;
  const auto [user0, sys0] = cpu_split();
  for (auto _ : state) {
    if (!send_binary(*stream, audio)) {
      state.SkipWithError("send failed");
      return;
    }
    auto text = testing::read_until_message(*stream);
    if (!text || !*text) {
      state.SkipWithError("no transcript came back");
      return;
    }
    received += (*text)->size();
  }
  const auto [user1, sys1] = cpu_split();
  state.SetItemsProcessed(state.iterations());
  // The kernel's share: loopback TCP runs the peer's receive path in the sender's time.
  state.counters["user_us"] = benchmark::Counter(user1 - user0, benchmark::Counter::kAvgIterations);
  state.counters["sys_us"] = benchmark::Counter(sys1 - sys0, benchmark::Counter::kAvgIterations);
  state.counters["bytes_in"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CloudStreamAudioAndTranscript)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bv::transcription::cloud_stream
