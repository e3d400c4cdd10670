#pragma once
// Steady pink noise (power falling 3 dB an octave, as a room's hum and fans
// sound), scaled to an exact RMS level in dBFS: the cleaning chain's tests'
// own, so the live tests hear the same noise.
#include <cstddef>
#include <vector>

#include "audio-dsp/tests/support.hpp"

namespace bv::live::testing {

inline std::vector<float> pink_noise(double rms_dbfs, std::size_t samples, unsigned seed) {
  return audio_dsp::test::pink_noise_samples(rms_dbfs, samples, seed);
}

}  // namespace bv::live::testing
