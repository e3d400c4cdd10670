/*
 * Opens a TCP connection and hands back a blocking socket with its options set. connect_tcp gets
 * candidate addresses from resolve, either by name or from a matching connect_to entry, and passes
 * them in order to connect_one until one succeeds. TcpSocket owns the descriptor throughout, so an
 * early error return closes it. Failures come back as values carrying the system's or the
 * resolver's error text.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "cloud_stream/socket_options.hpp"
#include "transcription/cloud_stream/stream.hpp"

namespace bv::transcription::cloud_stream {

// Closes the descriptor held so far, then leaves the source at -1 so that its destructor does not
// close the one taken over.
TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int err) { return std::system_category().message(err); }

// Splits the milliseconds into the two timeval fields: 1500 ms becomes 1 s and 500000 us. Zero
// makes the socket wait without limit.
std::optional<std::string> set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return os_error_text(errno);
  return std::nullopt;
}

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The resolver's answer, or its error text.
std::expected<AddrList, std::string> resolve(const std::string& host, std::uint16_t port, bool numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // EAI_SYSTEM means the reason is in errno; gai_strerror describes the other codes.
  if (rc != 0) return std::unexpected(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(rc)));
  return AddrList(found);
}

// One attempt, bounded by `timeout`; the socket or the attempt's error text.
std::expected<TcpSocket, std::string> connect_one(const addrinfo& a, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect can return at once with EINPROGRESS and poll can bound the wait.
  TcpSocket s(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
  if (s.fd() < 0) return std::unexpected(os_error_text(errno));
  if (::connect(s.fd(), a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
    pollfd pfd{s.fd(), POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(os_error_text(errno));
    if (rc == 0) return std::unexpected(os_error_text(ETIMEDOUT));
    // Poll also reports a refused connection as ready, so SO_ERROR is needed to tell success from
    // failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error_text(errno));
    if (err != 0) return std::unexpected(os_error_text(err));
  }
  // Back to blocking mode, where the send and receive timeouts set by connect_tcp take effect.
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
  return s;
}

}  // namespace

TranscriptionResult<TcpSocket> connect_tcp(std::string_view host_view, std::uint16_t port,
                                           const CloudStreamOptions& options) {
  const std::string host(host_view);
  auto failed = [&](const std::string& why) {
    return std::unexpected(TranscriptionError::connection("TCP connect to " + host + ": " + why));
  };
  std::vector<AddrList> lists;
  const ConnectTo* redirect = nullptr;
  for (const ConnectTo& c : options.connect_to) {
    // With several entries for the same host and port, the last one wins.
    if (c.port == port && c.host == host) redirect = &c;
  }
  if (redirect) {
    for (const ConnectTo::Address& a : redirect->addresses) {
      auto found = resolve(a.ip, a.port, true);
      // One unusable address fails the whole call before any connection is tried.
      if (!found) return failed(found.error());
      lists.push_back(std::move(*found));
    }
  } else {
    auto found = resolve(host, port, false);
    if (!found) return failed(found.error());
    lists.push_back(std::move(*found));
  }

  std::optional<std::string> last_error;
  for (const AddrList& list : lists) {
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
      // The timeout applies per address: with 5 s and three silent addresses, the call can take 15
      // s.
      auto socket = connect_one(*a, options.connect_timeout);
      if (!socket) {
        last_error = socket.error();
        continue;
      }
      const int on = 1;
      if (::setsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        return std::unexpected(TranscriptionError::connection("set_nodelay: " + os_error_text(errno)));
      }
      if (auto e = set_socket_timeout(socket->fd(), SO_RCVTIMEO, options.handshake_timeout)) {
        return std::unexpected(TranscriptionError::connection("set_read_timeout: " + *e));
      }
      if (auto e = set_socket_timeout(socket->fd(), SO_SNDTIMEO, options.send_timeout)) {
        return std::unexpected(TranscriptionError::connection("set_write_timeout: " + *e));
      }
      return std::move(*socket);
    }
  }
  // The text is from the last attempt; "no address" remains when the matching redirect lists none.
  return failed(last_error.value_or("no address"));
}

}  // namespace bv::transcription::cloud_stream
