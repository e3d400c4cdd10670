#pragma once
// Signals for the chain's tests: tones, noise and espeak-ng speech, and the
// level measures the tests compare.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "audio-dsp/dsp_chain.hpp"
#include "audio-dsp/resample.hpp"

namespace bv::audio_dsp::test {

inline std::vector<float> tone(double freq, double amplitude, std::uint32_t rate, double seconds) {
  std::vector<float> out(std::size_t(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * freq * double(i) / rate));
  return out;
}

inline std::vector<float> white_noise(double rms, std::uint32_t rate, double seconds, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, float(rms));
  std::vector<float> out(std::size_t(seconds * rate));
  for (float& s : out) s = dist(rng);
  return out;
}

// Pink noise (3 dB less power an octave up, as a room's fans and hum) at an
// exact RMS level: Kellet's sum of one-pole filters over white noise. The
// same seed gives the same noise.
inline std::vector<float> pink_noise_samples(double rms_dbfs, std::size_t samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<double> raw(samples);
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
  const double k = raw.empty() ? 0.0 : std::pow(10.0, rms_dbfs / 20.0) / std::sqrt(squares / double(raw.size()));
  std::vector<float> out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = float(raw[i] * k);
  return out;
}

inline std::vector<float> pink_noise(double rms_dbfs, std::uint32_t rate, double seconds, unsigned seed = 7) {
  return pink_noise_samples(rms_dbfs, std::size_t(seconds * rate), seed);
}

inline double power(std::span<const float> x) {
  if (x.empty()) return 0;
  double sum = 0;
  for (float s : x) sum += double(s) * s;
  return sum / double(x.size());
}

inline double db(double p) { return p > 1e-20 ? 10.0 * std::log10(p) : -200.0; }
inline double rms_dbfs(std::span<const float> x) { return db(power(x)); }
inline double from_db(double d) { return std::pow(10.0, d / 20.0); }

// Resamples a whole signal with our resampler (for fixtures at other rates).
inline std::vector<float> convert(std::span<const float> in, std::uint32_t from, std::uint32_t to) {
  if (from == to) return {in.begin(), in.end()};
  auto r = SincResampler::create(from, to);
  std::vector<float> out;
  std::vector<float> padded(in.begin(), in.end());
  padded.resize((padded.size() / kResampleChunk + 2) * kResampleChunk, 0.0f);
  for (std::size_t i = 0; i < padded.size(); i += kResampleChunk)
    (void)r->process(std::span<const float>(padded.data() + i, kResampleChunk), out);
  // Drop the resampler's lag of half its filter.
  const std::size_t lag = std::size_t(std::lround(128.0 * to / from));
  out.erase(out.begin(), out.begin() + std::ptrdiff_t(std::min(lag, out.size())));
  out.resize(std::size_t(double(in.size()) * to / from));
  return out;
}

// Speech spoken by espeak-ng (22050 Hz), at the requested rate, peak-normalised to peak_dbfs.
inline std::vector<float> speech(const std::string& text, std::uint32_t rate, double peak_dbfs) {
  const auto dir = std::filesystem::temp_directory_path() / ("bv-dsp-speech-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = dir / "s.wav";
  const std::string cmd = "espeak-ng -s 150 -w '" + wav.string() + "' '" + text + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "espeak-ng failed";
  std::ifstream f(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::filesystem::remove_all(dir);
  // Canonical PCM WAV from espeak-ng: find the "data" chunk.
  std::vector<float> pcm;
  for (std::size_t i = 12; i + 8 <= bytes.size();) {
    const std::string id(bytes.data() + i, 4);
    std::uint32_t len = 0;
    std::memcpy(&len, bytes.data() + i + 4, 4);
    if (id == "data") {
      const std::size_t n = std::min<std::size_t>(len, bytes.size() - i - 8) / 2;
      for (std::size_t k = 0; k < n; ++k) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + i + 8 + 2 * k, 2);
        pcm.push_back(float(v) / 32768.0f);
      }
      break;
    }
    i += 8 + len;
  }
  if (pcm.empty()) {
    ADD_FAILURE() << "no speech samples";
    return {};
  }
  auto out = convert(pcm, 22050, rate);
  float peak = 0;
  for (float s : out) peak = std::max(peak, std::fabs(s));
  const float k = float(from_db(peak_dbfs)) / peak;
  for (float& s : out) s *= k;
  return out;
}

// Gain held at 0 dB, so a test sees the library's own effect alone.
inline AdaptiveGainSettings fixed_unity_gain() {
  AdaptiveGainSettings g;
  g.initial_gain_db = 0;
  g.max_gain_change_db_per_second = 0;
  return g;
}

}  // namespace bv::audio_dsp::test
