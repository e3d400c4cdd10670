/*
 * Wraps the WebRTC audio processing library so that mono 10 ms frames go in and either a cleaned
 * frame or a typed error comes out. The constructor configures the library but reports nothing: a
 * refused rate or a failed creation surfaces as an error of later frames. Reference frames only
 * teach the echo canceller what was played, while capture frames are cleaned in place and then
 * pass through the adaptive gain. Reference audio has to go in before the capture frame that holds
 * its echo. Echo figures are read on demand, once a capture frame has succeeded.
 */
#include "apm_module.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "overload.hpp"
#include "webrtc/modules/audio_processing/include/audio_processing.h"

namespace bv::audio_dsp {
namespace {

// The canceller's level figures sit at this value until it has measured.
constexpr int kNoFigure = -100;

}  // namespace

// Each kind in the variant needs its own lambda here, or std::visit does not compile. Doubled
// braces are fmt's escape for a literal one.
std::string ApmError::debug() const {
  return std::visit(
      Overload{
          [](const InvalidSampleRate& e) { return fmt::format("InvalidSampleRate {{ rate: {} }}", e.rate); },
          [](const InvalidChannelCount& e) { return fmt::format("InvalidChannelCount {{ count: {} }}", e.count); },
          [](const ChannelMismatch& e) {
            return fmt::format("ChannelMismatch {{ input: {}, output: {} }}", e.input, e.output);
          },
          [](const StreamParameterClamped&) { return std::string("StreamParameterClamped"); },
          [](const Failed& e) { return fmt::format("Failed {{ code: {} }}", e.code); },
      },
      value);
}

// The frame buffers are sized once, 480 samples at 48000 Hz. A rate outside module_runs() gets an
// empty buffer, so a bogus one costs no memory, and the process methods refuse it before they
// touch the buffer.
ApmModule::ApmModule(std::uint32_t capture_rate, std::uint32_t reference_rate, const AdaptiveGainSettings& gain)
    : capture_rate_(capture_rate), reference_rate_(reference_rate), gain_(gain),
      out_(module_runs(capture_rate) ? capture_rate / 100 : 0),
      ref_out_(module_runs(reference_rate) ? reference_rate / 100 : 0) {
  // Config takes ownership of the objects handed to Set(), so nothing is deleted here. The options
  // must be in place before Create().
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
  config.Set<webrtc::Intelligibility>(new webrtc::Intelligibility(false));
  apm_.reset(webrtc::AudioProcessing::Create(config));
  if (!apm_) return;  // every frame then reports the failed creation

  auto* aec = apm_->echo_cancellation();
  // With drift compensation on, the library would demand a drift figure before each capture frame.
  aec->enable_drift_compensation(false);
  aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
  // echo_stats() depends on these two switches: without them GetMetrics() and GetDelayMetrics()
  // return an error and the figures stay absent.
  aec->enable_metrics(true);
  aec->enable_delay_logging(true);
  aec->Enable(true);
  // Moderate: over-subtraction 1.0, gain never below 0.25 (at most 12 dB less).
  apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
  apm_->noise_suppression()->Enable(true);
  apm_->high_pass_filter()->Enable(true);
  // Gain is ours (after noise suppression); the library's first-generation
  // controller cannot take its settings.
  apm_->gain_control()->Enable(false);
  apm_->level_estimator()->Enable(false);
  apm_->voice_detection()->Enable(false);

  // Formats are set here but not examined: a rate the library refuses shows
  // up as an error of the first frame that reaches it.
  if (module_runs(capture_rate_)) {
    // A reference rate that cannot run must not stop the capture side. With capture at 48000 and
    // reference at 4000, the library is set up with 48000 for both; process_reference() still
    // refuses its frames, but process_capture() works.
    const int ref = int(module_runs(reference_rate_) ? reference_rate_ : capture_rate_);
    webrtc::ProcessingConfig pc;
    pc.input_stream() = webrtc::StreamConfig(int(capture_rate_), 1);
    pc.output_stream() = webrtc::StreamConfig(int(capture_rate_), 1);
    pc.reverse_input_stream() = webrtc::StreamConfig(ref, 1);
    pc.reverse_output_stream() = webrtc::StreamConfig(ref, 1);
    apm_->Initialize(pc);
  }
}

ApmModule::~ApmModule() = default;

// The counts are fixed at 1 because both streams are mono. The caller passes the rate, since the
// code alone does not tell which stream failed.
ApmError ApmModule::from_code(int code, std::uint32_t rate) const {
  switch (code) {
    case webrtc::AudioProcessing::kBadSampleRateError:
      return {ApmError::InvalidSampleRate{rate}};
    case webrtc::AudioProcessing::kBadNumberChannelsError:
      return {ApmError::InvalidChannelCount{1}};
    case webrtc::AudioProcessing::kBadDataLengthError:
      return {ApmError::ChannelMismatch{1, 1}};
    case webrtc::AudioProcessing::kBadStreamParameterWarning:
      return {ApmError::StreamParameterClamped{}};
    default:
      return {ApmError::Failed{code}};
  }
}

std::expected<void, ApmError> ApmModule::process_reference(std::span<const float> frame) {
  if (!module_runs(reference_rate_)) return std::unexpected(ApmError{ApmError::InvalidSampleRate{reference_rate_}});
  // The constructor gives the library its formats only when the capture rate runs, so without one
  // the reference is refused too.
  if (!module_runs(capture_rate_)) return std::unexpected(ApmError{ApmError::InvalidSampleRate{capture_rate_}});
  if (!apm_) return std::unexpected(ApmError{ApmError::Failed{webrtc::AudioProcessing::kCreationFailedError}});
  const webrtc::StreamConfig cfg(int(reference_rate_), 1);
  // At 44100 Hz the frame must hold exactly 441 samples. The second test covers the library's
  // write into ref_out_, as the first covers its read from frame.
  if (frame.size() != cfg.num_frames() || ref_out_.size() != frame.size())
    return std::unexpected(ApmError{ApmError::ChannelMismatch{1, 1}});
  const float* src[1] = {frame.data()};
  float* dst[1] = {ref_out_.data()};
  const int rc = apm_->ProcessReverseStream(src, cfg, cfg, dst);
  if (rc != webrtc::AudioProcessing::kNoError) return std::unexpected(from_code(rc, reference_rate_));
  return {};
}

std::expected<void, ApmError> ApmModule::process_capture(std::span<float> frame) {
  if (!module_runs(capture_rate_)) return std::unexpected(ApmError{ApmError::InvalidSampleRate{capture_rate_}});
  if (!apm_) return std::unexpected(ApmError{ApmError::Failed{webrtc::AudioProcessing::kCreationFailedError}});
  const webrtc::StreamConfig cfg(int(capture_rate_), 1);
  if (frame.size() != cfg.num_frames() || out_.size() != frame.size())
    return std::unexpected(ApmError{ApmError::ChannelMismatch{1, 1}});
  // The delay-agnostic estimator finds the echo path; the stated delay stays 0.
  apm_->set_stream_delay_ms(0);
  const float* src[1] = {frame.data()};
  float* dst[1] = {out_.data()};
  // The library writes to out_, not to frame. On any code but kNoError, the clamped-parameter
  // warning included, frame therefore keeps its input and the gain state does not move.
  const int rc = apm_->ProcessStream(src, cfg, cfg, dst);
  if (rc != webrtc::AudioProcessing::kNoError) return std::unexpected(from_code(rc, capture_rate_));
  std::copy(out_.begin(), out_.end(), frame.begin());
  gain_.process(frame);
  captured_ = true;
  return {};
}

EchoStats ApmModule::echo_stats() {
  EchoStats stats;
  if (!captured_ || !apm_) return stats;
  // Long-term averages: the one-second figures swing with every pause in speech.
  auto* aec = apm_->echo_cancellation();
  webrtc::EchoCancellation::Metrics m{};
  if (aec->GetMetrics(&m) == webrtc::AudioProcessing::kNoError) {
    if (m.echo_return_loss.average != kNoFigure) stats.erl_db = double(m.echo_return_loss.average);
    if (m.echo_return_loss_enhancement.average != kNoFigure)
      stats.erle_db = double(m.echo_return_loss_enhancement.average);
  }
  // The call can succeed before any delay has been found; the median is then negative and delay_ms
  // stays unset. The other two values are only there because the call requires them.
  int median = -1, std_dev = -1;
  float poor = 0;
  if (aec->GetDelayMetrics(&median, &std_dev, &poor) == webrtc::AudioProcessing::kNoError && median >= 0)
    stats.delay_ms = median;
  return stats;
}

}  // namespace bv::audio_dsp
