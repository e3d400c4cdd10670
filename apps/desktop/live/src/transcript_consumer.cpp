// The transcript consumer: the session's events become front-end events and
// questions, every 50 ms.
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "core-algo/policy/detection/question_verdict.hpp"
#include "core-algo/policy/questions/fragment_join.hpp"
#include "core-algo/policy/questions/split_questions.hpp"
#include "core-algo/text/unicode.hpp"
#include "diagnostics_line.hpp"
#include "live/early_card.hpp"
#include "live/live_threads.hpp"
#include "retrieval/passages.hpp"
#include "transcription/event_filter.hpp"

namespace bv::live {

using detail::diagnostics_line;
using transcription::AudioSource;
using transcription::TranscriptEvent;

namespace {

constexpr std::chrono::milliseconds kDefaultEarlyCardDelay{600};

records::AudioSource record_source(AudioSource source) {
  return static_cast<records::AudioSource>(static_cast<std::uint8_t>(source));
}
core_algo::AudioSource policy_source(AudioSource source) {
  return static_cast<core_algo::AudioSource>(static_cast<std::uint8_t>(source));
}
AudioSource live_source(core_algo::AudioSource source) {
  return static_cast<AudioSource>(static_cast<std::uint8_t>(source));
}
records::EndpointReason record_reason(transcription::EndpointReason reason) {
  return static_cast<records::EndpointReason>(static_cast<std::uint8_t>(reason));
}

// Milliseconds of a microsecond time or difference, truncated toward zero.
std::string ms_text(std::optional<std::int64_t> us) { return us ? std::to_string(*us / 1000) : "-"; }

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  core_algo::for_each_char(text, [&](char32_t c, std::size_t, std::size_t) {
    const bool space = core_algo::is_white_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  });
  return words;
}

// A lock poisoned by a panic elsewhere ends the consumer: the holder's state
// can no longer be trusted.
struct PoisonedLock {
  std::string text;
};

template <class T>
typename Guarded<T>::Guard hold(Guarded<T>& guarded) {
  auto guard = guarded.lock();
  if (!guard) throw PoisonedLock{guard.error()};
  return std::move(*guard);
}

}  // namespace

bool early_cards_on(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

std::chrono::milliseconds early_card_delay(const char* value) {
  if (value == nullptr) return kDefaultEarlyCardDelay;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultEarlyCardDelay;
  std::uint64_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size()) return kDefaultEarlyCardDelay;
  if (parsed < 300 || parsed > 1000) return kDefaultEarlyCardDelay;
  return std::chrono::milliseconds(parsed);
}

bool trace_spans_on(const char* value) { return value != nullptr; }

ConsumerSettings consumer_settings_from_env() {
  return {early_cards_on(std::getenv("BRISVANDER_EARLY_CARD")),
          early_card_delay(std::getenv("BRISVANDER_EARLY_CARD_MS")),
          trace_spans_on(std::getenv("BRISVANDER_TRACE_SPANS"))};
}

SpeculativeSearch speculative_passage_search(const retrieval::AppHandle& app) {
  return [app](std::string_view text) -> Result<std::vector<records::PassageHit>> {
    auto state = app.state().try_state<retrieval::RetrievalState>();
    if (!state) panic("the retrieval service is not registered");
    return retrieval::retrieve_passages(*state, app, text, kSpeculativePassages, false);
  };
}

std::optional<std::string> trace_transcript_span(const records::TranscriptEventPayload& payload, std::int64_t now_us,
                                                 std::optional<std::int64_t> question_mark_us) {
  const auto* final_text = std::get_if<records::TranscriptFinal>(&payload);
  if (final_text == nullptr || !final_text->span) return std::nullopt;
  return fmt::format("transcript span: source={} start_ms={} end_ms={} words={} final_ms={} question_ms={}",
                     transcription::audio_source_name(static_cast<AudioSource>(final_text->source)),
                     final_text->span->start_micros / 1000, final_text->span->end_micros / 1000,
                     word_count(final_text->text), now_us / 1000, ms_text(question_mark_us));
}

std::string trace_live_latency(AudioSource source, std::optional<std::int64_t> span_end_us, std::int64_t c_us,
                               const CascadeTiming& timing, std::optional<std::int64_t> shown_us) {
  auto since_c = [c_us](std::optional<std::int64_t> t) -> std::optional<std::int64_t> {
    if (!t) return std::nullopt;
    return *t - c_us;
  };
  std::optional<std::int64_t> asr;
  if (span_end_us) asr = c_us - *span_end_us;
  std::optional<std::int64_t> search;
  if (timing.search_span) search = timing.search_span->second - timing.search_span->first;
  return fmt::format("src={} asr_ms={} q={} out={} detect_ms={} search_ms={} answer_ms={} shown_ms={} pairs={}",
                     transcription::audio_source_name(source), ms_text(asr), timing.question ? "y" : "n",
                     timing.outcome, ms_text(timing.resolved_time - c_us), ms_text(search),
                     ms_text(since_c(timing.answer_time)), ms_text(since_c(shown_us)),
                     timing.pairs ? std::to_string(*timing.pairs) : "-");
}

struct TranscriptConsumer::State {
  struct EndMark {
    bool armed = false;
    std::int64_t since_us = 0;
  };
  struct PerSource {
    EndMark end_mark;
    std::optional<std::string> last_interim;
    bool searched = false;
    std::optional<std::int64_t> question_mark_us;
  };

  State(TranscriptConsumerArgs a, ConsumerSettings s) : args(std::move(a)), settings(s) {}

  TranscriptConsumerArgs args;
  ConsumerSettings settings;
  transcription::EventFilter filter;
  std::array<PerSource, transcription::kSourceCount> sources{};
  core_algo::FragmentJoiner joiner;
  EarlyCards cards;

  std::int64_t now_us() const { return micros_since(*args.clock, args.live_clock); }
  Instant now() const { return args.clock->now(); }
  PerSource& of(AudioSource source) { return sources[transcription::source_index(source)]; }
  bool questions_handled() const { return args.embedder.has_value(); }

  template <class P>
  void emit(const EmitterPtr& emitter, std::string_view event, const P& payload, std::string_view code) {
    if (!emitter) return;
    if (auto sent = emitter->emit(event, records::to_json(payload)); !sent) diagnostics_line(code, sent.error());
  }
  void emit_end_of_turn(const transcription::EndpointReport& report, std::int64_t now) {
    of(report.source).end_mark = {report.reason != transcription::EndpointReason::ProviderSignal, now};
    emit(args.endpoint_emitter, records::event::kAsrEndpoint,
         records::AsrEndpointPayload{records::EndOfTurn{record_source(report.source), record_reason(report.reason),
                                                        report.waited_us}},
         "TB-17");
  }
  void set_split_questions(std::span<const std::string> questions) {
    if (args.cascade.history) args.cascade.history->set_split_questions(questions);
  }
  CascadeTiming cascade(AudioSource source, std::string_view question) {
    return run_question_cascade(args.cascade, source, question, *args.embedder);
  }
  // One released text, handled unsplit (early cards and expired fragments).
  void handle_whole(AudioSource source, const std::string& text, std::string_view line_prefix) {
    const std::array<std::string, 1> one{text};
    set_split_questions(one);
    const std::int64_t c_us = now_us();
    const CascadeTiming timing = cascade(source, text);
    if (diagnostics_enabled())
      diagnostics_line("LT-01", fmt::format("{}{}", line_prefix,
                                            trace_live_latency(source, std::nullopt, c_us, timing, std::nullopt)));
  }

  void poll_tracker();
  void fire_early_cards();
  void release_fragments();
  bool drain();
  void handle(const TranscriptEvent& event);
  void handle_final_questions(AudioSource source, const std::string& text,
                              std::optional<std::int64_t> span_end, std::int64_t received_us, std::int64_t shown_us);
};

void TranscriptConsumer::State::poll_tracker() {
  if (!args.tracker) return;
  const std::int64_t now = now_us();
  auto tracker = hold(*args.tracker);
  for (const auto& report : tracker->poll(now)) emit_end_of_turn(report, now);
}

void TranscriptConsumer::State::fire_early_cards() {
  if (!settings.early_cards || !questions_handled()) return;
  for (const AudioSource source : transcription::kAllSources) {
    if (auto text = cards.poll(source, now(), settings.early_card_delay)) handle_whole(source, *text, "early ");
  }
}

void TranscriptConsumer::State::release_fragments() {
  if (!questions_handled()) return;
  for (const auto& [source, text] : core_algo::flush_expired_fragments(joiner, now()))
    handle_whole(live_source(source), text, "");
}

bool TranscriptConsumer::State::drain() {
  if (!args.session) return true;
  while (true) {
    std::expected<TranscriptEvent, RecvError> received = std::unexpected(RecvError::Empty);
    {
      auto session = hold(*args.session);
      if (!*session) return true;
      received = (*session)->events().try_recv();
    }
    if (!received) return received.error() != RecvError::Disconnected;
    if (filter.admit(*received)) handle(*received);
  }
}

void TranscriptConsumer::State::handle(const TranscriptEvent& event) {
  const std::int64_t received_us = now_us();
  if (args.tracker) {
    auto tracker = hold(*args.tracker);
    if (auto report = tracker->observe(event, received_us)) emit_end_of_turn(*report, received_us);
  }

  records::TranscriptEventPayload payload;
  std::optional<std::int64_t> span_end;
  if (const auto* p = event.get_if<TranscriptEvent::Partial>()) {
    payload = records::TranscriptInterim{record_source(p->source), p->text, p->at_us};
  } else if (const auto* f = event.get_if<TranscriptEvent::Final>()) {
    records::TranscriptFinal out{record_source(f->source), f->text, f->at_us, std::nullopt};
    if (args.spans) {
      if (auto span = hold(*args.spans)->take(f->source)) {
        out.span = records::SpeechSpan{span->first, span->second};
        span_end = span->second;
      }
    }
    payload = std::move(out);
  } else if (const auto* t = event.get_if<TranscriptEvent::EndOfUtterance>()) {
    payload = records::TranscriptTurn{record_source(t->source)};
  } else if (const auto* e = event.get_if<TranscriptEvent::Error>()) {
    payload = records::TranscriptError{e->message};
  } else if (const auto* c = event.get_if<TranscriptEvent::TierChanged>()) {
    payload = records::TranscriptTierChange{c->is_local ? records::TranscriptTier::Local : records::TranscriptTier::Cloud,
                                            c->reason};
  } else if (const auto* u = event.get_if<TranscriptEvent::Unavailable>()) {
    payload = records::TranscriptReconnecting{u->message};
  }

  const auto* partial = event.get_if<TranscriptEvent::Partial>();
  const auto* final_text = event.get_if<TranscriptEvent::Final>();
  const auto* turn = event.get_if<TranscriptEvent::EndOfUtterance>();

  if (settings.trace_spans) {
    if (turn) {
      of(turn->source).question_mark_us.reset();
    } else if (partial) {
      auto& mark = of(partial->source).question_mark_us;
      const std::string_view trimmed = core_algo::trim_white_space_end(partial->text);
      if (!mark && !trimmed.empty() && trimmed.back() == '?') mark = received_us;
    } else if (final_text) {
      const auto mark = std::exchange(of(final_text->source).question_mark_us, std::nullopt);
      if (auto line = trace_transcript_span(payload, received_us, mark)) {
        line->push_back('\n');
        std::fwrite(line->data(), 1, line->size(), stderr);
      }
    }
  }

  if (partial) {
    PerSource& s = of(partial->source);
    if (settings.early_cards) cards.update(partial->source, partial->text, now());
    if (s.last_interim && *s.last_interim == partial->text && !s.searched && !core_algo::is_blank(partial->text) &&
        core_algo::detect_question(partial->text) == core_algo::QuestionVerdict::LikelyQuestion) {
      auto passages = args.search ? args.search(partial->text) : Result<std::vector<records::PassageHit>>(fail("no passage search"));
      if (!passages) {
        diagnostics_line("TB-09", passages.error());
      } else {
        records::SpeculativeRetrievalPayload found{record_source(partial->source), partial->text, {}};
        for (const auto& hit : *passages) found.chunk_ids.push_back(hit.chunk_id);
        emit(args.speculative_emitter, records::event::kSpeculativeRetrieval, found, "TB-15");
      }
      s.searched = true;
    }
    s.last_interim = partial->text;
  } else if (final_text || turn) {
    const AudioSource source = final_text ? final_text->source : turn->source;
    if (turn && settings.early_cards) cards.clear(source);
    of(source).last_interim.reset();
    of(source).searched = false;
  }

  if (final_text) {
    const EndMark mark = std::exchange(of(final_text->source).end_mark, EndMark{});
    if (mark.armed)
      emit(args.endpoint_emitter, records::event::kAsrEndpoint,
           records::AsrEndpointPayload{records::FinalSettled{record_source(final_text->source), now_us() - mark.since_us}},
           "TB-17");
  }

  emit(args.transcript_emitter, records::event::kTranscript, payload, "TB-12");
  const std::int64_t shown_us = now_us();
  if (final_text) handle_final_questions(final_text->source, final_text->text, span_end, received_us, shown_us);
}

void TranscriptConsumer::State::handle_final_questions(AudioSource source, const std::string& text,
                                                       std::optional<std::int64_t> span_end, std::int64_t received_us,
                                                       std::int64_t shown_us) {
  if (settings.early_cards && cards.take_shown(source, text)) return;
  if (!questions_handled()) return;
  std::vector<CascadeTiming> timings;
  for (const std::string& ready : core_algo::join_transcript_fragment(joiner, policy_source(source), text, now())) {
    const std::vector<std::string> questions = core_algo::split_into_questions(ready);
    set_split_questions(questions);
    for (const std::string& question : questions) timings.push_back(cascade(source, question));
  }
  if (!diagnostics_enabled()) return;
  for (const CascadeTiming& timing : timings)
    diagnostics_line("LT-01", trace_live_latency(source, span_end, received_us, timing, shown_us));
}

TranscriptConsumer::TranscriptConsumer(TranscriptConsumerArgs args, ConsumerSettings settings)
    : state_(std::make_unique<State>(std::move(args), settings)) {
  if (state_->args.clock == nullptr) panic("transcript consumer without a clock");
}

TranscriptConsumer::~TranscriptConsumer() = default;

bool TranscriptConsumer::tick() {
  State& s = *state_;
  try {
    s.poll_tracker();
    s.fire_early_cards();
    s.release_fragments();
    return s.drain();
  } catch (const PoisonedLock&) {
    // Without this the front end would show a running session whose transcript silently stopped.
    s.emit(s.args.transcript_emitter, records::event::kTranscript,
           records::TranscriptEventPayload{records::TranscriptError{std::string(kConsumerStoppedText)}}, "TB-12");
    return false;
  }
}

void transcript_consumer_thread(TranscriptConsumerArgs args) {
  const std::shared_ptr<std::atomic<bool>> stop = args.stop;
  const EmitterPtr transcript_emitter = args.transcript_emitter;
  Sleeper* sleeper = args.sleeper;
  if (!stop) panic("transcript consumer without a stop flag");
  TranscriptConsumer consumer(std::move(args), consumer_settings_from_env());
  if (stop->load()) return;
  try {
    for (;;) {
      sleeper->sleep_for(kConsumerTick);
      // Read before the tick: the last tick begins after the stop, so it
      // drains everything the session delivered before it (its last words).
      const bool last = stop->load();
      if (!consumer.tick() || last) return;
    }
  } catch (...) {
    // A panic ends the consumer like a poisoned lock does: the front end is
    // told, and the boundary records the panic.
    if (transcript_emitter) {
      (void)transcript_emitter->emit(records::event::kTranscript,
                                     records::to_json(records::TranscriptEventPayload{
                                         records::TranscriptError{std::string(kConsumerStoppedText)}}));
    }
    throw;
  }
}

std::thread spawn_transcript_consumer_thread(TranscriptConsumerArgs args) {
  return spawn_session_thread([args = std::move(args)]() mutable { transcript_consumer_thread(std::move(args)); });
}

}  // namespace bv::live
