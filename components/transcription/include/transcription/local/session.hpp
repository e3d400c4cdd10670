#pragma once
// The on-device tier: LocalTranscriptionProvider opens LocalSessions that run
// the shared recognizer on one online stream per source. Each fed chunk is
// dithered, decoded as far as the recognizer is ready, and the current text
// becomes a Partial, or a Final and EndOfUtterance at the library's endpoint;
// a result that is one filler word is never shown. Key terms become the
// streams' hotwords.
//
// Inline mode decodes on the caller of push_audio. Queued mode gives each
// source a DecodeQueue and a worker thread of its own, so push_audio only
// queues; with a queue limit it never waits for the recognizer.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "transcription/counters.hpp"
#include "transcription/local/catalogue.hpp"
#include "transcription/local/engine.hpp"
#include "transcription/local/queue.hpp"
#include "transcription/session.hpp"
#include "transcription/session_thread.hpp"

namespace bv::transcription::local {

// Every new stream slot starts its dither generator here.
inline constexpr std::uint32_t kDitherSeed = 0x9E3779B9u;
// The largest dither noise, about -90 dB of full scale.
inline constexpr float kDitherAmplitude = 0.00003f;

// Writes in[i] plus one noise value into out[i] (same length), advancing the
// xorshift generator `state` before each sample; all in 32-bit float. A
// sample that is not finite counts as 0, so one bad sample cannot spoil the
// stream's features for the rest of the session.
void apply_dither(std::uint32_t& state, std::span<const float> in, std::span<float> out);

// True when the text is exactly one word that, trimmed of every character
// that is not a Unicode letter or digit at both ends and lower-cased, is
// empty or one of the 19 filler words ("um", "the", ...). Empty or blank
// text has no word and gives false.
bool is_lone_filler_word(std::string_view text);

// The "text" string of the library's result JSON; nothing when the text is
// not JSON or has no "text" string at its top level.
std::optional<std::string> result_text(std::string_view json);

// What one fed chunk leads to, given the result and the endpoint test.
enum class Emission : std::uint8_t {
  None,          // no event, no reset
  Partial,       // Partial with the text
  FinalThenEnd,  // Final with the text, reset, EndOfUtterance
  Reset,         // reset only: an empty or filler result at an endpoint
  ResetThenEnd,  // reset, EndOfUtterance: an unreadable result at an endpoint
};
Emission emission_for(const std::optional<std::string>& text, bool endpoint);

// One source's recognition state: its online stream on the shared recognizer
// and its dither generator. Used by one thread at a time.
class LocalStream {
 public:
  // A stream with hotwords when the text is not empty. A stream the library
  // refuses to create raises a panic.
  LocalStream(LocalRecognizer recognizer, const std::string& hotwords, std::uint32_t dither_state = kDitherSeed);
  LocalStream(LocalStream&& other) noexcept;
  LocalStream& operator=(LocalStream&&) = delete;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;
  ~LocalStream();

  // A new stream with this hotwords text in place of the old one; the open
  // utterance is dropped without a Final, the dither generator goes on.
  void rebuild(const std::string& hotwords);

  // Dithers and feeds the samples (the caller's stay unchanged), adds their
  // seconds, decodes while the stream is ready and emits by the result and
  // the endpoint test (see Emission); every Partial and Final carries
  // captured_at_us. A send that fails drops the event.
  void feed(const EventSender& events, AudioSecondsCounter& seconds, AudioSource source,
            std::span<const float> samples, std::int64_t captured_at_us);
  // Feeds `samples` of silence in 100 ms pieces as feed does, each stamped
  // captured_at_us, so the endpoint is met as soon as its silence is decoded;
  // none of it is counted as the source's audio.
  void feed_silence(const EventSender& events, AudioSource source, std::uint64_t samples,
                    std::int64_t captured_at_us);
  // Emits what the stream holds as Final (stamped captured_at_us) and then
  // EndOfUtterance, unless it is empty, a filler or unreadable; always resets.
  // Feeds and decodes nothing.
  void flush_final(const EventSender& events, AudioSource source, std::int64_t captured_at_us);
  // The captured_at_us of the chunk fed last (0 before any).
  std::int64_t last_fed_us() const { return last_fed_us_; }

  std::uint32_t dither_state() const { return dither_state_; }

 private:
  static constexpr std::size_t kBlock = 4096;  // samples dithered and handed over at a time

  std::optional<std::string> read_result() const;
  void reset();
  void accept(const EventSender& events, AudioSecondsCounter* seconds, AudioSource source,
              std::span<const float> samples, std::int64_t captured_at_us);

  LocalRecognizer recognizer_;
  const sherpa::OnlineStream* stream_ = nullptr;
  std::uint32_t dither_state_;
  std::int64_t last_fed_us_ = 0;
  std::unique_ptr<float[]> scratch_;  // kBlock dithered samples
};

class LocalSession;

class LocalTranscriptionProvider final : public TranscriptionProvider {
 public:
  // Called by each worker with its source after every item it takes and
  // before it handles it: a test holds a worker there.
  using WorkerHook = std::function<void(AudioSource)>;

  // Inline mode, no queue limit, fresh counters; the recognizer comes
  // through the built-in catalogue (downloaded when missing).
  explicit LocalTranscriptionProvider(std::filesystem::path models_dir);
  // The same over another catalogue and clock (kept by reference: it must
  // outlive the provider).
  LocalTranscriptionProvider(std::filesystem::path models_dir, std::shared_ptr<const ModelCatalogue> catalogue,
                             const Clock& clock);

  // The provider with a decode queue budget of `limit` and these counters in
  // place of its own.
  static LocalTranscriptionProvider with_queue_limit(LocalTranscriptionProvider provider,
                                                     std::chrono::nanoseconds limit,
                                                     std::shared_ptr<DecodeQueueStats> stats);

  void set_queued(bool queued) { queued_ = queued; }
  bool queued() const { return queued_; }
  const std::optional<std::chrono::nanoseconds>& queue_limit() const { return queue_limit_; }
  const std::shared_ptr<DecodeQueueStats>& stats() const { return stats_; }
  void set_worker_hook(WorkerHook hook) { hook_ = std::move(hook); }

  // Loads the recognizer (see LocalEngine::load) and opens one stream, or
  // one queue and worker, per source; a source listed again replaces the
  // earlier one, whose worker is stopped and joined first. The languages and
  // the fourth field are not read.
  TranscriptionResult<SessionPtr> start_session(SessionConfig config) override;
  bool is_local() const override { return true; }

  // The warm-up: loads the recognizer into the cache when the model is
  // installed, and never downloads.
  static TranscriptionResult<void> load_if_installed(const std::filesystem::path& models_dir);
  static TranscriptionResult<void> load_if_installed(const std::filesystem::path& models_dir,
                                                     const ModelCatalogue& catalogue, const Clock& clock);

 private:
  std::filesystem::path models_dir_;
  std::optional<std::chrono::nanoseconds> queue_limit_;
  std::shared_ptr<DecodeQueueStats> stats_;
  bool queued_ = false;
  std::shared_ptr<const ModelCatalogue> catalogue_;  // none: the built-in one, built per load
  const Clock* clock_;
  WorkerHook hook_;
};

// A running on-device session. Push errors: "no open stream for {source}"
// for a source it was not opened with (also after finish), "the decoder for
// {source} stopped" once that source's worker has ended (Protocol). Dropped
// without finish it stops, closes and joins the same way, discarding queued
// audio and the open utterance. Never emits Error events.
class LocalSession final : public TranscriptionSession {
 public:
  ~LocalSession() override;

  // Queued mode: copies and queues; inline mode: feeds on this thread.
  TranscriptionResult<void> push_audio(AudioSource source, std::span<const float> samples,
                                       std::int64_t captured_at_us) override;
  // Rebuilds every stream with the terms' hotwords text: inline at once,
  // queued after the audio queued before the call. Always succeeds.
  // The rule's silence fed to the source's stream after what is queued,
  // never as its audio: it takes no room from queued audio and adds nothing
  // to the seconds heard or the backlog.
  TranscriptionResult<void> end_utterance(AudioSource source, std::int64_t silence_us, std::int64_t at_us) override;
  TranscriptionResult<void> set_key_terms(std::vector<KeyTerm> terms) override;
  EventReceiver& events() override { return events_rx_; }
  // Stops and joins the workers: {seconds fed, 0}. Audio still queued is
  // discarded; the text each stream holds of an open utterance (what was last
  // shown as its Partial) becomes its Final, so the last words are kept.
  TranscriptionResult<SessionTotals> finish() && override;
  void set_cloud_allowed(bool) override {}
  double cloud_seconds() const override { return 0.0; }

 private:
  friend class LocalTranscriptionProvider;
  struct Lane {
    std::shared_ptr<DecodeQueue> queue;
    SessionThread worker;
  };

  LocalSession(std::pair<EventSender, EventReceiver> channel, LocalRecognizer recognizer);
  // Stop, close every queue, join every worker; idempotent.
  void stop_workers();
  void close_lane(std::optional<Lane>& lane);

  EventSender events_tx_;
  EventReceiver events_rx_;
  LocalRecognizer recognizer_;
  SharedAudioSeconds audio_seconds_ = std::make_shared<AudioSecondsCounter>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  // Set by finish before the stop: the workers end with their held text as Final.
  std::shared_ptr<std::atomic<bool>> finishing_ = std::make_shared<std::atomic<bool>>(false);
  std::array<std::optional<Lane>, kSourceCount> lanes_;           // queued mode, by source
  std::array<std::optional<LocalStream>, kSourceCount> streams_;  // inline mode, by source
};

}  // namespace bv::transcription::local
