// The program plays the sound check's sounds with the capture's own sound
// server client and its deadlines. The page's web process played them once,
// through its own audio pipeline, and a sound server that went while that
// pipeline waited on it left the page's main thread waiting for good.
#include "sound_check_sounds.hpp"

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "audio-device/host.hpp"
#include "context/built_front_end.hpp"
#include "context/front_end.hpp"

namespace bv::desktop::detail {

namespace {

// 880 Hz for 700 ms, its gain rising to 0.08 in 50 ms and falling to 0 over
// the last 50 ms, so it starts and ends without a click.
constexpr std::uint32_t kToneRate = 48000;
constexpr double kToneHz = 880.0;
constexpr double kToneSeconds = 0.7;
constexpr double kToneGain = 0.08;
constexpr double kRampSeconds = 0.05;
constexpr std::string_view kTestAudioPath = "/audio/test-audio.wav";
constexpr std::size_t kMaxWavBytes = 8 * 1024 * 1024;

std::vector<float> tone() {
  const auto n = static_cast<std::size_t>(kToneSeconds * kToneRate);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kToneRate;
    const double ramp = std::min({1.0, t / kRampSeconds, (kToneSeconds - t) / kRampSeconds});
    out[i] = static_cast<float>(kToneGain * std::max(ramp, 0.0) * std::sin(2 * std::numbers::pi * kToneHz * t));
  }
  return out;
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

std::optional<WavSound> decode_wav(std::string_view b) {
  if (b.size() < 12 || b.size() > kMaxWavBytes || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return std::nullopt;
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::string_view data;
  bool have_format = false, have_data = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string_view id = b.substr(at, 4);
    const std::uint32_t size = le32(b, at + 4);
    const std::size_t body = at + 8;
    const std::size_t end = std::min<std::size_t>(body + size, b.size());
    if (id == "fmt " && end - body >= 16) {
      format = le16(b, body);
      channels = le16(b, body + 2);
      rate = le32(b, body + 4);
      bits = le16(b, body + 14);
      // WAVE_FORMAT_EXTENSIBLE names its format in the sub-format's first two bytes.
      if (format == 0xfffe && end - body >= 26) format = le16(b, body + 24);
      have_format = true;
    } else if (id == "data") {
      data = b.substr(body, end - body);
      have_data = true;
    }
    at = body + size + (size % 2);
  }
  const bool pcm16 = format == 1 && bits == 16;
  const bool float32 = format == 3 && bits == 32;
  if (!have_format || !have_data || !(pcm16 || float32) || channels < 1 || channels > 8 || rate < 3000 ||
      rate > 384000) {
    return std::nullopt;
  }
  const std::size_t width = bits / 8;
  const std::size_t frames = data.size() / (width * channels);
  WavSound out{rate, channels, std::vector<float>(frames * channels)};
  for (std::size_t i = 0; i < out.samples.size(); ++i) {
    if (float32) {
      const std::uint32_t u = le32(data, i * 4);
      float v = 0;
      std::memcpy(&v, &u, sizeof v);
      out.samples[i] = std::isfinite(v) ? std::clamp(v, -1.0F, 1.0F) : 0.0F;
    } else {
      out.samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(data, i * 2))) / 32768.0F;
    }
  }
  return out;
}

Result<void> play_sound_check_sound(std::string_view sound) {
  std::expected<void, audio_device::DeviceError> played;
  if (sound == "tone") {
    played = audio_device::play_on_default_output(tone(), kToneRate, 1, "Sound check");
  } else if (sound == "test_audio") {
    const auto bytes = context::EmbeddedFrontEnd(context::built_front_end()).read_file(kTestAudioPath);
    const auto wav = bytes ? decode_wav(*bytes) : std::nullopt;
    if (!wav) return fail("the test audio could not be read");
    played = audio_device::play_on_default_output(wav->samples, wav->sample_rate, wav->channels, "Test audio");
  } else {
    return fail("a sound check's sound is tone or test_audio");
  }
  if (!played) return fail("the sound could not play: " + played.error().text());
  return {};
}

}  // namespace bv::desktop::detail
