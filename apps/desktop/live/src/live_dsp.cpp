// The cleaning thread of one capture source and the retrieval warm-up.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "diagnostics_line.hpp"
#include "live/live_threads.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::live {

using detail::diagnostics_line;
using transcription::AudioSource;

namespace {

constexpr float kHeardMagnitude = 0.000001f;
constexpr float kSignalPeak = 0.0001f;
constexpr float kClipMagnitude = 0.99f;
constexpr std::uint32_t kLowestRate = 100;
constexpr std::int64_t kFrameUs = 32'000;  // 512 samples at 16 kHz

vad::SegmentGateConfig segment_gate_config() {
  return {.ring_size = 32,
          .speech_threshold = kSpeechProbability,
          .min_segment_ms = 400,
          .min_fingerprinted_segment_ms = 700,
          .flatness_limit = 0.3F};
}

// A lock the session's other threads poisoned ends this thread inside its
// panic boundary, where the crash reports record it.
template <class T>
typename Guarded<T>::Guard hold(Guarded<T>& guarded) {
  auto guard = guarded.lock();
  if (!guard) panic(guard.error());
  return std::move(*guard);
}

// Optional figures print as Some(value) or None.
std::string optional_text(const std::optional<double>& value) {
  if (!value) return "None";
  std::string number = fmt::format("{}", *value);
  if (std::isfinite(*value) && number.find_first_of(".e") == std::string::npos) number += ".0";
  return "Some(" + number + ")";
}
std::string optional_text(const std::optional<std::int32_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

std::uint16_t at_least_one(std::uint16_t channels) { return channels == 0 ? 1 : channels; }

}  // namespace

BatchLevel measure_batch(std::span<const float> batch) {
  BatchLevel out;
  if (batch.empty()) return out;
  double sum = 0.0;
  for (const float sample : batch) {
    const float a = std::isfinite(sample) ? std::fabs(sample) : 0.0f;
    sum += static_cast<double>(a) * a;
    out.peak = std::max(out.peak, a);
    if (a >= kClipMagnitude) ++out.clipped;
  }
  const double mean_square = sum / static_cast<double>(batch.size());
  if (mean_square > 0.0) out.level_dbfs = static_cast<float>(std::max(-100.0, 20.0 * std::log10(std::sqrt(mean_square))));
  return out;
}

void meter_batch(SourceMeter& meter, std::span<const float> batch, std::int64_t now_us) {
  const BatchLevel level = measure_batch(batch);
  meter.level_dbfs.store(level.level_dbfs, std::memory_order_relaxed);
  meter.peak.store(level.peak, std::memory_order_relaxed);
  meter.clipped_samples.fetch_add(level.clipped, std::memory_order_relaxed);
  if (level.peak >= kSignalPeak) meter.last_signal_us.store(now_us, std::memory_order_relaxed);
  if (!meter.active.load()) {
    meter.listening_since_us.store(now_us);
    meter.active.store(true);
  }
}

std::vector<transcription::AudioChunk> gate_with_pre_roll(bool speaking, transcription::PreRoll& pre_roll,
                                                          std::span<const float> samples, std::int64_t chunk_time_us) {
  if (!speaking) {
    pre_roll.push(samples, chunk_time_us);
    return {};
  }
  std::vector<transcription::AudioChunk> out = pre_roll.drain();
  out.push_back({std::vector<float>(samples.begin(), samples.end()), chunk_time_us});
  return out;
}

struct LiveDspWorker::State {
  State(vad::SileroVad v, LiveDspArgs a) : vad(std::move(v)), args(std::move(a)) {}

  vad::SileroVad vad;
  LiveDspArgs args;
  std::vector<float> drained;
  std::optional<audio_dsp::DspChain> chain;
  bool reference_built = false;
  bool reference_off = false;
  std::uint32_t built_reference_rate = 0;
  std::uint16_t built_reference_channels = 0;
  MicAlignQueue align;
  std::vector<float> reference;
  std::vector<float> vad_buffer = [] {
    std::vector<float> b;
    b.reserve(1024);
    return b;
  }();
  vad::SegmentGate gate{segment_gate_config()};
  transcription::PreRoll pre_roll{kPreRollWindowUs};
  bool spoke = false;
  std::int64_t own_last_speech_us = 0;
  // Gated audio went out since the last close.
  bool utterance_open = false;
  // The utterance was closed; nothing goes out until the next speech frame.
  bool closed = false;
  // The last batch heard over the room, and the room's batches without speech
  // (time, dBFS) of the last kRoomWindowUs, ascending in level: the front is
  // the quietest.
  std::int64_t last_sound_us = 0;
  // The audio of the level piece being summed; in audio time counted by
  // pieces: how long the run over the room up to the last piece lasts, where
  // the last run of two pieces or more ended, whether this run began near it,
  // and until when a lone run holds the close.
  double piece_sum = 0.0;
  std::size_t piece_samples = 0;
  std::int64_t over_run_us = 0;
  std::int64_t audio_us = 0;
  std::int64_t last_run_end_us = std::numeric_limits<std::int64_t>::min() / 2;
  bool run_near_another = false;
  std::int64_t lone_run_holds_until_us = 0;
  // The stamp of the last batch sent: where a closing silence begins.
  std::int64_t last_sent_us = 0;
  std::deque<std::pair<std::int64_t, double>> room_levels;
  std::uint64_t ring_drops_at_start = 0;
  bool finished = false;

  bool is_mic() const { return args.source == AudioSource::Mic; }
  bool ends_by_silence() const { return args.own_speech_gate && args.tier_end_silence_us > 0; }
  // Since when neither speech nor sound over the room was heard.
  std::int64_t quiet_since() const { return std::max(own_last_speech_us, last_sound_us); }
  // Sending has stopped ahead of a close that is due soon. A lone run holding
  // the close, perhaps a soft word said alone, keeps it going up to the close
  // that was due without it.
  bool stopping(std::int64_t chunk_time) const {
    if (!ends_by_silence() || !utterance_open) return false;
    const auto quiet = static_cast<__int128>(chunk_time) - quiet_since();
    const std::int64_t due = args.tier_end_silence_us + kEndRuleMarginUs;
    return quiet >= (audio_us < lone_run_holds_until_us ? due : due - kOnsetLookBehindUs);
  }
  std::string_view label() const { return transcription::audio_source_name(args.source); }
  SourceMeter& meter() const { return is_mic() ? args.meters->mic : args.meters->loopback; }
  std::int64_t now_us() const { return micros_since(*args.clock, args.live_clock); }
  // The microphone thread handles the reference until a failure switches it off.
  bool handles_reference() const { return is_mic() && args.echo_reference && !reference_off; }
  void end_draining() const {
    if (!is_mic() && args.echo_reference) args.echo_reference->draining().store(false);
  }

  void check_reference_format(std::uint32_t& rate, std::uint16_t& channels, bool& wanted);
  void build_chain(std::uint32_t rate, std::uint16_t channels, bool wanted, std::uint32_t ref_rate,
                   std::uint16_t ref_channels);
  void mark_speech(std::int64_t chunk_time);
  bool speaking(std::int64_t chunk_time);
  void note_level(std::span<const float> batch, std::int64_t chunk_time);
  void note_piece(double mean_square, double gain_db, bool speech, std::int64_t at_us);
  bool close_if_due(std::int64_t chunk_time);
  void push(const std::vector<transcription::AudioChunk>& chunks);
  void end_utterance();
};

void LiveDspWorker::State::check_reference_format(std::uint32_t& rate, std::uint16_t& channels, bool& wanted) {
  rate = args.echo_reference->loopback_rate()->load();
  channels = at_least_one(args.echo_reference->loopback_channels()->load());
  wanted = rate >= kLowestRate;
  if (!chain || !wanted) return;
  if (reference_built && built_reference_rate == rate && built_reference_channels == channels) return;
  chain.reset();
  // Reference audio queued in the old format would be read in the new one.
  args.echo_reference->drain(reference);
  reference.clear();
}

void LiveDspWorker::State::build_chain(std::uint32_t rate, std::uint16_t channels, bool wanted,
                                       std::uint32_t ref_rate, std::uint16_t ref_channels) {
  if (wanted) {
    diagnostics_line("TB-20", fmt::format("mic {} Hz x{}, reference {} Hz x{}", rate, channels, ref_rate, ref_channels));
    auto built = audio_dsp::DspChain::with_reference(rate, channels, ref_rate, ref_channels,
                                                     audio_dsp::AdaptiveGainSettings{}, std::nullopt);
    if (built) {
      chain.emplace(std::move(*built));
      reference_built = true;
      built_reference_rate = ref_rate;
      built_reference_channels = ref_channels;
      return;
    }
    diagnostics_line("TB-21", built.error().text());
  }
  auto plain = audio_dsp::DspChain::create(rate, channels);
  if (!plain) panic("DspChain::new with a real capture config");
  chain.emplace(std::move(*plain));
  reference_built = false;
}

void LiveDspWorker::State::mark_speech(std::int64_t chunk_time) {
  LiveMeters& m = *args.meters;
  m.speech_us.fetch_add(kFrameUs, std::memory_order_relaxed);
  if (is_mic()) m.mic_speech_us.fetch_add(kFrameUs, std::memory_order_relaxed);
  meter().speech_us.fetch_add(kFrameUs, std::memory_order_relaxed);
  if (args.activity) args.activity->raise(chunk_time);
  spoke = true;
  closed = false;
  own_last_speech_us = chunk_time;
  if (args.spans) hold(*args.spans)->mark(args.source, chunk_time);
  if (args.tracker) hold(*args.tracker)->note_speech(chunk_time);
}

bool LiveDspWorker::State::speaking(std::int64_t chunk_time) {
  const bool heard = args.tracker && hold(*args.tracker)->speech_heard();
  if (!heard) return false;
  if (!args.own_speech_gate) return true;
  return spoke && !closed && !stopping(chunk_time) &&
         static_cast<__int128>(chunk_time) - own_last_speech_us <= kOwnSpeechHoldUs;
}

// The close waits while the room's audio is audibly over the room: the voice
// activity scores soft speech under its threshold, and silence must never be
// put inside a voice. Where the room's level is unknown all audio over the
// floor is sound, so a doubt keeps the hold's sending as it is. Levels are
// the chain's before its adaptive gain, taken per kLevelPieceUs of audio
// whatever the batch's length, and a run over the room is sound by how long
// it lasts and how near another it came (see kLastingSoundUs).
void LiveDspWorker::State::note_level(std::span<const float> batch, std::int64_t chunk_time) {
  if (!ends_by_silence() || batch.empty()) return;
  constexpr std::size_t kPiece = audio_dsp::kOutputRate * kLevelPieceUs / 1'000'000;
  const double gain_db = chain ? chain->applied_gain_db() : 0.0;
  const bool speech_batch = spoke && own_last_speech_us == chunk_time;
  for (std::size_t at = 0; at < batch.size(); ++at) {
    const double a = std::isfinite(batch[at]) ? static_cast<double>(batch[at]) : 0.0;
    piece_sum += a * a;
    if (++piece_samples < kPiece) continue;
    const auto after = static_cast<std::int64_t>(batch.size() - at - 1);
    note_piece(piece_sum / static_cast<double>(kPiece), gain_db, speech_batch,
               chunk_time - after * 1'000'000 / audio_dsp::kOutputRate);
    piece_sum = 0.0;
    piece_samples = 0;
  }
}

void LiveDspWorker::State::note_piece(double mean_square, double gain_db, bool speech, std::int64_t at_us) {
  const double dbfs = mean_square > 0.0 ? 10.0 * std::log10(mean_square) - gain_db
                                        : -std::numeric_limits<double>::infinity();
  if (!speech) {
    while (!room_levels.empty() && room_levels.back().second >= dbfs) room_levels.pop_back();
    room_levels.emplace_back(at_us, dbfs);
  }
  while (!room_levels.empty() && static_cast<__int128>(at_us) - room_levels.front().first > kRoomWindowUs)
    room_levels.pop_front();
  const double floor = room_levels.empty() ? -std::numeric_limits<double>::infinity() : room_levels.front().second;
  audio_us += kLevelPieceUs;
  if (dbfs <= std::max(floor + kOverRoomDb, kSoundFloorDbfs)) {
    if (over_run_us >= 2 * kLevelPieceUs) last_run_end_us = audio_us - kLevelPieceUs;
    over_run_us = 0;
    return;
  }
  if (over_run_us == 0) run_near_another = audio_us - kLevelPieceUs - last_run_end_us <= kSoundGapUs;
  over_run_us += kLevelPieceUs;
  if (!run_near_another && over_run_us >= kLastingSoundUs) lone_run_holds_until_us = audio_us + kSoundGapUs;
  if (over_run_us < (run_near_another ? kLastingSoundUs : kLoneSoundUs)) return;
  last_sound_us = at_us;
  // Sound within the hold after a close goes out as the hold sends it.
  closed = false;
}

// A tier that ends an utterance by its trailing silence is told the end by the
// voice activity: once the last speech frame and the last sound over the room
// lie the tier's rule (and a margin) back, the utterance is closed with the
// rule's silence, at once. The room's noise sent before went as it is, but a token the
// tier took from it no longer holds the end past the point where sending
// stops, and a pause shorter than the rule never closes anything.
bool LiveDspWorker::State::close_if_due(std::int64_t chunk_time) {
  if (!ends_by_silence() || !utterance_open) return false;
  if (static_cast<__int128>(chunk_time) - quiet_since() < args.tier_end_silence_us + kEndRuleMarginUs) return false;
  // A run over the room not yet sound may yet become it.
  if (over_run_us > 0 || audio_us < lone_run_holds_until_us) return false;
  utterance_open = false;
  closed = true;
  return true;
}

// The session gives its tier the rule's silence after what it holds; no audio
// was taken for it, so it is not billed. The silence begins where sending
// stopped (a batch's stamp is the tick that cleaned it, its end), so the
// batches held since, sent later, never carry stamps before it.
void LiveDspWorker::State::end_utterance() {
  if (!args.session) return;
  auto session = hold(*args.session);
  if (!*session) return;
  auto ended = (*session)->end_utterance(args.source, args.tier_end_silence_us, last_sent_us);
  if (!ended) diagnostics_line("TB-07", fmt::format("{} {}", label(), ended.error().message()));
}

void LiveDspWorker::State::push(const std::vector<transcription::AudioChunk>& chunks) {
  if (chunks.empty() || !args.session) return;
  auto session = hold(*args.session);
  if (!*session) return;
  for (const auto& chunk : chunks) {
    args.meters->billed_us.fetch_add(chunk.samples.size() * 1'000'000 / audio_dsp::kOutputRate,
                                     std::memory_order_relaxed);
    last_sent_us = std::max(last_sent_us, chunk.captured_at_us);
    auto pushed = (*session)->push_audio(args.source, chunk.samples, chunk.captured_at_us);
    if (!pushed) diagnostics_line("TB-07", fmt::format("{} {}", label(), pushed.error().message()));
  }
}

LiveDspWorker::LiveDspWorker(vad::SileroVad vad, LiveDspArgs args)
    : state_(std::make_unique<State>(std::move(vad), std::move(args))) {
  State& s = *state_;
  if (!s.args.meters) panic("cleaning thread without meters");
  if (s.args.capture.ring) s.ring_drops_at_start = s.args.capture.ring->overflow_count();
  SourceMeter& meter = s.meter();
  if (!meter.active.load()) {
    meter.listening_since_us.store(s.now_us());
    meter.active.store(true);
  }
}

LiveDspWorker::~LiveDspWorker() = default;

void LiveDspWorker::tick() {
  State& s = *state_;
  const LiveDspArgs& a = s.args;
  const bool loopback_reference = !s.is_mic() && a.echo_reference;
  if (loopback_reference) a.echo_reference->draining().store(true);
  s.drained.clear();
  if (a.capture.ring) a.capture.ring->drain_into(s.drained);
  if (s.drained.empty()) {
    s.end_draining();
    return;
  }
  if (!s.is_mic() && !a.meters->loopback_heard.load(std::memory_order_relaxed)) {
    const bool heard = std::any_of(s.drained.begin(), s.drained.end(),
                                   [](float v) { return std::fabs(v) > kHeardMagnitude; });
    if (heard) a.meters->loopback_heard.store(true);
  }
  meter_batch(s.meter(), s.drained, s.now_us());
  if (a.paused && a.paused->load()) {
    s.end_draining();
    return;
  }
  if (loopback_reference) {
    a.echo_reference->push(s.drained);
    s.end_draining();
  }

  const std::uint32_t rate = a.capture.sample_rate ? a.capture.sample_rate->load() : 0;
  if (rate < kLowestRate) return;
  const std::uint16_t channels = at_least_one(a.capture.channels ? a.capture.channels->load() : 1);
  std::uint32_t ref_rate = 0;
  std::uint16_t ref_channels = 1;
  bool wanted = false;
  if (s.handles_reference()) s.check_reference_format(ref_rate, ref_channels, wanted);
  if (!s.chain) s.build_chain(rate, channels, wanted, ref_rate, ref_channels);

  std::span<const float> input = s.drained;
  AlignResult aligned;
  if (s.handles_reference()) {
    aligned = align_echo_reference(s.align, s.drained, rate, channels, *a.echo_reference, a.clock->now());
    if (aligned.skipped) s.chain->catch_up_reference();
    a.echo_reference->drain(s.reference);
    if (s.reference_built && !s.reference.empty()) {
      if (auto pushed = s.chain->push_reference(s.reference); !pushed) {
        diagnostics_line("TB-21", pushed.error().text());
        s.reference_off = true;
      }
    }
    input = aligned.samples;
  }
  if (input.empty()) return;
  auto cleaned = s.chain->process(input);
  if (!cleaned) {
    diagnostics_line("TB-05", fmt::format("{} {}", s.label(), cleaned.error().text()));
    return;
  }
  if (cleaned->empty()) return;

  const std::int64_t chunk_time = s.now_us();
  s.vad_buffer.insert(s.vad_buffer.end(), cleaned->begin(), cleaned->end());
  std::size_t used = 0;
  for (; s.vad_buffer.size() - used >= vad::kFrameSamples; used += vad::kFrameSamples) {
    const std::span<const float> frame(s.vad_buffer.data() + used, vad::kFrameSamples);
    auto probability = s.vad.predict(frame);
    if (!probability) {
      diagnostics_line("TB-06", fmt::format("{} {}", s.label(), probability.error().text()));
      continue;
    }
    a.meters->frames.fetch_add(1, std::memory_order_relaxed);
    s.gate.push(frame, *probability);
    if (*probability >= kSpeechProbability) s.mark_speech(chunk_time);
  }
  s.vad_buffer.erase(s.vad_buffer.begin(), s.vad_buffer.begin() + static_cast<std::ptrdiff_t>(used));

  s.note_level(*cleaned, chunk_time);
  const bool closing = s.close_if_due(chunk_time);
  const bool on = s.speaking(chunk_time);
  if (on) s.utterance_open = true;
  s.push(gate_with_pre_roll(on, s.pre_roll, *cleaned, chunk_time));
  if (closing) s.end_utterance();
}

void LiveDspWorker::finish() {
  State& s = *state_;
  if (s.finished) return;
  s.finished = true;
  const LiveDspArgs& a = s.args;
  LiveMeters& m = *a.meters;
  if (a.capture.ring) {
    const std::uint64_t now_dropped = a.capture.ring->overflow_count();
    const std::uint64_t dropped = now_dropped > s.ring_drops_at_start ? now_dropped - s.ring_drops_at_start : 0;
    const std::uint16_t channels = at_least_one(a.capture.channels ? a.capture.channels->load() : 1);
    m.dropped_frames.fetch_add(dropped / channels);
  }
  if (a.capture.timing) {
    m.raise_jitter_max(a.capture.timing->max_deviation_us());
    m.jitter_callbacks.fetch_add(a.capture.timing->callback_count());
  }
  if (s.is_mic() && a.echo_reference) {
    const audio_dsp::EchoStats stats = s.chain ? s.chain->echo_stats() : audio_dsp::EchoStats{};
    const std::uint64_t dropped = a.echo_reference->dropped().load();
    diagnostics_line("TB-20", fmt::format("dropped {} erle {} delay {}", dropped, optional_text(stats.erle_db),
                                          optional_text(stats.delay_ms)));
    if (a.echo_stats) {
      auto record = hold(*a.echo_stats);
      *record = {stats.erl_db, stats.erle_db, stats.delay_ms, dropped};
    }
  }
  s.gate.finish();
  m.layer0_frames.fetch_add(s.gate.frames_seen());
  m.layer0_rejected.fetch_add(s.gate.frames_rejected());
}

const std::optional<audio_dsp::DspChain>& LiveDspWorker::chain() const { return state_->chain; }
bool LiveDspWorker::chain_has_reference() const { return state_->chain && state_->reference_built; }
bool LiveDspWorker::reference_off() const { return state_->reference_off; }
const transcription::PreRoll& LiveDspWorker::pre_roll() const { return state_->pre_roll; }

void live_dsp_thread(vad::SileroVad vad, LiveDspArgs args) {
  const std::shared_ptr<std::atomic<bool>> stop = args.stop;
  Sleeper* sleeper = args.sleeper;
  if (!stop) panic("cleaning thread without a stop flag");
  LiveDspWorker worker(std::move(vad), std::move(args));
  if (!stop->load()) {
    do {
      sleeper->sleep_for(kCleaningTick);
      worker.tick();
    } while (!stop->load());
  }
  worker.finish();
}

std::thread spawn_live_dsp_thread(vad::SileroVad vad, LiveDspArgs args) {
  // std::function needs a copyable body, so the model session travels in a shared cell.
  auto shared_vad = std::make_shared<std::optional<vad::SileroVad>>(std::move(vad));
  return spawn_session_thread([shared_vad, args = std::move(args)]() mutable {
    vad::SileroVad owned = std::move(**shared_vad);
    shared_vad->reset();
    live_dsp_thread(std::move(owned), std::move(args));
  });
}

void retrieval_warmup_thread(const retrieval::AppHandle& app) {
  auto state = app.state().try_state<retrieval::RetrievalState>();
  if (!state) return;
  state->warm_up_models(app);
}

}  // namespace bv::live
