#pragma once
// One secure WebSocket to a cloud speech service: TCP with its timeouts, TLS
// on OpenSSL against the system trust store, and our own client role of
// RFC 6455 (masked frames, fragmented messages reassembled, automatic pong,
// the close handshake, at most 64 MiB per message and 16 MiB per frame).
//
// All operations block on the calling thread. One worker thread owns a stream
// for its whole life; a stream is never shared. After the handshakes every
// read waits at most 50 ms for data, the tick of the worker's loop, and a
// frame that arrives in parts is kept across ticks, so a timed-out read never
// loses bytes. No error text carries the address's path or query or the
// credential; the host alone may appear.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "egress/ledger.hpp"
#include "transcription/cloud_stream/profile.hpp"
#include "transcription/error.hpp"

namespace bv::transcription::cloud_stream {

inline constexpr std::size_t kMaxMessageBytes = 64u << 20;
inline constexpr std::size_t kMaxFrameBytes = 16u << 20;
inline constexpr std::chrono::milliseconds kReadTick{50};

// Where a connection to (host, port) goes instead of the resolver's answer:
// numeric addresses, tried in this order. The TLS and HTTP host stay `host`.
struct ConnectTo {
  struct Address {
    std::string ip;  // numeric IPv4 or IPv6
    std::uint16_t port = 0;
  };
  std::string host;
  std::uint16_t port = 443;
  std::vector<Address> addresses;
};

// Handed in at construction by whoever builds the workers; never read from
// the environment or a file. The defaults are the product's.
struct CloudStreamOptions {
  // PEM roots that replace the system trust store; empty for the system's.
  std::string trust_roots_pem;
  std::vector<ConnectTo> connect_to;
  egress::EgressLedger* ledger = nullptr;  // the process's ledger when null
  const Clock* clock = nullptr;            // the system clock when null
  std::chrono::milliseconds connect_timeout{10'000};    // per address
  std::chrono::milliseconds handshake_timeout{10'000};  // without data, for TLS and the upgrade each
  // Bounds every write so that a peer that stops reading fails the send
  // instead of holding the worker.
  std::chrono::milliseconds send_timeout{10'000};
};

// A connected TCP socket; closed when dropped.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  TcpSocket(TcpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TcpSocket& operator=(TcpSocket&& o) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Resolves (host, port) with the system resolver (or the options' connect-to
// entry) and connects to the first address that answers, each attempt bounded
// by the connect timeout; TCP_NODELAY on and the handshake receive timeout set.
TranscriptionResult<TcpSocket> connect_tcp(std::string_view host, std::uint16_t port,
                                           const CloudStreamOptions& options);

struct ExtraHeader {
  std::string name;
  std::string value;
};

class CloudStream {
 public:
  struct Impl;
  explicit CloudStream(std::unique_ptr<Impl> impl);
  CloudStream(CloudStream&&) noexcept;
  CloudStream& operator=(CloudStream&&) noexcept;
  // Frees the TLS session and closes the socket at once: nothing is sent.
  ~CloudStream();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// TCP to `host` on port 443, TLS with `host` as server name and as the name
// the certificate must carry, then the upgrade: GET with the URL's path and
// query, the fixed headers, a fresh key and the one extra header. Nothing is
// retried here; on failure everything opened is released.
TranscriptionResult<CloudStream> open_stream(const StreamProfile& profile, std::string_view host,
                                             std::string_view checked_url, std::optional<ExtraHeader> extra,
                                             const CloudStreamOptions& options);

// The whole calling order of one connection as the profile says: the address
// checked against the profile's hosts, the bearer credential checked where the
// profile sends one, then open_stream to the matched host with the
// credential, unchanged, as the profile's one extra header. `credential` is
// not used by profiles that send no header.
TranscriptionResult<CloudStream> connect_stream(const StreamProfile& profile, std::string_view url,
                                                std::string_view credential, const CloudStreamOptions& options);

// One read: a text message, a binary message that is valid UTF-8, or nothing
// when no whole message came within the tick (pings and pongs also give
// nothing; a ping is answered at once). A close from the server gives a
// Connection error in the profile's wording.
TranscriptionResult<std::optional<std::string>> read_text(CloudStream& stream);

// One text message, framed, masked, written and flushed before returning.
TranscriptionResult<void> send_text(CloudStream& stream, std::string_view text);
// One binary message (Deepgram's audio).
TranscriptionResult<void> send_binary(CloudStream& stream, std::span<const std::uint8_t> bytes);

// A close message with no code and no reason; errors are ignored. Later
// sends fail.
void close_stream(CloudStream& stream);

}  // namespace bv::transcription::cloud_stream
