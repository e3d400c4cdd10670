#pragma once
// The cloud stream tests' side of tests/fake_vendor.py: a
// throwaway certificate authority made once per program, and one fake vendor
// server per test, following the script the test hands over and logging what
// the client sent.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test-support/group_process.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/throwaway_ca.hpp"
#include "transcription/cloud_stream/stream.hpp"

namespace bv::transcription::cloud_stream::testing {

// Named by the server's certificate; connections to them go to the server.
inline constexpr const char* kHost = "stt.test";
inline constexpr const char* kOtherHost = "alt.test";
// Not named by the certificate, but also sent to the server.
inline constexpr const char* kUnnamedHost = "unnamed.test";

// Its server certificate names kHost and kOtherHost.
using Authority = bv::testing::ThrowawayCa;
const Authority& authority();

class FakeVendor {
 public:
  // `script` is the JSON text of fake_vendor.py's script file.
  explicit FakeVendor(const std::string& script);
  FakeVendor(const FakeVendor&) = delete;
  FakeVendor& operator=(const FakeVendor&) = delete;

  int port() const { return port_; }
  // The server's process, which leads a process group of its own.
  int pid() const { return server_->pid(); }
  // Trusting the test authority, the test hosts sent to this server, and
  // timeouts short enough for tests.
  CloudStreamOptions options() const;

  // The log's lines so far ("N request ...", "N header ...", "N frame ...").
  std::vector<std::string> log() const;
  // Waits (at most 10 s) until `done` holds for the log; the last log seen.
  std::vector<std::string> wait_for(const std::function<bool(const std::vector<std::string>&)>& done) const;
  // The frames of connection 0 of the given kind, as "FIN HEX".
  std::vector<std::string> frames(const std::string& kind) const;

 private:
  bv::testing::TempDir dir_;  // removed after the server has ended
  std::string log_file_;
  std::optional<bv::testing::GroupProcess> server_;
  int port_ = 0;
};

// Lower-case hexadecimal, as the log writes payloads.
std::string hex_of(std::string_view bytes);

// A stream to kHost with the given profile, URL and extra header.
TranscriptionResult<CloudStream> open_test_stream(const FakeVendor& server, CloudVendor vendor,
                                                  const std::string& url = std::string("wss://") + kHost + "/v1/listen?x=1",
                                                  std::optional<ExtraHeader> extra = std::nullopt);

// Reads until a text, an error, or `ticks` reads gave nothing.
TranscriptionResult<std::optional<std::string>> read_until_message(CloudStream& stream, int ticks = 100);

}  // namespace bv::transcription::cloud_stream::testing
