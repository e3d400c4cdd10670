// The segment gate: spectral flatness, length limits and a ring of recent
// fingerprints decide whether a closed speech segment counts.
#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/siphash.hpp"
#include "vad/model.hpp"

namespace bv::vad {

namespace {
// Collects speech frames into segments and judges each one when it closes. push() appends frames
// at or above the threshold to segment_; the first frame below it, or finish(), closes the
// segment. judge() then tests flatness, duration and finally the fingerprint against those of
// recently accepted segments. Frames of a segment that is not accepted are added to
// frames_rejected_.
constexpr std::size_t kFlatnessWindow = 2048;
// Keeps the logarithm finite for a bin without power.
constexpr float kPowerFloor = 1e-12F;
// 512 samples at 16 kHz last 32 ms.
constexpr double kFrameMs = 32.0;
constexpr std::size_t kFingerprintChunks = 16;
}  // namespace

// Plans by length (a segment of whole frames gives only a few lengths) and
// one work buffer pair, so a length seen before costs no allocation.
struct FlatnessMeter::Plans {
  std::vector<std::pair<std::size_t, kiss_fft_cfg>> by_length;
  std::vector<kiss_fft_cpx> in = std::vector<kiss_fft_cpx>(kFlatnessWindow);
  std::vector<kiss_fft_cpx> out = std::vector<kiss_fft_cpx>(kFlatnessWindow);

  ~Plans() {
    for (auto& [n, cfg] : by_length) kiss_fft_free(cfg);
  }

  // The plan stays owned by by_length, so callers must not free it. A failed allocation is not
  // stored, and the next call tries again.
  kiss_fft_cfg plan(std::size_t n) {
    for (const auto& [len, cfg] : by_length) {
      if (len == n) return cfg;
    }
    kiss_fft_cfg cfg = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    if (cfg != nullptr) by_length.emplace_back(n, cfg);
    return cfg;
  }
};

FlatnessMeter::FlatnessMeter() : plans_(std::make_unique<Plans>()) {}
FlatnessMeter::FlatnessMeter(FlatnessMeter&&) noexcept = default;
FlatnessMeter& FlatnessMeter::operator=(FlatnessMeter&&) noexcept = default;
// Defaulted here, where Plans is complete, because unique_ptr needs the full type to delete it.
FlatnessMeter::~FlatnessMeter() = default;

// Divides the geometric mean of the bin powers by their arithmetic mean: near 0 for a tone, 1 for
// a level spectrum. One frame of 512 samples gives 256 bins.
float FlatnessMeter::flatness(std::span<const float> samples) {
  const std::size_t m = std::min(samples.size(), kFlatnessWindow);
  const std::size_t bins = m / 2;
  if (bins == 0) return std::numeric_limits<float>::quiet_NaN();
  kiss_fft_cfg cfg = plans_->plan(m);
  if (cfg == nullptr) return std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < m; ++i) plans_->in[i] = kiss_fft_cpx{samples[i], 0.0F};
  kiss_fft(cfg, plans_->in.data(), plans_->out.data());
  float log_sum = 0.0F;
  float power_sum = 0.0F;
  for (std::size_t k = 0; k < bins; ++k) {
    const kiss_fft_cpx c = plans_->out[k];
    // With power as the first argument, std::max returns a NaN unchanged, so it reaches the result
    // instead of being hidden by the floor.
    const float power = std::max(c.r * c.r + c.i * c.i, kPowerFloor);
    log_sum += std::log(power);
    power_sum += power;
  }
  const float count = static_cast<float>(bins);
  const float mean_power = power_sum / count;
  if (!(mean_power > 0.0F)) return std::isnan(mean_power) ? mean_power : 0.0F;
  return std::min(std::exp(log_sum / count) / mean_power, 1.0F);
}

// Hashes the rounded RMS level, times 100, of up to 16 equal chunks. 11,264 samples make chunks of
// 704, and an RMS of 0.3 becomes 30. Samples left over after the last chunk are ignored.
std::uint64_t segment_fingerprint(std::span<const float> samples) {
  const std::size_t n = samples.size();
  const std::size_t chunk = n >= kFingerprintChunks ? n / kFingerprintChunks : 1;
  const std::size_t chunks = n >= kFingerprintChunks ? kFingerprintChunks : n;
  std::uint8_t bytes[kFingerprintChunks * 4];
  for (std::size_t c = 0; c < chunks; ++c) {
    double squares = 0.0;
    for (std::size_t i = c * chunk; i < (c + 1) * chunk; ++i) squares += double{samples[i]} * samples[i];
    const double level = std::round(std::sqrt(squares / static_cast<double>(chunk)) * 100.0);
    std::int32_t v = 0;
    // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
    // settled before the cast.
    if (std::isnan(level)) {
      v = 0;
    } else if (level >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
      v = std::numeric_limits<std::int32_t>::max();
    } else if (level <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
      v = std::numeric_limits<std::int32_t>::min();
    } else {
      v = static_cast<std::int32_t>(level);
    }
    const auto u = static_cast<std::uint32_t>(v);
    for (int b = 0; b < 4; ++b) bytes[c * 4 + b] = static_cast<std::uint8_t>(u >> (8 * b));
  }
  return siphash13_64(0, 0, std::span<const std::uint8_t>(bytes, chunks * 4));
}

SegmentGate::SegmentGate(SegmentGateConfig config) : config_(config) {}

void SegmentGate::push(std::span<const float> frame, float probability) {
  ++frames_seen_;
  if (probability >= config_.speech_threshold) {  // false for NaN
    segment_.insert(segment_.end(), frame.begin(), frame.end());
    in_segment_ = true;
    return;
  }
  // The frame that closes a segment is itself counted as rejected, even when the segment is
  // accepted.
  if (in_segment_) close_segment();
  ++frames_rejected_;
}

void SegmentGate::finish() {
  if (in_segment_) close_segment();
}

void SegmentGate::close_segment() {
  in_segment_ = false;
  // Must be taken before segment_ is cleared.
  const std::uint64_t frames = segment_.size() / kFrameSamples;
  const SegmentVerdict verdict = judge(segment_);
  segment_.clear();  // keeps its capacity for the next segment
  last_verdict_ = verdict;
  if (verdict != SegmentVerdict::Accepted) frames_rejected_ += frames;
}

// Noise is tested first, so a one-frame hiss is NoiseLike, not TooShort. A NaN flatness compares
// false and passes on to the length tests.
SegmentVerdict SegmentGate::judge(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n > 0) {
    if (flatness_.flatness(samples) > config_.flatness_limit) return SegmentVerdict::NoiseLike;
  } else if (config_.flatness_limit < 0.0F) {
    return SegmentVerdict::NoiseLike;
  }
  const double duration_ms = static_cast<double>(n / kFrameSamples) * kFrameMs;
  if (duration_ms < config_.min_segment_ms) return SegmentVerdict::TooShort;
  if (duration_ms < config_.min_fingerprinted_segment_ms) return SegmentVerdict::Short;
  const std::uint64_t fingerprint = segment_fingerprint(samples);
  if (std::find(fingerprints_.begin(), fingerprints_.end(), fingerprint) != fingerprints_.end()) {
    return SegmentVerdict::Repeat;
  }
  // Only accepted segments enter the ring, and a repeat does not renew its entry. With a ring size
  // of 0 the new entry is removed at once, so nothing counts as a repeat.
  fingerprints_.push_back(fingerprint);
  while (fingerprints_.size() > config_.ring_size) fingerprints_.pop_front();
  return SegmentVerdict::Accepted;
}

}  // namespace bv::vad
