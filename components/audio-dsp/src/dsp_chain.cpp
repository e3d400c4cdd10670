/*
 * Turns interleaved capture audio in blocks of any size into cleaned mono at kOutputRate,
 * cancelling echo with queued reference audio. push_reference() only folds and queues; process()
 * cuts the capture into 10 ms frames, feeds the module the reference due by then, has each frame
 * cleaned in place and resamples the result in fixed chunks. Samples that do not fill a frame or a
 * chunk wait in pending_ and staging_ for the next call. capture_position_ and reference_position_
 * count samples at their own stream's rate, and comparing them paces the reference. Nothing here
 * locks, so calls on one chain must not overlap.
 */
#include "audio-dsp/dsp_chain.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "apm_module.hpp"
#include "overload.hpp"

namespace bv::audio_dsp {
namespace {

// A single NaN or infinity would stay in the adaptive filters and silence
// the stream for the rest of the session.
inline float finite_or_zero(float s) { return std::isfinite(s) ? s : 0.0f; }

// Folds whole interleaved frames of k channels to their mean, one sample per
// frame handed to sink. The caller has checked that the length is a multiple of k.
template <typename Sink>
void fold_frames(std::span<const float> in, std::size_t k, Sink&& sink) {
  // One channel needs no mean, only the finite check. With k = 2, the input 0.2, 0.4, NaN, 0.6
  // gives 0.3 and 0.3: the NaN counts as 0 but still takes part in the division. A k of 0 would
  // never end the loop below, which is why with_reference() raises channel counts to at least 1.
  if (k == 1) {
    for (float s : in) sink(finite_or_zero(s));
    return;
  }
  for (std::size_t i = 0; i < in.size(); i += k) {
    double sum = 0;  // in double: huge finite samples must not add up to infinity
    for (std::size_t c = 0; c < k; ++c) sum += finite_or_zero(in[i + c]);
    sink(float(sum / double(k)));
  }
}

// a * b / c without overflow for any 64-bit position and 32-bit rates.
inline std::uint64_t scale(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  // The product is formed in 128 bits and the quotient rounds down: 160 samples at 16000 Hz are
  // 160 * 48000 / 16000 = 480 at 48000 Hz. c must not be 0.
  return std::uint64_t((unsigned __int128)a * b / c);
}

}  // namespace

// The module's message is already in debug form, so the text nests it: "audio processing module
// error: InvalidSampleRate { rate: 4000 }".
std::string DspError::text() const {
  return std::visit(
      Overload{
          [](const Apm& e) { return fmt::format("audio processing module error: {}", e.message); },
          [](const Resample& e) { return fmt::format("resample error: {}", e.message); },
          [](const ChannelMismatch& e) {
            return fmt::format("expected {}-channel interleaved input, got a buffer of length {} which is not a "
                               "multiple of {}",
                               e.expected, e.len, e.expected);
          },
          [](const UnknownRate& e) {
            return fmt::format("sample rate {} Hz is not known yet (under 100 Hz: no 10 ms frame)", e.rate);
          },
      },
      value);
}

void LevelStage::observe(std::span<const float> frame) {
  double sum = 0;
  for (float s : frame) sum += double(s) * s;
  // Each entry carries its running frame number, and the newest overwrites the oldest once
  // kHistory is reached. An empty frame is stored with power 0 instead of dividing by 0.
  ring_[frames_ % kHistory] = {frames_, float(sum / double(std::max<std::size_t>(frame.size(), 1)))};
  ++frames_;
}

std::vector<LevelEntry> LevelStage::history() const {
  std::vector<LevelEntry> out;
  const std::uint64_t n = std::min<std::uint64_t>(frames_, kHistory);
  out.reserve(n);
  // Oldest first. After kHistory + 3 frames this starts at frame 3, as slots 0 to 2 already hold
  // the newest ones.
  for (std::uint64_t i = frames_ - n; i < frames_; ++i) out.push_back(ring_[i % kHistory]);
  return out;
}

std::expected<DspChain, DspError> DspChain::with_reference(std::uint32_t capture_rate, std::uint16_t capture_channels,
                                                           std::uint32_t reference_rate,
                                                           std::uint16_t reference_channels,
                                                           const AdaptiveGainSettings& gain,
                                                           std::optional<LevelStageSettings> level_stage) {
  // Below 100 Hz, rate / 100 is 0, and with a capture frame of 0 samples the loop in process()
  // would never end.
  if (capture_rate < 100) return std::unexpected(DspError{DspError::UnknownRate{capture_rate}});
  if (reference_rate < 100) return std::unexpected(DspError{DspError::UnknownRate{reference_rate}});

  // The resampler first: a rate it refuses needs no module built.
  auto resampler = SincResampler::create(capture_rate, kOutputRate);
  if (!resampler) return std::unexpected(DspError{DspError::Resample{resampler.error()}});
  DspChain chain;
  chain.resampler_.emplace(std::move(*resampler));
  // This cannot fail visibly: a rate the module does not run shows up as an Apm error of the first
  // frame that reaches it.
  chain.module_ = std::make_unique<ApmModule>(capture_rate, reference_rate, gain);

  chain.capture_rate_ = capture_rate;
  chain.capture_channels_ = std::max<std::uint16_t>(capture_channels, 1);
  chain.reference_rate_ = reference_rate;
  chain.reference_channels_ = std::max<std::uint16_t>(reference_channels, 1);
  chain.capture_frame_ = capture_rate / 100;
  chain.reference_frame_ = reference_rate / 100;
  // Room for a rest of less than one chunk plus two capture frames, so small calls do not
  // reallocate.
  chain.staging_.reserve(std::max<std::size_t>(2 * kResampleChunk, kResampleChunk + 2 * chain.capture_frame_));
  chain.pending_.reserve(2 * chain.capture_frame_);
  chain.processed_.reserve(2 * chain.capture_frame_);
  chain.frame_.resize(chain.capture_frame_);
  chain.ref_limit_ = std::size_t(reference_rate) * 5;
  if (level_stage) chain.level_ = std::make_unique<LevelStage>();
  return chain;
}

std::expected<DspChain, DspError> DspChain::create(std::uint32_t rate, std::uint16_t channels) {
  return with_reference(rate, channels, rate, channels, AdaptiveGainSettings{}, std::nullopt);
}

// These are defaulted here, where apm_module.hpp makes ApmModule complete, because destroying the
// owned module needs its full type.
DspChain::DspChain(DspChain&&) noexcept = default;
DspChain& DspChain::operator=(DspChain&&) noexcept = default;
DspChain::~DspChain() = default;

void DspChain::queue_reference(float sample) {
  // At the limit the oldest sample makes way. This has to come before the growth test: it brings
  // the size below the ring's, so a ring already at its limit is not grown again.
  if (ref_size_ == ref_limit_) {
    ref_head_ = (ref_head_ + 1) % ref_ring_.size();
    --ref_size_;
    ++reference_position_;  // dropped samples have left the queue too
  }
  if (ref_size_ == ref_ring_.size()) {
    // Grows toward the 5 s limit only as reference audio arrives.
    std::vector<float> bigger(std::min(ref_limit_, std::max<std::size_t>(ref_ring_.size() * 2, 4 * reference_frame_)));
    // Copying unwraps the ring, so the oldest sample lands at index 0 and the head can restart
    // there. At 48000 Hz the size goes 1920, 3840, 7680 and so on, up to 240000.
    for (std::size_t i = 0; i < ref_size_; ++i) bigger[i] = ref_ring_[(ref_head_ + i) % ref_ring_.size()];
    ref_ring_ = std::move(bigger);
    ref_head_ = 0;
  }
  ref_ring_[(ref_head_ + ref_size_) % ref_ring_.size()] = sample;
  ++ref_size_;
}

std::expected<void, DspError> DspChain::push_reference(std::span<const float> interleaved) {
  const std::size_t k = reference_channels_;
  // Checked before anything is queued, so a refused buffer leaves the queue as it was.
  if (interleaved.size() % k != 0)
    return std::unexpected(DspError{DspError::ChannelMismatch{reference_channels_, interleaved.size()}});
  fold_frames(interleaved, k, [this](float s) { queue_reference(s); });
  return {};
}

std::expected<void, DspError> DspChain::feed_reference() {
  const std::uint64_t r = std::max<std::uint32_t>(reference_rate_, 1);
  const std::uint64_t c = std::max<std::uint32_t>(capture_rate_, 1);
  // The reference may run up to a quarter second ahead of the end of the coming capture frame.
  // With capture at 16000 and reference at 48000, the first frame gives 480 + 12000 = 12480, so up
  // to 26 reference frames of 480 go in at once if they are queued, and after that one per capture
  // frame.
  const std::uint64_t target = scale(capture_position_ + capture_frame_, r, c) + r / 4;
  while (reference_position_ < target) {
    if (ref_size_ < reference_frame_ || reference_frame_ == 0) break;
    // Sized on first use, so a chain that never sees reference audio keeps no frame for it.
    if (ref_frame_.size() != reference_frame_) ref_frame_.resize(reference_frame_);
    for (std::size_t i = 0; i < reference_frame_; ++i) ref_frame_[i] = ref_ring_[(ref_head_ + i) % ref_ring_.size()];
    ref_head_ = (ref_head_ + reference_frame_) % ref_ring_.size();
    // The frame leaves the queue before the module sees it, so a refused one is not offered again.
    ref_size_ -= reference_frame_;
    if (auto fed = module_->process_reference(ref_frame_); !fed)
      return std::unexpected(DspError{DspError::Apm{fed.error().debug()}});
    reference_position_ += reference_frame_;
  }
  return {};
}

std::expected<std::vector<float>, DspError> DspChain::process(std::span<const float> interleaved) {
  if (interleaved.size() % capture_channels_ != 0)
    return std::unexpected(DspError{DspError::ChannelMismatch{capture_channels_, interleaved.size()}});
  // Consumed samples are dropped once per call instead of once per frame, which would shift the
  // rest of the buffer each time.
  if (pending_head_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(pending_head_));
    pending_head_ = 0;
  }
  fold_frames(interleaved, capture_channels_, [this](float s) { pending_.push_back(s); });

  processed_.clear();
  while (pending_.size() - pending_head_ >= capture_frame_) {
    std::copy_n(pending_.begin() + std::ptrdiff_t(pending_head_), capture_frame_, frame_.begin());
    pending_head_ += capture_frame_;
    // Measured before cleaning, so the history shows the power of the folded input, not of the
    // output.
    if (level_) level_->observe(frame_);
    // The reference has to go first, so that the canceller already knows the sound whose echo this
    // frame may hold.
    auto done = feed_reference();
    if (done) {
      if (auto cleaned = module_->process_capture(frame_); !cleaned)
        done = std::unexpected(DspError{DspError::Apm{cleaned.error().debug()}});
    }
    if (!done) {
      // The frames this call did not reach go too: under a lasting module
      // error they would otherwise pile up without bound.
      const std::size_t left = pending_.size() - pending_head_;
      // Only whole frames are skipped, which keeps the framing: with 1000 samples left and frames
      // of 480, 960 go and 40 wait for the next call.
      pending_head_ += left - left % capture_frame_;
      return std::unexpected(done.error());
    }
    processed_.insert(processed_.end(), frame_.begin(), frame_.end());
    capture_position_ += capture_frame_;
  }
  if (processed_.empty()) return std::vector<float>{};

  // At 44100 Hz a single frame stages 441 samples, too few for a chunk, so the result is empty;
  // the next frame makes 882, which yields one chunk and leaves 402.
  staging_.insert(staging_.end(), processed_.begin(), processed_.end());
  std::vector<float> out;
  const std::size_t chunks = staging_.size() / kResampleChunk;
  if (chunks > 0) out.reserve(std::size_t(std::ceil(double(chunks * kResampleChunk) * resampler_->ratio())) + 2);
  std::size_t used = 0;
  std::expected<void, std::string> ok;
  while (staging_.size() - used >= kResampleChunk) {
    ok = resampler_->process(std::span<const float>(staging_.data() + used, kResampleChunk), out);
    // Counted before the error check, so a chunk the resampler refuses is removed as well and
    // cannot block later calls.
    used += kResampleChunk;
    if (!ok) break;
  }
  staging_.erase(staging_.begin(), staging_.begin() + std::ptrdiff_t(used));
  if (!ok) return std::unexpected(DspError{DspError::Resample{ok.error()}});
  return out;
}

void DspChain::catch_up_reference() {
  // With a whole frame queued, feed_reference() can advance the position by itself.
  if (ref_size_ >= reference_frame_) return;
  const std::uint64_t r = std::max<std::uint32_t>(reference_rate_, 1);
  const std::uint64_t c = std::max<std::uint32_t>(capture_rate_, 1);
  const std::uint64_t t = scale(capture_position_, r, c);
  // After a long gap in the reference, its position would lie so far back that feed_reference()
  // drained whatever arrived at once. With both rates at 48000 and capture at 480000, the position
  // moves up to 468000, a quarter second behind. The max below keeps it from ever moving back.
  const std::uint64_t behind = t >= r / 4 ? t - r / 4 : 0;
  reference_position_ = std::max(reference_position_, behind);
}

double DspChain::applied_gain_db() const {
  // Includes the limiter's cut, as it is the gain the last frame ended with. A linear gain of 2
  // gives about 6 dB; without a module the result is 0 dB.
  const float g = module_ ? module_->applied_gain() : 1.0f;
  return g > 0.0f ? 20.0 * std::log10(double(g)) : 0.0;
}

EchoStats DspChain::echo_stats() const { return module_->echo_stats(); }

}  // namespace bv::audio_dsp
