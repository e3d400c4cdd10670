/*
 * Exercises the Sarvam tier in two layers. The SarvamMessages tests call the encoding and parsing
 * functions directly: a message is parsed, then handled against a pending partial text, which
 * yields events. The SarvamTier tests run a whole session against a scripted fake server and
 * compare its events, logged frames, ledger bytes and credential calls. The finish sends a flush
 * and then an end, and waits in between only while a partial is pending. Tests that depend on idle
 * or waiting time use a manual clock.
 */
#include "transcription/sarvam/sarvam.hpp"

#include <gtest/gtest.h>

#include "../cloud_worker/tier_support.hpp"
#include "base/base64.hpp"
#include "transcription/cloud_worker/wire.hpp"

namespace bv::transcription::sarvam {
namespace {
namespace BV_UNITY_ID {

using namespace cloud_worker::testing;
using E = TranscriptEvent;
using M = SarvamMessage;

// Several tests plant this text in places the relay controls, then check that it never appears in
// an event.
const std::string kTicket = "Bearer relay-ticket-9f3e";
const AudioSource kMic = AudioSource::Mic;

std::string relay_address() { return "wss://" + std::string(kHost) + "/v1/stt/stream?language=hi-IN&model=saaras"; }
CountingSource good_source() { return counting_source(CloudCredential{relay_address(), kTicket}); }

std::string typed(const std::string& type, const std::string& text) { return json{{"type", type}, {"text", text}}.dump(); }
// The relay's own message text carries the ticket, so a handler that passed that text on would
// fail the exact comparisons. Only the code may be shown.
std::string fatal_error(const json& code) {
  json out = {{"type", "error"}, {"message", "relay words " + kTicket}};
  // A discarded JSON value stands for "no code at all", which differs from an empty string or a
  // number.
  if (!code.is_discarded()) out["code"] = code;
  return out.dump();
}

TEST(SarvamMessages, AudioKeepaliveFlushAndEndAreByteExact) {
  const std::vector<float> chunk(320, 0.1f);
  EXPECT_EQ(sarvam_encode_audio(chunk), bv::base64_encode(cloud_worker::pcm16_bytes(chunk)));
  // 320 samples become 640 bytes, and base64 turns every 3 bytes, or part of 3, into 4 characters:
  // 214 groups give 856. The envelope adds 34 characters, making 890.
  EXPECT_EQ(sarvam_encode_audio(chunk).size(), 856u);
  EXPECT_EQ(audio_message(sarvam_encode_audio(chunk)).size(), 890u);
  EXPECT_EQ(audio_message(""), R"({"event":"audio_input","audio":""})");
  EXPECT_EQ(sarvam_encode_audio({}), "");
  // The 4,268 characters are 1,067 groups with one padding sign, so 3,200 zero bytes, which is
  // 1,600 silent samples or 100 ms. With the 34 characters of envelope that makes 4,302.
  EXPECT_EQ(keepalive_message(), audio_message(std::string(4267, 'A') + "="));
  EXPECT_EQ(keepalive_message().size(), 4302u);
  // Samples are clamped to the range -1 to 1, scaled by 32,767 and written low byte first. So 1.5
  // gives 32,767, -1.5 gives -32,767, 0.5 gives 16,383 with the fraction cut off, and NaN becomes
  // 0.
  EXPECT_EQ(sarvam_encode_audio(std::vector<float>{1.5f, -1.5f, 0.5f, NAN}),
            bv::base64_encode(std::vector<std::uint8_t>{0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F, 0x00, 0x00}));
  EXPECT_EQ(kFlushMessage, R"({"event":"flush"})");
  EXPECT_EQ(kEndMessage, R"({"event":"end"})");
}

TEST(SarvamMessages, BothSpellingsOfTheRelayMessagesRead) {
  // When "data" is an object, it alone is read and fields beside it are ignored, even if it is
  // empty; a "data" that is not an object is skipped. "text" wins over "transcript" whenever it is
  // present, so the number 7 gives an empty text rather than a fallback. A "type" that is not a
  // string does not fall back to "event". Trailing text or a repeated key makes the whole message
  // Other.
  const std::pair<std::string, M> cases[] = {
      {typed("transcript.partial", "  hello "), {M::Partial{"hello"}}},
      {R"({"event":"transcript.partial","data":{"transcript":"hello"}})", {M::Partial{"hello"}}},
      {R"({"event":"transcript.final","data":{"text":"hi","transcript":"no"}})", {M::Final{"hi"}}},
      {R"({"event":"transcript.partial","text":"beside","data":{"transcript":"under"}})", {M::Partial{"under"}}},
      {R"({"event":"transcript.partial","text":"beside","data":{}})", {M::Partial{""}}},
      {R"({"type":"transcript.final","text":7,"transcript":"not read"})", {M::Final{""}}},
      {R"({"type":"transcript.final","data":"flat","text":"top"})", {M::Final{"top"}}},
      {R"({"type":3,"event":"transcript.final","text":"x"})", {M::Other{}}},
      {R"({"type":"vad.speech_start"})", {M::SpeechStart{}}},
      {R"({"event":"vad.speech_end","data":{}})", {M::SpeechEnd{}}},
      {R"({"type":"transcript.partial","text":"x"} tail)", {M::Other{}}},
      {"not json", {M::Other{}}},
      {R"(["transcript.final"])", {M::Other{}}},
      {R"({"text":"no kind"})", {M::Other{}}},
      {R"({"type":"","text":"x"})", {M::Other{}}},
      {R"({"type":"transcript.partial","type":"transcript.partial","text":"twice"})", {M::Other{}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sarvam_parse_message(text), want) << text;
}

TEST(SarvamMessages, OnlyTidyCodesOfFatalErrorsAreShown) {
  // A code is shown if it has at most 64 characters, and the cases accept letters, digits, dots
  // and underscores. A hyphen, a space, a 65th character, a number or a missing code gives
  // "unknown", while an empty code stays empty. Only the boolean false makes an error non-fatal:
  // the string "false" and the number 0 do not.
  const std::pair<std::string, std::vector<E>> cases[] = {
      {fatal_error("rate_limit.exceeded_2"), {E::error("provider error: rate_limit.exceeded_2")}},
      {fatal_error("rate-limit"), {E::error("provider error: unknown")}},
      {fatal_error("rate limit"), {E::error("provider error: unknown")}},
      {fatal_error(std::string(64, 'C')), {E::error("provider error: " + std::string(64, 'C'))}},
      {fatal_error(std::string(65, 'C')), {E::error("provider error: unknown")}},
      {fatal_error(429), {E::error("provider error: unknown")}},
      {fatal_error(json(json::value_t::discarded)), {E::error("provider error: unknown")}},
      {fatal_error(""), {E::error("provider error: ")}},
      {R"({"event":"error","data":{"code":"quota","is_fatal":true}})", {E::error("provider error: quota")}},
      {R"({"event":"error","data":{"code":"slow","is_fatal":false}})", {}},
      {R"({"type":"error","code":"slow","is_fatal":"false"})", {E::error("provider error: slow")}},
      {R"({"type":"error","code":"slow","is_fatal":0})", {E::error("provider error: slow")}},
  };
  for (const auto& [text, want] : cases) {
    std::string pending = "kept";
    EXPECT_EQ(sarvam_handle_message(pending, kMic, text), want) << text;
    // An error leaves the pending text alone, so the caller can still deliver it as a Final.
    EXPECT_EQ(pending, "kept") << text;
  }
}

TEST(SarvamMessages, PartialsAndFinalsMoveThePendingText) {
  std::string pending;
  // One pending text is shared by all the calls below, so their order matters.
  const auto handle = [&pending](const std::string& text) { return sarvam_handle_message(pending, kMic, text); };
  // Events leave the handler with stamp 0. The streaming test below sees real stamps, so those are
  // filled in later by the session.
  EXPECT_EQ(handle(typed("transcript.partial", "hello")), (std::vector<E>{E::partial(kMic, 0, "hello")}));
  EXPECT_EQ(handle(typed("transcript.partial", "hello wor")), (std::vector<E>{E::partial(kMic, 0, "hello wor")}));
  // The end of speech only passes by: it neither finishes nor clears the pending text, which waits
  // for a final.
  EXPECT_EQ(handle(R"({"type":"vad.speech_end"})"), std::vector<E>{});
  EXPECT_EQ(pending, "hello wor");
  EXPECT_EQ(handle(typed("transcript.final", "hello world")),
            (std::vector<E>{E::final_text(kMic, 0, "hello world"), E::end_of_utterance(kMic)}));
  EXPECT_EQ(pending, "");
  EXPECT_EQ(handle(typed("transcript.partial", "again")).size(), 1u);
  EXPECT_EQ(handle(typed("transcript.partial", " \t ")), std::vector<E>{}) << "a blank partial empties silently";
  EXPECT_EQ(pending, "");
  EXPECT_EQ(handle(typed("transcript.partial", "lost")).size(), 1u);
  EXPECT_EQ(handle(typed("transcript.final", "")), std::vector<E>{}) << "an empty final discards";
  // Proves that the empty final cleared "lost". Had it stayed pending, this flush would bring back
  // text that the relay had discarded.
  EXPECT_EQ(flush_pending_partial(pending, kMic), std::vector<E>{});
  EXPECT_EQ(handle(typed("transcript.partial", "held")).size(), 1u);
  // The source comes from the argument, not from the earlier partial. Flushed text becomes a Final
  // without an end of utterance, unlike a final sent by the relay.
  EXPECT_EQ(flush_pending_partial(pending, AudioSource::Loopback),
            (std::vector<E>{E::final_text(AudioSource::Loopback, 0, "held")}));
  EXPECT_EQ(pending, "");
}

struct Tier : TierOnFakeServer<SarvamRelayProvider> {
  explicit Tier(const std::string& script_text, CountingSource source = good_source(), const Clock* clock = nullptr)
      : TierOnFakeServer(script_text, std::move(source), std::string(kHost), clock) {}
  SessionPtr start() {
    SessionConfig config;
    config.sources = {AudioSource::Mic};
    // Given so that the streaming test, which counts every frame, also shows that key terms put
    // nothing on the wire.
    config.key_terms = {KeyTerm{"ignored"}};
    return TierOnFakeServer::start(std::move(config));
  }
};

TEST(SarvamTier, StreamsAudioMessagesWithTheTicketAndDeliversTranscripts) {
  // Sent as a binary frame further down, to show that JSON in a binary frame is read just like a
  // text frame.
  const std::string binary_final = typed("transcript.final", "hello world");
  Tier tier(script({accept_then({expect_action(1), text_action(typed("transcript.partial", "hello")),
                                 text_action(R"({"type":"vad.speech_start"})"),
                                 text_action(R"({"event":"error","data":{"code":"slow","is_fatal":false}})"),
                                 text_action(R"({"event":"transcript.partial","data":{"transcript":"hello wor"}})"),
                                 json{{"binary_hex", hex_of(binary_final)}}})}));
  SessionPtr session = tier.start();
  ASSERT_TRUE(session->set_key_terms({KeyTerm{"more"}}).has_value());
  ASSERT_TRUE(session->push_audio(kMic, std::vector<float>(320, 0.1f), 40'000).has_value());
  std::vector<E> got;
  // The server sends five messages but only four events come: the speech start and the non-fatal
  // error give none, while the final gives two.
  for (int i = 0; i < 4; ++i) {
    auto e = next_event(session->events());
    ASSERT_TRUE(e.has_value()) << i;
    got.push_back(*e);
  }
  // The first text takes the stamp of the pushed chunk, and each later one is 1 higher, so texts
  // heard on the same audio keep strictly rising stamps.
  EXPECT_EQ(got, (std::vector<E>{E::partial(kMic, 40'000, "hello"), E::partial(kMic, 40'001, "hello wor"),
                                 E::final_text(kMic, 40'002, "hello world"), E::end_of_utterance(kMic)}));
  EXPECT_DOUBLE_EQ(session->cloud_seconds(), 0.02);
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
  // The log is complete only once the connection has ended, so the frames are read after this
  // wait.
  const auto log = tier.server.wait_for([](const auto& l) { return has_line(l, "0 end"); });
  EXPECT_EQ(request_of(log, 0), "GET /v1/stt/stream?language=hi-IN&model=saaras HTTP/1.1");
  EXPECT_TRUE(has_line(log, "0 header Authorization: " + kTicket));
  const auto frames = frames_of(log, 0);
  // Audio, flush, end and close make up the whole exchange. Two sets of key terms were given and
  // neither added a frame.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].payload, audio_message(sarvam_encode_audio(std::vector<float>(320, 0.1f))));
  EXPECT_EQ(frames[0].payload.size(), 890u);
  EXPECT_EQ(frames[1].payload, kFlushMessage);
  EXPECT_EQ(frames[2].payload, kEndMessage);
  EXPECT_EQ(frames[3].kind, "close");
  EXPECT_EQ(*tier.credentials.calls, 1);
  EXPECT_EQ(tier.ledger_bytes(egress::EgressDirection::Outbound), 890u) << "flush and end are not counted";
}

TEST(SarvamTier, KeepaliveCountsBytesButNotSeconds) {
  ManualClock clock;
  Tier tier(script({accept_then({})}), good_source(), &clock);
  SessionPtr session = tier.start();
  // Nothing has been pushed, so the only text frame is the one caused by moving the manual clock
  // over the idle time.
  auto log = log_at_first_keepalive(tier.server, clock, kKeepAliveIdle);
  ASSERT_EQ(texts_of(log, 0).size(), 1u);
  EXPECT_EQ(texts_of(log, 0)[0], keepalive_message());
  // The silence is made up by the tier, so it counts as bytes sent but not as seconds of audio.
  EXPECT_DOUBLE_EQ(session->cloud_seconds(), 0.0);
  ASSERT_TRUE(finish_advancing(std::move(session), clock).has_value());
  // Just the one keepalive: the flush and end sent by the finish above add nothing to the ledger.
  EXPECT_EQ(tier.ledger_bytes(egress::EgressDirection::Outbound), 4302u);
}

TEST(SarvamTier, FinishFlushesWaitsWhileAPartialIsPendingAndEnds) {
  struct Case {
    const char* name;
    std::vector<json> actions;
    std::vector<E> want;
    // True when the finish is expected to use up the whole wait because a pending partial never
    // gets its final.
    bool waits;
  };
  // With nothing pending the finish does not wait. A partial left without a final is turned into
  // one when the wait runs out, with no end of utterance. A final that arrives during the wait
  // replaces the partial and ends the wait early.
  const Case cases[] = {
      {"nothing pending", {}, {}, false},
      {"a partial and no final", {expect_action(1), text_action(typed("transcript.partial", "half"))},
       {E::partial(kMic, 1, "half"), E::final_text(kMic, 2, "half")}, true},
      {"a final 300 ms after the flush",
       {expect_action(1), text_action(typed("transcript.partial", "half")), expect_action(2), wait_action(300),
        text_action(typed("transcript.final", "half done"))},
       {E::partial(kMic, 1, "half"), E::final_text(kMic, 2, "half done"), E::end_of_utterance(kMic)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Tier tier(script({accept_then(c.actions)}), good_source(), &clock);
    const auto log = expect_finish(tier.start(), tier.server, clock, c.want, c.waits, kFinishWait);
    const auto frames = frames_of(log, 0);
    ASSERT_GE(frames.size(), 3u);
    // Counted from the back, because the number of frames ahead of the flush differs between
    // cases.
    EXPECT_EQ(frames[frames.size() - 3].payload, kFlushMessage);
    EXPECT_EQ(frames[frames.size() - 2].payload, kEndMessage);
    EXPECT_EQ(frames.back().kind, "close");
  }
}

TEST(SarvamTier, FailuresOrderThePendingPartialByCause) {
  struct Case {
    const char* name;
    std::vector<json> actions;
    std::vector<E> want;
  };
  // The order depends on the cause. When the connection closes, the pending text is delivered
  // first and the error follows; when the relay reports a fatal error, that error comes first and
  // the text after it. The close reason holds the ticket, so the expected message shows the number
  // 1011 and nothing of the reason.
  const Case cases[] = {
      {"a close 1011", {expect_action(1), text_action(typed("transcript.partial", "so far")),
        json{{"close", {{"code", 1011}, {"reason", kTicket}}}}},
       {E::partial(kMic, 1, "so far"), E::final_text(kMic, 2, "so far"),
        E::error("Mic read failed: transcription connection error: server closed the connection (1011)")}},
      {"a fatal relay error", {expect_action(1), text_action(typed("transcript.partial", "so far")),
        text_action(R"({"event":"error","data":{"code":"quota","message":"x"}})")},
       {E::partial(kMic, 1, "so far"), E::error("provider error: quota"), E::final_text(kMic, 2, "so far")}},
      {"a dropped connection", {expect_action(1), "drop"}, {}},
      {"a binary message that is not UTF-8", {expect_action(1), json{{"binary_hex", "ff00"}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tier tier(script({accept_then(c.actions)}));
    SessionPtr session = tier.start();
    ASSERT_TRUE(session->push_audio(kMic, std::vector<float>(320, 0.1f), 0).has_value());
    // The stream closes by itself after a failure, before anyone calls finish.
    std::vector<E> got = events_until_closed(session->events());
    // An empty list means that only one error with a known beginning is expected; the rest of its
    // wording is left open.
    if (c.want.empty()) {
      ASSERT_EQ(got.size(), 1u);
      ASSERT_NE(got[0].get_if<E::Error>(), nullptr);
      EXPECT_EQ(got[0].get_if<E::Error>()->message.rfind("Mic read failed: transcription ", 0), 0u);
    } else {
      EXPECT_EQ(got, c.want);
    }
    expect_nowhere(got, "relay-ticket");
    // A failure already reported as an event does not make the finish fail too.
    ASSERT_TRUE(finish_session(std::move(session)).has_value());
    // Only the fatal error leaves the socket to the worker: a close is
    // answered by the stream itself, and a dropped server logs nothing more.
    if (std::string_view(c.name) != "a fatal relay error") continue;
    const auto frames = frames_of(tier.server.wait_for([](const auto& l) { return has_line(l, "0 end"); }), 0);
    for (const LoggedFrame& f : frames) {
      EXPECT_NE(f.kind, "close");
      EXPECT_NE(f.payload, kEndMessage);
    }
  }
}

TEST(SarvamTier, EveryAttemptChecksItsOwnTicket) {
  using Entry = std::expected<CloudCredential, std::string>;
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
    int calls;
  };
  // A malformed credential costs one attempt and the source is asked afresh for the next, up to
  // three calls. If the source itself hands over no ticket, the attempts stop there: one malformed
  // entry and one refusal make 2 calls, and the refusal's own text is reported. An empty error
  // text means the wording is not compared.
  const Case cases[] = {
      {"lower-case scheme every time", {Entry(CloudCredential{relay_address(), "bearer relay-ticket-9f3e"})},
       "Mic connect failed: transcription connection error: refused the speech-to-text credential: it is malformed", 3},
      {"no ticket handed over on the second attempt",
       {Entry(CloudCredential{relay_address(), "Bearer relay-ticket\x7f"}),
        Entry(std::unexpected(std::string("the speech-to-text credential carries no ticket")))},
       "Mic connect failed: transcription connection error: the speech-to-text credential carries no ticket", 2},
      {"a port other than 443",
       {Entry(CloudCredential{"wss://" + std::string(kHost) + ":8443/v1/stt", kTicket})}, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tier tier(script({accept_then({})}), sequence_source(c.entries));
    SessionPtr session = tier.start();
    std::vector<E> got = events_until_closed(session->events());
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(got[0].get_if<E::Error>(), nullptr);
    if (!c.error.empty()) {
      EXPECT_EQ(got[0].get_if<E::Error>()->message, c.error);
    }
    expect_nowhere(got, "relay-ticket");
    EXPECT_EQ(*tier.credentials.calls, c.calls);
    // The credential is checked before connecting, so no request reaches the server, which was
    // ready to accept one.
    EXPECT_TRUE(request_of(tier.server.log(), 0).empty());
    ASSERT_TRUE(finish_session(std::move(session)).has_value());
  }
  // The tab in the first entry gets it refused and the second entry is used, so one bad attempt
  // does not end the session. That makes two calls, and the request that arrives carries the
  // second entry's header.
  Tier tier(script({accept_then({})}), sequence_source({Entry(CloudCredential{relay_address(), "Bearer a\tb"}),
                                                        Entry(CloudCredential{relay_address(), "Bearer "})}));
  SessionPtr session = tier.start();
  const auto log = tier.server.wait_for([](const auto& l) { return !request_of(l, 0).empty(); });
  EXPECT_TRUE(has_line(log, "0 header Authorization: Bearer "));
  EXPECT_EQ(*tier.credentials.calls, 2);
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::sarvam
