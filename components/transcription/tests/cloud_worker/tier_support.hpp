#pragma once
// What the cloud tier tests share: credential sources that count their
// calls, scripts for the fake vendor server, reading its log per connection,
// and reading a session's events to their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "../cloud_stream/fake_vendor.hpp"
#include "test_server.hpp"
#include "transcription/credential.hpp"
#include "transcription/session.hpp"

namespace bv::transcription::cloud_worker::testing {

using cloud_stream::testing::FakeVendor;
using cloud_stream::testing::hex_of;
using cloud_stream::testing::kHost;
using cloud_stream::testing::kOtherHost;
using nlohmann::json;
using namespace std::chrono_literals;

struct CountingSource {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  CredentialSource source;
};

// Hands out the credential on every call.
inline CountingSource counting_source(CloudCredential credential) {
  CountingSource out;
  out.source = make_credential_source([calls = out.calls, credential]() -> std::expected<CloudCredential, std::string> {
    ++*calls;
    return credential;
  });
  return out;
}

// Fails every call with the text.
inline CountingSource failing_source(std::string text) {
  CountingSource out;
  out.source = make_credential_source([calls = out.calls, text]() -> std::expected<CloudCredential, std::string> {
    ++*calls;
    return std::unexpected(text);
  });
  return out;
}

// Hands out the entries in turn (a text entry is a failure), the last one
// again once they run out.
inline CountingSource sequence_source(std::vector<std::expected<CloudCredential, std::string>> entries) {
  CountingSource out;
  out.source = make_credential_source([calls = out.calls, entries]() -> std::expected<CloudCredential, std::string> {
    const int at = (*calls)++;
    return entries[std::min<std::size_t>(static_cast<std::size_t>(at), entries.size() - 1)];
  });
  return out;
}

// The script of fake_vendor.py: one entry per connection.
inline std::string script(const std::vector<json>& connections) {
  return json{{"connections", connections}}.dump();
}
inline json accept_then(std::vector<json> actions) { return json{{"actions", std::move(actions)}}; }
inline json text_action(const std::string& text) { return json{{"text", text}}; }
inline json expect_action(int messages) { return json{{"expect", messages}}; }
inline json wait_action(int ms) { return json{{"wait_ms", ms}}; }

// The frames of one connection: {kind, payload bytes}.
struct LoggedFrame {
  std::string kind;
  std::string payload;
};
inline std::vector<LoggedFrame> frames_of(const std::vector<std::string>& log, int connection) {
  std::vector<LoggedFrame> out;
  const std::string prefix = std::to_string(connection) + " frame ";
  for (const std::string& line : log) {
    if (line.rfind(prefix, 0) != 0) continue;
    const std::string rest = line.substr(prefix.size());
    const std::size_t space = rest.find(' ');
    const std::string hex = rest.substr(rest.find(' ', space + 1) + 1);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back({rest.substr(0, space), bytes});
  }
  return out;
}
inline std::vector<std::string> texts_of(const std::vector<std::string>& log, int connection) {
  std::vector<std::string> out;
  for (const LoggedFrame& f : frames_of(log, connection)) {
    if (f.kind == "text") out.push_back(f.payload);
  }
  return out;
}
// The request line of a connection ("GET /path?query HTTP/1.1").
inline std::string request_of(const std::vector<std::string>& log, int connection) {
  const std::string prefix = std::to_string(connection) + " request ";
  for (const std::string& line : log) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}
inline bool has_line(const std::vector<std::string>& log, const std::string& line) {
  for (const std::string& l : log) {
    if (l == line) return true;
  }
  return false;
}

// Every event until the channel closes, or until `limit` passed.
inline std::vector<TranscriptEvent> events_until_closed(EventReceiver& events, std::chrono::seconds limit = 30s) {
  std::vector<TranscriptEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = events.recv_timeout(50ms);
    if (got) {
      out.push_back(std::move(*got));
    } else if (got.error() == RecvError::Disconnected) {
      return out;
    }
  }
  ADD_FAILURE() << "the event channel stayed open";
  return out;
}

// The next event, or none within `limit`.
inline std::optional<TranscriptEvent> next_event(EventReceiver& events, std::chrono::milliseconds limit = 10s) {
  auto got = events.recv_timeout(limit);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Finish while a manual clock moves on, so waits measured on it end.
inline TranscriptionResult<SessionTotals> finish_advancing(SessionPtr session, ManualClock& clock) {
  auto finished = std::async(std::launch::async, [&session] { return finish_session(std::move(session)); });
  while (finished.wait_for(5ms) != std::future_status::ready) clock.advance(50ms);
  return finished.get();
}

// One finish case of a tier that holds text, on a clock that moves only
// when the case moves it: `want` are all the Mic events; when any, one chunk
// is pushed first and the first of them awaited. Then the finish: when
// `waits` it must still wait while the clock stands and end once `wait` has
// passed on it; otherwise it must end with the clock standing, so before its
// deadline however busy the machine is. Gives the log of the server once
// connection 0 ended.
inline std::vector<std::string> expect_finish(SessionPtr session, const FakeVendor& server, ManualClock& clock,
                                              const std::vector<TranscriptEvent>& want, bool waits,
                                              std::chrono::milliseconds wait) {
  server.wait_for([](const auto& log) { return !request_of(log, 0).empty(); });
  EventReceiver* events = &session->events();
  std::vector<TranscriptEvent> got;
  if (!want.empty()) {
    EXPECT_TRUE(session->push_audio(AudioSource::Mic, std::vector<float>(320, 0.1f), 0).has_value());
    auto first = next_event(*events);
    if (first) got.push_back(*first);
  }
  const auto started = clock.now();
  // The session outlives the finish, so its receiver stays while the events are read.
  auto finished = std::async(std::launch::async, [&] { return std::move(*session).finish(); });
  if (waits) {
    EXPECT_EQ(finished.wait_for(300ms), std::future_status::timeout) << "the finish did not wait";
    while (finished.wait_for(5ms) != std::future_status::ready) clock.advance(50ms);
    EXPECT_GE(clock.now() - started, wait);
  }
  for (TranscriptEvent& e : events_until_closed(*events)) got.push_back(std::move(e));
  EXPECT_TRUE(finished.get().has_value());
  EXPECT_EQ(got, want);
  return server.wait_for([](const auto& l) { return has_line(l, "0 end"); });
}

// A text that must not appear in any event.
inline void expect_nowhere(const std::vector<TranscriptEvent>& events, const std::string& secret) {
  for (const TranscriptEvent& e : events) {
    if (const auto* error = e.get_if<TranscriptEvent::Error>()) {
      EXPECT_EQ(error->message.find(secret), std::string::npos) << error->message;
    }
    if (const SourceText* text = e.source_text()) {
      EXPECT_EQ(text->text.find(secret), std::string::npos);
    }
  }
}

// One service text and the events a tier's decoder must make of it.
struct DecoderCase {
  const char* name;
  std::string text;
  std::vector<TranscriptEvent> want;
};
template <typename Decoder>
void expect_decoded(const Decoder& decode, AudioSource source, const std::vector<DecoderCase>& cases) {
  for (const DecoderCase& c : cases) EXPECT_EQ(decode(source, c.text), c.want) << c.name;
}

// A connected session dropped without finish: its worker ends the
// connection without sending anything.
inline void expect_drop_sends_nothing(const FakeVendor& server, SessionPtr session) {
  server.wait_for([](const auto& log) { return !request_of(log, 0).empty(); });
  // Nothing was sent, so the detached worker's last flush leaves the test's ledger alone.
  session.reset();
  const auto log = server.wait_for([](const auto& l) { return has_line(l, "0 end"); });
  EXPECT_TRUE(has_line(log, "0 end"));
  EXPECT_TRUE(frames_of(log, 0).empty());
}

// A provider of the tier on a fake vendor server, with a probe ledger.
template <typename Provider>
struct TierOnFakeServer {
  FakeVendor server;
  egress::testing::LedgerProbe probe;
  cloud_stream::CloudStreamOptions options;
  CountingSource credentials;
  std::shared_ptr<Provider> provider;

  template <typename Hosts>
  TierOnFakeServer(const std::string& script_text, CountingSource source, const Hosts& hosts, const Clock* clock)
      : server(script_text), options(server.options()), credentials(std::move(source)) {
    options.ledger = &probe.ledger;
    options.clock = clock;
    provider = std::make_shared<Provider>(credentials.source, hosts, options);
  }
  SessionPtr start(SessionConfig config) { return *provider->start_session(std::move(config)); }
  // The bytes the ledger holds in one direction.
  std::uint64_t ledger_bytes(egress::EgressDirection direction) {
    std::uint64_t total = 0;
    for (const egress::EgressEvent& e : probe.events()) {
      EXPECT_EQ(e.destination, "speech-to-text provider");
      if (e.direction == direction) total += e.byte_count;
    }
    return total;
  }
};

// With the worker connected and idle: no text at 100 ms short of `idle` on
// the worker's clock, then the log once the first text came at `idle`.
inline std::vector<std::string> log_at_first_keepalive(const FakeVendor& server, ManualClock& clock,
                                                       std::chrono::milliseconds idle) {
  server.wait_for([](const auto& log) { return !request_of(log, 0).empty(); });
  // Let the worker note its connection time before the clock moves.
  std::this_thread::sleep_for(300ms);
  clock.advance(idle - 100ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(texts_of(server.log(), 0).empty()) << "a keepalive before the idle time";
  clock.advance(100ms);
  return server.wait_for([](const auto& l) { return !texts_of(l, 0).empty(); });
}

}  // namespace bv::transcription::cloud_worker::testing
