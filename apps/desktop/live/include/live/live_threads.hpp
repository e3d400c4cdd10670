#pragma once
// The thread bodies of a live session: one cleaning thread per captured
// source (every 20 ms: meter, echo reference, chain to 16 kHz, voice
// activity, speech marks, the speech gate and the pushes), the transcript
// consumer (every 50 ms: end-of-turn reports, early cards, held fragments,
// transcript events, the speculative search and the question cascade) and
// the retrieval warm-up.
//
// Every body runs inside the panic boundary (spawn_session_thread). The
// threads never lock the bridge; they share the records below by handle.
// Locks they take, never nested: the tracker (single operations; the
// consumer holds it across its "asr-endpoint-event" emissions), the spans
// (one mark or take), the session (the pushes of one batch, or one
// non-blocking receive), the echo reference's queue and `echo_stats`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio-dsp/dsp_chain.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "live/capture_session.hpp"
#include "live/echo_reference.hpp"
#include "live/emitter.hpp"
#include "live/question_cascade.hpp"
#include "live/speech_spans.hpp"
#include "live/transcript_bridge.hpp"
#include "records/events.hpp"
#include "records/results.hpp"
#include "retrieval/app_environment.hpp"
#include "transcription/audio.hpp"
#include "transcription/endpoint_tracker.hpp"
#include "transcription/pre_roll.hpp"
#include "vad/model.hpp"

namespace bv::live {

using SharedTracker = std::shared_ptr<Guarded<transcription::EndpointTracker>>;
using SharedSpans = std::shared_ptr<Guarded<SpeechSpans>>;

// The echo canceller's last figures, stored by the microphone thread when it
// ends (kept for diagnostics).
struct EchoStatsRecord {
  std::optional<double> erl_db;
  std::optional<double> erle_db;
  std::optional<std::int32_t> delay_ms;
  std::uint64_t reference_dropped = 0;  // reference samples dropped by the echo reference
};
using SharedEchoStats = std::shared_ptr<Guarded<EchoStatsRecord>>;

// ---- the cleaning thread ------------------------------------------------------

inline constexpr std::chrono::milliseconds kCleaningTick{20};
inline constexpr std::uint64_t kPreRollWindowUs = 500'000;
inline constexpr std::int64_t kOwnSpeechHoldUs = 2'000'000;
inline constexpr float kSpeechProbability = 0.5f;
// The voice activity hears a word end sooner and begin later than a recognizer
// does (by up to about 0.2 s and 0.1 s): the close waits this much more than
// the tier's rule, so a pause the tier keeps inside an utterance stays inside.
inline constexpr std::int64_t kEndRuleMarginUs = 300'000;
// The voice activity hears a word begin up to this late: sending stops this
// long before the close, so the start of a word said as the close comes waits
// in the pre-roll and goes after the closing silence with the rest of it.
inline constexpr std::int64_t kOnsetLookBehindUs = 150'000;
// A piece of kLevelPieceUs of audio this far over the quietest of the room's
// pieces without speech of the last kRoomWindowUs is over the room. A run of
// such pieces is sound (soft speech the voice activity misses, a talker turned
// away), and the utterance is not closed while it is heard, where it lasts
// kLastingSoundUs and began within kSoundGapUs of another run, as syllables
// do, or where it lasts kLoneSoundUs, as a soft word said alone does. A key
// click is over the room for less; a beat of music for 60-80 ms, alone. A
// lone run holds the close for kSoundGapUs, as the first syllable of soft
// speech may be one, and sending goes on to the close due without it.
// In a room of digital silence any piece over kSoundFloorDbfs is over it.
// Levels are taken before the adaptive gain, whose climb of up to 3 dB/s after
// a question would lift the room's own noise over a floor taken while the
// gain was low. Every length is of audio, not of the batches the cleaning
// thread drains, which grow on a loaded machine.
inline constexpr double kOverRoomDb = 9.0;
inline constexpr std::int64_t kRoomWindowUs = 3'000'000;
inline constexpr double kSoundFloorDbfs = -100.0;
inline constexpr std::int64_t kLevelPieceUs = 20'000;
inline constexpr std::int64_t kLastingSoundUs = 60'000;
inline constexpr std::int64_t kSoundGapUs = 300'000;
inline constexpr std::int64_t kLoneSoundUs = 100'000;

// What one cleaning thread is given; every shared item is a handle of its own.
struct LiveDspArgs {
  transcription::AudioSource source = transcription::AudioSource::Mic;  // the source it cleans
  bool own_speech_gate = true;      // the source is in the build's gated set
  // With the gate on, the trailing silence after which the source's tier ends
  // an utterance (the on-device recognizer's end rule). Non-zero: once the
  // last speech frame and the last batch heard over the room lie this and
  // kEndRuleMarginUs back, the utterance is closed with this much silence,
  // sent at once and unbilled, and nothing more goes until the next speech or
  // sound within the hold, so the room's noise never decides the end.
  // Zero: the 2 s hold alone, as for a cloud tier.
  std::int64_t tier_end_silence_us = 0;
  LiveSource capture;               // the source's ring (with its drop count), timing, rate and channel cells
  Instant live_clock{};             // the session's start; every "now" is µs since it
  std::shared_ptr<LiveMeters> meters;             // the session's meters (the source's slot and counters)
  std::shared_ptr<std::atomic<bool>> stop;        // set by the bridge's stop
  std::shared_ptr<std::atomic<bool>> paused;      // set while the session is paused
  std::shared_ptr<ActivityClock> activity;        // raised to every speech frame's time
  SharedSpans spans;                              // marked for every speech frame
  SharedTracker tracker;                          // note_speech per speech frame, speech_heard per batch
  SharedSession session;                          // takes the gated chunks (push_audio)
  std::shared_ptr<EchoReference> echo_reference;  // null: no echo reference in this session
  SharedEchoStats echo_stats;                     // null: not stored
  const Clock* clock = &system_clock();           // the live clock's time base
  Sleeper* sleeper = &system_sleeper();           // the 20 ms tick
};

// Starts one unnamed cleaning thread (default stack) owning `vad`.
std::thread spawn_live_dsp_thread(vad::SileroVad vad, LiveDspArgs args);
// The thread body: ticks until the stop flag is found set, then adds its totals.
void live_dsp_thread(vad::SileroVad vad, LiveDspArgs args);

// The level of one drained batch (interleaved, channels not separated).
struct BatchLevel {
  float level_dbfs = -100.0f;  // 20·log10(RMS), at least -100; -100 for silence
  float peak = 0.0f;           // largest magnitude
  std::uint64_t clipped = 0;   // magnitude at least 0.99
};
// Samples that are infinite or not a number count as 0.
BatchLevel measure_batch(std::span<const float> batch);
// Stores the batch's level in the meter (last_signal_us when the peak is at
// least 0.0001; reactivates a meter whose active flag was cleared).
void meter_batch(SourceMeter& meter, std::span<const float> batch, std::int64_t now_us);

// Speaking: every held chunk, oldest first, then the new one. Not speaking:
// the samples go into the pre-roll and nothing is pushed.
std::vector<transcription::AudioChunk> gate_with_pre_roll(bool speaking, transcription::PreRoll& pre_roll,
                                                          std::span<const float> samples, std::int64_t chunk_time_us);

// One cleaning thread's state, tick by tick; the thread body drives it and
// tests drive it directly. One thread at a time.
class LiveDspWorker {
 public:
  LiveDspWorker(vad::SileroVad vad, LiveDspArgs args);
  ~LiveDspWorker();
  LiveDspWorker(const LiveDspWorker&) = delete;
  LiveDspWorker& operator=(const LiveDspWorker&) = delete;

  // One tick after its sleep: drain, meter, pause, reference, chain, voice
  // activity, marks, gate, pushes.
  void tick();
  // The end of the thread: drops, jitter, echo figures, gate totals. Once.
  void finish();

  const std::optional<audio_dsp::DspChain>& chain() const;
  bool chain_has_reference() const;
  bool reference_off() const;
  const transcription::PreRoll& pre_roll() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- the transcript consumer -------------------------------------------------

inline constexpr std::chrono::milliseconds kConsumerTick{50};
inline constexpr std::uint32_t kSpeculativePassages = 5;
inline constexpr std::string_view kConsumerStoppedText = "live transcript stopped after an internal error";

// The consumer's environment settings, read once when it starts.
struct ConsumerSettings {
  bool early_cards = false;                           // BRISVANDER_EARLY_CARD is exactly "1"
  std::chrono::milliseconds early_card_delay{600};    // BRISVANDER_EARLY_CARD_MS, 300 to 1000
  bool trace_spans = false;                           // BRISVANDER_TRACE_SPANS is set at all
};
// The rules on one raw value each (null: unset).
bool early_cards_on(const char* value);
std::chrono::milliseconds early_card_delay(const char* value);
bool trace_spans_on(const char* value);
// The three from the process environment.
ConsumerSettings consumer_settings_from_env();

// A passage search for a stable interim question: passages best first, or the error text.
using SpeculativeSearch = std::function<Result<std::vector<records::PassageHit>>(std::string_view text)>;
// retrieve_passages on the registered RetrievalState with 5 passages and no
// widening. A missing RetrievalState is a start-up defect and panics at the call.
SpeculativeSearch speculative_passage_search(const retrieval::AppHandle& app);

// What the consumer is given.
struct TranscriptConsumerArgs {
  Instant live_clock{};                     // the session's start; now_us is µs since it
  std::shared_ptr<std::atomic<bool>> stop{};  // set once the session has finished (its last tick drains what came)
  SharedSession session{};                    // drained one non-blocking receive at a time
  SharedTracker tracker{};                    // poll each tick, observe each admitted event
  SharedSpans spans{};                        // taken at every final
  std::optional<QuestionEmbedFn> embedder{};  // none: no early cards, no fragments, no cascade
  CascadeContext cascade;                   // the history, the two session settings and the cascade's emitters
  EmitterPtr transcript_emitter{};            // "transcript-event"
  EmitterPtr endpoint_emitter{};              // "asr-endpoint-event"
  EmitterPtr speculative_emitter{};           // "speculative-retrieval-event"
  SpeculativeSearch search{};                 // the speculative search (speculative_passage_search in the app)
  const Clock* clock = &system_clock();     // monotonic instants and now_us
  Sleeper* sleeper = &system_sleeper();     // the 50 ms tick
};

// Starts the unnamed consumer thread; it reads its settings from the environment.
std::thread spawn_transcript_consumer_thread(TranscriptConsumerArgs args);
// The thread body: ends after the first tick that begins with the stop flag
// set, or when the session's channel closes.
void transcript_consumer_thread(TranscriptConsumerArgs args);

// The consumer's state, tick by tick (the thread body drives it; tests too).
class TranscriptConsumer {
 public:
  TranscriptConsumer(TranscriptConsumerArgs args, ConsumerSettings settings);
  ~TranscriptConsumer();
  TranscriptConsumer(const TranscriptConsumer&) = delete;
  TranscriptConsumer& operator=(const TranscriptConsumer&) = delete;

  // One tick after its sleep; false when the consumer is to end (the channel
  // closed, or a poisoned lock after its "error" transcript event).
  bool tick();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The span trace line of a final payload with both span fields; none otherwise.
std::optional<std::string> trace_transcript_span(const records::TranscriptEventPayload& payload, std::int64_t now_us,
                                                 std::optional<std::int64_t> question_mark_us);
// The "[LT-01]" latency text of one cascade.
std::string trace_live_latency(transcription::AudioSource source, std::optional<std::int64_t> span_end_us,
                               std::int64_t c_us, const CascadeTiming& timing, std::optional<std::int64_t> shown_us);

// ---- the retrieval warm-up ---------------------------------------------------

// Loads the retrieval models of the registered RetrievalState once; its
// spawner names the thread "live-model-prewarm". Nothing without one.
void retrieval_warmup_thread(const retrieval::AppHandle& app);

}  // namespace bv::live
