/*
 * Runs whole cloud streams against a FakeVendor: connecting, the TLS and WebSocket handshakes,
 * reading, sending and closing. A test scripts the server as JSON, opens a stream through
 * open_test_stream, open_stream or connect_stream, and compares the texts and errors it gets with
 * the server's log of what arrived. The number that starts a log line is the connection's, counted
 * from 0 in the order of connecting, so streams have to be opened in the order the expected lines
 * assume. The log is written by another process, so tests wait for a line before they compare.
 */
#include "transcription/cloud_stream/stream.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "close_cases.hpp"

#include "fake_vendor.hpp"
#include "transcription/cloud_stream/checks.hpp"

namespace bv::transcription::cloud_stream {
namespace {
namespace BV_UNITY_ID {

using testing::FakeVendor;
using testing::hex_of;
using testing::kHost;
using testing::open_test_stream;
using testing::read_until_message;

// One connection that is accepted and then does `actions` (a JSON list).
std::string accept_then(const std::string& actions) { return R"({"connections":[{"actions":)" + actions + "}]}"; }
// One connection whose answer to the upgrade request is replaced: a status, or raw bytes that the
// test writes itself.
std::string answer(const std::string& answer_json) { return R"({"connections":[{"answer":)" + answer_json + "}]}"; }

// An unmasked server frame as hexadecimal text for the script. The length goes into one byte, so
// the payload has to stay under 126 bytes.
std::string hex_frame(std::uint8_t first, std::string_view payload) {
  std::string f{static_cast<char>(first), static_cast<char>(payload.size())};
  return hex_of(f + std::string(payload));
}

// Compares whole lines, so a header with anything added to it does not count as found.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string detail_of(const TranscriptionError& e) { return e.detail(); }

// A port on 127.0.0.1 that refuses connections while this lives.
struct ClosedPort {
  // Port 0 lets the system choose a free port, and getsockname reads back which one. The socket is
  // bound but listen is not called, so connecting to it is refused.
  ClosedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Holding the socket open until here keeps the port from being given to another program in the
  // middle of a test.
  ~ClosedPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(CloudStreamHandshake, SendsTheRequestLineAndHeadersAsTheAddressAndProfileSay) {
  FakeVendor server(accept_then("[]"));
  // The escapes %23 and %20 and the "@" have to reach the server exactly as written, neither
  // decoded nor escaped again.
  const std::string query = "/v1/listen?model=nova-3&keyterm=C%23%20and%20F%23&mail=a@b&encoding=linear16";
  auto stream = open_test_stream(server, CloudVendor::Deepgram, std::string("wss://STT.test:443") + query,
                                 ExtraHeader{"Authorization", "Bearer  token with  spaces"});
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  // Seven lines are the request line and six headers: Host, Connection, Upgrade, version, key and
  // Authorization.
  const auto log = server.wait_for([](const auto& l) { return l.size() >= 7; });
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log[0], "0 request GET " + query + " HTTP/1.1");
  // The address said "STT.test:443". The header carries the lower-case host given to open_stream,
  // without the port.
  EXPECT_TRUE(contains(log, std::string("0 header Host: ") + kHost));
  EXPECT_TRUE(contains(log, "0 header Connection: Upgrade"));
  EXPECT_TRUE(contains(log, "0 header Upgrade: websocket"));
  EXPECT_TRUE(contains(log, "0 header Sec-WebSocket-Version: 13"));
  // The double spaces inside the value have to survive, and the header may appear just once.
  EXPECT_EQ(std::count(log.begin(), log.end(), "0 header Authorization: Bearer  token with  spaces"), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find("Authorization") != std::string::npos; }), 1);
  auto key = std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("0 header Sec-WebSocket-Key: ", 0) == 0; });
  ASSERT_NE(key, log.end());
  EXPECT_EQ(key->size(), std::string("0 header Sec-WebSocket-Key: ").size() + 24);  // 16 bytes in base64
  // The client offers no subprotocol, so no header with that word goes out.
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) { return l.find("Protocol") != std::string::npos; }));
}

TEST(CloudStreamHandshake, GivesEachConnectionAFreshKeyAndAPathlessAddressTheRootPath) {
  FakeVendor server(accept_then("[]"));
  auto a = open_test_stream(server, CloudVendor::Gemini, std::string("wss://") + kHost + "?key=k");
  auto b = open_test_stream(server, CloudVendor::Gemini, std::string("wss://") + kHost);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Waits for the keys of both connections, since lines of the second may come later than those of
  // the first.
  const auto log = server.wait_for([](const auto& l) {
    return std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.find("Sec-WebSocket-Key") != std::string::npos; }) == 2;
  });
  // The path is filled in as "/" both before a query and when the address ends after the host.
  EXPECT_TRUE(contains(log, "0 request GET /?key=k HTTP/1.1"));
  EXPECT_TRUE(contains(log, "1 request GET / HTTP/1.1"));
  std::vector<std::string> keys;
  for (const std::string& l : log) {
    // "Sec-WebSocket-Key: " is 19 characters long, so the rest of the line is the key.
    if (auto at = l.find("Sec-WebSocket-Key: "); at != std::string::npos) keys.push_back(l.substr(at + 19));
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
}

TEST(CloudStreamHandshake, FailuresGiveTheirFixedTexts) {
  struct Case {
    const char* what;
    std::string script;
    std::string expected_prefix;
  };
  // JSON text: the escapes stand for CR LF.
  const std::string accept_ok = R"(HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n)";
  // The server puts the correct value in place of {accept}, so those rows fail on the one header
  // that is wrong or missing. The endless header sends 20000 bytes without a line end and passes
  // the 16 KiB limit. The answer "HTTP/1.1 10" stops in the middle of the status line, so the
  // client waits until its handshake timeout and reports the same text as for a server that stays
  // silent.
  const std::vector<Case> cases = {
      {"refused upgrade", answer(R"({"status":403})"), "WS handshake: HTTP error: the server answered with status 403"},
      {"never answers TLS", R"({"connections":[{"stall":"before_tls"}]})",
       "TLS handshake: the handshake process was interrupted"},
      {"never answers the upgrade", R"({"connections":[{"stall":"before_upgrade"}]})",
       "WS handshake: Interrupted handshake (WouldBlock)"},
      {"garbage", answer(R"({"raw":"SSH-2.0-OpenSSH_9.2\r\n\r\n"})"),
       "WS handshake: the server's answer is not an HTTP/1.1 response"},
      {"endless header", answer(R"({"raw":"HTTP/1.1 101 OK\r\nX: )" + std::string(20000, 'a') + R"("})"),
       "WS handshake: the response headers exceed 16 KiB"},
      {"101 without accept", answer(R"({"raw":")" + accept_ok + R"(\r\n"})"),
       "WS handshake: missing \"Sec-WebSocket-Accept\" header"},
      {"101 with a wrong accept",
       answer(R"({"raw":")" + accept_ok + R"(Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"})"),
       "WS handshake: wrong \"Sec-WebSocket-Accept\" header"},
      {"101 without upgrade",
       answer(R"({"raw":"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"})"),
       "WS handshake: missing or wrong \"Upgrade\" header"},
      {"101 choosing a subprotocol",
       answer(R"({"raw":")" + accept_ok + R"(Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Protocol: chat\r\n\r\n"})"),
       "WS handshake: the server chose a subprotocol"},
      {"an answer cut short", answer(R"({"raw":"HTTP/1.1 10"})"), "WS handshake: Interrupted handshake (WouldBlock)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVendor server(c.script);
    CloudStreamOptions options = server.options();
    // Long enough for a busy machine's server to answer, short for the stalls.
    options.handshake_timeout = std::chrono::milliseconds(1000);
    // Built by hand and not through open_test_stream, which takes the server's options as they are
    // and leaves no room for another timeout.
    CloudSpeechHosts hosts = default_cloud_speech_hosts();
    hosts.deepgram = kHost;
    auto stream = open_stream(stream_profile(CloudVendor::Deepgram, hosts), kHost,
                              std::string("wss://") + kHost + "/v1", std::nullopt, options);
    ASSERT_FALSE(stream.has_value());
    // Failures in TLS and in the upgrade have the same kind, so the prefix of the text is what
    // tells the two stages apart.
    EXPECT_EQ(stream.error().kind(), TranscriptionError::Kind::Connection);
    EXPECT_EQ(detail_of(stream.error()).rfind(c.expected_prefix, 0), 0u) << stream.error().detail();
  }
}

TEST(CloudStreamHandshake, TheCertificateMustComeFromATrustedAuthorityForTheHost) {
  FakeVendor server(accept_then("[]"));
  CloudStreamOptions other_authority = server.options();
  // Replaces the trusted authority with one that did not sign the server's certificate, so the
  // chain fails although the name is right.
  other_authority.trust_roots_pem = testing::authority().other_ca_pem;
  CloudSpeechHosts hosts = default_cloud_speech_hosts();
  hosts.deepgram = kHost;
  const StreamProfile profile = stream_profile(CloudVendor::Deepgram, hosts);
  auto untrusted = open_stream(profile, kHost, std::string("wss://") + kHost + "/", std::nullopt, other_authority);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().detail().rfind("TLS handshake: certificate verify failed", 0), 0u)
      << untrusted.error().detail();

  // Here the authority is trusted but the host is not in the certificate. The name checked is the
  // host argument and not the one in the address, which still says kHost.
  auto wrong_name = open_stream(profile, testing::kUnnamedHost, std::string("wss://") + kHost + "/", std::nullopt,
                                server.options());
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ(wrong_name.error().detail().rfind("TLS handshake: certificate verify failed", 0), 0u);
  // Both refusals begin alike, and the word "mismatch" shows that this one is about the name.
  EXPECT_NE(wrong_name.error().detail().find("mismatch"), std::string::npos) << wrong_name.error().detail();

  // The system's store knows nothing of the test authority.
  CloudStreamOptions system_store = server.options();
  system_store.trust_roots_pem.clear();
  EXPECT_FALSE(open_stream(profile, kHost, std::string("wss://") + kHost + "/", std::nullopt, system_store).has_value());
  // The host named by the certificate connects.
  EXPECT_TRUE(open_stream(profile, testing::kOtherHost, std::string("wss://") + testing::kOtherHost + "/", std::nullopt,
                          server.options())
                  .has_value());
}

TEST(CloudStreamHandshake, RefusesATargetOrHeaderThatCouldChangeTheRequest) {
  FakeVendor server(accept_then("[]"));
  const std::string base = std::string("wss://") + kHost;
  // A line break in the target could end the request line and add a header. The other rows hold a
  // control character, a raw non-ASCII character and a fragment.
  for (const std::string& url : {base + "/v1 HTTP/1.1\r\nX: y", base + "/v1\x7F", base + "/caf\xC3\xA9", base + "/v1#x"}) {
    SCOPED_TRACE(url);
    auto parsed = open_test_stream(server, CloudVendor::OpenAI, url);
    ASSERT_FALSE(parsed.has_value());
    // OpenAI's profile parses the address first, so the fault is reported as an invalid URL.
    EXPECT_EQ(parsed.error().detail().rfind("invalid URL: ", 0), 0u);
    auto gemini = open_test_stream(server, CloudVendor::Gemini, url);
    ASSERT_FALSE(gemini.has_value());
    // Gemini's profile skips that parsing, so the same target has to be caught while the upgrade
    // request is built. The different prefix shows which step refused it.
    EXPECT_EQ(gemini.error().detail().rfind("WS handshake: ", 0), 0u);
  }
  // The same rule for a header value: a line break in it would start a header of its own.
  auto header = open_test_stream(server, CloudVendor::OpenAI, base + "/v1", ExtraHeader{"Authorization", "Bearer a\r\nX: y"});
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().detail(), "WS handshake: the extra request header is malformed");
  // Nothing reached the server's request parser.
  EXPECT_TRUE(std::none_of(server.log().begin(), server.log().end(), [](const std::string& l) { return l.find(" request ") != std::string::npos; }));
}

TEST(CloudStreamConnect, FollowsTheProfilesChecksAndHeader) {
  FakeVendor server(accept_then("[]"));
  CloudSpeechHosts hosts = default_cloud_speech_hosts();
  hosts.deepgram = kHost;
  // The host the test uses is the second of five, so a match shows that the list is searched
  // beyond its first entry.
  hosts.elevenlabs = {"one.test", testing::kOtherHost, "three.test", "four.test", "five.test"};
  const StreamProfile deepgram = stream_profile(CloudVendor::Deepgram, hosts);
  const std::string url = std::string("wss://") + kHost + "/v1/listen?m=1";
  // Refusals come before any network use.
  auto wrong_host = connect_stream(deepgram, std::string("wss://") + testing::kOtherHost + "/v1", "Bearer k", server.options());
  ASSERT_FALSE(wrong_host.has_value());
  EXPECT_EQ(wrong_host.error().detail(), "refused the speech-to-text address: not the provider's host");
  // The address is right this time, so the refusal comes from the credential check.
  auto bad_credential = connect_stream(deepgram, url, "Token k", server.options());
  ASSERT_FALSE(bad_credential.has_value());
  EXPECT_EQ(bad_credential.error().detail(), "refused the speech-to-text credential: it is malformed");
  // An empty log shows that neither refusal got as far as a request.
  EXPECT_TRUE(server.log().empty());

  // This is connection 0 and the ElevenLabs stream below is connection 1. The expected log lines
  // depend on that order.
  auto opened = connect_stream(deepgram, url, "Bearer k", server.options());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // ElevenLabs: the second host matched is the one connected to, and no header goes out.
  auto eleven = connect_stream(stream_profile(CloudVendor::ElevenLabs, hosts),
                               std::string("wss://ALT.test/v1/speech-to-text/realtime?token=t"), "unused", server.options());
  ASSERT_TRUE(eleven.has_value()) << eleven.error().message();
  const auto log = server.wait_for([](const auto& l) { return contains(l, std::string("1 header Host: ") + testing::kOtherHost); });
  EXPECT_TRUE(contains(log, "0 header Authorization: Bearer k"));
  // The path and query are passed on unchanged, while the host, written "ALT.test" in the address,
  // appears in the table's spelling in the Host header.
  EXPECT_TRUE(contains(log, "1 request GET /v1/speech-to-text/realtime?token=t HTTP/1.1"));
  EXPECT_TRUE(contains(log, std::string("1 header Host: ") + testing::kOtherHost));
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("1 header Authorization", 0) == 0; }));
}

TEST(CloudStreamConnect, NamesTheHostAndTheLastAddressesError) {
  // Declared first so that its port stays refused until the end of the test.
  ClosedPort closed;
  CloudStreamOptions options;
  options.connect_timeout = std::chrono::milliseconds(1000);
  // Multicast has no route for TCP: an error of its own, found without sending anything.
  options.connect_to = {{"refused.test", 443, {{"224.0.0.1", 1}, {"127.0.0.1", closed.port}}},
                        {"unreachable.test", 443, {{"127.0.0.1", closed.port}, {"224.0.0.1", 1}}},
                        {"none.test", 443, {}},
                        {"bad.test", 443, {{"not-an-address", 1}}}};
  // The addresses are tried in their order and the last error is the one reported. The multicast
  // address fails first and the closed port second, so the text says refused.
  auto refused = connect_tcp("refused.test", 443, options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TranscriptionError::connection("TCP connect to refused.test: Connection refused"));
  // The same two addresses the other way round, so the text changes to the multicast address's
  // error.
  auto unreachable = connect_tcp("unreachable.test", 443, options);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), TranscriptionError::connection("TCP connect to unreachable.test: Network is unreachable"));
  // An entry with an empty list is not the same as no entry: the resolver is not asked, and the
  // error says that there is no address.
  auto none = connect_tcp("none.test", 443, options);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), TranscriptionError::connection("TCP connect to none.test: no address"));
  auto bad = connect_tcp("bad.test", 443, options);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().detail().rfind("TCP connect to bad.test: ", 0), 0u);
  // The system's wording for a bad address is left open. It is enough that something follows the
  // prefix.
  EXPECT_GT(bad.error().detail().size(), std::string("TCP connect to bad.test: ").size());
  // Without an entry the system's resolver answers; "localhost" needs no name server.
  auto local = connect_tcp("localhost", closed.port, options);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error(), TranscriptionError::connection("TCP connect to localhost: Connection refused"));
  // The entry is for port 443 only; open_stream always uses it.
  FakeVendor server(accept_then("[]"));
  CloudStreamOptions to_server = server.options();
  // This opens the TCP connection alone, without TLS or an upgrade.
  auto socket = connect_tcp(kHost, 443, to_server);
  EXPECT_TRUE(socket.has_value());
}

TEST(CloudStreamRead, AQuietTickIsNothingAndPingsAreAnsweredAtOnce) {
  FakeVendor server(accept_then(R"([{"wait_ms":300},{"ping_hex":"0102ff"},{"text":"after"}])"));
  auto stream = open_test_stream(server, CloudVendor::Deepgram);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  // The server waits 300 ms before it sends anything, and this read returns before that. Success
  // with an empty optional means that nothing has come yet, and the stream stays usable.
  auto quiet = read_text(*stream);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(quiet->has_value());
  // The ping gives nothing of its own; the text after it comes through.
  std::vector<std::string> texts;
  // The number of quiet reads before the text depends on timing, so the loop bounds them instead
  // of expecting an exact count.
  for (int i = 0; i < 100 && texts.empty(); ++i) {
    auto got = read_text(*stream);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (*got) texts.push_back(**got);
  }
  EXPECT_EQ(texts, std::vector<std::string>{"after"});
  // The predicate ignores the lines it is handed and reads the log again through frames(), which
  // picks the pongs out of connection 0.
  server.wait_for([&](const auto&) { return !server.frames("pong").empty(); });
  // The pong is a final frame, hence the "1", and repeats the ping's payload.
  EXPECT_EQ(server.frames("pong"), std::vector<std::string>{"1 0102ff"});
}

TEST(CloudStreamRead, GivesMessagesWholeAsText) {
  // This frame is 19 bytes, 38 hex digits. The cuts at digits 6 and 16 make pieces of 3, 5 and 11
  // bytes, so no byte is split, and the first piece already holds the header and one letter.
  std::string piece_a = hex_frame(0x81, "arrives in pieces");
  // More than 65535 bytes, so the frame needs the 64-bit length field.
  const std::string big(70000, 'z');
  FakeVendor server(accept_then(R"([{"binary_hex":")" + hex_of(R"({"type":"Results","text":"café"})") +
                                R"("},{"fragments":["frag","men","ted"],"kind":"text"},)"
                                R"({"fragments":["bin","ary"],"kind":"binary"},{"text":")" + big +
                                R"("},{"pieces_hex":[")" + piece_a.substr(0, 6) + R"(",")" + piece_a.substr(6, 10) +
                                R"(",")" + piece_a.substr(16) + R"("],"gap_ms":120}])"));
  auto stream = open_test_stream(server, CloudVendor::Deepgram);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  for (const std::string& expected : {std::string(R"({"type":"Results","text":"café"})"), std::string("fragmented"),
                                     std::string("binary"), big}) {
    // Binary messages come back as text like the others, and fragments come back joined, so the
    // caller sees one string per message.
    auto got = read_until_message(*stream);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->value_or("<nothing>"), expected);
  }
  // The last message comes over several ticks; the ticks in between give nothing.
  int nothing = 0;
  std::optional<std::string> last;
  for (int i = 0; i < 100 && !last; ++i) {
    auto got = read_text(*stream);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (*got) last = **got; else ++nothing;
  }
  EXPECT_EQ(last, "arrives in pieces");
  // Two gaps of 120 ms lie between the three pieces. A read during them returns empty, and the
  // bytes already received are kept for the next one.
  EXPECT_GE(nothing, 2);
}

// A message that is framed correctly but is not UTF-8 gives the kind Protocol. Broken framing,
// passed limits and a lost connection give Connection, so callers can tell the two apart.
TEST(CloudStreamRead, ProtocolFaultsEndTheStreamWithAClearError) {
  struct Case {
    const char* what;
    std::string actions;
    TranscriptionError::Kind kind;
    std::string prefix;
  };
  // The hex rows are raw frames. In "827f0000000001000001" 82 is a final binary frame, 7f
  // announces eight length bytes, and those give 0x01000001 = 16777217, one more than 16 MiB.
  // "880103" is a close frame of length 1. The fragments of 8388608 bytes are each within the
  // frame limit, and eight of them make exactly 64 MiB, so it is the ninth that passes the message
  // limit.
  const std::vector<Case> cases = {
      {"binary that is not UTF-8", R"([{"binary_hex":"41ff42"}])", TranscriptionError::Kind::Protocol,
       "non-UTF-8 binary frame: invalid UTF-8 sequence at byte 1"},
      {"frame over 16 MiB", R"([{"raw_hex":"827f0000000001000001"}])", TranscriptionError::Kind::Connection,
       "read failed: space limit exceeded: frame of 16777217 bytes"},
      {"endless large frames", R"([{"endless_fragments":8388608}])", TranscriptionError::Kind::Connection,
       "read failed: space limit exceeded: message of more than 67108864 bytes"},
      {"abrupt drop", R"(["drop"])", TranscriptionError::Kind::Connection, "read failed: "},
      {"close with one byte", R"([{"raw_hex":"880103"}])", TranscriptionError::Kind::Connection,
       "read failed: close frame with a one-byte payload"},
      {"reserved opcode", R"([{"raw_hex":"8300"}])", TranscriptionError::Kind::Connection,
       "read failed: unknown opcode 3"},
      {"reserved bit", R"([{"raw_hex":"c100"}])", TranscriptionError::Kind::Connection,
       "read failed: a reserved bit is set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVendor server(accept_then(c.actions));
    auto stream = open_test_stream(server, CloudVendor::OpenAI);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    // Many more reads than the default 100, because the endless message has to deliver 64 MiB
    // before it fails.
    auto got = read_until_message(*stream, 2000);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().detail().rfind(c.prefix, 0), 0u) << got.error().detail();
  }
}

// Frame bytes can be read together with the end of the upgrade answer. If the handshake dropped
// what follows the blank line, the first message would be lost.
TEST(CloudStreamRead, TakesFrameBytesThatCameWithTheUpgradeAnswerAsTheFirstFrame) {
  FakeVendor server(answer(R"({"raw":"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n","then_hex":")" +
                           hex_frame(0x81, "first") + hex_frame(0x81, "second") + R"("})"));
  auto stream = open_test_stream(server, CloudVendor::Sarvam);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  // One read each and no loop: both messages are expected at once, without a quiet tick before
  // them.
  EXPECT_EQ(read_text(*stream).value(), "first");
  EXPECT_EQ(read_text(*stream).value(), "second");
}

TEST(CloudStreamRead, ACloseGivesEachProfilesTextAndIsAnswered) {
  const auto& cases = testing::close_cases();
  // Connections alternate: a close frame with code and reason, then one without payload.
  std::string script = R"({"connections":[)";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Two connections for each vendor, in the same order as the loops below open them.
    script += std::string(i ? "," : "") + R"({"actions":[{"close":{"code":1000,"reason":"bye"}}]},{"actions":[{"close":{}}]})";
  }
  FakeVendor server(script + "]}");
  int connection = 0;
  for (const testing::CloseCase& c : cases) {
    for (const bool with_frame : {true, false}) {
      const std::string expected = with_frame ? c.with_frame : c.without_frame;
      SCOPED_TRACE(expected);
      auto stream = open_test_stream(server, c.vendor);
      ASSERT_TRUE(stream.has_value()) << stream.error().message();
      auto got = read_until_message(*stream);
      ASSERT_FALSE(got.has_value());
      // The close reaches the reader as an error whose text follows the vendor's profile, also for
      // the ordinary code 1000.
      EXPECT_EQ(got.error(), TranscriptionError::connection(expected));
      // A closed stream reads and sends no more.
      auto again = read_text(*stream);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().detail().rfind("read failed: ", 0), 0u);
      // Sending fails as well, so a caller that missed the error on the reading side still learns
      // that the stream is over.
      EXPECT_FALSE(send_text(*stream, "late").has_value());
      // The reply echoes the code.
      const std::string reply = std::to_string(connection) + " frame close 1 " + (with_frame ? "03e8" : "");
      // frames() covers connection 0 alone, so the line is built with the connection's number.
      // Code 1000 is 03e8 in the reply, and a close without a code is answered with an empty
      // payload.
      EXPECT_TRUE(contains(server.wait_for([&](const auto& l) { return contains(l, reply); }), reply)) << reply;
      // Counted for each stream opened, to stay in step with the numbers the server gives its
      // connections.
      ++connection;
    }
  }
}

TEST(CloudStreamRead, GeminiCutsALongCloseReasonTo120Characters) {
  // A control frame holds at most 125 bytes, and the code takes two of them. The 123 that remain
  // are still three more than the text keeps.
  const std::string reason(123, 'r');  // the longest a close frame can carry
  FakeVendor server(accept_then(R"([{"close":{"code":4000,"reason":")" + reason + R"("}}])"));
  auto stream = open_test_stream(server, CloudVendor::Gemini);
  ASSERT_TRUE(stream.has_value());
  auto got = read_until_message(*stream);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().detail(), "server closed the connection (4000: " + std::string(120, 'r') + ")");
}

TEST(CloudStreamSend, MessagesArriveMaskedAndExactAndCloseEndsSending) {
  FakeVendor server(accept_then("[]"));
  auto stream = open_test_stream(server, CloudVendor::Deepgram);
  ASSERT_TRUE(stream.has_value());
  const std::string text = R"({"type":"KeepAlive"})";
  std::vector<std::uint8_t> audio(640);
  // The values wrap at 256, so i = 37 gives 259 - 256 = 3. Since 7 is odd, 256 neighbouring
  // samples take on each byte value once, zero and non-ASCII bytes included.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 7);
  const std::string large(70000, 'L');
  ASSERT_TRUE(send_text(*stream, text).has_value());
  ASSERT_TRUE(send_binary(*stream, audio).has_value());
  ASSERT_TRUE(send_text(*stream, large).has_value());
  // An empty message is a frame too and is logged as "1 " with nothing after the space.
  ASSERT_TRUE(send_text(*stream, "").has_value());
  close_stream(*stream);
  // After the client's own close the failure has the kind Protocol and the prefix "send failed: ",
  // and the text does not show up in the log.
  auto after = send_text(*stream, "after close");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), TranscriptionError::Kind::Protocol);
  EXPECT_EQ(after.error().detail().rfind("send failed: ", 0), 0u);
  close_stream(*stream);  // a second close sends nothing more
  // The close is the last frame sent, and frames of one connection arrive in order, so the
  // messages before it have been logged once it appears.
  server.wait_for([&](const auto&) { return !server.frames("close").empty(); });
  EXPECT_EQ(server.frames("text"), (std::vector<std::string>{"1 " + hex_of(text), "1 " + hex_of(large), "1 "}));
  EXPECT_EQ(server.frames("binary"),
            std::vector<std::string>{"1 " + hex_of(std::string(audio.begin(), audio.end()))});
  // Exactly one close, without code or reason, although close_stream was called twice.
  EXPECT_EQ(server.frames("close"), std::vector<std::string>{"1 "});
}

TEST(CloudStreamSend, DroppingAStreamSendsNothing) {
  FakeVendor server(accept_then("[]"));
  {
    // The inner block ends the stream's life while the server still runs, so the log can show what
    // the destructor did on the wire.
    auto stream = open_test_stream(server, CloudVendor::Gemini);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(send_text(*stream, "last").has_value());
  }
  // "0 end" marks the end of the connection. Looking for a close frame before that line could miss
  // one that was still on its way.
  server.wait_for([](const auto& l) { return contains(l, "0 end"); });
  ASSERT_TRUE(contains(server.log(), "0 end"));
  EXPECT_EQ(server.frames("text"), std::vector<std::string>{"1 " + hex_of("last")});
  // The text sent before did arrive, but the connection ended without a close frame. A caller that
  // wants one has to call close_stream.
  EXPECT_TRUE(server.frames("close").empty());
}

TEST(CloudStreamSend, APeerThatStopsReadingFailsTheSendWithinItsTimeout) {
  FakeVendor server(accept_then(R"(["stop_reading"])"));
  CloudSpeechHosts hosts = default_cloud_speech_hosts();
  hosts.deepgram = kHost;
  CloudStreamOptions options = server.options();
  // Shorter than the server's default of 2000 ms, since the test has to sit through this timeout
  // once.
  options.send_timeout = std::chrono::milliseconds(300);
  auto stream = open_stream(stream_profile(CloudVendor::Deepgram, hosts), kHost, std::string("wss://") + kHost + "/",
                            std::nullopt, options);
  ASSERT_TRUE(stream.has_value());
  // 1 MiB a send. The first sends succeed as long as the buffers between the two ends take the
  // data.
  const std::vector<std::uint8_t> chunk(1 << 20, 0x55);
  std::optional<TranscriptionError> failure;
  // Loopback buffers hold a few MiB; far fewer sends than this fill them.
  for (int i = 0; i < 512 && !failure; ++i) {
    // Keeps the first error and ends the loop. At most 512 MiB would be sent if no send failed.
    if (auto sent = send_binary(*stream, chunk); !sent) failure = sent.error();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), TranscriptionError::Kind::Protocol);
  EXPECT_EQ(failure->detail(), "send failed: timed out writing to the connection");
}

TEST(CloudStreamSecrets, NoErrorTextCarriesTheQueryOrTheCredential) {
  // Both markers begin with "MARKER", so one search at the end finds either of them.
  const std::string token = "MARKERTOKEN7f3a";
  const std::string secret = "MARKERSECRET9c1d";
  // The token stands in the path and in the query, so an error that quotes just one part of the
  // address is caught as well.
  const std::string url = std::string("wss://") + kHost + "/v1/" + token + "?token=" + token;
  const ExtraHeader header{"Authorization", "Bearer " + secret};
  // JSON text: the escapes stand for CR LF.
  const std::string accept_ok = R"(HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n)";
  const std::vector<std::string> scripts = {
      answer(R"({"status":403})"),
      answer(R"({"status":500})"),
      answer(R"({"raw":"garbage\r\n\r\n"})"),
      answer(R"({"raw":")" + accept_ok + R"(\r\n"})"),
      answer(R"({"raw":")" + accept_ok + R"(Sec-WebSocket-Accept: AAAA\r\n\r\n"})"),
      R"({"connections":[{"stall":"before_upgrade"}]})",
      R"({"connections":[{"stall":"before_tls"}]})",
      accept_then(R"(["drop"])"),
      accept_then(R"([{"raw_hex":"880103"}])"),
      accept_then(R"([{"raw_hex":"827f0000000001000001"}])"),
      accept_then(R"([{"binary_hex":"ff"}])"),
      accept_then(R"([{"close":{"code":1008,"reason":"bad token"}}])"),
  };
  std::vector<std::string> texts;
  for (const std::string& script : scripts) {
    FakeVendor server(script);
    CloudStreamOptions options = server.options();
    // Two of the scripts stall and are run for two vendors, so this timeout is waited out four
    // times.
    options.handshake_timeout = std::chrono::milliseconds(300);
    // OpenAI's profile parses the address and Gemini's does not, so they refuse at different
    // places. Gemini's close text also repeats the server's reason, which OpenAI's leaves out.
    for (CloudVendor vendor : {CloudVendor::OpenAI, CloudVendor::Gemini}) {
      CloudSpeechHosts hosts = default_cloud_speech_hosts();
      hosts.openai = hosts.gemini = kHost;
      auto stream = open_stream(stream_profile(vendor, hosts), kHost, url, header, options);
      // Some scripts fail while the stream opens and others at the first read. Either way one text
      // is collected per script and vendor.
      if (!stream) {
        texts.push_back(stream.error().message());
        continue;
      }
      auto got = read_until_message(*stream);
      // A script that lets a message through would add no text, so it ends the test here.
      ASSERT_FALSE(got.has_value()) << script;
      texts.push_back(got.error().message());
    }
  }
  // Failures before the server: refused address, target, header; untrusted and unresolved.
  texts.push_back(check_stream_url(url + " ", kHost).error().message());
  // The lower-case prefix is refused while the secret is part of the credential being checked.
  texts.push_back(check_bearer_credential("bearer " + secret).error().message());
  FakeVendor server(accept_then("[]"));
  // The same kind of bad target goes through the parsing profile here and through the one that
  // does not parse on the next line.
  texts.push_back(open_test_stream(server, CloudVendor::OpenAI, url + "\x01", header).error().message());
  texts.push_back(open_test_stream(server, CloudVendor::Gemini, url + " ", header).error().message());
  texts.push_back(open_test_stream(server, CloudVendor::OpenAI, url, ExtraHeader{"Authorization", "Bearer " + secret + "\n"})
                      .error()
                      .message());
  CloudStreamOptions untrusted = server.options();
  untrusted.trust_roots_pem = testing::authority().other_ca_pem;
  texts.push_back(open_stream(stream_profile(CloudVendor::OpenAI, default_cloud_speech_hosts()), kHost, url, header, untrusted)
                      .error()
                      .message());
  // Twelve scripts for two vendors give 24 texts, and the six calls above bring the total to 30.
  // The count catches a case that was left out without notice.
  ASSERT_EQ(texts.size(), scripts.size() * 2 + 6);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("MARKER"), std::string::npos);
    // The path may not appear either, since parts of it can be secret, as they are in this
    // address.
    EXPECT_EQ(text.find("/v1"), std::string::npos);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::cloud_stream
