/*
 * Puts a transcript consumer under full control of a test. Events sent through the bench travel
 * over a channel to a stub session, which the consumer reads, and everything it emits lands in one
 * recorder. Time, ids, embeddings, search hits and answer attempts are all supplied by the bench.
 * The consumer's callbacks point back into the bench, so the bench must stay in place and outlive
 * each consumer it makes. Switches that are read while the arguments are built have to be set
 * before consumer() is called.
 */
#pragma once
// The transcript consumer's test bench: a session whose events the test
// sends over a real channel, the shared tracker and spans, the real cascade over
// scripted answer attempts, and one recorder for every emitted event.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live/live_threads.hpp"
#include "live_answer/scripted_attempts.hpp"
#include "stub_session.hpp"
#include "records/json.hpp"

namespace bv::live::testing {

using transcription::AudioSource;
using transcription::TranscriptEvent;

struct EventRecorder final : EventEmitter {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  // The lock lets threads other than the test's add events while the test reads them; the readers
  // below return copies for the same reason.
  Result<void> emit(std::string_view event, std::string json) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(json));
    return {};
  }
  // The payloads of one event, parsed, in order.
  std::vector<records::Json> of(std::string_view event) {
    std::lock_guard lock(mutex);
    std::vector<records::Json> out;
    for (const auto& e : events)
      if (e.first == event) out.push_back(records::Json::parse(e.second));
    return out;
  }
  // Gives the payloads as the exact text that was emitted, for checks that parsing would hide,
  // such as key order.
  std::vector<std::string> raw(std::string_view event) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.first == event) out.push_back(e.second);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
};

// With a zero embedding only the bias counts, which the classifier reads as a question.
inline const std::array<float, core_algo::kQuestionEmbeddingDims>& question_weights() {
  // Built once and kept for the whole run, so the returned reference stays valid even for a
  // context that holds only a view of the weights.
  static const auto weights = [] {
    std::array<float, core_algo::kQuestionEmbeddingDims> w;
    w.fill(0.25f);
    return w;
  }();
  return weights;
}

constexpr std::string_view kTranscript = "transcript-event";
constexpr std::string_view kEndpoint = "asr-endpoint-event";
constexpr std::string_view kSpeculative = "speculative-retrieval-event";
constexpr std::string_view kCascade = "question-cascade-event";

class ConsumerBench {
 public:
  // The channel's two ends part here: the bench keeps the sender, and the receiver goes into the
  // stub session that the consumer is given.
  ConsumerBench() {
    auto [tx, rx] = transcription::make_event_channel();
    sender.emplace(std::move(tx));
    session = std::make_shared<Guarded<transcription::SessionPtr>>(
        "live session", std::make_unique<StubSession>(std::move(rx)));
  }

  ManualClock clock;
  // Initialised from the clock, so it has to be declared after it. Until a test advances the
  // clock, now_us() is 0.
  Instant live_clock = clock.now();
  // Optional so that a test can drop the sending end by resetting it; send() must not be called
  // after that.
  std::optional<transcription::EventSender> sender;
  SharedSession session;
  SharedTracker tracker = std::make_shared<Guarded<transcription::EndpointTracker>>("end-of-turn tracker");
  SharedSpans spans = std::make_shared<Guarded<SpeechSpans>>("speech spans");
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  std::shared_ptr<core_algo::ConversationHistory> history = std::make_shared<core_algo::ConversationHistory>();
  UnusedApp app;
  ScriptedAttempts attempts;
  int embeddings = 0;
  // Read once in args(), where false leaves the embedder empty. Changing it later does not affect
  // a consumer that already exists.
  bool with_embedder = true;
  std::vector<std::string> searched;
  // Looked at on each search, so a test can turn failures on or off while a consumer is running.
  std::optional<std::string> search_error;
  int next_id = 0;

  CascadeContext cascade() {
    CascadeContext c{.live_answer = {.context = app.context(),
                                     .attempt = attempts.as_attempt(),
                                     .heard_terms = [] { return static_cast<const core_algo::VocabularySet*>(nullptr); }}};
    c.live_clock = live_clock;
    c.history = history;
    // All emitters share one recorder, which keeps the order of events of different kinds.
    c.cascade_emitter = c.context_emitter = c.trigger_emitter = events;
    // The empty result gives the cascade no similarity score to work with.
    c.repeat_checker = [](std::string_view, std::string_view) { return std::optional<double>(); };
    c.now = [this] { return clock.now(); };
    // Ids run id-1, id-2 and so on, and continue across the consumers of one bench because the
    // counter belongs to the bench.
    c.new_id = [this] { return "id-" + std::to_string(++next_id); };
    c.pairs_scored = [] { return std::uint64_t{0}; };
    c.classifier_weights = question_weights();
    return c;
  }

  TranscriptConsumerArgs args() {
    TranscriptConsumerArgs a{.cascade = cascade()};
    a.live_clock = live_clock;
    a.stop = stop;
    a.session = session;
    a.tracker = tracker;
    a.spans = spans;
    if (with_embedder) {
      a.embedder = [this](std::string_view) -> Result<std::vector<float>> {
        // Counts calls, so a test can tell whether a text was embedded at all.
        ++embeddings;
        return std::vector<float>(core_algo::kQuestionEmbeddingDims, 0.0f);
      };
    }
    a.transcript_emitter = a.endpoint_emitter = a.speculative_emitter = events;
    a.search = [this](std::string_view text) -> Result<std::vector<records::PassageHit>> {
      // The text is recorded before the failure is returned, so failed searches are listed too.
      searched.emplace_back(text);
      if (search_error) return fail(*search_error);
      records::PassageHit first, second;
      // The ids are deliberately not in ascending order, so a consumer that sorted the hits by id
      // would be noticed.
      first.chunk_id = "chunk-7";
      second.chunk_id = "chunk-3";
      return std::vector<records::PassageHit>{first, second};
    };
    a.clock = &clock;
    // The manual clock is also the sleeper, so the consumer's waits and time readings come from
    // the same source.
    a.sleeper = &clock;
    return a;
  }

  std::unique_ptr<TranscriptConsumer> consumer(ConsumerSettings settings = {}) {
    return std::make_unique<TranscriptConsumer>(args(), settings);
  }
  // The assertion needs a function that returns void, and on failure it leaves only this helper,
  // so the calling test carries on.
  void send(TranscriptEvent event) { ASSERT_TRUE(sender->send(std::move(event)).has_value()); }
  std::int64_t now_us() const { return micros_since(clock, live_clock); }
};

}  // namespace bv::live::testing
