#pragma once
// Windowed-sinc resampler with fixed 480-sample input chunks, one channel.
//
// The filter is a sinc of 256 taps under a squared Blackman-Harris window,
// tabulated at 256 points per input sample and read between table points by
// cubic interpolation. The ratio is fixed for the life of the resampler, so the
// output positions repeat with a period of (output rate / gcd) outputs: the
// interpolated taps of each of those phases are computed once at construction
// (when the period is short enough to keep) and reused for every chunk.
//
// Output lags the input by half the filter (128 input samples); each chunk
// yields the outputs whose position falls inside it, so the output count over
// time follows the ratio exactly. process() allocates nothing but the growth
// of the caller's output vector.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace bv::audio_dsp {

inline constexpr std::size_t kResampleChunk = 480;
inline constexpr std::size_t kSincLength = 256;
inline constexpr std::size_t kSincOversampling = 256;

class SincResampler {
 public:
  // input_rate -> output_rate; fails when either is 0 or the ratio lies
  // outside what the fixed-chunk scheme can serve.
  static std::expected<SincResampler, std::string> create(std::uint32_t input_rate, std::uint32_t output_rate);

  // Resamples exactly one chunk of kResampleChunk samples and appends the
  // result to out; any other length is refused and changes nothing.
  std::expected<void, std::string> process(std::span<const float> chunk, std::vector<float>& out);

  double ratio() const { return double(out_rate_) / double(in_rate_); }
  // Normalised cutoff of the filter (1.0 = the lower of the two Nyquist rates).
  double cutoff() const { return cutoff_; }

 private:
  SincResampler() = default;
  void taps_for_phase(std::uint64_t phase, float* taps) const;
  const float* taps(std::uint64_t phase);

  std::uint32_t in_rate_ = 0;
  std::uint32_t out_rate_ = 0;
  std::uint64_t step_num_ = 0;  // input samples per output, as step_num_ / step_den_
  std::uint64_t step_den_ = 1;
  double cutoff_ = 0;
  double scale_ = 1;                 // cutoff relative to the input Nyquist rate
  std::vector<double> table_;        // filter at kSincOversampling points per sample
  std::vector<float> phase_taps_;    // step_den_ * kSincLength, when cached
  std::vector<float> scratch_taps_;  // taps of one phase when not cached
  std::vector<float> window_;        // kSincLength - 1 history samples, then one chunk
  std::int64_t next_ = 0;            // integer input position of the next output, chunk-relative
  std::uint64_t frac_ = 0;           // its fractional part, in 1 / step_den_ samples
};

// The cutoff used for a sinc of the given length under the squared
// Blackman-Harris window: the passband ends where the window's main lobe,
// centred on the cutoff, reaches the Nyquist rate.
double squared_blackman_harris_cutoff(std::size_t sinc_length);

}  // namespace bv::audio_dsp
