/*
 * Tests the Deepgram tier from its pure functions up to whole sessions. The first tests cover
 * building the listen URL, refusing unsuitable credentials, and turning result messages into
 * events. The rest start a provider against a scripted local server, push audio, read events from
 * the session's channel and compare the server's log with what should have been sent. Scripts fix
 * the order of frames on the server's side, and tests wait on the log before a step that depends
 * on the server having seen something.
 */
#include "transcription/deepgram/deepgram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../cloud_worker/tier_support.hpp"
#include "transcription/cloud_worker/wire.hpp"
#include "transcription/deepgram/connection.hpp"

namespace bv::transcription::deepgram {
namespace {
namespace BV_UNITY_ID {

using namespace cloud_worker::testing;

// Later tests search the error events for a part of this text, to show that the credential does
// not get into messages meant for users.
const std::string kSecret = "Bearer sekrit-dg-4711";

CloudCredential listen_credential(const std::string& path_and_query = "/v1/listen?model=x") {
  return CloudCredential{std::string("wss://") + kHost + path_and_query, kSecret};
}

SessionConfig mic_config(std::vector<std::string> terms = {}) {
  SessionConfig config;
  config.sources = {AudioSource::Mic};
  for (std::string& t : terms) config.key_terms.push_back(KeyTerm{std::move(t)});
  return config;
}

// Builds a Results message as text. json::array is spelled out because a bare brace list could be
// read as an object or a nested value instead of a list with one alternative.
std::string results(const std::string& transcript, bool is_final, bool speech_final) {
  return json{{"type", "Results"},
              {"is_final", is_final},
              {"speech_final", speech_final},
              {"channel", {{"alternatives", json::array({{{"transcript", transcript}}})}}}}
      .dump();
}

TEST(DeepgramListenUrl, AddsTheAudioFormatResultOptionsAndKeyTermsAfterTheAddressQuery) {
  const std::string base = std::string("wss://") + kHost + "/v1/listen";
  const std::string added = "encoding=linear16&sample_rate=16000&channels=1&interim_results=true&punctuate=true";
  struct Case {
    std::string address;
    std::vector<std::string> terms;
    std::string url;
  };
  // The tier's parameters go behind the address's own query, joined by "&", or by "?" if there is
  // none; a bare trailing "?" is not doubled. Key terms are escaped, so a term such as "a+b=c"
  // becomes a%2Bb%3Dc and cannot begin a parameter or a line of its own.
  const Case cases[] = {
      {base + "?model=x&language=y", {"lambda", "C# and F#"},
       base + "?model=x&language=y&" + added + "&keyterm=lambda&keyterm=C%23%20and%20F%23"},
      {base, {}, base + "?" + added},
      {base + "?", {}, base + "?" + added},
      {base + "?m=1", {"100%", "a+b=c", "x\r\nHost: evil?"},
       base + "?m=1&" + added + "&keyterm=100%25&keyterm=a%2Bb%3Dc&keyterm=x%0D%0AHost%3A%20evil%3F"},
  };
  for (const Case& c : cases) {
    auto url = build_listen_url(CloudCredential{c.address, "Bearer k"}, c.terms, kHost);
    ASSERT_TRUE(url.has_value()) << c.address << ": " << url.error().message();
    EXPECT_EQ(*url, c.url);
  }
}

TEST(DeepgramListenUrl, RefusesOtherPathsHostsAndMalformedAuthorizations) {
  const std::string host = std::string("wss://") + kHost;
  const std::string path_refused = "refused the speech-to-text address: not Deepgram's /v1/listen";
  const std::string malformed = "refused the speech-to-text credential: it is malformed";
  struct Case {
    std::string address;
    std::optional<std::string> authorization;
    std::string refusal;  // empty: accepted
  };
  // The path must match exactly: a trailing slash, other letter case, or the right path placed in
  // the query are all refused. The authorization must start with "Bearer " in this case and hold
  // no line break, yet an empty token after the prefix passes.
  const Case cases[] = {
      {host + "/v1/listen/", "Bearer k", path_refused},
      {host + "/V1/listen", "Bearer k", path_refused},
      {host, "Bearer k", path_refused},
      {host + "?x=/v1/listen", "Bearer k", path_refused},
      {"wss://other.test/v1/listen", "Bearer k", "refused the speech-to-text address: not the provider's host"},
      {host + "/v1/listen", "bearer k", malformed},
      {host + "/v1/listen", "Token k", malformed},
      {host + "/v1/listen", std::nullopt, malformed},
      {host + "/v1/listen", "Bearer k\n", malformed},
      {host + "/v1/listen", "Bearer ", ""},
  };
  for (const Case& c : cases) {
    auto url = build_listen_url(CloudCredential{c.address, c.authorization}, {}, kHost);
    if (c.refusal.empty()) {
      EXPECT_TRUE(url.has_value()) << c.address;
    } else {
      ASSERT_FALSE(url.has_value()) << c.address;
      // Compares the whole error, so the refusal text stays fixed and repeats neither the address
      // nor the authorization.
      EXPECT_EQ(url.error(), TranscriptionError::connection(c.refusal)) << c.address;
    }
  }
}

TEST(DeepgramResults, MapsTheFirstAlternativeAndTheEndOfSpeech) {
  using E = TranscriptEvent;
  const AudioSource mic = AudioSource::Mic;
  // A missing or null is_final counts as false and gives a partial, but one of the wrong type
  // discards the whole message. An empty transcript yields no text event while speech_final still
  // ends the utterance, and the text event comes before the end. The time 0 is a placeholder;
  // within a session the events carry increasing stamps instead.
  expect_decoded(results_to_events, mic, {
      {"final", results("hello", true, false), {E::final_text(mic, 0, "hello")}},
      {"partial then end", results("hi", false, true), {E::partial(mic, 0, "hi"), E::end_of_utterance(mic)}},
      {"empty transcript with speech_final", results("", true, true), {E::end_of_utterance(mic)}},
      {"spaces count as text", results("  ", false, false), {E::partial(mic, 0, "  ")}},
      {"is_final null", R"({"type":"Results","is_final":null,"channel":{"alternatives":[{"transcript":"a"}]}})",
       {E::partial(mic, 0, "a")}},
      {"is_final absent", R"({"type":"Results","channel":{"alternatives":[{"transcript":"a"}]}})",
       {E::partial(mic, 0, "a")}},
      {"is_final as text", R"({"type":"Results","is_final":"true","channel":{"alternatives":[{"transcript":"a"}]}})",
       {}},
      {"two alternatives",
       R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"one"},{"transcript":"two"}]}})",
       {E::final_text(mic, 0, "one")}},
      {"no alternatives", R"({"type":"Results","speech_final":false,"channel":{"alternatives":[]}})", {}},
      {"extra keys", R"({"type":"Results","x":{"y":[1]},"channel":{"alternatives":[{"transcript":"a","c":0.9}]}})",
       {E::partial(mic, 0, "a")}},
      {"no channel", R"({"type":"Results","is_final":true})", {}},
      {"type given twice", R"({"type":"Results","type":"Results","channel":{"alternatives":[{"transcript":"a"}]}})",
       {}},
      {"metadata", R"({"type":"Metadata","request_id":"r"})", {}},
      {"other type", R"({"type":"SpeechStarted"})", {}},
      {"no type", R"({"channel":{"alternatives":[{"transcript":"a"}]}})", {}},
      {"type as number", R"({"type":5})", {}},
      {"trailing text", results("a", true, false) + " x", {}},
      {"not JSON", "hello", {}},
  });
}

struct Tier : TierOnFakeServer<DeepgramProvider> {
  explicit Tier(const std::string& script_text, CountingSource source = counting_source(listen_credential()),
                const Clock* clock = nullptr)
      : TierOnFakeServer(script_text, std::move(source), std::string(kHost), clock) {}
  // Hides the base's start in order to supply the one-microphone configuration as the default.
  SessionPtr start(SessionConfig config = mic_config()) { return TierOnFakeServer::start(std::move(config)); }
};

TEST(DeepgramTier, StreamsBinaryPcmWithTheAuthorizationAndDeliversStampedResults) {
  // The replies stand behind expect_action(1), so they follow the first audio frame. By then the
  // capture time 250'000 is known and can be used to stamp "hello".
  Tier tier(script({accept_then({expect_action(1), text_action(results("hello", false, false)),
                                 text_action(R"({"type":"Metadata"})"), text_action(results("hello.", true, true))})}));
  SessionPtr session = tier.start(mic_config({"lambda"}));
  const std::vector<float> audio{0.5f, -0.5f, 1.0f, -1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, audio, 250'000).has_value());
  std::vector<TranscriptEvent> got;
  for (int i = 0; i < 3; ++i) {
    auto e = next_event(session->events());
    ASSERT_TRUE(e.has_value());
    got.push_back(*e);
  }
  // The Metadata message leaves no event and uses no stamp, so the final text gets 250'001, one
  // more than the partial.
  EXPECT_EQ(got, (std::vector<TranscriptEvent>{TranscriptEvent::partial(AudioSource::Mic, 250'000, "hello"),
                                               TranscriptEvent::final_text(AudioSource::Mic, 250'001, "hello."),
                                               TranscriptEvent::end_of_utterance(AudioSource::Mic)}));
  EXPECT_DOUBLE_EQ(session->cloud_seconds(), 6.0 / 16000.0);
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->dropped_chunks, 0u);

  const auto log = tier.server.log();
  EXPECT_EQ(request_of(log, 0),
            "GET /v1/listen?model=x&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
            "&punctuate=true&keyterm=lambda HTTP/1.1");
  EXPECT_TRUE(has_line(log, "0 header Authorization: " + kSecret));
  const auto frames = frames_of(log, 0);
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, "binary");
  // Two bytes per sample, low byte first: 0.5 is 16383 or 3fff and goes out as ff3f, -0.5 is c001
  // and goes out as 01c0, and -1.0 gives 0180. The value 2.0 is clamped to the same ff7f as 1.0,
  // and NaN is sent as 0000.
  EXPECT_EQ(hex_of(frames[0].payload), "ff3f01c0ff7f0180ff7f0000");
  // The ledger holds the bytes: 12 sent, the three texts received.
  EXPECT_EQ(tier.ledger_bytes(egress::EgressDirection::Outbound), 12u);
  // The 19 is the length of the Metadata text. Bytes are counted on receipt, even if the message
  // produces no event.
  EXPECT_EQ(tier.ledger_bytes(egress::EgressDirection::Inbound),
            results("hello", false, false).size() + 19 + results("hello.", true, true).size());
}

TEST(DeepgramTier, KeepAliveAfterFourIdleSecondsOnTheWorkersClock) {
  // Declared before the tier, which keeps a pointer to it, so that it is destroyed after the tier.
  ManualClock clock;
  Tier tier(script({accept_then({})}), counting_source(listen_credential()), &clock);
  SessionPtr session = tier.start();
  const auto log = log_at_first_keepalive(tier.server, clock, kKeepAliveIdle);
  EXPECT_EQ(texts_of(log, 0), std::vector<std::string>{std::string(kKeepAliveMessage)});
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, std::vector<float>(320, 0.0f), 0).has_value());
  ASSERT_TRUE(finish_advancing(std::move(session), clock).has_value());
}

TEST(DeepgramTier, FinishSendsFinalizeReadsOnAndClosesTheStream) {
  struct Case {
    const char* name;
    std::vector<json> after_finalize;
    bool late_result;
  };
  const Case cases[] = {
      {"a result a second after Finalize", {wait_action(1000), text_action(results("late", true, true))}, true},
      {"the server closes meanwhile", {json{{"close", {{"code", 1000}, {"reason", "bye"}}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two expected frames are the audio and Finalize, so whatever the case adds happens after
    // Finalize has arrived.
    std::vector<json> actions{expect_action(2)};
    actions.insert(actions.end(), c.after_finalize.begin(), c.after_finalize.end());
    Tier tier(script({accept_then(actions)}));
    SessionPtr session = tier.start();
    ASSERT_TRUE(session->push_audio(AudioSource::Mic, std::vector<float>(320, 0.1f), 0).has_value());
    // The audio frame has to reach the server before finish is called, or the frame count in the
    // script would not line up with Finalize.
    tier.server.wait_for([](const auto& log) { return frames_of(log, 0).size() >= 1; });
    // Stays valid because finish is called on the session object itself and the owning pointer is
    // not moved.
    EventReceiver* events = &session->events();
    const auto started = std::chrono::steady_clock::now();
    // The session outlives the finish, so its receiver stays while the events are read.
    auto finished = std::async(std::launch::async, [&] { return std::move(*session).finish(); });
    std::vector<TranscriptEvent> got = events_until_closed(*events);
    ASSERT_TRUE(finished.get().has_value());
    // Finishing takes at least the full wait in both cases, so a server that closes early does not
    // shorten it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kFinishWait);
    if (c.late_result) {
      // The audio was pushed with capture time 0, so the first stamp is 1.
      EXPECT_EQ(got, (std::vector<TranscriptEvent>{TranscriptEvent::final_text(AudioSource::Mic, 1, "late"),
                                                   TranscriptEvent::end_of_utterance(AudioSource::Mic)}));
      const auto log = tier.server.wait_for([](const auto& l) { return texts_of(l, 0).size() >= 2; });
      // CloseStream goes out after Finalize, and the late result was still delivered in between;
      // closing first could lose the last words.
      EXPECT_EQ(texts_of(log, 0),
                (std::vector<std::string>{std::string(kFinalizeMessage), std::string(kCloseStreamMessage)}));
    } else {
      EXPECT_TRUE(got.empty()) << "no error while finishing";
      const auto log = tier.server.wait_for([](const auto& l) { return !texts_of(l, 0).empty(); });
      ASSERT_FALSE(texts_of(log, 0).empty());
      // Checks the first text alone, because this server closes after Finalize and a later message
      // may not reach it.
      EXPECT_EQ(texts_of(log, 0).front(), kFinalizeMessage);
    }
  }
}

TEST(DeepgramTier, NewKeyTermsCloseTheStreamAndReconnectWithAFreshCredential) {
  Tier tier(script({accept_then({})}));
  SessionPtr session = tier.start(mic_config({"a"}));
  // Waits for the first request, so that the new terms meet a connection already under way and
  // lead to a second one.
  tier.server.wait_for([](const auto& log) { return !request_of(log, 0).empty(); });
  // Setting the same terms again still reconnects; there is no comparison with the current list.
  ASSERT_TRUE(session->set_key_terms({KeyTerm{"a"}}).has_value());
  auto log = tier.server.wait_for([](const auto& l) { return !request_of(l, 1).empty(); });
  // The old stream is closed with CloseStream and gets no Finalize, which belongs to finishing.
  EXPECT_EQ(texts_of(log, 0), std::vector<std::string>{std::string(kCloseStreamMessage)});
  EXPECT_NE(request_of(log, 1).find("&keyterm=a HTTP/1.1"), std::string::npos);
  ASSERT_TRUE(session->set_key_terms({KeyTerm{"b c"}}).has_value());
  log = tier.server.wait_for([](const auto& l) { return !request_of(l, 2).empty(); });
  EXPECT_NE(request_of(log, 2).find("&keyterm=b%20c HTTP/1.1"), std::string::npos);
  // One credential call for each of the three connections: a reconnect does not reuse the earlier
  // credential.
  EXPECT_EQ(*tier.credentials.calls, 3);
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
}

TEST(DeepgramTier, ADroppedSessionEndsItsWorkersWithoutClosingMessages) {
  Tier tier(script({accept_then({})}));
  // Dropping a session differs from finishing it: neither Finalize nor CloseStream is sent.
  expect_drop_sends_nothing(tier.server, tier.start());
}

TEST(DeepgramTier, FailuresEndTheWorkerWithOneErrorEvent) {
  struct Case {
    const char* name;
    std::string script;
    CountingSource source;
    std::string error;
    int credential_calls;
  };
  // Failures while connecting are repeated up to three times, and each try fetches a credential,
  // hence 3 for the refused address; a failing source stops at 1. Once the stream is open, a close
  // or a lost connection ends the worker without another try. The close frame's reason holds part
  // of the credential, and the expected error leaves the reason out.
  Case cases[] = {
      {"a trailing slash is refused on every attempt", script({accept_then({})}),
       counting_source(listen_credential("/v1/listen/")),
       "Mic connect failed: transcription connection error: refused the speech-to-text address: not Deepgram's "
       "/v1/listen",
       3},
      {"a close frame", script({accept_then({json{{"close", {{"code", 1011}, {"reason", "sekrit-dg-4711"}}}}})}),
       counting_source(listen_credential()),
       "Mic read failed: transcription connection error: server closed the connection", 1},
      {"a dropped connection", script({accept_then({wait_action(200), "drop"})}),
       counting_source(listen_credential()), "", 1},
      {"a credential that never comes", script({accept_then({})}),
       failing_source("no speech-to-text credential arrived in time"),
       "Mic connect failed: transcription connection error: no speech-to-text credential arrived in time", 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tier tier(c.script, c.source);
    SessionPtr session = tier.start();
    std::vector<TranscriptEvent> got = events_until_closed(session->events());
    ASSERT_EQ(got.size(), 1u);
    const auto* error = got[0].get_if<TranscriptEvent::Error>();
    ASSERT_NE(error, nullptr);
    // An empty expectation means that only the start of the message is fixed, as the text after
    // "read failed: " comes from the failed read.
    if (!c.error.empty()) {
      EXPECT_EQ(error->message, c.error);
    } else {
      EXPECT_EQ(error->message.rfind("Mic read failed: transcription connection error: read failed: ", 0), 0u)
          << error->message;
    }
    expect_nowhere(got, "sekrit");
    EXPECT_EQ(*tier.credentials.calls, c.credential_calls);
    // The channel has closed by now, so the worker is gone and even a single sample is turned
    // away.
    EXPECT_EQ(session->push_audio(AudioSource::Mic, std::vector<float>(1), 0).error(),
              TranscriptionError::session_closed());
    ASSERT_TRUE(finish_session(std::move(session)).has_value());
  }
}

TEST(DeepgramTier, TenSecondsOfAudioAtRealTimePaceReachTheServerWhole) {
  Tier tier(script({accept_then({})}));
  SessionPtr session = tier.start();
  std::string expected;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) {
    std::vector<float> chunk(320);
    // The sine runs on over the whole recording through i * 320 + j, so a lost, repeated or
    // swapped chunk changes the bytes and not just their number.
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = std::sin(0.01f * static_cast<float>(i * 320 + j));
    const std::vector<std::uint8_t> bytes = cloud_worker::pcm16_bytes(chunk);
    expected.append(bytes.begin(), bytes.end());
    ASSERT_TRUE(session->push_audio(AudioSource::Mic, chunk, i * 20'000).has_value());
    // Sleeping until a time counted from the start keeps small delays from adding up: 500 chunks
    // of 320 samples at 20 ms each make 10 seconds.
    std::this_thread::sleep_until(start + (i + 1) * 20ms);
  }
  const auto log = tier.server.wait_for([&](const auto& l) {
    std::size_t n = 0;
    // Counts binary frames only, since text frames such as keep-alives may stand in the same log.
    for (const LoggedFrame& f : frames_of(l, 0)) n += f.kind == "binary" ? f.payload.size() : 0;
    return n >= expected.size();
  });
  std::string received;
  for (const LoggedFrame& f : frames_of(log, 0)) {
    if (f.kind == "binary") received += f.payload;
  }
  EXPECT_EQ(received.size(), expected.size());
  // Compared as a plain truth value so that a mismatch does not print 320,000 bytes; the size
  // check above gives the first hint.
  EXPECT_TRUE(received == expected);
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->dropped_chunks, 0u);
  EXPECT_NEAR(totals->audio_seconds, 10.0, 1e-9);
}

TEST(DeepgramTier, HostileServersAndFastPushersStayBounded) {
  // The flood waits for one frame, then sends 2000 partials, one text of 10,485,760 characters
  // that is not JSON, and a last result. That result can be read only if the oversized text did
  // not end the stream.
  std::vector<json> flood{expect_action(1)};
  for (int i = 0; i < 2000; ++i) flood.push_back(text_action(results("w" + std::to_string(i), false, false)));
  flood.push_back(text_action(std::string(10 << 20, 'x')));
  flood.push_back(text_action(results("after", true, false)));
  Tier tier(script({accept_then(flood)}));
  SessionPtr session = tier.start();
  // Far faster than any pass sends: push_audio never waits, the queue stays bounded.
  for (int i = 0; i < 5000; ++i) {
    // All 5000 pushes must succeed, although they bring 100 seconds of audio and the queue holds
    // two, or 100 such chunks. The surplus is dropped from the front instead of blocking or
    // failing the caller.
    ASSERT_TRUE(session->push_audio(AudioSource::Mic, std::vector<float>(320, 0.2f), i * 20'000).has_value());
  }
  std::size_t partials = 0;
  bool after = false;
  // Bounds the loop if "after" never comes; a single empty wait of one second just leads to
  // another try.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!after && std::chrono::steady_clock::now() < deadline) {
    auto e = next_event(session->events(), 1s);
    if (!e) continue;
    if (e->kind() == TranscriptEventKind::Partial) ++partials;
    if (e->kind() == TranscriptEventKind::Final) after = e->source_text()->text == "after";
    ASSERT_NE(e->kind(), TranscriptEventKind::Error);
  }
  // Events are not merged or dropped the way audio is: each of the 2000 partials must arrive.
  EXPECT_EQ(partials, 2000u);
  EXPECT_TRUE(after) << "the 10 MB text was skipped and reading went on";
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals.has_value());
  // How many chunks are dropped depends on how fast the worker sends, so no exact number is
  // expected. The seconds are exact, since dropped audio counts too: 5000 * 320 / 16000 = 100.
  EXPECT_GT(totals->dropped_chunks, 0u);
  EXPECT_NEAR(totals->audio_seconds, 100.0, 1e-9);
}

TEST(DeepgramTier, AServerThatNeverAnswersGivesAConnectError) {
  Tier tier(script({json{{"stall", "before_upgrade"}}}));
  // Short handshake waits keep the three attempts quick.
  tier.options.handshake_timeout = 300ms;
  // The provider made by the Tier constructor was built before the shorter timeout was set, so a
  // new one has to be made with the changed options before start.
  tier.provider = std::make_shared<DeepgramProvider>(tier.credentials.source, kHost, tier.options);
  SessionPtr session = tier.start();
  std::vector<TranscriptEvent> got = events_until_closed(session->events());
  ASSERT_EQ(got.size(), 1u);
  ASSERT_NE(got[0].get_if<TranscriptEvent::Error>(), nullptr);
  EXPECT_EQ(got[0].get_if<TranscriptEvent::Error>()->message.rfind("Mic connect failed: ", 0), 0u);
  expect_nowhere(got, "sekrit");
  // A handshake that times out counts as a failed attempt like any other: three tries, a
  // credential for each, and one error event at the end.
  EXPECT_EQ(*tier.credentials.calls, 3);
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::deepgram
