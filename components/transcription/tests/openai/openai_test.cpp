/*
 * Checks OpenAI realtime transcription at two levels. The lower tests call the resampler and
 * message handler directly, with a ResampleState or PendingItems that the caller carries from call
 * to call. The upper ones run a session against a scripted fake server and compare events, logged
 * frames, byte counts and credential calls. Audio goes from 16 kHz floats to 24 kHz 16-bit PCM,
 * then base64, then an append message. Replies arrive as deltas that build up an item's text until
 * a completion, failure, flush or eviction ends it.
 */
#include "transcription/openai/openai.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "../cloud_worker/tier_support.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace bv::transcription::openai {
namespace {
namespace BV_UNITY_ID {

using namespace cloud_worker::testing;
using E = TranscriptEvent;

// Shared by the credential source, the header check and the leak checks. The tests also search for
// its inner prefix, so a changed value must keep that prefix or those searches prove nothing.
const std::string kBearer = "Bearer sk-live-oa-4711";
const AudioSource kMic = AudioSource::Mic;

std::string realtime_address() { return "wss://" + std::string(kHost) + "/v1/realtime?intent=transcription"; }
CountingSource good_source() { return counting_source(CloudCredential{realtime_address(), kBearer}); }

// The samples of a base64 PCM text, scaled back to [-1, 1].
std::vector<double> samples_of(const std::string& base64) {
  // The optional is dereferenced unchecked, so the text must be valid base64.
  const std::vector<std::uint8_t> bytes = *bv::base64_decode(base64);
  std::vector<double> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Samples are little-endian: the low byte comes first. Dividing by 32767 mirrors the encoder's
    // scale, so a full-scale 32767 reads back as exactly 1.0.
    out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)) / 32767.0);
  }
  return out;
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
  // ASSERT leaves just this helper, not the calling test, but it keeps the loop from indexing past
  // the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3) << i;
}

std::string delta(const std::string& item, const std::string& text) {
  return json{{"type", "conversation.item.input_audio_transcription.delta"}, {"item_id", item}, {"delta", text}}.dump();
}
std::string completed(const std::string& item, const std::string& text) {
  return json{{"type", "conversation.item.input_audio_transcription.completed"}, {"item_id", item},
              {"transcript", text}}.dump();
}
std::string failed(const std::string& item) {
  return json{{"type", "conversation.item.input_audio_transcription.failed"}, {"item_id", item}}.dump();
}
// Builds a provider error whose message carries the bearer text, so a handler that passed the
// message on would fail the exact comparisons. A discarded JSON value stands for "no code field",
// which differs from a code of null.
std::string error_with(const json& code) {
  json body = {{"message", "the service's own words " + kBearer}};
  if (!code.is_discarded()) body["code"] = code;
  return json{{"type", "error"}, {"error", body}}.dump();
}

// Going from 16 kHz to 24 kHz advances 2/3 of an input sample per output. Four samples give
// outputs at 0, 2/3, 4/3, 2 and 8/3; the next position, 10/3, lies 1/3 past the last sample, and
// that remainder is carried.
TEST(OpenAiResampler, InterpolatesAcrossChunksWithTheCarriedPosition) {
  ResampleState state;
  expect_near_all(samples_of(openai_resample_24k(state, std::vector<float>{0.0f, 0.3f, 0.6f, 0.9f})),
                  {0.0, 0.2, 0.4, 0.6, 0.8});
  EXPECT_NEAR(state.position, 1.0 / 3.0, 1e-12);
  EXPECT_TRUE(state.has_last);
  EXPECT_FLOAT_EQ(state.last, 0.9f);
  // Starts 1/3 of the way from the carried 0.9 to 1.0, giving 0.9333. Without the kept last sample
  // there would be nothing to interpolate from, and each chunk border would be audible as a jump.
  expect_near_all(samples_of(openai_resample_24k(state, std::vector<float>{1.0f, 0.5f})), {0.9333, 1.0, 0.6667});

  ResampleState single;
  EXPECT_EQ(samples_of(openai_resample_24k(single, std::vector<float>{0.5f})).size(), 1u);
  // One sample yields the output at 0 and leaves the next position at 2/3, waiting for a second
  // sample to interpolate towards.
  EXPECT_NEAR(single.position, 2.0 / 3.0, 1e-12);

  const ResampleState before = state;
  EXPECT_EQ(openai_resample_24k(state, {}), "");
  EXPECT_EQ(state, before) << "an empty chunk leaves the carry alone";
  EXPECT_EQ(append_message(openai_resample_24k(state, {})), R"({"type":"input_audio_buffer.append","audio":""})");
}

TEST(OpenAiResampler, TwentyMillisecondChunksGiveFourHundredEightyAfterTheFirst) {
  ResampleState state;
  const std::vector<float> chunk(320, 0.25f);
  const std::string first = openai_resample_24k(state, chunk);
  // The first chunk has 320 samples but just 319 intervals between them: 319 × 1.5 = 478.5, so
  // outputs 0 to 478 fit, which is 479 samples or 958 bytes. Base64 turns these into 1280
  // characters, and the JSON around them adds 47, giving 1327.
  EXPECT_EQ(bv::base64_decode(first)->size(), 958u);
  EXPECT_EQ(append_message(first).size(), 1327u);
  std::size_t total = 479;
  for (int i = 0; i < 500; ++i) {
    // With the last sample carried over, a later chunk covers 320 full intervals, and 320 × 1.5 is
    // 480 with no remainder to drift.
    const std::size_t got = bv::base64_decode(openai_resample_24k(state, chunk))->size() / 2;
    EXPECT_EQ(got, 480u) << i;
    total += got;
  }
  // 10.02 s of input is 240480 output positions from 0 to the last sample, one short.
  EXPECT_EQ(total, 501u * 480u - 1u);
}

TEST(OpenAiResampler, ClampsToSixteenBitsWithoutMinus32768) {
  ResampleState state;
  // The seven samples end at position 6, which is nine steps of 2/3, so the last output falls on
  // the 0.5 itself. The paired values make sure that outputs land between two equal samples and
  // show the clamp without blending.
  const std::string b64 = openai_resample_24k(state, std::vector<float>{2.0f, 2.0f, -3.0f, -3.0f, NAN, NAN, 0.5f});
  const std::vector<std::uint8_t> bytes = *bv::base64_decode(b64);
  std::vector<std::int16_t> got;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) got.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], 32767);
  for (std::int16_t v : got) EXPECT_NE(v, -32768);
  EXPECT_NE(std::find(got.begin(), got.end(), -32767), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), 0), got.end()) << "NaN gives 0";
  // 0.5 × 32767 is 16383.5, and the conversion truncates; rounding up would give 16384.
  EXPECT_EQ(got.back(), 16383);
}

TEST(OpenAiMessages, KeepaliveAndCommitAreByteExact) {
  EXPECT_EQ(keepalive_message().size(), 6447u);
  // The letter A is zero in base64, so 6400 of them decode to 4800 zero bytes: 2400 samples, or
  // 100 ms of silence at 24 kHz. The 47 characters of JSON bring the message to 6447.
  EXPECT_EQ(keepalive_message(), append_message(std::string(6400, 'A')));
  EXPECT_EQ(kCommitMessage, R"({"type":"input_audio_buffer.commit"})");
}

TEST(OpenAiMessages, DeltasCompletionsAndFailuresFollowTheItems) {
  PendingItems items;
  // The lambda holds the items by reference, so the calls below build on one another and their
  // order matters.
  const auto handle = [&items](const std::string& text) { return openai_handle_message(items, kMic, text); };
  EXPECT_EQ(handle(delta("a", "Hel")), (std::vector<E>{E::partial(kMic, 0, "Hel")}));
  EXPECT_EQ(handle(delta("a", "lo")), (std::vector<E>{E::partial(kMic, 0, "Hello")}));
  EXPECT_EQ(handle(delta("a", " world")), (std::vector<E>{E::partial(kMic, 0, "Hello world")}));
  EXPECT_EQ(handle(delta("b", " ")), std::vector<E>{}) << "a blank delta creates its item silently";
  EXPECT_EQ(items.size(), 2u);
  // The completion's transcript replaces the text gathered from deltas, and the item leaves the
  // list. That is why the full stop appears although no delta carried it.
  EXPECT_EQ(handle(completed("a", "Hello world.")),
            (std::vector<E>{E::final_text(kMic, 0, "Hello world."), E::end_of_utterance(kMic)}));
  EXPECT_EQ(items, (PendingItems{{"b", " "}}));
  // A completion needs no earlier delta: an unknown id still yields its final text, with the
  // surrounding spaces kept.
  EXPECT_EQ(handle(completed("never-seen", " Hi ")),
            (std::vector<E>{E::final_text(kMic, 0, " Hi "), E::end_of_utterance(kMic)}));
  // A blank transcript removes the item without events, not even an end of utterance.
  EXPECT_EQ(handle(completed("b", "  ")), std::vector<E>{});
  EXPECT_TRUE(items.empty());

  EXPECT_EQ(handle(delta("c", "we need")).size(), 1u);
  // A failed item gives up the text gathered so far as a final, but without an end of utterance.
  // Removing it at the same time keeps a repeated failure from delivering the text twice.
  EXPECT_EQ(handle(failed("c")), (std::vector<E>{E::final_text(kMic, 0, "we need")}));
  EXPECT_EQ(handle(failed("c")), std::vector<E>{}) << "no longer pending";

  EXPECT_EQ(handle(delta("d", "one")).size(), 1u);
  EXPECT_EQ(handle(delta("e", " ")).size(), 0u);
  EXPECT_EQ(handle(delta("f", "three")).size(), 1u);
  // Flushing goes through the items in the order they arrived, skips the blank one, and empties
  // the list. The source comes from the argument, not from the earlier calls.
  EXPECT_EQ(flush_pending_items(items, AudioSource::Loopback),
            (std::vector<E>{E::final_text(AudioSource::Loopback, 0, "one"),
                            E::final_text(AudioSource::Loopback, 0, "three")}));
  EXPECT_TRUE(items.empty());
}

TEST(OpenAiMessages, ErrorCodesAreShownOnlyWhenShortAndSnakeCase) {
  // Lowercase letters and underscores pass, up to 40 characters. A digit, a capital, a hyphen or a
  // 41st character turns the code into "unknown", as does a null or absent one; the empty string
  // passes the check and leaves nothing after the colon.
  const std::pair<json, std::string> cases[] = {
      {"rate_limit_exceeded", "provider error: rate_limit_exceeded"},
      {"Rate_limit", "provider error: unknown"},
      {"limit2", "provider error: unknown"},
      {"rate-limit", "provider error: unknown"},
      {std::string(40, 'a'), "provider error: " + std::string(40, 'a')},
      {std::string(41, 'a'), "provider error: unknown"},
      {nullptr, "provider error: unknown"},
      {json(json::value_t::discarded), "provider error: unknown"},
      {"", "provider error: "},
  };
  for (const auto& [code, want] : cases) {
    PendingItems items;
    EXPECT_EQ(openai_handle_message(items, kMic, error_with(code)), std::vector<E>{E::error(want)}) << code.dump();
  }
}

TEST(OpenAiMessages, UnreadableTextsGiveNothingAndChangeNothing) {
  // A code of 429 makes the error unreadable and gives no event, unlike a null code, which is
  // reported as unknown. A valid delta followed by more JSON is rejected as a whole.
  const std::string cases[] = {
      "not json",
      R"({"item_id":"a","delta":"x"})",
      R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a"})",
      R"({"type":"conversation.item.input_audio_transcription.delta","item_id":7,"delta":"x"})",
      R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"z","transcript":null})",
      R"({"type":"conversation.item.input_audio_transcription.failed"})",
      R"({"type":"error","error":{"code":429}})",
      R"({"type":"error","error":"rate_limit"})",
      R"({"type":"error"})",
      R"({"type":17})",
      delta("a", "x") + " {}",
      R"(["type"])",
      R"({"type":"session.created","session":{}})",
      R"({"type":"conversation.item.input_audio_transcription.deltas","item_id":"a","delta":"x"})",
  };
  for (const std::string& text : cases) {
    // The held item uses the id from the completion with a null transcript, so the test would
    // notice if that message removed it.
    PendingItems items{{"z", "kept"}};
    EXPECT_EQ(openai_handle_message(items, kMic, text), std::vector<E>{}) << text;
    EXPECT_EQ(items, (PendingItems{{"z", "kept"}})) << text;
  }
}

TEST(OpenAiMessages, EndlessDeltasStayWithinTheCaps) {
  PendingItems items;
  std::size_t finals = 0;
  for (std::size_t i = 0; i < 3 * kMaxPendingItems; ++i) {
    // The first kMaxPendingItems deltas fill the list. From then on a new item pushes out the
    // oldest, whose text is delivered as a final instead of being lost, so the remaining two
    // thirds of the loop yield one final each.
    for (const E& e : openai_handle_message(items, kMic, delta("item-" + std::to_string(i), "t" + std::to_string(i)))) {
      if (e.get_if<E::Final>() != nullptr) {
        ++finals;
        EXPECT_EQ(e.source_text()->text, "t" + std::to_string(i - kMaxPendingItems)) << "the oldest gives way";
      }
    }
    EXPECT_LE(items.size(), kMaxPendingItems);
  }
  EXPECT_EQ(finals, 2 * kMaxPendingItems);
  EXPECT_EQ(items.front().item_id, "item-" + std::to_string(2 * kMaxPendingItems));

  PendingItems one;
  // 43 pieces fill all but one byte of the cap, and the 44th starts with a
  // two-byte character, so nothing of it fits.
  const std::string piece = "\xC3\xA9" + std::string(379, 'x');
  std::size_t partials = 0;
  for (int i = 0; i < 100; ++i) partials += openai_handle_message(one, kMic, delta("long", piece)).size();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_LE(one[0].text.size(), kMaxItemTextBytes);
  EXPECT_EQ(one[0].text.size(), 43 * piece.size());
  EXPECT_TRUE(bv::is_valid_utf8(one[0].text)) << "cut at a character start";
  EXPECT_EQ(partials, 43u) << "a delta cut away entirely repeats nothing";
}

// Ties the shared fake-server fixture to this provider and its host. The default credential source
// is the good one; tests about credentials or time pass their own source or clock.
struct Tier : TierOnFakeServer<OpenAiRealtimeProvider> {
  explicit Tier(const std::string& script_text, CountingSource source = good_source(), const Clock* clock = nullptr)
      : TierOnFakeServer(script_text, std::move(source), std::string(kHost), clock) {}
  SessionPtr start(std::vector<AudioSource> sources = {AudioSource::Mic}) {
    SessionConfig config;
    config.sources = std::move(sources);
    // Key terms and a language go into each session started here, so the exact request line and
    // payloads checked below also show that neither reaches the wire.
    config.key_terms = {KeyTerm{"ignored"}};
    config.languages = {"de"};
    return TierOnFakeServer::start(std::move(config));
  }
};

std::vector<std::string> kinds_of(const std::vector<LoggedFrame>& frames) {
  std::vector<std::string> out;
  for (const LoggedFrame& f : frames) out.push_back(f.kind);
  return out;
}

TEST(OpenAiTier, StreamsResampledAppendsAndDeliversItemTranscripts) {
  // Two unusable texts sit between the deltas, to show that they neither end the session nor
  // disturb the item being built.
  Tier tier(script({accept_then({expect_action(1), text_action(delta("i1", "Hel")), text_action("garbage"),
                                 text_action(R"({"type":"session.created"})"), text_action(delta("i1", "lo")),
                                 text_action(delta("i1", " world")), text_action(completed("i1", "Hello world."))})}));
  SessionPtr session = tier.start();
  ASSERT_TRUE(session->set_key_terms({KeyTerm{"more"}}).has_value());
  ASSERT_TRUE(session->push_audio(kMic, std::vector<float>(320, 0.1f), 40'000).has_value());
  std::vector<E> got;
  for (int i = 0; i < 5; ++i) {
    auto e = next_event(session->events());
    ASSERT_TRUE(e.has_value()) << i;
    got.push_back(*e);
  }
  // Stamps rise by one microsecond per text event so that they stay strictly ordered, starting
  // from the audio's 40'000. The two ignored messages use up no stamp. Audio stamped 0 gives 1
  // first, as the later tests expect.
  EXPECT_EQ(got, (std::vector<E>{E::partial(kMic, 40'000, "Hel"), E::partial(kMic, 40'001, "Hello"),
                                 E::partial(kMic, 40'002, "Hello world"), E::final_text(kMic, 40'003, "Hello world."),
                                 E::end_of_utterance(kMic)}));
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals.has_value());
  // Waiting for the connection's end line makes sure the commit and close frames are already
  // logged when they are read.
  const auto log = tier.server.wait_for([](const auto& l) { return has_line(l, "0 end"); });
  EXPECT_EQ(request_of(log, 0), "GET /v1/realtime?intent=transcription HTTP/1.1");
  EXPECT_TRUE(has_line(log, "0 header Authorization: " + kBearer));
  const auto frames = frames_of(log, 0);
  EXPECT_EQ(kinds_of(frames), (std::vector<std::string>{"text", "text", "close"}));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload.size(), 1327u);
  ResampleState state;
  EXPECT_EQ(frames[0].payload, append_message(openai_resample_24k(state, std::vector<float>(320, 0.1f))));
  EXPECT_EQ(frames[1].payload, kCommitMessage);
  EXPECT_EQ(frames[2].payload, "") << "a close frame without a code";
  EXPECT_EQ(*tier.credentials.calls, 1) << "key terms never reach the worker";
  // Outbound bytes are the append message's text alone. Inbound, summed below, covers each text
  // received, including those the handler ignores.
  EXPECT_EQ(tier.ledger_bytes(egress::EgressDirection::Outbound), 1327u) << "the commit is not counted";
  std::uint64_t received = 0;
  for (const std::string& t : {delta("i1", "Hel"), std::string("garbage"), std::string(R"({"type":"session.created"})"),
                               delta("i1", "lo"), delta("i1", " world"), completed("i1", "Hello world.")}) {
    received += t.size();
  }
  EXPECT_EQ(tier.ledger_bytes(egress::EgressDirection::Inbound), received);
  // Counted from the input: 320 samples at 16 kHz are 0.02 s, whatever the resampler makes of
  // them.
  EXPECT_DOUBLE_EQ(totals->audio_seconds, 0.02);
}

TEST(OpenAiTier, KeepaliveSilenceAfterTenIdleSecondsBypassesTheResampler) {
  ManualClock clock;
  Tier tier(script({accept_then({})}), good_source(), &clock);
  SessionPtr session = tier.start();
  auto log = log_at_first_keepalive(tier.server, clock, kKeepAliveIdle);
  ASSERT_EQ(texts_of(log, 0).size(), 1u);
  EXPECT_EQ(texts_of(log, 0)[0], keepalive_message());
  EXPECT_EQ(texts_of(log, 0)[0].size(), 6447u);
  clock.advance(kKeepAliveIdle - 100ms);
  // The manual clock stands still during this real sleep, which gives the worker a chance to send
  // too early. Without it the count below could pass just because the worker had not run yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(texts_of(tier.server.log(), 0).size(), 1u) << "no second keepalive before ten more seconds";
  clock.advance(100ms);
  log = tier.server.wait_for([](const auto& l) { return texts_of(l, 0).size() == 2; });
  EXPECT_EQ(texts_of(log, 0).size(), 2u);
  // Keepalive silence does not count as transcribed audio.
  EXPECT_DOUBLE_EQ(session->cloud_seconds(), 0.0);
  // The next audio still starts the resampler afresh: 479 samples.
  ASSERT_TRUE(session->push_audio(kMic, std::vector<float>(320, 0.0f), 0).has_value());
  log = tier.server.wait_for([](const auto& l) { return texts_of(l, 0).size() == 3; });
  ASSERT_EQ(texts_of(log, 0).size(), 3u);
  EXPECT_EQ(texts_of(log, 0)[2].size(), 1327u);
  ASSERT_TRUE(finish_advancing(std::move(session), clock).has_value());
}

TEST(OpenAiTier, FinishCommitsAndWaitsOnlyWhileAnItemIsPending) {
  struct Case {
    const char* name;
    std::vector<json> actions;
    std::vector<E> want;
    // True where finishing has to sit out kFinishWait because the item is still pending. A
    // completion that arrives after the commit ends the wait early, and with nothing pending there
    // is no wait.
    bool waits;
  };
  const Case cases[] = {
      {"nothing pending", {}, {}, false},
      {"an item never completed",
       {expect_action(1), text_action(delta("x", "half a"))},
       {E::partial(kMic, 1, "half a"), E::final_text(kMic, 2, "half a")}, true},
      {"an item completed after the commit",
       {expect_action(1), text_action(delta("x", "half a")), expect_action(2), wait_action(300),
        text_action(completed("x", "half a thought"))},
       {E::partial(kMic, 1, "half a"), E::final_text(kMic, 2, "half a thought"), E::end_of_utterance(kMic)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Tier tier(script({accept_then(c.actions)}), good_source(), &clock);
    const auto log = expect_finish(tier.start(), tier.server, clock, c.want, c.waits, kFinishWait);
    const auto frames = frames_of(log, 0);
    ASSERT_GE(frames.size(), 2u);
    // The commit goes out even when nothing is pending, and it comes right before the close frame.
    EXPECT_EQ(frames[frames.size() - 2].payload, kCommitMessage);
    EXPECT_EQ(frames.back().kind, "close");
  }
}

TEST(OpenAiTier, FailuresOrderTheHeldItemsByCause) {
  struct Case {
    const char* name;
    std::vector<json> actions;
    std::vector<E> want;
  };
  // When the connection closes, the held text comes out before the error; when the provider
  // reports an error, the error comes first and the held text follows. The close reason holds the
  // bearer text, yet the expected message names just the code.
  const Case cases[] = {
      {"a close with its code", {expect_action(1), text_action(delta("x", "so far")), json{{"close", {{"code", 1000}, {"reason", kBearer}}}}},
       {E::partial(kMic, 1, "so far"), E::final_text(kMic, 2, "so far"),
        E::error("Mic read failed: transcription connection error: server closed the connection (1000)")}},
      {"a close without a code", {expect_action(1), json{{"close", json::object()}}},
       {E::error("Mic read failed: transcription connection error: server closed the connection (no code)")}},
      {"a provider error", {expect_action(1), text_action(delta("x", "so far")), text_action(error_with("server_error"))},
       {E::partial(kMic, 1, "so far"), E::error("provider error: server_error"), E::final_text(kMic, 2, "so far")}},
      {"a numeric code goes unread", {expect_action(1), text_action(R"({"type":"error","error":{"code":500}})"),
        text_action(delta("x", "on")), json{{"close", {{"code", 1011}}}}},
       {E::partial(kMic, 1, "on"), E::final_text(kMic, 2, "on"),
        E::error("Mic read failed: transcription connection error: server closed the connection (1011)")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tier tier(script({accept_then(c.actions)}));
    SessionPtr session = tier.start();
    ASSERT_TRUE(session->push_audio(kMic, std::vector<float>(320, 0.1f), 0).has_value());
    std::vector<E> got = events_until_closed(session->events());
    EXPECT_EQ(got, c.want);
    // Searched both whole and by its inner prefix, so a shortened copy of the credential is caught
    // too.
    expect_nowhere(got, kBearer);
    expect_nowhere(got, "sk-live");
    ASSERT_TRUE(finish_session(std::move(session)).has_value());
    // A close from the server is answered by the stream itself; a provider
    // error ends the worker without one.
    if (std::string_view(c.name) != "a provider error") continue;
    const auto frames = frames_of(tier.server.wait_for([](const auto& l) { return has_line(l, "0 end"); }), 0);
    // Just the append is there: after a provider error the worker sends neither a commit nor a
    // close frame.
    EXPECT_EQ(kinds_of(frames), std::vector<std::string>{"text"});
  }
}

TEST(OpenAiTier, EveryAttemptChecksItsOwnCredential) {
  using Entry = std::expected<CloudCredential, std::string>;
  {
    // A lowercase scheme and a line break are refused before connecting, while an empty token
    // after "Bearer " is accepted. The third attempt is thus the server's connection 0, and there
    // is no connection 1.
    Tier tier(script({accept_then({})}), sequence_source({Entry(CloudCredential{realtime_address(), "bearer abc"}),
                                                          Entry(CloudCredential{realtime_address(), "Bearer a\nb"}),
                                                          Entry(CloudCredential{realtime_address(), "Bearer "})}));
    SessionPtr session = tier.start();
    const auto log = tier.server.wait_for([](const auto& l) { return !request_of(l, 0).empty(); });
    EXPECT_TRUE(has_line(log, "0 header Authorization: Bearer "));
    EXPECT_TRUE(request_of(log, 1).empty());
    EXPECT_EQ(*tier.credentials.calls, 3);
    ASSERT_TRUE(finish_session(std::move(session)).has_value());
  }
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
    int calls;
  };
  // Malformed credentials and a wrong host use up three attempts, with the source asked anew for
  // each. A source that fails ends the retries at once, so that case stops at 2 calls and reports
  // the source's own words.
  const Case cases[] = {
      {"malformed on every attempt", {Entry(CloudCredential{realtime_address(), kBearer + "\t"})},
       "Mic connect failed: transcription connection error: refused the speech-to-text credential: it is malformed", 3},
      {"no authorization", {Entry(CloudCredential{realtime_address(), std::nullopt})},
       "Mic connect failed: transcription connection error: refused the speech-to-text credential: it is malformed", 3},
      {"the source fails on the second attempt",
       {Entry(CloudCredential{realtime_address(), "bearer " + kBearer}),
        Entry(std::unexpected(std::string("no speech-to-text credential arrived in time")))},
       "Mic connect failed: transcription connection error: no speech-to-text credential arrived in time", 2},
      {"another host", {Entry(CloudCredential{"wss://" + std::string(kOtherHost) + "/v1/realtime", kBearer})}, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tier tier(script({accept_then({})}), sequence_source(c.entries));
    SessionPtr session = tier.start();
    std::vector<E> got = events_until_closed(session->events());
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(got[0].get_if<E::Error>(), nullptr);
    // An empty string means the wording is not compared; the case still needs exactly one error
    // event and no credential text in it.
    if (!c.error.empty()) {
      EXPECT_EQ(got[0].get_if<E::Error>()->message, c.error);
    }
    expect_nowhere(got, "sk-live");
    EXPECT_EQ(*tier.credentials.calls, c.calls);
    EXPECT_TRUE(request_of(tier.server.log(), 0).empty()) << "refused before any traffic";
    ASSERT_TRUE(finish_session(std::move(session)).has_value());
  }
}

TEST(OpenAiTier, ADroppedSessionStillCommitsAndCloses) {
  Tier tier(script({accept_then({})}));
  SessionPtr session = tier.start();
  // The request must have reached the server before the session is dropped, or there might be no
  // connection on which to see the commit and close.
  tier.server.wait_for([](const auto& log) { return !request_of(log, 0).empty(); });
  session.reset();
  const auto frames = frames_of(tier.server.wait_for([](const auto& l) { return has_line(l, "0 end"); }), 0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, kCommitMessage);
  EXPECT_EQ(frames[1].kind, "close");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::openai
