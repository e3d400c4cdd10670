#pragma once
// Our adapter over the audio processing library (webrtc-audio-processing 0.3):
// echo canceller (extended filter, delay-agnostic), moderate noise
// suppression and the high-pass filter inside the library, then our adaptive
// digital gain. Mono 10 ms frames at the stream rates; the library's codes
// come back as the error kinds below, in their debug form.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "adaptive_gain.hpp"
#include "audio-dsp/dsp_chain.hpp"

namespace webrtc {
class AudioProcessing;
}

namespace bv::audio_dsp {

// The stream rates the library runs; outside them we refuse the frame. The
// top is the highest rate sound servers offer: a bogus rate beyond it would
// otherwise size the library's buffers (or overflow its int rates).
inline constexpr std::uint32_t kMinModuleRate = 8000;
inline constexpr std::uint32_t kMaxModuleRate = 384000;
inline bool module_runs(std::uint32_t rate) { return rate >= kMinModuleRate && rate <= kMaxModuleRate; }

struct ApmError {
  struct InvalidSampleRate {
    std::uint32_t rate = 0;
  };
  struct InvalidChannelCount {
    std::uint32_t count = 0;
  };
  struct ChannelMismatch {
    std::uint32_t input = 0;
    std::uint32_t output = 0;
  };
  struct StreamParameterClamped {};
  // A library code outside the kinds above.
  struct Failed {
    int code = 0;
  };
  std::variant<InvalidSampleRate, InvalidChannelCount, ChannelMismatch, StreamParameterClamped, Failed> value;

  std::string debug() const;  // e.g. "InvalidSampleRate { rate: 4000 }"
};

class ApmModule {
 public:
  ApmModule(std::uint32_t capture_rate, std::uint32_t reference_rate, const AdaptiveGainSettings& gain);
  ~ApmModule();
  ApmModule(const ApmModule&) = delete;
  ApmModule& operator=(const ApmModule&) = delete;

  // One reference frame of reference_rate / 100 samples; its output is dropped.
  std::expected<void, ApmError> process_reference(std::span<const float> frame);
  // One capture frame of capture_rate / 100 samples, cleaned in place.
  std::expected<void, ApmError> process_capture(std::span<float> frame);
  // Reads the canceller's figures now; absent where it reports none yet.
  EchoStats echo_stats();
  // The linear gain the last capture frame ended with.
  float applied_gain() const { return gain_.applied(); }

 private:
  ApmError from_code(int code, std::uint32_t rate) const;

  std::unique_ptr<webrtc::AudioProcessing> apm_;
  std::uint32_t capture_rate_;
  std::uint32_t reference_rate_;
  AdaptiveGain gain_;
  std::vector<float> out_;      // one capture frame of library output
  std::vector<float> ref_out_;  // one reference frame of library output, unused
  bool captured_ = false;   // a capture frame went through the library
};

}  // namespace bv::audio_dsp
