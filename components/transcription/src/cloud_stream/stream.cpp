/*
 * Opens and runs one client WebSocket over TLS on a blocking socket. connect_stream checks the
 * address and credential, then open_stream goes through TCP, TLS and the HTTP upgrade in that
 * order. Afterwards read_text takes messages from the FrameReader and answers pings and closes,
 * while the send functions and close_stream write masked frames through Impl::send_frame. All of
 * them share Impl::state, which leaves Active once and never returns to it. A stream has no lock,
 * so its calls must not overlap.
 */
#include "transcription/cloud_stream/stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/base64.hpp"
#include "cloud_stream/frames.hpp"
#include "cloud_stream/socket_options.hpp"
#include "cloud_stream/utf8.hpp"
#include "transcription/cloud_stream/checks.hpp"

namespace bv::transcription::cloud_stream {

namespace {

// --- The socket under TLS ---------------------------------------------------
// Our own BIO over the blocking socket: writes never raise SIGPIPE on a peer
// that went away, and a receive or send timeout is told apart from a failure.
struct SocketIo {
  // Copied from the TcpSocket that sits beside it in Impl; nothing here closes it.
  int fd = -1;
  // Reset with timed_out before each TLS call, so that both describe that call alone.
  int last_errno = 0;
  bool timed_out = false;
};

// One send or receive; a timeout marks the BIO for a retry in that direction.
template <typename Call>
int socket_call(BIO* b, Call call, void (*set_retry)(BIO*)) {
  // The data pointer is the SocketIo that open_stream attached to the BIO.
  auto* io = static_cast<SocketIo*>(BIO_get_data(b));
  // A retry flag left from an earlier timeout would make OpenSSL take a real failure for a wait.
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = call(io->fd);
    // A receive of 0 means the peer ended the connection, and OpenSSL is told so by the same 0.
    if (n >= 0) return static_cast<int>(n);
    // A signal interrupted the call before anything was moved, so it is simply made again.
    if (errno == EINTR) continue;
    io->last_errno = errno;
    // On a blocking socket this means that SO_RCVTIMEO or SO_SNDTIMEO ran out.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      io->timed_out = true;
      set_retry(b);
    }
    return -1;
  }
}

void set_retry_write(BIO* b) { BIO_set_retry_write(b); }
void set_retry_read(BIO* b) { BIO_set_retry_read(b); }

int bio_write(BIO* b, const char* data, int len) {
  return socket_call(
      b, [&](int fd) { return ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL); }, set_retry_write);
}

int bio_read(BIO* b, char* out, int len) {
  return socket_call(b, [&](int fd) { return ::recv(fd, out, static_cast<std::size_t>(len), 0); }, set_retry_read);
}

// Writes go straight to the socket, so a flush has nothing to do, yet it must report success or
// the TLS handshake fails. Other commands get 0.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  // Made once for the process and never freed, since live BIOs refer to it. If it cannot be made
  // it stays null, and open_stream reports a set-up failure.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cloud stream socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

// The texts OpenSSL queued on this thread, reasons only (they name no peer data).
std::string openssl_queue_text() {
  std::string text;
  // Each call takes one entry off the queue, so the queue is empty afterwards.
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    text += reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return text;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The error text of a failed TLS call.
std::string tls_error_text(SSL* ssl, int ret, const SocketIo& io) {
  // Must run before the queue is drained, because SSL_get_error looks at the queue to tell the
  // kind of failure.
  const int kind = SSL_get_error(ssl, ret);
  std::string queued = openssl_queue_text();
  if (kind == SSL_ERROR_ZERO_RETURN) return "the server ended the TLS session without a close message";
  // With nothing queued the saved errno explains the failure. If that is 0 no socket call failed,
  // as when the peer just went away.
  if (kind == SSL_ERROR_SYSCALL && queued.empty()) {
    return io.last_errno != 0 ? os_error_text(io.last_errno) : "the connection closed unexpectedly";
  }
  if (queued.empty()) queued = "TLS error " + std::to_string(kind);
  // Adds why a certificate was rejected, for example "certificate verify failed (certificate has
  // expired)".
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) queued += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
  return queued;
}

enum class IoStatus { Done, TimedOut, Failed };

struct IoResult {
  IoStatus status = IoStatus::Done;
  std::size_t bytes = 0;
  std::string error;  // when Failed
};

}  // namespace

// --- The stream ---------------------------------------------------------------

struct CloudStream::Impl {
  // After ClosedByUs, reading still works, so the server's last messages and its own close can
  // arrive. ClosedByServer and Terminated refuse both reading and sending.
  enum class State { Active, ClosedByUs, ClosedByServer, Terminated };

  // Members are destroyed in reverse order, so the TLS session goes before the SocketIo its BIO
  // points to and before the socket.
  TcpSocket socket;
  SocketIo io;
  std::unique_ptr<SSL_CTX, SslFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  CloseTextForm close_form = CloseTextForm::Plain;
  State state = State::Active;
  FrameReader reader;
  // Kept between frames so that its storage is reused; holds the last frame in masked form.
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 256> mask_pool{};
  // Starts at the end, so the first frame fills the pool. One filling serves 256 / 4 = 64 frames.
  std::size_t mask_used = mask_pool.size();

  IoResult read_some(std::span<std::uint8_t> into) {
    // Errors left on this thread by other OpenSSL work would otherwise be blamed on this read.
    ERR_clear_error();
    io.timed_out = false;
    io.last_errno = 0;
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl.get(), into.data(), into.size(), &n);
    if (ret == 1) return {IoStatus::Done, n, {}};
    const int kind = SSL_get_error(ssl.get(), ret);
    // Both conditions are needed: only a wait caused by the socket's timeout leaves the session
    // fit for another read. Any other outcome is reported as a failure.
    if ((kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) && io.timed_out) {
      ERR_clear_error();
      return {IoStatus::TimedOut, 0, {}};
    }
    return {IoStatus::Failed, 0, tls_error_text(ssl.get(), ret, io)};
  }

  IoResult write_all(std::span<const std::uint8_t> bytes) {
    ERR_clear_error();
    io.timed_out = false;
    io.last_errno = 0;
    std::size_t n = 0;
    const int ret = SSL_write_ex(ssl.get(), bytes.data(), bytes.size(), &n);
    // Partial writes are not enabled on the session, so success means that every byte was taken.
    if (ret == 1) return {IoStatus::Done, n, {}};
    // Part of the data may already be out, so both callers treat a timeout as the end of the
    // connection. The text is filled in for them to report.
    if (io.timed_out) {
      ERR_clear_error();
      return {IoStatus::TimedOut, 0, "timed out writing to the connection"};
    }
    return {IoStatus::Failed, 0, tls_error_text(ssl.get(), ret, io)};
  }

  bool next_mask(std::uint8_t key[4]) {
    if (mask_used + 4 > mask_pool.size()) {
      // Without random bytes the frame is not sent at all, rather than sent with a predictable
      // mask.
      if (RAND_bytes(mask_pool.data(), static_cast<int>(mask_pool.size())) != 1) return false;
      mask_used = 0;
    }
    std::memcpy(key, mask_pool.data() + mask_used, 4);
    mask_used += 4;
    return true;
  }

  // One whole frame, masked, written and flushed; the error text on failure.
  std::optional<std::string> send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    // 14 bytes is the longest header: 2 fixed, 8 of length and 4 of mask. The excess is cut off
    // below, once the real header length is known.
    out.resize(14 + n);
    std::uint8_t* p = out.data();
    std::size_t h = 0;
    // The top bit marks a final frame; messages are sent whole, never in fragments.
    p[h++] = static_cast<std::uint8_t>(0x80 | opcode);
    // The top bit of the second byte says the frame is masked, as a client's must be. A payload of
    // 200 bytes gives 0xFE, 0x00, 0xC8, with the length high byte first.
    if (n < 126) {
      p[h++] = static_cast<std::uint8_t>(0x80 | n);
    } else if (n <= 0xFFFF) {
      p[h++] = 0x80 | 126;
      p[h++] = static_cast<std::uint8_t>(n >> 8);
      p[h++] = static_cast<std::uint8_t>(n);
    } else {
      p[h++] = 0x80 | 127;
      for (int i = 7; i >= 0; --i) p[h++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
    }
    std::uint8_t key[4];
    // Nothing has been written yet, so the state stays Active.
    if (!next_mask(key)) return "no random bytes for the frame mask";
    std::memcpy(p + h, key, 4);
    h += 4;
    std::uint8_t* body = p + h;
    std::size_t i = 0;
    // Masks eight bytes at a time with the key laid out twice. Copying through memcpy permits any
    // alignment and gives the same bytes on either byte order.
    if (n >= 8) {
      std::uint64_t wide;
      std::uint8_t k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
      std::memcpy(&wide, k8, 8);
      for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, payload.data() + i, 8);
        w ^= wide;
        std::memcpy(body + i, &w, 8);
      }
    }
    // Takes the remainder, or all of a payload under 8 bytes. For 13 bytes it starts at index 8,
    // where 8 & 3 is 0, so the key continues in step.
    for (; i < n; ++i) body[i] = payload[i] ^ key[i & 3];
    out.resize(h + n);
    IoResult r = write_all(out);
    if (r.status != IoStatus::Done) {
      // The server may have received half a frame, after which another could not be told apart
      // from its rest, so the stream ends here.
      state = State::Terminated;
      return r.error;
    }
    return std::nullopt;
  }
};

// These members are defined after Impl because destroying the unique_ptr needs the complete type.
CloudStream::CloudStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CloudStream::CloudStream(CloudStream&&) noexcept = default;
CloudStream& CloudStream::operator=(CloudStream&&) noexcept = default;
CloudStream::~CloudStream() = default;

namespace {

constexpr std::size_t kMaxResponseHeaderBytes = 16 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// The fixed text that the WebSocket protocol has both sides append to the key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

TranscriptionError connection(std::string text) { return TranscriptionError::connection(std::move(text)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// The request target of a checked address: its path and query ("/" when it
// has no path). Refused, never altered, when a byte could change the request
// line: a control character, white space, "#" or anything beyond ASCII.
std::expected<std::string, std::string> request_target(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::unexpected("not a wss address");
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?");
  if (end == 0) return std::unexpected("the address has no host");
  std::string target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (target.front() == '?') target.insert(target.begin(), '/');
  for (const char c : target) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '#') {
      return std::unexpected("the path or query holds a character that cannot go on a request line");
    }
  }
  return target;
}

// CR and LF are refused because they would start a new header line. Tabs and bytes above 0x7F
// pass.
bool header_value_ok(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// The answer expected for a key: the SHA-1 digest of key and fixed text, 20 bytes, which base64
// makes 28 characters.
std::string accept_for(std::string_view key) {
  const std::string joined = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr) != 1) return {};
  return base64_encode(std::span<const std::uint8_t>(digest, len));
}

// Checks the server's answer to the upgrade; the client's error text on failure.
std::optional<std::string> check_response(std::string_view head, std::string_view key) {
  std::size_t eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  // Accepts "HTTP/1.1 101" with or without text after a space. The length test comes first, so the
  // digit test cannot run past the end of the line.
  if (status_line.substr(0, kVersion.size()) != kVersion || status_line.size() < kVersion.size() + 3 ||
      (status_line.size() > kVersion.size() + 3 && status_line[kVersion.size() + 3] != ' ') ||
      !std::all_of(status_line.begin() + kVersion.size(), status_line.begin() + kVersion.size() + 3,
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return "the server's answer is not an HTTP/1.1 response";
  }
  const std::string_view code = status_line.substr(kVersion.size(), 3);
  // Redirects are not followed; any status but 101 ends the attempt.
  if (code != "101") return "HTTP error: the server answered with status " + std::string(code);
  std::optional<std::string> upgrade, connection_header, accept;
  bool protocol = false, extensions = false;
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return "malformed header in the response";
    const std::string name = ascii_lower(line.substr(0, colon));
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (name == "upgrade") upgrade = std::string(value);
    // Repeated headers are joined, so "keep-alive" and "Upgrade" on two lines become
    // "keep-alive,Upgrade" and the token search below finds the second.
    if (name == "connection") connection_header = (connection_header ? *connection_header + "," : "") + std::string(value);
    if (name == "sec-websocket-accept") accept = std::string(value);
    if (name == "sec-websocket-protocol") protocol = true;
    if (name == "sec-websocket-extensions") extensions = true;
  }
  if (!upgrade || ascii_lower(*upgrade) != "websocket") return "missing or wrong \"Upgrade\" header";
  bool has_upgrade_token = false;
  if (connection_header) {
    std::string_view tokens = *connection_header;
    while (!tokens.empty() && !has_upgrade_token) {
      const std::size_t comma = tokens.find(',');
      has_upgrade_token = ascii_lower(trim_ows(tokens.substr(0, comma))) == "upgrade";
      tokens = comma == std::string_view::npos ? std::string_view{} : tokens.substr(comma + 1);
    }
  }
  if (!has_upgrade_token) return "missing or wrong \"Connection\" header";
  if (!accept) return "missing \"Sec-WebSocket-Accept\" header";
  // Shows that the answer was made for this request's key. The comparison is exact, as base64
  // distinguishes case.
  if (*accept != accept_for(key)) return "wrong \"Sec-WebSocket-Accept\" header";
  // The request offers neither a subprotocol nor an extension. An extension could also set the
  // reserved frame bits, which FrameReader refuses.
  if (protocol) return "the server chose a subprotocol that was not offered";
  if (extensions) return "the server chose an extension that was not offered";
  return std::nullopt;
}

TranscriptionResult<void> load_roots(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The memory BIO reads pem in place, so the string must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(connection("TLS connector setup: " + openssl_queue_text()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int ok = X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so ours is released whether or not the certificate was
    // added.
    X509_free(cert);
    if (ok != 1) return std::unexpected(connection("TLS connector setup: " + openssl_queue_text()));
    ++added;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) return std::unexpected(connection("TLS connector setup: no certificate in the trust roots"));
  return {};
}

}  // namespace

// Expects a host and address that check_profile_address has accepted. Each early return releases
// the socket and TLS objects through their owners.
TranscriptionResult<CloudStream> open_stream(const StreamProfile& profile, std::string_view host_view,
                                             std::string_view checked_url, std::optional<ExtraHeader> extra,
                                             const CloudStreamOptions& options) {
  const std::string host(host_view);
  auto socket = connect_tcp(host, 443, options);
  if (!socket) return std::unexpected(socket.error());

  auto impl = std::make_unique<CloudStream::Impl>();
  impl->socket = std::move(*socket);
  // The descriptor is taken after the move, from the socket that now lives in impl.
  impl->io.fd = impl->socket.fd();
  impl->close_form = profile.close_form;

  // TLS client context and session.
  ERR_clear_error();
  auto setup_failed = [] { return std::unexpected(connection("TLS connector setup: " + openssl_queue_text())); };
  impl->ctx.reset(SSL_CTX_new(TLS_method()));
  if (!impl->ctx) return setup_failed();
  SSL_CTX* ctx = impl->ctx.get();
  // The handshake fails with a server that offers only versions below TLS 1.2.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return setup_failed();
  // Makes a certificate that does not verify fail the handshake; an OpenSSL client does not insist
  // on that by default.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Whole records in one receive instead of header and body apart.
  SSL_CTX_set_read_ahead(ctx, 1);
  // Roots given in the options replace the system's, which are then not loaded.
  if (options.trust_roots_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return setup_failed();
  } else if (auto roots = load_roots(ctx, options.trust_roots_pem); !roots) {
    return std::unexpected(roots.error());
  }
  impl->ssl.reset(SSL_new(ctx));
  if (!impl->ssl) return setup_failed();
  SSL* ssl = impl->ssl.get();
  const BIO_METHOD* method = socket_bio_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return setup_failed();
  // The BIO keeps this address for its whole life. It stays valid because Impl is on the heap and
  // moving a CloudStream moves only the pointer to it.
  BIO_set_data(bio, &impl->io);
  // The session now owns the BIO, used for both directions, so it must not be freed here.
  SSL_set_bio(ssl, bio, bio);
  // A wildcard in a certificate must stand for a whole label of the name, not for part of one.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The first call tells the server which name is wanted, the second which name its certificate
  // must carry. Without the second, a valid certificate for any other host would pass.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) return setup_failed();

  // TLS handshake, bounded by the socket's handshake receive timeout.
  ERR_clear_error();
  impl->io.timed_out = false;
  impl->io.last_errno = 0;
  if (const int ret = SSL_connect(ssl); ret != 1) {
    const int kind = SSL_get_error(ssl, ret);
    if ((kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) && impl->io.timed_out) {
      return std::unexpected(connection("TLS handshake: the handshake process was interrupted"));
    }
    return std::unexpected(connection("TLS handshake: " + tls_error_text(ssl, ret, impl->io)));
  }

  // The request. Where the profile hands the address straight to the
  // handshake, a target it cannot make is a handshake failure.
  const std::string url_prefix = profile.parses_url ? "invalid URL: " : "WS handshake: ";
  auto target = request_target(checked_url);
  if (!target) return std::unexpected(connection(url_prefix + target.error()));
  if (extra && (!is_token(extra->name) || !header_value_ok(extra->value))) {
    return std::unexpected(connection("WS handshake: the extra request header is malformed"));
  }
  // A new key for each connection: 16 random bytes, 24 characters in base64.
  std::uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return std::unexpected(connection("WS handshake: no random bytes for the key"));
  }
  const std::string key = base64_encode(std::span<const std::uint8_t>(nonce, sizeof nonce));
  std::string request;
  request.reserve(256 + target->size() + (extra ? extra->name.size() + extra->value.size() : 0));
  request += "GET " + *target + " HTTP/1.1\r\n";
  request += "Host: " + host + "\r\n";
  request += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  request += "Sec-WebSocket-Key: " + key + "\r\n";
  if (extra) request += extra->name + ": " + extra->value + "\r\n";
  request += "\r\n";
  IoResult wrote = impl->write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  std::fill(request.begin(), request.end(), '\0');  // it held the credential
  if (wrote.status != IoStatus::Done) return std::unexpected(connection("WS handshake: " + wrote.error));

  // The answer: bytes after its blank line are the first frames.
  for (;;) {
    const auto have = impl->reader.buffered();
    const std::string_view text(reinterpret_cast<const char*>(have.data()), have.size());
    // Until the first call of next, the reader serves as a plain byte buffer. The head passed on
    // keeps the line end of its last header, and the blank line is skipped with it by end + 4.
    if (const std::size_t end = text.find("\r\n\r\n"); end != std::string_view::npos) {
      if (auto bad = check_response(text.substr(0, end + 2), key)) {
        return std::unexpected(connection("WS handshake: " + *bad));
      }
      impl->reader.consume(end + 4);
      break;
    }
    // Reached only while the blank line is missing, so a server that never ends its headers cannot
    // fill memory.
    if (have.size() > kMaxResponseHeaderBytes) {
      return std::unexpected(connection("WS handshake: the response headers exceed 16 KiB"));
    }
    // prepare may move the buffered bytes, which is why the view is taken anew on each round.
    IoResult got = impl->read_some(impl->reader.prepare(kReadChunk));
    if (got.status == IoStatus::TimedOut) {
      return std::unexpected(connection("WS handshake: Interrupted handshake (WouldBlock)"));
    }
    if (got.status == IoStatus::Failed) return std::unexpected(connection("WS handshake: " + got.error));
    if (got.bytes == 0) return std::unexpected(connection("WS handshake: the connection closed before the answer"));
    impl->reader.commit(got.bytes);
  }

  // From here a receive waits no longer than kReadTick, so read_text returns regularly even when
  // the server is silent.
  if (auto e = set_socket_timeout(impl->socket.fd(), SO_RCVTIMEO, kReadTick)) {
    return std::unexpected(connection("set_read_timeout: " + *e));
  }
  return CloudStream(std::move(impl));
}

TranscriptionResult<CloudStream> connect_stream(const StreamProfile& profile, std::string_view url,
                                                std::string_view credential, const CloudStreamOptions& options) {
  // The address and credential are checked before any network use, so a refused one causes no
  // connection.
  auto address = check_profile_address(profile, url);
  if (!address) return std::unexpected(address.error());
  if (profile.checks_bearer_credential) {
    if (auto checked = check_bearer_credential(credential); !checked) return std::unexpected(checked.error());
  }
  std::optional<ExtraHeader> extra;
  // Without a header name in the profile the credential is not sent from here.
  if (profile.credential_header) extra = ExtraHeader{*profile.credential_header, std::string(credential)};
  return open_stream(profile, address->host, address->url, std::move(extra), options);
}

// Gives a message, or an empty optional when there is nothing to hand on yet (a quiet tick, a ping
// or a pong), or an error. An empty message is still a message.
TranscriptionResult<std::optional<std::string>> read_text(CloudStream& stream) {
  using State = CloudStream::Impl::State;
  CloudStream::Impl& s = stream.impl();
  auto read_failed = [&s](const std::string& why) {
    s.state = State::Terminated;
    return std::unexpected(connection("read failed: " + why));
  };
  if (s.state == State::Terminated || s.state == State::ClosedByServer) {
    return read_failed("Trying to work with closed connection");
  }
  const auto deadline = std::chrono::steady_clock::now() + kReadTick;
  bool read_once = false;
  for (;;) {
    // Parsing comes before receiving: frames that arrived with the upgrade answer or an earlier
    // read would otherwise wait for new bytes.
    Incoming in = s.reader.next();
    switch (in.kind) {
      case Incoming::Kind::Text:
        return std::optional<std::string>(std::move(in.payload));
      case Incoming::Kind::Binary:
        // Binary frames are handed on as text. One that is not UTF-8 gives a protocol error but
        // leaves the state alone, so the next call continues with the next frame.
        if (auto bad = utf8_error_offset(in.payload)) {
          return std::unexpected(TranscriptionError::protocol("non-UTF-8 binary frame: " + utf8_error_text(*bad)));
        }
        return std::optional<std::string>(std::move(in.payload));
      case Incoming::Kind::Ping:
        // After our own close frame no more frames may be sent, so the ping goes unanswered.
        if (s.state == State::Active) {
          if (auto e = s.send_frame(0xA, std::span(reinterpret_cast<const std::uint8_t*>(in.payload.data()),
                                                   in.payload.size()))) {
            return read_failed(*e);
          }
        }
        return std::optional<std::string>();
      case Incoming::Kind::Pong:
        return std::optional<std::string>();
      case Incoming::Kind::Close: {
        if (s.state == State::Active) {
          // The reply echoes the code; its failure changes nothing, the stream ends anyway.
          std::uint8_t code[2] = {0, 0};
          std::span<const std::uint8_t> reply;
          if (in.close_code) {
            code[0] = static_cast<std::uint8_t>(*in.close_code >> 8);
            code[1] = static_cast<std::uint8_t>(*in.close_code);
            reply = code;
          }
          s.send_frame(0x8, reply);
        }
        // Set after the reply, so it also replaces the Terminated that a failed reply leaves.
        s.state = State::ClosedByServer;
        return std::unexpected(connection(close_text(s.close_form, in.close_code, in.payload)));
      }
      case Incoming::Kind::Error:
        return read_failed(in.payload);
      case Incoming::Kind::NeedMore:
        break;
    }
    // Bytes keep coming but no whole message yet: the tick is over, the bytes stay.
    if (read_once && std::chrono::steady_clock::now() >= deadline) return std::optional<std::string>();
    IoResult got = s.read_some(s.reader.prepare(kReadChunk));
    if (got.status == IoStatus::TimedOut) return std::optional<std::string>();
    // The state becomes Terminated, so later reads and sends are refused at once.
    if (got.status == IoStatus::Failed) return read_failed(got.error);
    if (got.bytes == 0) return read_failed("Connection reset without closing handshake");
    s.reader.commit(got.bytes);
    // Ensures at least one receive in each call before the deadline can end it.
    read_once = true;
  }
}

namespace {

// Failures here are protocol errors, whereas a failed read is a connection error. A closed stream
// and an oversized payload are turned away before the payload is copied.
TranscriptionResult<void> send_message(CloudStream& stream, std::uint8_t opcode,
                                       std::span<const std::uint8_t> payload) {
  using State = CloudStream::Impl::State;
  CloudStream::Impl& s = stream.impl();
  if (s.state == State::ClosedByUs) {
    return std::unexpected(TranscriptionError::protocol("send failed: Sending after closing is not allowed"));
  }
  if (s.state != State::Active) {
    return std::unexpected(TranscriptionError::protocol("send failed: Trying to work with closed connection"));
  }
  if (payload.size() > kMaxMessageBytes) {
    return std::unexpected(TranscriptionError::protocol("send failed: the message exceeds 64 MiB"));
  }
  if (auto e = s.send_frame(opcode, payload)) return std::unexpected(TranscriptionError::protocol("send failed: " + *e));
  return {};
}

}  // namespace

TranscriptionResult<void> send_text(CloudStream& stream, std::string_view text) {
  // The bytes go out as given, so the caller must pass valid UTF-8.
  return send_message(stream, 0x1, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TranscriptionResult<void> send_binary(CloudStream& stream, std::span<const std::uint8_t> bytes) {
  return send_message(stream, 0x2, bytes);
}

// Sends a close frame without a code and does not wait for the answer, which a later read_text
// reports. Calling it again, or on an ended stream, does nothing.
void close_stream(CloudStream& stream) {
  CloudStream::Impl& s = stream.impl();
  if (s.state != CloudStream::Impl::State::Active) return;
  s.send_frame(0x8, {});
  // A failed write has already set Terminated, which must not be overwritten, or reading would be
  // tried on a broken connection.
  if (s.state == CloudStream::Impl::State::Active) s.state = CloudStream::Impl::State::ClosedByUs;
}

}  // namespace bv::transcription::cloud_stream
