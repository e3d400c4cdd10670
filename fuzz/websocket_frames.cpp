// The WebSocket frame reader of the cloud speech streams over bytes from the
// server, fed in pieces whose sizes the input's first byte sets. Every text
// message and close reason is valid UTF-8, a close code is one a peer may
// send, an error is final, and the reader never hands out more payload than
// it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/utf8.hpp"
#include "cloud_stream/frames.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::transcription::cloud_stream;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  FrameReader reader;
  std::size_t handed_out = 0;
  bool failed = false;
  while (!rest.empty()) {
    const std::size_t n = std::min(piece, rest.size());
    reader.append(rest.first(n));
    rest = rest.subspan(n);
    for (;;) {
      Incoming in = reader.next();
      if (in.kind == Incoming::Kind::NeedMore) {
        BV_FUZZ_CHECK(!failed);
        break;
      }
      if (in.kind == Incoming::Kind::Error) {
        failed = true;
        break;
      }
      BV_FUZZ_CHECK(!failed);
      handed_out += in.payload.size();
      BV_FUZZ_CHECK(handed_out <= size);
      if (in.kind == Incoming::Kind::Text || in.kind == Incoming::Kind::Close)
        BV_FUZZ_CHECK(bv::is_valid_utf8(in.payload));
      if (in.close_code) BV_FUZZ_CHECK(in.kind == Incoming::Kind::Close && *in.close_code >= 1000);
    }
    if (failed) {
      BV_FUZZ_CHECK(reader.next().kind == Incoming::Kind::Error);
      break;
    }
  }
  return 0;
}
