#pragma once
// The sound check's two sounds, played by the program itself.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace bv::desktop::detail {

// Samples of a PCM WAV file, interleaved floats.
struct WavSound {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;
};

// A RIFF/WAVE file of 16-bit integer or 32-bit float PCM, 1 to 8 channels at
// 3,000 to 384,000 Hz and at most 8 MiB; none for anything else.
std::optional<WavSound> decode_wav(std::string_view bytes);

// Plays "tone" (the sound check's quiet 880 Hz tone) or "test_audio" (the
// spoken test question) through the default output and returns once it has
// played; fails when it cannot play.
Result<void> play_sound_check_sound(std::string_view sound);

}  // namespace bv::desktop::detail
