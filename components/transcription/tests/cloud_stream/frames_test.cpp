/*
 * Feeds hand-built server frames to a FrameReader and checks what next() gives back. frame() and
 * header64() build the bytes, feed() appends them, and each next() takes one result: a whole
 * message, a control frame, an error, or NeedMore while something is unfinished. Bytes and results
 * need not line up, so the tests append partial frames, several frames at once, and headers whose
 * payload does not follow.
 */
#include "cloud_stream/frames.hpp"

#include <gtest/gtest.h>

#include "transcription/cloud_stream/stream.hpp"

namespace bv::transcription::cloud_stream {
namespace {
namespace BV_UNITY_ID {

using Kind = Incoming::Kind;

// A server frame: never masked.
std::string frame(std::uint8_t first, std::string_view payload) {
  // The first byte holds the final-fragment bit 0x80 and the opcode in its low four bits: 0x81 is
  // a whole text message, 0x01 its first fragment, 0x00 a middle and 0x80 the last continuation.
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  // The shortest of three length forms is used. Up to 125 the length is the second byte itself,
  // while 126 and 127 announce a longer field.
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    // Two bytes follow, high byte first: 300 becomes 126, 0x01, 0x2C.
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    // Eight bytes follow, high byte first: 70000 ends in 0x01, 0x11, 0x70 after five zero bytes.
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  return f + std::string(payload);
}

// Only the header of a frame that claims `len` payload bytes.
std::string header64(std::uint8_t first, std::uint64_t len) {
  // Uses the 64-bit form for small lengths too, so a test can claim a size without building the
  // payload.
  std::string f{static_cast<char>(first), static_cast<char>(127)};
  for (int i = 7; i >= 0; --i) f += static_cast<char>((len >> (8 * i)) & 0xFF);
  return f;
}

void feed(FrameReader& r, std::string_view bytes) {
  r.append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(FrameReader, KeepsAPartlyReceivedFrameUntilItIsWhole) {
  const std::string payload(300, 'q');  // a 16-bit length field
  const std::string bytes = frame(0x81, payload) + frame(0x82, "tail");
  FrameReader r;
  // One byte at a time: nothing is lost between the pieces.
  for (std::size_t i = 0; i + 1 < frame(0x81, payload).size(); ++i) {
    feed(r, bytes.substr(i, 1));
    ASSERT_EQ(r.next().kind, Kind::NeedMore) << i;
  }
  // The frame is 4 header bytes and 300 payload bytes. The loop fed 303 of them, so this piece
  // brings the last one together with the whole second frame.
  feed(r, bytes.substr(frame(0x81, payload).size() - 1));
  Incoming text = r.next();
  EXPECT_EQ(text.kind, Kind::Text);
  EXPECT_EQ(text.payload, payload);
  Incoming binary = r.next();
  EXPECT_EQ(binary.kind, Kind::Binary);
  EXPECT_EQ(binary.payload, "tail");
  EXPECT_EQ(r.next().kind, Kind::NeedMore);
}

TEST(FrameReader, PutsFragmentsTogetherAndLetsControlFramesThrough) {
  FrameReader r;
  feed(r, frame(0x01, "hel") + frame(0x89, "p!") + frame(0x00, "lo ") + frame(0x80, "world"));
  // The ping arrived between two fragments and comes out first, because the text is not complete
  // until the final continuation.
  Incoming ping = r.next();
  EXPECT_EQ(ping.kind, Kind::Ping);
  EXPECT_EQ(ping.payload, "p!");
  Incoming text = r.next();
  EXPECT_EQ(text.kind, Kind::Text);
  EXPECT_EQ(text.payload, "hello world");
  // A 64-bit length field, and a binary message in two fragments.
  const std::string big(70000, 'b');
  feed(r, frame(0x02, big) + frame(0x80, "!"));
  Incoming binary = r.next();
  EXPECT_EQ(binary.kind, Kind::Binary);
  EXPECT_EQ(binary.payload, big + "!");
}

TEST(FrameReader, ReadsCloseFramesWithAndWithoutPayload) {
  FrameReader r;
  // 0x03E8 is 1000, high byte first. The literal is split because "b" is a hex digit and would be
  // read as part of the escape before it.
  feed(r, frame(0x88, std::string("\x03\xE8", 2) + "bye"));
  Incoming with = r.next();
  EXPECT_EQ(with.kind, Kind::Close);
  EXPECT_EQ(with.close_code, 1000);
  EXPECT_EQ(with.payload, "bye");
  feed(r, frame(0x88, ""));
  Incoming without = r.next();
  EXPECT_EQ(without.kind, Kind::Close);
  // A close without payload has no code, which the caller can tell from a code that was sent.
  EXPECT_FALSE(without.close_code.has_value());
}

TEST(FrameReader, RefusesWhatTheProtocolForbids) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error_part;
  };
  // The first byte carries most faults: 0xC1 is 0x81 with the bit 0x40 set, 0x83 has opcode 3 and
  // 0x8B has opcode 11. In the masked row the second byte 0x81 is the mask bit plus length 1. The
  // code 0x03ED is 1005. In "ok\xC3" the bad sequence starts at byte 2, counted from 0.
  const std::vector<Case> cases = {
      {"reserved bit", frame(0xC1, "x"), "reserved bit"},
      {"reserved data opcode", frame(0x83, "x"), "unknown opcode 3"},
      {"reserved control opcode", frame(0x8B, ""), "unknown opcode 11"},
      {"masked server frame", std::string("\x81\x81\x01\x02\x03\x04x", 7), "masked"},
      {"close with one byte", frame(0x88, "\x03"), "one-byte"},
      {"close with a reserved code", frame(0x88, std::string("\x03\xED", 2)), "invalid close code 1005"},
      {"close reason not UTF-8", frame(0x88, std::string("\x03\xE8\xFF", 3)), "close reason"},
      {"fragmented ping", frame(0x09, "x"), "fragmented control frame"},
      {"control frame over 125 bytes", frame(0x89, std::string(126, 'p')), "control frame too big"},
      {"continuation without a start", frame(0x80, "x"), "continuation frame without"},
      {"new message inside a fragmented one", frame(0x01, "a") + frame(0x81, "b"), "new message began"},
      {"text not UTF-8", frame(0x81, "ok\xC3"), "invalid UTF-8 sequence at byte 2"},
      {"length with the top bit", header64(0x82, 1ull << 63), "most significant bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameReader r;
    feed(r, c.bytes);
    // One call is enough even for the row with two frames: an unfinished fragment gives no result
    // of its own, so the call goes on to the frame at fault.
    Incoming got = r.next();
    ASSERT_EQ(got.kind, Kind::Error);
    EXPECT_NE(got.payload.find(c.error_part), std::string::npos) << got.payload;
    // The reader stays failed.
    feed(r, frame(0x81, "later"));
    EXPECT_EQ(r.next().kind, Kind::Error);
  }
}

TEST(FrameReader, EnforcesTheLimitsOnTheHeaderBeforeThePayloadArrives) {
  FrameReader big_frame;
  // Only ten header bytes are fed, so the refusal can rest on nothing but the claimed length.
  feed(big_frame, header64(0x82, kMaxFrameBytes + 1));
  Incoming frame_error = big_frame.next();
  ASSERT_EQ(frame_error.kind, Kind::Error);
  EXPECT_NE(frame_error.payload.find("space limit exceeded"), std::string::npos);

  // Frames of exactly the frame limit are taken until the message limit is passed.
  FrameReader endless;
  const std::string chunk(kMaxFrameBytes, 'a');
  feed(endless, frame(0x01, chunk));
  // With a frame limit of 16 MiB and a message limit of 64 MiB the loop runs three times, at 16,
  // 32 and 48 MiB, and leaves four full fragments in the reader.
  for (std::size_t total = kMaxFrameBytes; total < kMaxMessageBytes; total += kMaxFrameBytes) {
    ASSERT_EQ(endless.next().kind, Kind::NeedMore);
    feed(endless, frame(0x00, chunk));
  }
  EXPECT_EQ(endless.next().kind, Kind::NeedMore);  // exactly 64 MiB so far, still unfinished
  // One more claimed byte passes the message limit, although that byte itself is not fed.
  feed(endless, header64(0x00, 1));
  Incoming message_error = endless.next();
  ASSERT_EQ(message_error.kind, Kind::Error);
  EXPECT_NE(message_error.payload.find("space limit exceeded"), std::string::npos);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::cloud_stream
