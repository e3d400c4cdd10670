#include "audio-dsp/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

namespace bv::audio_dsp {
namespace {

constexpr std::size_t kHalf = kSincLength / 2;
constexpr std::size_t kHistory = kSincLength - 1;
// Table points: the filter's support of kSincLength samples, both ends
// included, plus two points of padding each side for the cubic's neighbours.
constexpr std::size_t kPad = 2;
constexpr std::size_t kTablePoints = kSincLength * kSincOversampling + 1 + 2 * kPad;
// Phases whose taps are kept; beyond this (rates with a long output period)
// the taps are interpolated anew for every output.
constexpr std::uint64_t kMaxCachedPhases = 2048;

double squared_blackman_harris(double x) {  // x in [0, 1]
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double w = 2.0 * std::numbers::pi * x;
  const double v = a0 - a1 * std::cos(w) + a2 * std::cos(2 * w) - a3 * std::cos(3 * w);
  return v * v;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

}  // namespace

double squared_blackman_harris_cutoff(std::size_t sinc_length) {
  // The Blackman-Harris main lobe spans 4 bins each side; squaring the window
  // doubles it. In units of the Nyquist rate one bin is 2 / length.
  return 1.0 - 16.0 / double(sinc_length);
}

std::expected<SincResampler, std::string> SincResampler::create(std::uint32_t input_rate, std::uint32_t output_rate) {
  if (input_rate == 0 || output_rate == 0)
    return std::unexpected(fmt::format("invalid resampling rates {} Hz to {} Hz", input_rate, output_rate));
  const double ratio = double(output_rate) / double(input_rate);
  if (ratio < 1.0 / 256.0 || ratio > 256.0)
    return std::unexpected(fmt::format("resampling ratio {} is outside 1/256 to 256", ratio));

  SincResampler r;
  r.in_rate_ = input_rate;
  r.out_rate_ = output_rate;
  const std::uint64_t g = std::gcd<std::uint64_t, std::uint64_t>(input_rate, output_rate);
  r.step_num_ = input_rate / g;
  r.step_den_ = output_rate / g;
  r.cutoff_ = squared_blackman_harris_cutoff(kSincLength);
  // Downsampling moves the cutoff below the output's Nyquist rate.
  r.scale_ = r.cutoff_ * std::min(1.0, ratio);

  r.table_.assign(kTablePoints, 0.0);
  const std::size_t span = kSincLength * kSincOversampling;
  for (std::size_t m = 0; m <= span; ++m) {
    const double t = double(m) / double(kSincOversampling) - double(kHalf);
    const double x = double(m) / double(span);
    r.table_[m + kPad] = r.scale_ * sinc(r.scale_ * t) * squared_blackman_harris(x);
  }

  if (r.step_den_ <= kMaxCachedPhases) {
    r.phase_taps_.resize(r.step_den_ * kSincLength);
    for (std::uint64_t p = 0; p < r.step_den_; ++p) r.taps_for_phase(p, r.phase_taps_.data() + p * kSincLength);
  } else {
    r.scratch_taps_.resize(kSincLength);
  }
  r.window_.assign(kHistory + kResampleChunk, 0.0f);
  return r;
}

// Taps for an output whose position lies phase / step_den_ past an input
// sample; tap k weighs the input sample (kSincLength - 1 - k) before it.
void SincResampler::taps_for_phase(std::uint64_t phase, float* taps) const {
  const double f = double(phase) / double(step_den_);
  double sum = 0;
  double tmp[kSincLength];
  for (std::size_t k = 0; k < kSincLength; ++k) {
    const double t = f + double(kHalf - 1) - double(k);
    const double p = (t + double(kHalf)) * double(kSincOversampling);
    const double i0 = std::floor(p);
    const double x = p - i0;
    const std::size_t i = std::size_t(i0) + kPad;
    const double ym1 = table_[i - 1], y0 = table_[i], y1 = table_[i + 1], y2 = table_[i + 2];
    // Four-point Lagrange cubic through the neighbouring table points.
    const double v = -x * (x - 1) * (x - 2) / 6.0 * ym1 + (x + 1) * (x - 1) * (x - 2) / 2.0 * y0 -
                     (x + 1) * x * (x - 2) / 2.0 * y1 + (x + 1) * x * (x - 1) / 6.0 * y2;
    tmp[k] = v;
    sum += v;
  }
  // Unit gain at DC for every phase, so the level does not ripple with the phase.
  const double norm = sum != 0.0 ? 1.0 / sum : 1.0;
  for (std::size_t k = 0; k < kSincLength; ++k) taps[k] = float(tmp[k] * norm);
}

const float* SincResampler::taps(std::uint64_t phase) {
  if (!phase_taps_.empty()) return phase_taps_.data() + phase * kSincLength;
  taps_for_phase(phase, scratch_taps_.data());
  return scratch_taps_.data();
}

std::expected<void, std::string> SincResampler::process(std::span<const float> chunk, std::vector<float>& out) {
  if (chunk.size() != kResampleChunk)
    return std::unexpected(fmt::format("expected a chunk of {} samples, got {}", kResampleChunk, chunk.size()));
  std::copy(chunk.begin(), chunk.end(), window_.begin() + kHistory);
  const std::uint64_t whole = step_num_ / step_den_;
  const std::uint64_t part = step_num_ % step_den_;
  while (next_ < std::int64_t(kResampleChunk)) {
    const float* x = window_.data() + next_;
    const float* h = taps(frac_);
    // Eight running sums, so the compiler can keep them in one vector register.
    float acc[8] = {};
    for (std::size_t k = 0; k < kSincLength; k += 8)
      for (std::size_t l = 0; l < 8; ++l) acc[l] += x[k + l] * h[k + l];
    out.push_back(((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])));
    next_ += std::int64_t(whole);
    frac_ += part;
    if (frac_ >= step_den_) {
      frac_ -= step_den_;
      ++next_;
    }
  }
  next_ -= std::int64_t(kResampleChunk);
  std::copy(window_.end() - kHistory, window_.end(), window_.begin());
  return {};
}

}  // namespace bv::audio_dsp
