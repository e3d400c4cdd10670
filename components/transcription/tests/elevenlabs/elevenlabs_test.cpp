/*
 * Tests the ElevenLabs realtime speech-to-text code at two levels. The first tests call plain
 * functions that build the socket address from a credential's address and key terms, write the
 * outgoing audio JSON, and turn a server message into transcript events. The Tier tests then run
 * whole sessions against a scripted fake server: pushed audio travels through a worker to the
 * server, scripted replies come back as events, and the server's log shows what was really sent.
 * Tests that depend on time pass in a ManualClock, which moves only when told to and is declared
 * before the tier that points to it.
 */
#include "transcription/elevenlabs/elevenlabs.hpp"

#include <gtest/gtest.h>

#include "../cloud_worker/tier_support.hpp"
#include "base/base64.hpp"
#include "transcription/cloud_worker/wire.hpp"

namespace bv::transcription::elevenlabs {
namespace {
namespace BV_UNITY_ID {

using namespace cloud_worker::testing;

// A distinctive value, so that searching a request or an emitted event for it gives a clear
// answer. The streaming test expects it in the query, and the failure test expects it in no event.
const std::string kToken = "sekrit-el-0815";
// The main host and the first regional one reach the fake server.
const ElevenLabsHosts kHosts{kHost, "us.el.test", kOtherHost, "in.el.test", "sg.el.test"};

// The default query carries the token. A caller that gives its own query has to add one itself, or
// the address is refused; the no-token case of the last test relies on that.
std::string realtime_address(const std::string& host = kHost, const std::string& query = "model_id=m&token=" + kToken) {
  return "wss://" + host + std::string(kRealtimePath) + "?" + query;
}

// Both lists are taken by value so that their contents can be moved into the config. That is why
// the loop binds to a non-const reference.
SessionConfig config_for(std::vector<AudioSource> sources, std::vector<std::string> terms = {}) {
  SessionConfig config;
  config.sources = std::move(sources);
  for (std::string& t : terms) config.key_terms.push_back(KeyTerm{std::move(t)});
  return config;
}

// The caller names the key because transcripts carry their value under "text" and failures under
// "error". Building through json leaves the quoting and escaping of the value to the library.
std::string message(const std::string& type, const std::string& key, const std::string& value) {
  return json{{"message_type", type}, {key, value}}.dump();
}

// The credential's address already holds a query with the model and the token. The builder has to
// keep that part as it is and append its own parameters behind it, one keyterms entry for each
// term in the given order.
TEST(ElevenLabsRealtimeUrl, KeepsTheAddressQueryAndAddsFormatCommitAndKeyTerms) {
  const std::string prefix = "wss://" + std::string(kHost) + std::string(kRealtimePath) + "?model_id=m&token=t";
  struct Case {
    std::string address;
    std::vector<std::string> terms;
    std::string url;
  };
  // Key terms are percent-encoded: "C# and .NET" becomes C%23%20and%20.NET, with the dot left
  // alone. A query that ends in "&" is not tidied, hence the "&&". An upper-case host and an
  // explicit :443 both come out in the plain form of prefix, so equal addresses give equal URLs.
  const Case cases[] = {
      {realtime_address(kHost, "model_id=m&token=t"), {"Kubernetes", "C# and .NET"},
       prefix + "&audio_format=pcm_16000&commit_strategy=vad&keyterms=Kubernetes&keyterms=C%23%20and%20.NET"},
      {realtime_address(kHost, "model_id=m&token=t"), {}, prefix + "&audio_format=pcm_16000&commit_strategy=vad"},
      {realtime_address(kHost, "model_id=m&token=t&"), {},
       prefix + "&&audio_format=pcm_16000&commit_strategy=vad"},
      {"wss://STT.TEST/v1/speech-to-text/realtime?model_id=m&token=t", {},
       prefix + "&audio_format=pcm_16000&commit_strategy=vad"},
      {"wss://stt.test:443/v1/speech-to-text/realtime?model_id=m&token=t", {},
       prefix + "&audio_format=pcm_16000&commit_strategy=vad"},
  };
  for (const Case& c : cases) {
    auto got = build_realtime_url(c.address, c.terms, kHosts);
    ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error().message();
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->host, kHost);
  }
  // Each listed host has to be accepted and returned as the matched host, not just the first one.
  // The rfind call with position 0 is a starts-with test.
  for (const std::string& host : kHosts) {
    auto got = build_realtime_url(realtime_address(host), {}, kHosts);
    ASSERT_TRUE(got.has_value()) << host;
    EXPECT_EQ(got->host, host);
    EXPECT_EQ(got->url.rfind("wss://" + host + "/v1/speech-to-text/realtime?", 0), 0u);
  }
}

// Pins the three refusals by their exact message: wrong host, scheme or port, then wrong path,
// then missing token. The messages name the reason without repeating the address, which may hold a
// token.
TEST(ElevenLabsRealtimeUrl, RefusesOtherHostsPathsAndAddressesWithoutAToken) {
  const std::string host_refused = "refused the speech-to-text address: not an ElevenLabs host over wss on 443";
  const std::string path_refused = "refused the speech-to-text address: not ElevenLabs' realtime path";
  const std::string no_token = "refused the speech-to-text address: it carries no token";
  const std::string base = "wss://" + std::string(kHost);
  // An empty second string marks an address that has to be accepted. The path must match exactly,
  // so a trailing slash or a capital V is refused. The token parameter is matched by its whole,
  // case-sensitive name and needs a value: "Token=t", "mytoken=t" and "token=" all fail, while its
  // position among other parameters does not matter.
  const std::pair<std::string, std::string> cases[] = {
      {base + ":8443/v1/speech-to-text/realtime?token=t", host_refused},
      {"wss://elsewhere.test/v1/speech-to-text/realtime?token=t", host_refused},
      {"ws://" + std::string(kHost) + "/v1/speech-to-text/realtime?token=t", host_refused},
      {base + "/v1/speech-to-text/realtime/?token=t", path_refused},
      {base + "/V1/speech-to-text/realtime?token=t", path_refused},
      {base + "/v1/speech-to-text?token=t", path_refused},
      {base + "?token=t", path_refused},
      {base + "/v1/speech-to-text/realtime?token=", no_token},
      {base + "/v1/speech-to-text/realtime?Token=t", no_token},
      {base + "/v1/speech-to-text/realtime?mytoken=t", no_token},
      {base + "/v1/speech-to-text/realtime", no_token},
      {base + "/v1/speech-to-text/realtime?a=1&token=t&b=2", ""},
      {base + "/v1/speech-to-text/realtime?token=t", ""},
  };
  for (const auto& [address, refusal] : cases) {
    auto got = build_realtime_url(address, {}, kHosts);
    if (refusal.empty()) {
      EXPECT_TRUE(got.has_value()) << address;
    } else {
      ASSERT_FALSE(got.has_value()) << address;
      EXPECT_EQ(got.error(), TranscriptionError::connection(refusal)) << address;
    }
  }
}

// The sizes follow from the encoding. 320 samples are 640 bytes of 16-bit PCM, and base64 turns
// each started group of 3 bytes into 4 characters: 214 groups give 856. The envelope without audio
// is 90 characters, so the message has 946. Other tests reuse these numbers, so a change of key
// order or spacing shows up there too.
TEST(ElevenLabsMessages, AudioKeepaliveAndCommitAreByteExact) {
  const std::string silence = audio_chunk_message(cloud_worker::pcm16_bytes(std::vector<float>(320, 0.0f)), 16000, false);
  EXPECT_EQ(silence.size(), 946u);
  EXPECT_EQ(json::parse(silence)["audio_base_64"].get<std::string>().size(), 856u);
  EXPECT_EQ(audio_chunk_message({}, 16000, false),
            R"({"audio_base_64":"","commit":false,"message_type":"input_audio_chunk","sample_rate":16000})");
  EXPECT_EQ(audio_chunk_message({}, 16000, false).size(), 90u);
  EXPECT_EQ(audio_chunk_message({}, 16000, true),
            R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})");
  // One character less than the audio message, since "true" is shorter than "false".
  EXPECT_EQ(audio_chunk_message({}, 16000, true).size(), 89u);
  // 3200 bytes make 1067 base64 groups, so 4268 characters plus the envelope of 90. This is the
  // size of the keepalive message.
  EXPECT_EQ(audio_chunk_message(std::vector<std::uint8_t>(3200, 0), 16000, false).size(), 4358u);
  // Real sample values check that the payload is the base64 of the PCM bytes, which the all-zero
  // cases above could not tell from other silence.
  const std::vector<std::uint8_t> pcm = cloud_worker::pcm16_bytes(std::vector<float>{0.5f, -1.0f});
  EXPECT_EQ(audio_chunk_message(pcm, 16000, false),
            R"({"audio_base_64":")" + bv::base64_encode(pcm) +
                R"(","commit":false,"message_type":"input_audio_chunk","sample_rate":16000})");
}

// The decoder is given only the source and the message text, so its events carry the time 0; the
// session tests below show real times on delivered events. A committed transcript gives two
// events, the final text and then the end of the utterance, and the text keeps its outer spaces.
// Blank text gives none. Malformed input, repeated keys, a wrong value type or trailing characters
// yield no event instead of a failure.
TEST(ElevenLabsMessages, ServerMessagesBecomeEvents) {
  using E = TranscriptEvent;
  const AudioSource mic = AudioSource::Mic;
  expect_decoded(server_message_to_events, mic, {
      {"partial", message("partial_transcript", "text", "hel"), {E::partial(mic, 0, "hel")}},
      {"blank partial", message("partial_transcript", "text", "  "), {}},
      {"committed, untrimmed", message("committed_transcript", "text", " word "),
       {E::final_text(mic, 0, " word "), E::end_of_utterance(mic)}},
      {"empty committed", message("committed_transcript", "text", ""), {}},
      {"type after text", R"({"text":"a","message_type":"partial_transcript","extra":[1]})", {E::partial(mic, 0, "a")}},
      {"auth error", message("auth_error", "error", "not allowed"), {E::error("Mic ElevenLabs: not allowed")}},
      {"queue overflow", message("queue_overflow", "error", "slow down"), {E::error("Mic ElevenLabs: slow down")}},
      {"error without its key", R"({"message_type":"error","message":"x"})", {}},
      {"null text", R"({"message_type":"partial_transcript","text":null})", {}},
      {"repeated text", R"({"message_type":"partial_transcript","text":"a","text":"b"})", {}},
      {"repeated type", R"({"message_type":"partial_transcript","message_type":"partial_transcript","text":"a"})", {}},
      {"no type", R"({"text":"a"})", {}},
      {"type as number", R"({"message_type":3,"text":"a"})", {}},
      {"trailing text", message("partial_transcript", "text", "a") + "{}", {}},
      {"session announcement", R"({"message_type":"session_started","session_id":"s"})", {}},
  });
  // Each of these types has to lead to the same error event, built from the source name and the
  // text under "error". Loopback is used here so that the prefix is checked for a source other
  // than Mic.
  for (const char* kind : {"error", "auth_error", "quota_exceeded", "rate_limited", "resource_exhausted",
                           "session_time_limit_exceeded", "input_error", "invalid_request", "chunk_size_exceeded",
                           "transcriber_error", "queue_overflow", "unaccepted_terms"}) {
    EXPECT_EQ(server_message_to_events(AudioSource::Loopback, message(kind, "error", "e")),
              std::vector<TranscriptEvent>{E::error("Loopback ElevenLabs: e")})
        << kind;
  }
}

// Binds the shared fake-server fixture to this provider and host list. By default the credential
// source hands out the main host's address with the token, and counts how often it is asked.
struct Tier : TierOnFakeServer<ElevenLabsProvider> {
  explicit Tier(const std::string& script_text,
                CountingSource source = counting_source(CloudCredential{realtime_address(), std::nullopt}),
                const Clock* clock = nullptr)
      : TierOnFakeServer(script_text, std::move(source), kHosts, clock) {}
  // This start hides the one in the base, so the qualified call is needed; without it the function
  // would call itself. It adds only the default of a single Mic source.
  SessionPtr start(SessionConfig config = config_for({AudioSource::Mic})) {
    return TierOnFakeServer::start(std::move(config));
  }
};

// Follows one session from connect to finish on a regional host, checking the events, the upgrade
// request, the headers, the first audio message and the totals.
TEST(ElevenLabsTier, StreamsJsonAudioToTheMatchedHostAndDeliversTranscripts) {
  const std::string regional = realtime_address(kOtherHost);
  // The server waits for the first client message before it replies, so the audio time is known
  // when the transcripts arrive. The session_started message in the middle must yield no event,
  // which is why three replies still give three events.
  Tier tier(script({accept_then({expect_action(1), text_action(message("partial_transcript", "text", "hi")),
                                 text_action(R"({"message_type":"session_started"})"),
                                 text_action(message("committed_transcript", "text", "hi there"))})}),
            counting_source(CloudCredential{regional, std::nullopt}));
  SessionPtr session = tier.start(config_for({AudioSource::Mic}, {"naïve café"}));
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, std::vector<float>(320, 0.0f), 40'000).has_value());
  std::vector<TranscriptEvent> got;
  for (int i = 0; i < 3; ++i) {
    auto e = next_event(session->events());
    ASSERT_TRUE(e.has_value());
    got.push_back(*e);
  }
  // The first text takes the time of the pushed audio, 40'000. No newer audio follows, and the
  // final text is expected one higher at 40'001, so the two texts do not share a time.
  EXPECT_EQ(got, (std::vector<TranscriptEvent>{TranscriptEvent::partial(AudioSource::Mic, 40'000, "hi"),
                                               TranscriptEvent::final_text(AudioSource::Mic, 40'001, "hi there"),
                                               TranscriptEvent::end_of_utterance(AudioSource::Mic)}));
  const auto log = tier.server.log();
  // The term is encoded byte by byte from its UTF-8 form, so "ï" turns into %C3%AF and "é" into
  // %C3%A9.
  EXPECT_EQ(request_of(log, 0), "GET /v1/speech-to-text/realtime?model_id=m&token=" + kToken +
                                    "&audio_format=pcm_16000&commit_strategy=vad&keyterms=na%C3%AFve%20caf%C3%A9 "
                                    "HTTP/1.1");
  EXPECT_TRUE(has_line(log, "0 header Host: " + std::string(kOtherHost)));
  // The token travels in the query alone; no logged line may mention an Authorization header.
  for (const std::string& line : log) EXPECT_EQ(line.find("Authorization"), std::string::npos);
  const auto texts = texts_of(log, 0);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0].size(), 946u);
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals.has_value());
  // 320 samples at 16000 per second last 0.02 seconds.
  EXPECT_DOUBLE_EQ(totals->audio_seconds, 0.02);
}

// With no audio pushed, moving the clock by kKeepAliveIdle has to produce one message of silence.
// Its 3200 zero bytes are 1600 samples, or 100 ms.
TEST(ElevenLabsTier, KeepAliveAfterTenIdleSeconds) {
  ManualClock clock;
  Tier tier(script({accept_then({})}), counting_source(CloudCredential{realtime_address(), std::nullopt}), &clock);
  SessionPtr session = tier.start();
  const auto log = log_at_first_keepalive(tier.server, clock, kKeepAliveIdle);
  ASSERT_EQ(texts_of(log, 0).size(), 1u);
  EXPECT_EQ(texts_of(log, 0)[0], audio_chunk_message(std::vector<std::uint8_t>(3200, 0), 16000, false));
  EXPECT_DOUBLE_EQ(session->cloud_seconds(), 0.0) << "keepalive silence is not counted";
  // The clock stands still unless it is moved, so a finish that waits for a deadline needs this
  // helper to advance it.
  ASSERT_TRUE(finish_advancing(std::move(session), clock).has_value());
}

// Each source has its own worker and connection. An error the service reports for one source
// closes that source only, and the session goes on for the other.
TEST(ElevenLabsTier, AnAuthErrorEndsOnlyThatWorker) {
  // Every connection answers its first message with an auth error.
  Tier tier(script({accept_then({expect_action(1), text_action(message("auth_error", "error", "not allowed"))})}));
  SessionPtr session = tier.start(config_for({AudioSource::Mic, AudioSource::Loopback}));
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, std::vector<float>(320, 0.1f), 0).has_value());
  auto first = next_event(session->events());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, TranscriptEvent::error("Mic ElevenLabs: not allowed"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The worker may close a moment after its error event is delivered, so single samples are pushed
  // until one is refused. The deadline keeps a worker that never closes from hanging the test.
  while (session->push_audio(AudioSource::Mic, std::vector<float>(1), 0).has_value() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(session->push_audio(AudioSource::Mic, std::vector<float>(1), 0).error(),
            TranscriptionError::session_closed());
  // The Loopback worker still streams: its audio gets its own answer.
  ASSERT_TRUE(session->push_audio(AudioSource::Loopback, std::vector<float>(320, 0.1f), 0).has_value());
  auto second = next_event(session->events());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, TranscriptEvent::error("Loopback ElevenLabs: not allowed"));
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
}

// Finish has to send what is queued, then the commit, then wait for a committed transcript or for
// kFinishWait to pass, and close the connection last. The two cases cover the two ways the wait
// can end.
TEST(ElevenLabsTier, FinishDrainsCommitsAndWaitsForTheCommittedTranscript) {
  struct Case {
    const char* name;
    std::vector<json> actions;
    bool committed;
  };
  // The first script waits for all three client messages, the last being the commit, so its
  // transcript can only be an answer to that commit. The second script never replies.
  const Case cases[] = {
      {"a committed transcript ends the wait",
       {expect_action(3), wait_action(300), text_action(message("committed_transcript", "text", "done"))}, true},
      {"a silent service is waited for", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A clock that moves only when the case moves it: a finish that ends
    // while it stands ended before its deadline, however busy the machine.
    ManualClock clock;
    Tier tier(script({accept_then(c.actions)}), counting_source(CloudCredential{realtime_address(), std::nullopt}), &clock);
    SessionPtr session = tier.start();
    // Waits until the upgrade request is logged, so that the finish is tested on a worker that has
    // already reached the server.
    tier.server.wait_for([](const auto& log) { return !request_of(log, 0).empty(); });
    ASSERT_TRUE(session->push_audio(AudioSource::Mic, std::vector<float>(320, 0.1f), 0).has_value());
    // A push without samples still goes out as a chunk with empty audio. It also moves the audio
    // time to 20'000, the time expected on the final text.
    ASSERT_TRUE(session->push_audio(AudioSource::Mic, {}, 20'000).has_value());
    EventReceiver* events = &session->events();
    const auto started = clock.now();
    // The session outlives the finish, so its receiver stays while the events are read.
    auto finished = std::async(std::launch::async, [&] { return std::move(*session).finish(); });
    if (!c.committed) {
      // 300 ms of real time pass while the manual clock stands, and the finish must still be
      // waiting. Only then does the loop advance the clock in steps of 50 ms until the deadline is
      // reached.
      EXPECT_EQ(finished.wait_for(300ms), std::future_status::timeout) << "the finish did not wait";
      while (finished.wait_for(5ms) != std::future_status::ready) clock.advance(50ms);
    }
    std::vector<TranscriptEvent> got = events_until_closed(*events);
    ASSERT_TRUE(finished.get().has_value());
    const auto took = clock.now() - started;
    // The server logs on its own time, so the close frame may appear after finish has returned.
    // The frame order is compared only once it is there.
    const auto log = tier.server.wait_for([](const auto& l) {
      for (const LoggedFrame& f : frames_of(l, 0)) {
        if (f.kind == "close") return true;
      }
      return false;
    });
    std::vector<std::string> kinds;
    for (const LoggedFrame& f : frames_of(log, 0)) kinds.push_back(f.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"text", "text", "text", "close"}));
    const auto texts = texts_of(log, 0);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], audio_chunk_message({}, 16000, false));
    EXPECT_EQ(texts[2], audio_chunk_message({}, 16000, true));
    if (c.committed) {
      EXPECT_EQ(got, (std::vector<TranscriptEvent>{TranscriptEvent::final_text(AudioSource::Mic, 20'000, "done"),
                                                   TranscriptEvent::end_of_utterance(AudioSource::Mic)}));
      // The clock was never moved in this case, so any difference from zero would mean that time
      // had been taken from elsewhere.
      EXPECT_EQ(took, decltype(took){});
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_GE(took, kFinishWait);
    }
    // 946 + 90 bytes of audio messages; the commit is not counted.
    EXPECT_EQ(tier.ledger_bytes(egress::EgressDirection::Outbound), 946u + 90u);
  }
}

// Dropping differs from finishing: nothing more may be sent. The session is passed as a temporary,
// so no handle to it remains in this test.
TEST(ElevenLabsTier, ADroppedSessionEndsItsWorkersWithoutCommitOrClose) {
  Tier tier(script({accept_then({})}));
  expect_drop_sends_nothing(tier.server, tier.start());
}

// Key terms are part of the URL, so a change needs a new connection. The old one gets a commit and
// a close first. The same term "x" is set again here, and a reconnect is expected even so.
TEST(ElevenLabsTier, NewKeyTermsCommitCloseAndReconnect) {
  Tier tier(script({accept_then({})}));
  SessionPtr session = tier.start(config_for({AudioSource::Mic}, {"x"}));
  tier.server.wait_for([](const auto& log) { return !request_of(log, 0).empty(); });
  ASSERT_TRUE(session->set_key_terms({KeyTerm{"x"}}).has_value());
  const auto log = tier.server.wait_for([](const auto& l) { return !request_of(l, 1).empty(); });
  const auto frames = frames_of(log, 0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, audio_chunk_message({}, 16000, true));
  EXPECT_EQ(frames[1].kind, "close");
  EXPECT_NE(request_of(log, 1).find("&keyterms=x HTTP/1.1"), std::string::npos);
  // One call for each connection: the reconnect asks for a fresh address instead of using the
  // first one again.
  EXPECT_EQ(*tier.credentials.calls, 2);
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
}

// Tells two kinds of trouble apart. A message that cannot be read is dropped and the stream goes
// on, whereas a lost or refused connection ends the worker with a single error event.
TEST(ElevenLabsTier, UnreadableMessagesAreSkippedAndFailuresReported) {
  Tier skipping(script({accept_then({expect_action(1), text_action(R"({"message_type":"error"})"),
                                     text_action(R"({"message_type":"partial_transcript","text":null})"),
                                     text_action("{\"message_type\":\"partial_transcript\",\"text\":\"a\"} tail"),
                                     text_action(message("partial_transcript", "text", "kept"))})}));
  SessionPtr session = skipping.start();
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, std::vector<float>(320), 0).has_value());
  auto e = next_event(session->events());
  ASSERT_TRUE(e.has_value());
  // The three unreadable messages come first, so receiving "kept" as the first event proves that
  // they were passed over without an error.
  EXPECT_EQ(*e, TranscriptEvent::partial(AudioSource::Mic, 1, "kept"));
  ASSERT_TRUE(finish_session(std::move(session)).has_value());

  struct Case {
    const char* name;
    std::string script;
    std::string address;
    std::string error;
  };
  // An empty error string means that the wording is not compared, only that exactly one error
  // event arrives. The other two texts show the prefix that tells a failed read from a failed
  // connect.
  const Case cases[] = {
      {"a close frame with its reason", script({accept_then({json{{"close", {{"code", 1008}, {"reason", "quota"}}}}})}),
       realtime_address(), "Mic read failed: transcription connection error: server closed the connection: quota"},
      {"no token on any attempt", script({accept_then({})}), realtime_address(kHost, "model_id=m"),
       "Mic connect failed: transcription connection error: refused the speech-to-text address: it carries no token"},
      {"a refusal of the upgrade", script({json{{"answer", {{"status", 401}}}}}), realtime_address(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tier tier(c.script, counting_source(CloudCredential{c.address, std::nullopt}));
    SessionPtr failing = tier.start();
    std::vector<TranscriptEvent> got = events_until_closed(failing->events());
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(got[0].get_if<TranscriptEvent::Error>(), nullptr);
    if (!c.error.empty()) {
      EXPECT_EQ(got[0].get_if<TranscriptEvent::Error>()->message, c.error);
    }
    // Connection errors may be shown or logged, and the address holds the token, so no event may
    // contain it.
    expect_nowhere(got, kToken);
    // Finish still returns a value after the only worker has failed; the failure was already
    // reported as an event.
    ASSERT_TRUE(finish_session(std::move(failing)).has_value());
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::elevenlabs
