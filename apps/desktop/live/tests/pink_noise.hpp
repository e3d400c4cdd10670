#pragma once
// Steady pink noise (power falling 3 dB an octave, as a room's hum and fans
// sound), scaled to an exact RMS level in dBFS; the same seed gives the same noise.
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace bv::live::testing {

inline std::vector<float> pink_noise(double rms_dbfs, std::size_t samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<double> raw(samples);
  // Kellet's filter bank: seven one-pole stages whose sum is within 0.05 dB of
  // pink from 10 Hz up to a tenth of the sample rate.
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (double& s : raw) {
    const double w = white(rng);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    s = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    b6 = w * 0.115926;
  }
  double squares = 0;
  for (double s : raw) squares += s * s;
  const double scale = samples == 0 ? 0.0 : std::pow(10.0, rms_dbfs / 20.0) / std::sqrt(squares / double(samples));
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = float(raw[i] * scale);
  return out;
}

}  // namespace bv::live::testing
