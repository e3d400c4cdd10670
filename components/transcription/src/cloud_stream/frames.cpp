/*
 * Turns the bytes a server sends into whole WebSocket messages and control frames. Bytes enter
 * through prepare and commit, or append, which does both; next parses what lies between start_ and
 * end_. It moves start_ only once a frame has arrived whole, so an incomplete one is simply parsed
 * again on a later call. Fragments gather in message_, while control frames between them are
 * handed out at once. The first protocol error is kept in failed_ and repeated by every later
 * call.
 */
#include "cloud_stream/frames.hpp"

#include <cstring>
#include <utility>

#include "cloud_stream/utf8.hpp"
#include "transcription/cloud_stream/stream.hpp"

namespace bv::transcription::cloud_stream {

namespace {

constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// Codes such as 1005, 1006 and 1015 only describe a closing locally and may not travel in a frame,
// so they count as invalid here.
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

Incoming error(std::string text) { return {Incoming::Kind::Error, std::move(text), std::nullopt}; }

}  // namespace

void FrameReader::compact() {
  if (start_ == 0) return;
  // The old and new places may overlap, which memmove allows and memcpy does not.
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

// May move or reallocate the buffer, so spans and pointers taken earlier are void afterwards. The
// room returned can be larger than n.
std::span<std::uint8_t> FrameReader::prepare(std::size_t n) {
  if (start_ == end_) {
    start_ = end_ = 0;
    // A buffer grown for one large message is not kept for the rest of the stream.
    if (buf_.size() > (1u << 20) && n <= (1u << 20)) {
      buf_.clear();
      buf_.shrink_to_fit();
    }
  }
  // Unread bytes are moved to the front before the buffer grows. With a size of 16384, start_
  // 16000 and end_ 16200, a request for 16384 leaves 200 bytes in front and grows the buffer to
  // 16584.
  if (buf_.size() - end_ < n) {
    compact();
    if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

// n must not exceed the room the last prepare gave, and those bytes must already be written.
void FrameReader::commit(std::size_t n) { end_ += n; }

void FrameReader::append(std::span<const std::uint8_t> bytes) {
  std::span<std::uint8_t> room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

Incoming FrameReader::next() {
  if (failed_) return error(*failed_);
  auto fail = [this](std::string text) {
    failed_ = text;
    return error(std::move(text));
  };
  auto deliver = [&](std::string whole) -> Incoming {
    if (!message_is_text_) return {Incoming::Kind::Binary, std::move(whole), std::nullopt};
    // UTF-8 is checked on the joined message, because a fragment may end in the middle of a
    // character.
    if (auto bad = utf8_error_offset(whole)) return fail("text message: " + utf8_error_text(*bad));
    return {Incoming::Kind::Text, std::move(whole), std::nullopt};
  };
  for (;;) {
    const std::uint8_t* p = buf_.data() + start_;
    const std::size_t have = end_ - start_;
    if (have < 2) return {};
    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t opcode = p[0] & 0x0F;
    if ((p[0] & 0x70) != 0) return fail("a reserved bit is set in a frame header");
    if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose && opcode != kPing &&
        opcode != kPong) {
      return fail("unknown opcode " + std::to_string(opcode));
    }
    if ((p[1] & 0x80) != 0) return fail("the server sent a masked frame");
    std::uint64_t len = p[1] & 0x7F;
    std::size_t header = 2;
    // 126 and 127 announce a longer length in the next 2 or 8 bytes, high byte first: 126 followed
    // by 0x01 0x00 means 256.
    if (len == 126) {
      if (have < 4) return {};
      len = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (len == 127) {
      if (have < 10) return {};
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      if (len >> 63) return fail("frame length has its most significant bit set");
      header = 10;
    }
    const bool control = opcode >= kClose;
    if (control) {
      // Control frames may come between the fragments of a message, so they skip the in_message_
      // rules and leave message_ alone.
      if (!fin) return fail("fragmented control frame");
      if (len > 125) return fail("control frame too big (" + std::to_string(len) + " bytes)");
    } else {
      if (len > kMaxFrameBytes) {
        return fail("space limit exceeded: frame of " + std::to_string(len) + " bytes, at most " +
                    std::to_string(kMaxFrameBytes));
      }
      if (opcode == kContinuation && !in_message_) return fail("continuation frame without a message to continue");
      if (opcode != kContinuation && in_message_) return fail("a new message began inside a fragmented one");
      // Counts the fragments already joined, so a long run of small continuation frames meets the
      // same limit as one large frame.
      const std::uint64_t total = (in_message_ ? message_.size() : 0) + len;
      if (total > kMaxMessageBytes) {
        return fail("space limit exceeded: message of more than " + std::to_string(kMaxMessageBytes) + " bytes");
      }
    }
    // have is at least header here, so the subtraction cannot wrap. Nothing has been consumed yet,
    // and the next call starts again at this header.
    if (have - header < len) return {};
    const char* payload = reinterpret_cast<const char*>(p + header);
    const std::size_t n = static_cast<std::size_t>(len);
    // payload still points at valid bytes after this, since only prepare moves the buffer; each
    // path below copies them out first.
    start_ += header + n;

    if (control) {
      if (opcode == kPing) return {Incoming::Kind::Ping, std::string(payload, n), std::nullopt};
      if (opcode == kPong) return {Incoming::Kind::Pong, std::string(payload, n), std::nullopt};
      if (n == 0) return {Incoming::Kind::Close, {}, std::nullopt};
      if (n == 1) return fail("close frame with a one-byte payload");
      // The code is big-endian: 0x03 0xE8 is 1000. The rest of the payload is the reason.
      const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                   static_cast<std::uint8_t>(payload[1]));
      if (!valid_close_code(code)) return fail("invalid close code " + std::to_string(code));
      std::string reason(payload + 2, n - 2);
      if (auto bad = utf8_error_offset(reason)) return fail("close reason: " + utf8_error_text(*bad));
      return {Incoming::Kind::Close, std::move(reason), code};
    }

    if (opcode != kContinuation) {
      message_is_text_ = opcode == kText;
      // A whole message in one frame, the usual case, is taken without a second copy.
      if (fin) return deliver(std::string(payload, n));
      in_message_ = true;
      message_.clear();
    }
    message_.append(payload, n);
    // The next fragment may already be buffered, so parsing goes on before more input is asked
    // for.
    if (!fin) continue;
    in_message_ = false;
    return deliver(std::exchange(message_, {}));
  }
}

}  // namespace bv::transcription::cloud_stream
