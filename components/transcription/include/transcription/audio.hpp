#pragma once
// The audio records every session takes: the two sources, a chunk of 16 kHz
// mono samples with its capture stamp, and a vocabulary term.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bv::transcription {

// Also the index of every per-source table: Mic is 0, Loopback is 1.
enum class AudioSource : std::uint8_t { Mic = 0, Loopback = 1 };

inline constexpr std::size_t kSourceCount = 2;
inline constexpr std::array<AudioSource, kSourceCount> kAllSources{AudioSource::Mic, AudioSource::Loopback};

constexpr std::size_t source_index(AudioSource source) { return static_cast<std::size_t>(source); }

// "Mic" or "Loopback".
constexpr std::string_view audio_source_name(AudioSource source) {
  return source == AudioSource::Mic ? "Mic" : "Loopback";
}

struct AudioChunk {
  std::vector<float> samples;
  // Time of the first sample in microseconds on the caller's clock; ordered
  // as a signed number.
  std::int64_t captured_at_us = 0;

  bool operator==(const AudioChunk&) const = default;
};

struct KeyTerm {
  std::string text;
  float weight = 1.0f;  // the live session gives every term 1.0

  bool operator==(const KeyTerm&) const = default;
};

}  // namespace bv::transcription
