/*
 * Runs Gemini transcription sessions against a scripted fake server and checks both ends of the
 * connection. The script's entries describe successive connections, and expect_action(1) holds the
 * server's texts back until the client's setup has come. What the client sent is read from the
 * server's log, what its user gets from the session's event receiver. The session works in the
 * background, so a test waits for a log entry or an event before it checks the rest or takes the
 * next step. Finishing a session and merely dropping it are separate paths with different last
 * messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "../cloud_worker/tier_support.hpp"
#include "transcription/gemini/gemini.hpp"

namespace bv::transcription::gemini {
namespace {
namespace BV_UNITY_ID {

using namespace cloud_worker::testing;
using E = TranscriptEvent;
constexpr AudioSource kMic = AudioSource::Mic;

// Sits in the credential's address so that expect_nowhere can search the events for it. The first
// test finds it in the request line, which shows that it really is in use.
const std::string kAccessKey = "sekrit-gm-4711";

CloudCredential live_credential() {
  return CloudCredential{std::string("wss://") + kHost + "/ws/live?key=" + kAccessKey, std::nullopt};
}

SessionConfig mic_config(std::vector<std::string> terms = {}) {
  SessionConfig config;
  config.sources = {kMic};
  for (std::string& t : terms) config.key_terms.push_back(KeyTerm{std::move(t)});
  config.languages = {"en"};
  return config;
}

struct Tier : TierOnFakeServer<GeminiProvider> {
  // Both settings live in the process environment, so a value left by the shell or by a test that
  // stopped at a failed assertion would change the setup message. A test that wants a setting must
  // therefore set it after building its Tier and before start.
  explicit Tier(const std::string& script_text, const Clock* clock = nullptr,
                CountingSource source = counting_source(live_credential()))
      : TierOnFakeServer(script_text, std::move(source), std::string(kHost), clock) {
    ::unsetenv(std::string(kActivitySetting).c_str());
    ::unsetenv(std::string(kEndOfSpeechSetting).c_str());
  }
  // Hides the base's start to supply a default configuration. The call must name the base, or it
  // would call itself without end.
  SessionPtr start(SessionConfig config = mic_config()) { return TierOnFakeServer::start(std::move(config)); }
  // The texts of one connection once it holds at least `count`.
  std::vector<std::string> texts(int connection, std::size_t count) {
    // The predicate runs on the server's log, and the same texts are then picked out of the log
    // that wait_for returns. More than `count` may be there, so tests that need an exact number
    // check the size themselves.
    return texts_of(server.wait_for([&](const auto& l) { return texts_of(l, connection).size() >= count; }),
                    connection);
  }
};

std::string interim(const std::string& text) {
  return json{{"serverContent", {{"interimInputTranscription", {{"text", text}}}}}}.dump();
}
std::string update(const std::string& handle) {
  return json{{"sessionResumptionUpdate", {{"newHandle", handle}, {"resumable", true}}}}.dump();
}
const std::string kGoAway = R"({"goAway":{"timeLeft":"10s"}})";
// The tail of a setup message without a handle. The closing braces belong to it, so ends_with also
// proves that sessionResumption is the last field.
const std::string kNoHandle = R"("sessionResumption":{}}})";

// Returns fewer than `count` events when next_event gives nothing, so a missing event shows up as
// a failed comparison in the caller.
std::vector<TranscriptEvent> take_events(EventReceiver& events, std::size_t count) {
  std::vector<TranscriptEvent> out;
  while (out.size() < count) {
    auto e = next_event(events);
    if (!e) break;
    out.push_back(std::move(*e));
  }
  return out;
}

TEST(GeminiTier, SetupFirstAndGoAwayResumesWithTheHeldHandleOnce) {
  // Only the first connection hands out a handle. The second setup uses it up and gets no new one
  // before its own goAway, so the third setup must go out without any.
  Tier tier(script({accept_then({expect_action(1), text_action(update("h-1")), text_action(interim("hel")),
                                 text_action(kGoAway)}),
                    accept_then({expect_action(1), text_action(kGoAway)}), accept_then({})}));
  SessionPtr session = tier.start(mic_config({"Kubernetes"}));
  const auto first = tier.texts(0, 1);
  EXPECT_EQ(first[0],
            R"({"setup":{"model":"models/gemini-3.5-transcribe-live","generationConfig":{"responseModalities":["TEXT"]},)"
            R"("inputAudioTranscription":{"languageCodes":["en"],"customVocabulary":["Kubernetes"],"mode":"VERBATIM"},)"
            R"("realtimeInputConfig":{"automaticActivityDetection":{"disabled":true}},"sessionResumption":{}}})");
  EXPECT_EQ(tier.texts(1, 1)[0].substr(tier.texts(1, 1)[0].find("\"sessionResumption\"")),
            R"("sessionResumption":{"handle":"h-1"}}})");
  EXPECT_TRUE(tier.texts(2, 1)[0].ends_with(kNoHandle));
  // The pending text left as a Final on the goAway.
  EXPECT_EQ(take_events(session->events(), 2),
            (std::vector<TranscriptEvent>{E::partial(kMic, 1, "hel"), E::final_text(kMic, 2, "hel")}));
  EXPECT_EQ(request_of(tier.server.log(), 0), "GET /ws/live?key=" + kAccessKey + " HTTP/1.1");
  // One credential for each of the three connections: an address is not reused for a reconnection.
  EXPECT_EQ(*tier.credentials.calls, 3);
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
  // The stream end closes only the last connection.
  EXPECT_EQ(texts_of(tier.server.log(), 0).size(), 1U);
}

TEST(GeminiTier, DetectorMarksActivityAndEveryMessageButTheStreamEndIsCounted) {
  Tier tier(script({accept_then({})}));
  SessionPtr session = tier.start();
  tier.texts(0, 1);
  std::uint64_t pushed = 0;
  // A failed ASSERT inside the lambda leaves only the lambda, not the test. The samples are added
  // up here for the check of audio_seconds at the end.
  auto push = [&](std::vector<float> samples) {
    pushed += samples.size();
    ASSERT_TRUE(session->push_audio(kMic, samples, 0).has_value());
  };
  // The detector works in frames of 320 samples, 20 ms at 16 kHz. It holds back the latest 15
  // quiet frames, so 16 frames let exactly one out.
  push(std::vector<float>(320 * 16, 0.0F));  // one quiet frame leaves
  push(std::vector<float>(320, 0.1F));       // -20 dB opens an activity
  push(std::vector<float>(320 * 30, 0.0F));  // 30 quiet frames close it
  push(std::vector<float>(100, 0.0F));       // held until the flush
  // Setup, one quiet frame, activity start, onset, and the closing quiet frames make five. The
  // activity end is not waited for here but checked in the complete log below.
  const auto texts = tier.texts(0, 5);
  // One frame of 320 samples as 16-bit audio is 640 bytes, which base64 turns into 856 characters;
  // the JSON around it takes the other 73.
  EXPECT_EQ(texts[1].size(), 929U);
  EXPECT_EQ(texts[2], kActivityStartMessage);
  // The 15 held quiet frames, then the loud one.
  std::vector<float> onset(320 * 16, 0.0F);
  std::fill(onset.begin() + 320 * 15, onset.end(), 0.1F);
  EXPECT_EQ(texts[3], audio_message(onset));
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals.has_value());
  // Connection 0 has ended once this line is logged, so no later text can be missed and the exact
  // count of eight holds.
  const auto all = texts_of(tier.server.wait_for([](const auto& l) { return has_line(l, "0 end"); }), 0);
  ASSERT_EQ(all.size(), 8U);
  EXPECT_EQ(all[4], audio_message(std::vector<float>(320 * 30, 0.0F)));
  EXPECT_EQ(all[5], kActivityEndMessage);
  EXPECT_EQ(all[6], audio_message(std::vector<float>(100, 0.0F)));  // the flush
  EXPECT_EQ(all[7], kStreamEndMessage);
  std::uint64_t counted = 0;
  // The bound i + 1 < size leaves out the last text, the stream end. The setup and the activity
  // marks do count, as the ledger must equal the sum of the other seven.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) counted += all[i].size();
  EXPECT_EQ(tier.ledger_bytes(egress::EgressDirection::Outbound), counted);
  // 5120 + 320 + 9600 + 100 = 15140 samples give 0.94625 s. Held frames count too, since they have
  // all left by the end.
  EXPECT_DOUBLE_EQ(totals->audio_seconds, static_cast<double>(pushed) / 16000.0);
}

TEST(GeminiTier, ServerActivityStreamsEachChunkAsIs) {
  Tier tier(script({accept_then({})}));
  ::setenv(std::string(kActivitySetting).c_str(), " server ", 1);
  SessionPtr session = tier.start();
  // The blanks around the value must not matter: the setup now leaves activity detection to the
  // server.
  EXPECT_NE(tier.texts(0, 1)[0].find(R"({"disabled":false})"), std::string::npos);
  // 100 samples are less than one frame. With the server detecting, they go out at once instead of
  // waiting for a full frame or the flush.
  ASSERT_TRUE(session->push_audio(kMic, std::vector<float>(100, 0.1F), 0).has_value());
  EXPECT_EQ(tier.texts(0, 2)[1], audio_message(std::vector<float>(100, 0.1F)));
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
  EXPECT_EQ(texts_of(tier.server.wait_for([](const auto& l) { return has_line(l, "0 end"); }), 0).back(),
            kStreamEndMessage);
  ::unsetenv(std::string(kActivitySetting).c_str());
}

TEST(GeminiTier, KeepAliveAfterTenSecondsWithoutAudio) {
  // Declared before the Tier, which is given its address, so that it is destroyed after it.
  ManualClock clock;
  Tier tier(script({accept_then({})}), &clock);
  SessionPtr session = tier.start();
  tier.texts(0, 1);
  // Let the worker note the setup's time before the clock moves.
  std::this_thread::sleep_for(300ms);
  clock.advance(kKeepAliveIdle - 100ms);
  // Real time, not the manual clock's: it gives the worker a chance to send a keepalive too early,
  // which the next check would catch.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(texts_of(tier.server.log(), 0).size(), 1U) << "a keepalive before the idle time";
  // Brings the idle time to exactly kKeepAliveIdle, so the limit itself must already trigger the
  // message.
  clock.advance(100ms);
  const auto texts = tier.texts(0, 2);
  EXPECT_EQ(texts[1], keepalive_message());
  EXPECT_EQ(texts[1].size(), 4341U);
  // A keepalive carries no audio from the user and must not add to the session's time.
  EXPECT_DOUBLE_EQ(session->cloud_seconds(), 0.0);
  ASSERT_TRUE(finish_advancing(std::move(session), clock).has_value());
}

TEST(GeminiTier, FinishSendsTheStreamEndThenThePendingTextAsFinal) {
  Tier tier(script({accept_then({expect_action(1), text_action(interim("hello"))})}));
  SessionPtr session = tier.start();
  // Seeing the partial proves that the worker holds pending text; a finish before that would have
  // nothing to turn into a Final.
  ASSERT_EQ(take_events(session->events(), 1), std::vector<TranscriptEvent>{E::partial(kMic, 1, "hello")});
  // Finished but not yet freed, so its receiver can still be read to the end.
  ASSERT_TRUE(std::move(*session).finish().has_value());
  EXPECT_EQ(events_until_closed(session->events()), std::vector<TranscriptEvent>{E::final_text(kMic, 2, "hello")});
  session.reset();
  const auto texts = texts_of(tier.server.wait_for([](const auto& l) { return has_line(l, "0 end"); }), 0);
  ASSERT_EQ(texts.size(), 2U);
  EXPECT_EQ(texts[1], kStreamEndMessage);
}

TEST(GeminiTier, ADroppedSessionSendsNoStreamEnd) {
  Tier tier(script({accept_then({expect_action(1), text_action(interim("hi"))})}));
  SessionPtr session = tier.start();
  ASSERT_EQ(take_events(session->events(), 1).size(), 1U);
  // Destroys the session without finish, so neither a flush nor a stream end may follow the setup.
  session.reset();
  const auto log = tier.server.wait_for([](const auto& l) { return has_line(l, "0 end"); });
  EXPECT_EQ(texts_of(log, 0).size(), 1U) << "only the setup";
}

TEST(GeminiTier, NewKeyTermsFlushEndTheStreamDropTheHandleAndReconnect) {
  // One message carries both the handle and the text, so the partial's arrival shows that the
  // handle was received too. Without that, the check for a setup with no handle would prove
  // little.
  const std::string update_and_interim =
      json{{"sessionResumptionUpdate", {{"newHandle", "h-1"}, {"resumable", true}}},
           {"serverContent", {{"interimInputTranscription", {{"text", "hel"}}}}}}
          .dump();
  Tier tier(script({accept_then({expect_action(1), text_action(update_and_interim)}),
                    accept_then({expect_action(1), text_action(R"({"serverContent":{"turnComplete":true}})")})}));
  SessionPtr session = tier.start(mic_config({"a"}));
  ASSERT_EQ(take_events(session->events(), 1), std::vector<TranscriptEvent>{E::partial(kMic, 1, "hel")});
  // 20 quiet frames: 5 leave at once, 15 stay held for the flush.
  ASSERT_TRUE(session->push_audio(kMic, std::vector<float>(320 * 20, 0.0F), 0).has_value());
  // The setup and five single-frame messages. Waiting for them makes sure the audio was handled
  // before the key terms change.
  tier.texts(0, 6);
  // The same term as before: setting key terms reconnects even when the list is equal.
  ASSERT_TRUE(session->set_key_terms({KeyTerm{"a"}}).has_value());
  const auto second = tier.texts(1, 1);
  EXPECT_NE(second[0].find(R"("customVocabulary":["a"])"), std::string::npos);
  EXPECT_TRUE(second[0].ends_with(kNoHandle)) << "new key terms start a new server-side session";
  // The old connection's eight texts are the setup, five frames, the flush and the stream end, in
  // that order.
  const auto first = tier.texts(0, 8);
  ASSERT_EQ(first.size(), 8U);
  EXPECT_EQ(first[6], audio_message(std::vector<float>(320 * 15, 0.0F)));  // the detector's flush
  EXPECT_EQ(first[7], kStreamEndMessage);
  // The pending text carried over the reconnection.
  EXPECT_EQ(take_events(session->events(), 2),
            (std::vector<TranscriptEvent>{E::final_text(kMic, 2, "hel"), E::end_of_utterance(kMic)}));
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
}

// Differs from a successful change of key terms: the partial "hel" never becomes a Final, and the
// error is the last event before the receiver closes.
TEST(GeminiTier, AFailedReconnectionForNewKeyTermsDropsThePendingText) {
  Tier tier(script({accept_then({expect_action(1), text_action(interim("hel"))}), json{{"answer", {{"status", 500}}}}}));
  SessionPtr session = tier.start(mic_config({"a"}));
  ASSERT_EQ(take_events(session->events(), 1), std::vector<TranscriptEvent>{E::partial(kMic, 1, "hel")});
  ASSERT_TRUE(session->set_key_terms({KeyTerm{"b"}}).has_value());
  const auto got = events_until_closed(session->events());
  ASSERT_EQ(got.size(), 1U);
  ASSERT_NE(got[0].get_if<E::Error>(), nullptr);
  EXPECT_TRUE(got[0].get_if<E::Error>()->message.starts_with("Mic connect failed: ")) << got[0].get_if<E::Error>()->message;
  // One credential for the first connection and three for the failed attempts of the reconnection.
  EXPECT_EQ(*tier.credentials.calls, 4);
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
}

TEST(GeminiTier, AFinishBetweenTheRetriesOfAReconnectionSendsThePendingTextAsFinal) {
  Tier tier(script({accept_then({expect_action(1), text_action(interim("hel"))}), json{{"stall", "before_upgrade"}}}));
  SessionPtr session = tier.start(mic_config({"a"}));
  ASSERT_EQ(take_events(session->events(), 1), std::vector<TranscriptEvent>{E::partial(kMic, 1, "hel")});
  ASSERT_TRUE(session->set_key_terms({KeyTerm{"b"}}).has_value());
  // The finish comes while the reconnection's first attempt waits for its
  // upgrade, so the pause after that attempt finds it.
  tier.server.wait_for([](const auto& l) { return !request_of(l, 1).empty(); });
  ASSERT_TRUE(std::move(*session).finish().has_value());
  EXPECT_EQ(events_until_closed(session->events()), std::vector<TranscriptEvent>{E::final_text(kMic, 2, "hel")});
  EXPECT_EQ(*tier.credentials.calls, 2) << "no attempt after the finish";
}

// The order matters: the error comes first, then the pending text as a Final, so the text is not
// lost when the server closes.
TEST(GeminiTier, ACloseWithACodeEndsTheWorkerWithItsReason) {
  Tier tier(script({accept_then({expect_action(1), text_action(interim("x")),
                                 json{{"close", {{"code", 1011}, {"reason", "internal"}}}}})}));
  SessionPtr session = tier.start();
  const auto got = events_until_closed(session->events());
  EXPECT_EQ(got, (std::vector<TranscriptEvent>{
                     E::partial(kMic, 1, "x"),
                     E::error("Mic read failed: transcription connection error: server closed the connection "
                              "(1011: internal)"),
                     E::final_text(kMic, 2, "x")}));
  expect_nowhere(got, kAccessKey);
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
}

TEST(GeminiTier, ARefusedAddressIsRetriedAndNeverShowsItsAccessData) {
  // The Tier expects kHost, but this credential names another host. Each of the three attempts
  // asks for a new credential, and no request reaches the server.
  Tier tier(script({accept_then({})}), nullptr,
            counting_source(CloudCredential{std::string("wss://") + kOtherHost + "/ws/live?key=" + kAccessKey,
                                            std::nullopt}));
  SessionPtr session = tier.start();
  const auto got = events_until_closed(session->events());
  ASSERT_EQ(got.size(), 1U);
  ASSERT_NE(got[0].get_if<E::Error>(), nullptr);
  EXPECT_TRUE(got[0].get_if<E::Error>()->message.starts_with("Mic connect failed: ")) << got[0].get_if<E::Error>()->message;
  expect_nowhere(got, kAccessKey);
  EXPECT_EQ(*tier.credentials.calls, 3);
  EXPECT_TRUE(request_of(tier.server.log(), 0).empty());
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
}

TEST(GeminiTier, AFloodOfGoAwaysReconnectsOncePerMessage) {
  // Twelve connections that end in a goAway and one that stays make 13 setups and 13 credentials;
  // a goAway handled twice would raise that count.
  std::vector<json> connections(12, accept_then({expect_action(1), text_action(kGoAway)}));
  connections.push_back(accept_then({}));
  Tier tier(script(connections));
  SessionPtr session = tier.start();
  // 3000 frames of 20 ms are 60 s of audio, pushed while connections come and go. Every push must
  // be accepted, and the total must still be 60 s.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(session->push_audio(kMic, std::vector<float>(320, 0.0F), 0).has_value());
  tier.texts(12, 1);
  EXPECT_EQ(*tier.credentials.calls, 13);
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals.has_value());
  EXPECT_NEAR(totals->audio_seconds, 3000 * 320 / 16000.0, 1e-9);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::gemini
