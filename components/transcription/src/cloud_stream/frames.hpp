#pragma once
// The receiving half of our RFC 6455 client role: a byte buffer that the
// connection fills and a parser that takes whole frames out of it. A frame
// that has arrived only in part stays in the buffer until the rest comes, so a
// read that times out never loses bytes. Limits are checked on the frame
// header, before its payload is waited for, so memory stays bounded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bv::transcription::cloud_stream {

struct Incoming {
  enum class Kind { NeedMore, Text, Binary, Ping, Pong, Close, Error };
  Kind kind = Kind::NeedMore;
  std::string payload;                    // message bytes, ping or pong payload, close reason, error text
  std::optional<std::uint16_t> close_code;  // none for a close frame without a payload
};

class FrameReader {
 public:
  // Writable room of at least `n` bytes after the buffered ones.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  void append(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> buffered() const { return {buf_.data() + start_, end_ - start_}; }
  void consume(std::size_t n) { start_ += n; }

  // The next message or control frame; NeedMore when the buffer holds no
  // whole one. After an Error the reader stays failed.
  Incoming next();

 private:
  void compact();

  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  // A fragmented message being put together.
  bool in_message_ = false;
  bool message_is_text_ = false;
  std::string message_;
  std::optional<std::string> failed_;
};

}  // namespace bv::transcription::cloud_stream
