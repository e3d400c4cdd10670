// The receiving hot path without the network: one short transcript frame
// taken out of the buffer and checked as UTF-8, and a 70 kB one.
#include <benchmark/benchmark.h>

#include <cstring>

#include "cloud_stream/frames.hpp"

namespace bv::transcription::cloud_stream {
namespace {

std::string text_frame(const std::string& payload) {
  std::string f{static_cast<char>(0x81)};
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  }
  return f + payload;
}

void BM_FrameReaderText(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string frame = text_frame(payload);
  FrameReader reader;
  for (auto _ : state) {
    auto room = reader.prepare(16 * 1024 > frame.size() ? 16 * 1024 : frame.size());
    std::memcpy(room.data(), frame.data(), frame.size());
    reader.commit(frame.size());
    Incoming in = reader.next();
    benchmark::DoNotOptimize(in.payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FrameReaderText)->Arg(50)->Arg(70000);

}  // namespace
}  // namespace bv::transcription::cloud_stream
