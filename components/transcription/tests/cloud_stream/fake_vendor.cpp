/*
 * Runs a scripted WebSocket server in a child process and gives the tests streams that connect to
 * it. A FakeVendor writes its script and an empty log into its own directory, starts the server
 * with the shared throwaway certificate and reads the port from the server's first output line.
 * Its options send the test hosts to that port, and open_test_stream combines them with a vendor's
 * profile. What the client sent comes back through the log file, which the tests poll because the
 * server writes it at its own pace.
 */
#include "fake_vendor.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/sha256.hpp"

namespace bv::transcription::cloud_stream::testing {

namespace {
namespace BV_UNITY_ID {

// Gives read_file a limit of 64 << 20 = 67108864 bytes and turns its error into an exception, so a
// test cannot mistake an unreadable log for an empty one.
std::string slurp(const std::string& path) {
  auto text = bv::read_file(path, 64 << 20);
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

// The order of the members matters: value is made inside dir, so dir has to be constructed first,
// and it is destroyed last.
struct AuthorityHolder {
  bv::testing::TempDir dir{"bv-cloud-stream-ca"};
  Authority value = bv::testing::make_throwaway_ca(dir.path().string(), {kHost, kOtherHost}, /*loopback_ip=*/false);
};

}  // namespace BV_UNITY_ID
}  // namespace

const Authority& authority() {
  // Made at the first call and kept until the program ends, so the servers of one program share
  // one certificate and the returned reference stays valid.
  static BV_UNITY_ID::AuthorityHolder holder;
  return holder.value;
}

FakeVendor::FakeVendor(const std::string& script) : dir_("bv-fake-vendor") {
  const Authority& ca = authority();
  const std::string script_file = (dir_ / "script.json").string();
  log_file_ = (dir_ / "log.txt").string();
  // The log exists before the server starts, so log() can read it even when no client has
  // connected yet.
  if (!bv::write_file_atomic(script_file, script) || !bv::write_file_atomic(log_file_, std::string())) {
    throw std::runtime_error("cannot write the fake vendor's files");
  }
  // The server ends itself when this program dies.
  server_.emplace(std::vector<std::string>{BV_CLOUD_STREAM_PYTHON, BV_CLOUD_STREAM_FAKE_VENDOR, ca.cert_file, ca.key_file,
                                           script_file, log_file_},
                  1);
  // atoi gives 0 for text that is not a number, so a missing line and an unreadable one both end
  // in the check below.
  port_ = server_->lines().empty() ? 0 : std::atoi(server_->lines()[0].c_str());
  if (port_ <= 0) throw std::runtime_error("the fake vendor gave no port");
}

CloudStreamOptions FakeVendor::options() const {
  CloudStreamOptions o;
  o.trust_roots_pem = authority().ca_pem;
  const auto port = static_cast<std::uint16_t>(port_);
  // The unnamed host is routed too. A connection to it reaches the server and then fails on the
  // certificate's names, not on name lookup.
  for (const char* host : {kHost, kOtherHost, kUnnamedHost}) {
    o.connect_to.push_back({host, 443, {{"127.0.0.1", port}}});
  }
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.handshake_timeout = std::chrono::milliseconds(2000);
  o.send_timeout = std::chrono::milliseconds(2000);
  return o;
}

std::vector<std::string> FakeVendor::log() const {
  std::vector<std::string> lines;
  const std::string text = BV_UNITY_ID::slurp(log_file_);
  std::size_t at = 0;
  while (at < text.size()) {
    // For "ab\ncd" the first round takes "ab" and moves to position 3, and the second finds no
    // newline and leaves "cd" for a later call.
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // a line still being written
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::vector<std::string> FakeVendor::wait_for(
    const std::function<bool(const std::vector<std::string>&)>& done) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<std::string> lines = log();
    // The log is judged before the clock, so done runs at least once. A timeout returns the last
    // log without an error, and the caller has to check what it got.
    if (done(lines) || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> FakeVendor::frames(const std::string& kind) const {
  std::vector<std::string> out;
  // The trailing space ends the kind, so a longer kind with the same beginning does not match.
  // From "0 frame text 1 6869" the result keeps "1 6869".
  const std::string prefix = "0 frame " + kind + " ";
  for (const std::string& line : log()) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

std::string hex_of(std::string_view bytes) {
  return bv::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TranscriptionResult<CloudStream> open_test_stream(const FakeVendor& server, CloudVendor vendor, const std::string& url,
                                                  std::optional<ExtraHeader> extra) {
  CloudSpeechHosts hosts = default_cloud_speech_hosts();
  // The profile's own host check would refuse the test host, so it is written over the vendors'
  // real hosts. For ElevenLabs the first entry is enough.
  hosts.deepgram = hosts.openai = hosts.sarvam = hosts.gemini = kHost;
  hosts.elevenlabs[0] = kHost;
  return open_stream(stream_profile(vendor, hosts), kHost, url, std::move(extra), server.options());
}

TranscriptionResult<std::optional<std::string>> read_until_message(CloudStream& stream, int ticks) {
  for (int i = 0; i < ticks; ++i) {
    // An error is tested first because *got may be read only on success. An empty text still
    // counts as a message, since the optional holds a value.
    auto got = read_text(stream);
    if (!got || *got) return got;
  }
  return std::optional<std::string>();
}

}  // namespace bv::transcription::cloud_stream::testing
