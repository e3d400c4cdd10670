// The transcript consumer over a scripted session on a real channel: the six
// payloads, end-of-turn reports and settled finals, the speculative search,
// question handling with and without an embedder, early cards, the channel's
// close, a poisoned lock and oversized texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <mutex>
#include <thread>

#include "base/testing/scoped_env.hpp"
#include "consumer/consumer_fixture.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

// Plays scripted transcript sessions to the consumer and compares the events it emits and the
// lines it writes to stderr. Tests choose the bench's options first, build the consumer, send
// events into the channel, and then move the manual clock and tick. One tick handles the events
// waiting in the channel, and its result turns false once the consumer has ended. The last tests
// run the consumer on its own thread with the system clock instead.
class TranscriptConsumerTest : public ::testing::Test, public ConsumerBench {
 protected:
  // The tick's own sleep, then the tick.
  bool tick(TranscriptConsumer& c, std::chrono::milliseconds step = 50ms) {
    // The clock moves before the tick, so events sent ahead of a tick count as received at the
    // time after the step: those sent before the first default tick arrive at 50 ms.
    clock.advance(step);
    return c.tick();
  }
};

// The eight events go through in a single tick, so the list also checks that payloads keep the
// order of sending. The strings are compared raw, which fixes the order of the JSON fields too.
TEST_F(TranscriptConsumerTest, EachEventKindGivesItsPayload) {
  // Stderr is compared whole further down, so the diagnostic lines that other tests switch on with
  // "1" must stay out of it.
  bv::testing::ScopedEnv diagnostics("BRISVANDER_DIAGNOSTICS", nullptr);
  with_embedder = false;
  auto c = consumer({.trace_spans = true});
  (*spans->lock())->mark(AudioSource::Loopback, 1'000'000);
  (*spans->lock())->mark(AudioSource::Loopback, 1'400'000);
  send(TranscriptEvent::partial(AudioSource::Mic, 10, "hello th"));
  send(TranscriptEvent::final_text(AudioSource::Loopback, 20, "tell me more"));
  // Nothing was marked for the microphone, so this final carries null for both ends of the span
  // while the loopback final carries its marks.
  send(TranscriptEvent::final_text(AudioSource::Mic, 30, "hello there"));
  send(TranscriptEvent::end_of_utterance(AudioSource::Loopback));
  send(TranscriptEvent::error("the model failed"));
  send(TranscriptEvent::tier_changed(true, "cloud connection lost"));
  send(TranscriptEvent::tier_changed(false, "cloud back"));
  send(TranscriptEvent::unavailable("no tier could be opened"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(tick(*c));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::vector<std::string> expected = {
      R"({"kind":"interim","source":"mic","text":"hello th","tMicros":10})",
      R"({"kind":"final","source":"loopback","text":"tell me more","tMicros":20,"spanStartMicros":1000000,"spanEndMicros":1400000})",
      R"({"kind":"final","source":"mic","text":"hello there","tMicros":30,"spanStartMicros":null,"spanEndMicros":null})",
      R"({"kind":"turn","source":"loopback"})",
      R"({"kind":"error","message":"the model failed"})",
      R"({"kind":"tier","tier":"local","reason":"cloud connection lost"})",
      R"({"kind":"tier","tier":"cloud","reason":"cloud back"})",
      R"({"kind":"reconnecting","reason":"no tier could be opened"})",
  };
  EXPECT_EQ(events->raw(kTranscript), expected);
  // One span line: the final without a span writes none.
  EXPECT_EQ(err, "transcript span: source=Loopback start_ms=1000 end_ms=1400 words=3 final_ms=50 question_ms=-\n");
  // The span was taken.
  EXPECT_EQ((*spans->lock())->take(AudioSource::Loopback), std::nullopt);
}

// The times in the span line come from the clock at the tick, not from the numbers 1 to 4 in the
// events.
TEST_F(TranscriptConsumerTest, QuestionMarkOfTheTurnReachesTheSpanLine) {
  with_embedder = false;
  auto c = consumer({.trace_spans = true});
  send(TranscriptEvent::partial(AudioSource::Loopback, 1, "so what is"));
  EXPECT_TRUE(tick(*c));  // 50 ms
  // The blanks after the question mark must not hide it.
  send(TranscriptEvent::partial(AudioSource::Loopback, 2, "so what is it?  "));
  EXPECT_TRUE(tick(*c));  // 100 ms: the first interim ending with "?"
  // This text ends with a question mark as well, at 150 ms, but the turn keeps its first time, so
  // the line still says question_ms=100.
  send(TranscriptEvent::partial(AudioSource::Loopback, 3, "so what is it? Tell me?"));
  EXPECT_TRUE(tick(*c));
  (*spans->lock())->mark(AudioSource::Loopback, 20'000);
  send(TranscriptEvent::final_text(AudioSource::Loopback, 4, "so what is it?"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(tick(*c));  // 200 ms
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "transcript span: source=Loopback start_ms=20 end_ms=20 words=4 final_ms=200 question_ms=100\n");
}

// Latencies count from the opening at 50 ms to the poll that notices the end. In the first case
// the polls come 225 and 450 ms later; the limit of 400 ms has passed at the second, so the event
// reports 450,000 us, not 400,000. The timer case is polled at 350 ms and at exactly 700 ms, which
// is enough. The provider's signal is reported in the tick that receives it, hence 0.
TEST_F(TranscriptConsumerTest, EndOfTurnIsEmittedAndSettledOnlyAfterSemanticOrTimerEnds) {
  with_embedder = false;
  struct Case {
    const char* name;
    std::vector<TranscriptEvent> opening;  // received at 50 ms
    std::chrono::milliseconds wait;        // polled in two steps of half each
    std::vector<std::string> expected;     // endpoint events up to the second final
  } cases[] = {
      {"a finished sentence ends by its text after 400 ms",
       {TranscriptEvent::partial(AudioSource::Loopback, 1, "I worked there for five years.")},
       450ms,
       {R"({"kind":"end_of_turn","source":"loopback","reason":"semantic","eotLatencyMicros":450000})",
        R"({"kind":"final_settled","source":"loopback","finalLatencyMicros":25000})"}},
      {"an unfinished one ends by the timer after 700 ms",
       {TranscriptEvent::partial(AudioSource::Loopback, 1, "so what about the")},
       700ms,
       {R"({"kind":"end_of_turn","source":"loopback","reason":"fixed_timer","eotLatencyMicros":700000})",
        R"({"kind":"final_settled","source":"loopback","finalLatencyMicros":25000})"}},
      {"a provider signal settles nothing",
       {TranscriptEvent::partial(AudioSource::Loopback, 1, "right"),
        TranscriptEvent::end_of_utterance(AudioSource::Loopback)},
       100ms,
       {R"({"kind":"end_of_turn","source":"loopback","reason":"provider_signal","eotLatencyMicros":0})"}},
  };
  for (const auto& c : cases) {
    // A new tracker and an empty event list keep one case's turn out of the next. Both are put in
    // place before the consumer is built.
    tracker = std::make_shared<Guarded<transcription::EndpointTracker>>("end-of-turn tracker");
    events->clear();
    auto consumer_under_test = consumer();
    for (const auto& e : c.opening) send(e);
    EXPECT_TRUE(tick(*consumer_under_test));
    EXPECT_TRUE(tick(*consumer_under_test, c.wait / 2));
    // Subtracting the first half, rather than halving again, makes the two steps add up to the
    // whole wait even if it is an odd number.
    EXPECT_TRUE(tick(*consumer_under_test, c.wait - c.wait / 2));
    // The next final of the source settles the turn, and only that one.
    send(TranscriptEvent::final_text(AudioSource::Loopback, 2, "right."));
    EXPECT_TRUE(tick(*consumer_under_test, 25ms));
    // The turn was settled by the final before, so this one must add no second final_settled
    // event.
    send(TranscriptEvent::final_text(AudioSource::Loopback, 3, "and more"));
    EXPECT_TRUE(tick(*consumer_under_test, 25ms));
    std::vector<std::string> got;
    for (const auto& e : events->of(kEndpoint)) got.push_back(e.dump());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(TranscriptConsumerTest, RepeatedInterimQuestionSearchesOncePerTurn) {
  // The search does not depend on the embedder: it runs in this test without one.
  with_embedder = false;
  auto c = consumer();
  const std::string question = "What is your notice period?";
  // Four equal interims in one tick give one search and one event. Further down, two equal
  // interims are already enough to start a search.
  for (int i = 0; i < 4; ++i) send(TranscriptEvent::partial(AudioSource::Loopback, 10 + i, question));
  EXPECT_TRUE(tick(*c));
  EXPECT_EQ(searched, std::vector<std::string>{question});
  const auto found = events->of(kSpeculative);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].dump(), R"({"source":"loopback","text":"What is your notice period?","chunkIds":["chunk-7","chunk-3"]})");

  // A new turn searches again; a text that changes every time never does.
  send(TranscriptEvent::final_text(AudioSource::Loopback, 20, question));
  // "what is your name?" is a question, but it arrives just once before the text changes, so it is
  // not searched. Adding the text's length to 30 gives rising times: 34, 37, 42, 48 and 52.
  for (const char* text : {"what", "what is", "what is your", "what is your name?", "what is your name? and"})
    send(TranscriptEvent::partial(AudioSource::Loopback, 30 + static_cast<int>(std::string(text).size()), text));
  send(TranscriptEvent::end_of_utterance(AudioSource::Loopback));
  send(TranscriptEvent::partial(AudioSource::Loopback, 100, question));
  send(TranscriptEvent::partial(AudioSource::Loopback, 101, question));
  EXPECT_TRUE(tick(*c));
  EXPECT_EQ(searched, (std::vector<std::string>{question, question}));
  // Statements and blank texts are not searched.
  send(TranscriptEvent::final_text(AudioSource::Loopback, 200, "ok"));
  for (int i = 0; i < 2; ++i) send(TranscriptEvent::partial(AudioSource::Loopback, 300 + i, "I live in Berlin."));
  send(TranscriptEvent::final_text(AudioSource::Loopback, 400, "ok"));
  for (int i = 0; i < 2; ++i) send(TranscriptEvent::partial(AudioSource::Loopback, 500 + i, "   "));
  EXPECT_TRUE(tick(*c));
  EXPECT_EQ(searched.size(), 2u);
}

// A failed search uses up the turn's one search: the third equal interim does not try again, so
// there is one line on stderr and no event for the interface.
TEST_F(TranscriptConsumerTest, FailedSearchWritesItsLineAndStillCountsAsSearched) {
  bv::testing::ScopedEnv diagnostics("BRISVANDER_DIAGNOSTICS", "1");
  with_embedder = false;
  search_error = "the local index is busy";
  auto c = consumer();
  for (int i = 0; i < 3; ++i) send(TranscriptEvent::partial(AudioSource::Mic, 10 + i, "Can you tell me about Rust?"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(tick(*c));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[TB-09] the local index is busy\n");
  EXPECT_EQ(searched.size(), 1u);
  EXPECT_TRUE(events->of(kSpeculative).empty());
}

TEST_F(TranscriptConsumerTest, FinalsAreSplitIntoQuestionsForTheCascade) {
  auto c = consumer();
  // The final stays one transcript event, while each question found in it gets its own cascade
  // event, in the order of the text.
  send(TranscriptEvent::final_text(AudioSource::Loopback, 10, "Where do you live? And why did you choose Berlin?"));
  EXPECT_TRUE(tick(*c));
  EXPECT_EQ(events->of(kTranscript).size(), 1u);
  const auto cascades = events->of(kCascade);
  ASSERT_EQ(cascades.size(), 2u);
  EXPECT_EQ(cascades[0]["text"], "Where do you live?");
  EXPECT_EQ(cascades[1]["text"], "And why did you choose Berlin?");
}

TEST_F(TranscriptConsumerTest, WithoutAnEmbedderFinalsAreEmittedAndNoQuestionIsHandled) {
  with_embedder = false;
  // Early cards are on with the shortest delay, so their absence below is due to the missing
  // embedder and not to the settings.
  auto c = consumer({.early_cards = true, .early_card_delay = 300ms});
  send(TranscriptEvent::partial(AudioSource::Loopback, 1, "What is your notice period?"));
  EXPECT_TRUE(tick(*c));
  EXPECT_TRUE(tick(*c, 1s));  // an early card would have fired
  send(TranscriptEvent::final_text(AudioSource::Loopback, 2, "What is your notice period?"));
  EXPECT_TRUE(tick(*c));
  EXPECT_EQ(events->of(kTranscript).size(), 2u);
  EXPECT_TRUE(events->of(kCascade).empty());
  // Neither the answer attempts nor the embedder may be touched, which rules out work that starts
  // and then emits nothing.
  EXPECT_TRUE(attempts.calls.empty());
  EXPECT_EQ(embeddings, 0);
}

// The first interim becomes pending at 50 ms, so with a delay of 300 ms the card is due at 350 ms.
// The tick at 300 ms must stay silent and the one at 350 ms must fire.
TEST_F(TranscriptConsumerTest, EarlyCardAnswersTheInterimAndSkipsTheMatchingFinal) {
  bv::testing::ScopedEnv diagnostics("BRISVANDER_DIAGNOSTICS", "1");
  auto c = consumer({.early_cards = true, .early_card_delay = 300ms});
  send(TranscriptEvent::partial(AudioSource::Loopback, 1, "What is your notice period"));
  EXPECT_TRUE(tick(*c));  // 50 ms: pending
  send(TranscriptEvent::partial(AudioSource::Loopback, 2, "what is your notice period?"));
  EXPECT_TRUE(tick(*c, 250ms));  // 300 ms: 250 ms pending, the variant did not restart it
  EXPECT_TRUE(events->of(kCascade).empty());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(tick(*c));  // 350 ms
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto cascades = events->of(kCascade);
  ASSERT_EQ(cascades.size(), 1u);
  // The card keeps the wording that started the delay, without the question mark of the later
  // variant.
  EXPECT_EQ(cascades[0]["text"], "What is your notice period");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the outcome and the later times open. asr_ms is "-" in this line.
  EXPECT_EQ(err.rfind("[LT-01] early src=Loopback asr_ms=- q=y out=", 0), 0u) << err;

  // Differs from the card's text by the question mark alone, which still counts as a repeat.
  send(TranscriptEvent::final_text(AudioSource::Loopback, 3, "What is your notice period?"));
  EXPECT_TRUE(tick(*c));
  EXPECT_EQ(events->of(kTranscript).size(), 3u);
  EXPECT_EQ(events->of(kCascade).size(), 1u);  // not handled again
  // After an end of utterance a different final is handled.
  send(TranscriptEvent::partial(AudioSource::Loopback, 4, "what are your strengths?"));
  EXPECT_TRUE(tick(*c));  // pending from here
  EXPECT_TRUE(tick(*c, 1s));
  ASSERT_EQ(events->of(kCascade).size(), 2u);
  // Forgets the card shown for this turn. The final after it has the card's very words and would
  // otherwise be skipped; instead it makes the third cascade event.
  send(TranscriptEvent::end_of_utterance(AudioSource::Loopback));
  send(TranscriptEvent::final_text(AudioSource::Loopback, 5, "what are your strengths?"));
  EXPECT_TRUE(tick(*c));
  EXPECT_EQ(events->of(kCascade).size(), 3u);
}

TEST_F(TranscriptConsumerTest, EndsAfterHandlingWhatArrivedBeforeTheChannelClosed) {
  with_embedder = false;
  auto c = consumer();
  send(TranscriptEvent::partial(AudioSource::Mic, 1, "one"));
  send(TranscriptEvent::final_text(AudioSource::Mic, 2, "one two"));
  // Dropping the sender closes the channel while two events still wait in it. The same tick
  // handles both and then reports the end.
  sender.reset();
  EXPECT_FALSE(tick(*c));
  EXPECT_EQ(events->of(kTranscript).size(), 2u);
}

TEST_F(TranscriptConsumerTest, PoisonedLockEndsTheConsumerWithAnErrorEvent) {
  with_embedder = false;
  auto c = consumer();
  // The exception has to be caught inside the thread's function, since one that escapes a
  // std::thread ends the whole process.
  std::thread([this] {
    try {
      // The guard must still be alive when the exception is thrown: its release during unwinding
      // is what poisons the lock.
      auto held = tracker->lock();
      throw std::runtime_error("a cleaning thread failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  ASSERT_TRUE(tracker->poisoned());
  send(TranscriptEvent::partial(AudioSource::Mic, 1, "one"));
  EXPECT_FALSE(tick(*c));
  // The waiting interim gives no payload; the error event is the one thing the interface receives.
  EXPECT_EQ(events->raw(kTranscript),
            std::vector<std::string>{R"({"kind":"error","message":"live transcript stopped after an internal error"})"});
}

TEST_F(TranscriptConsumerTest, HundredKilobyteTextsAreEmittedAndHandled) {
  std::string huge;
  while (huge.size() < 100'000) huge += "what is the answer to question number seven and why ";
  // The phrase has 52 characters, so the loop stops after 1,924 copies at 100,048, and the
  // question mark makes 100,049.
  huge += "?";
  auto c = consumer({.early_cards = true, .early_card_delay = 300ms, .trace_spans = true});
  (*spans->lock())->mark(AudioSource::Loopback, 0);
  send(TranscriptEvent::partial(AudioSource::Loopback, 1, huge));
  // An equal second interim brings the huge text to the repeated question check as well.
  send(TranscriptEvent::partial(AudioSource::Loopback, 2, huge));
  EXPECT_TRUE(tick(*c));
  ::testing::internal::CaptureStderr();
  // One second is well past the delay of 300 ms, so the early card code also has to work on the
  // huge text.
  EXPECT_TRUE(tick(*c, 1s));
  // The extra word makes the final differ from the interim. The text must come out uncut, at
  // 100,054 characters.
  send(TranscriptEvent::final_text(AudioSource::Loopback, 3, huge + " more"));
  EXPECT_TRUE(tick(*c));
  ::testing::internal::GetCapturedStderr();
  const auto texts = events->of(kTranscript);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2]["text"].get<std::string>().size(), huge.size() + 5);
}

TEST_F(TranscriptConsumerTest, ThreadEndsAtOnceWhenStoppedAndWhenTheChannelCloses) {
  with_embedder = false;
  stop->store(true);
  transcript_consumer_thread(args());  // returns without a tick
  EXPECT_TRUE(events->events.empty());

  stop->store(false);
  TranscriptConsumerArgs a = args();
  // Here the consumer runs on a thread of its own and nobody steps the bench's clock, so it gets
  // the system's clock and sleeper.
  a.clock = &system_clock();
  a.sleeper = &system_sleeper();
  send(TranscriptEvent::final_text(AudioSource::Mic, 1, "bye"));
  std::thread thread = spawn_transcript_consumer_thread(std::move(a));
  // The stop flag stays false, so the closed channel is what ends the thread and lets join return.
  // The final sent beforehand must still be emitted.
  sender.reset();
  thread.join();
  EXPECT_EQ(events->of(kTranscript).size(), 1u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

TEST_F(TranscriptConsumerTest, PanicInsideTheConsumerIsRecordedAfterTheErrorEvent) {
  std::vector<PanicInfo> recorded;
  std::mutex recorded_mutex;
  // The recorder runs on the consumer's thread and refers to the two locals above, so it must be
  // replaced before they go out of scope.
  const CrashRecorder previous = set_crash_recorder([&](const PanicInfo& info) {
    std::lock_guard lock(recorded_mutex);
    recorded.push_back(info);
  });
  TranscriptConsumerArgs a = args();
  // The return type is spelled out because the body returns no value from which it could be
  // deduced.
  a.embedder = [](std::string_view) -> Result<std::vector<float>> { panic("the embedder's state is broken"); };
  a.clock = &system_clock();
  a.sleeper = &system_sleeper();
  send(TranscriptEvent::final_text(AudioSource::Mic, 1, "so about that thing"));
  std::thread thread = spawn_transcript_consumer_thread(std::move(a));
  // The channel is still open and stop was not set: the panic itself has to end the thread.
  thread.join();
  // Comes after join, so that the panic reaches the test's recorder, and before the first ASSERT,
  // which could leave the test with the recorder still installed.
  set_crash_recorder(previous);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].message, "the embedder's state is broken");
  const auto texts = events->raw(kTranscript);
  // The final was emitted before the embedder was called, so the error event is the second entry.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], R"({"kind":"error","message":"live transcript stopped after an internal error"})");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
