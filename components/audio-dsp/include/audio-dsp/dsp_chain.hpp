#pragma once
// The cleaning chain of one capture stream: interleaved samples in, clean
// 16 kHz mono out. Channels are folded to mono, cut into 10 ms frames at the
// capture rate, passed through the audio processing module (high-pass filter,
// echo canceller fed with the reference stream, noise suppressor, adaptive
// digital gain) and resampled to 16000 Hz.
//
// One chain belongs to one thread; nothing inside is locked. Buffers live on
// between calls: in steady state a call allocates only its own output.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio-dsp/resample.hpp"

namespace bv::audio_dsp {

inline constexpr std::uint32_t kOutputRate = 16000;

// The chain's error; text() is its display form.
struct DspError {
  struct Apm {
    std::string message;  // the module's error in its debug form
  };
  struct Resample {
    std::string message;
  };
  struct ChannelMismatch {
    std::uint16_t expected = 0;
    std::size_t len = 0;
  };
  struct UnknownRate {
    std::uint32_t rate = 0;
  };
  std::variant<Apm, Resample, ChannelMismatch, UnknownRate> value;

  std::string text() const;
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
};

// Adaptive digital gain after noise suppression.
struct AdaptiveGainSettings {
  float headroom_db = 5.0f;                     // speech peaks aim at 0 dBFS minus this
  float max_gain_db = 50.0f;
  float initial_gain_db = 15.0f;
  float max_gain_change_db_per_second = 3.0f;
  float max_output_noise_level_dbfs = -50.0f;  // the noise floor is never lifted above this
};

// Asks for the level stage: an energy history of the capture frames as they
// enter the module. The program never builds a chain with it.
struct LevelStageSettings {};

struct LevelEntry {
  std::uint64_t ordinal = 0;  // frame number, from 0
  float mean_square = 0;
};

// The newest 200 frame energies.
class LevelStage {
 public:
  static constexpr std::size_t kHistory = 200;
  void observe(std::span<const float> frame);
  std::vector<LevelEntry> history() const;  // oldest first

 private:
  std::array<LevelEntry, kHistory> ring_{};
  std::uint64_t frames_ = 0;
};

// The echo canceller's figures as last reported; each absent until reported.
struct EchoStats {
  std::optional<double> erl_db;
  std::optional<double> erle_db;
  std::optional<std::int32_t> delay_ms;
};

class ApmModule;  // the adapter over the processing library

class DspChain {
 public:
  static std::expected<DspChain, DspError> with_reference(std::uint32_t capture_rate, std::uint16_t capture_channels,
                                                          std::uint32_t reference_rate,
                                                          std::uint16_t reference_channels,
                                                          const AdaptiveGainSettings& gain,
                                                          std::optional<LevelStageSettings> level_stage);
  // The plain chain (`new`; the word is taken in C++): the reference stream
  // takes the capture stream's format; default gain, no level stage.
  static std::expected<DspChain, DspError> create(std::uint32_t rate, std::uint16_t channels);

  DspChain(DspChain&&) noexcept;
  DspChain& operator=(DspChain&&) noexcept;
  ~DspChain();

  // Queues echo-reference audio, at most 5 s of it (the oldest is dropped).
  std::expected<void, DspError> push_reference(std::span<const float> interleaved);
  // Cleans capture audio; returns the 16 kHz samples it completed (maybe none).
  // A length that is not a multiple of the channel count is refused whole.
  // On a module error the call's whole frames are consumed and their output
  // dropped; the positions count only the frames that completed.
  std::expected<std::vector<float>, DspError> process(std::span<const float> interleaved);
  // After the reference fell silent: feeding resumes at most a quarter second
  // behind the capture instead of where the reference stopped.
  void catch_up_reference();
  EchoStats echo_stats() const;
  // The adaptive gain (dB) the last cleaned frame ended with; 0 before any.
  double applied_gain_db() const;

  std::uint64_t reference_position() const { return reference_position_; }
  std::uint64_t capture_position() const { return capture_position_; }
  std::size_t reference_queued() const { return ref_size_; }
  std::size_t pending_samples() const { return pending_.size() - pending_head_; }
  std::uint32_t capture_rate() const { return capture_rate_; }
  std::uint32_t reference_rate() const { return reference_rate_; }
  const LevelStage* level_stage() const { return level_.get(); }

 private:
  DspChain() = default;
  void queue_reference(float sample);
  std::expected<void, DspError> feed_reference();

  std::unique_ptr<ApmModule> module_;
  std::optional<SincResampler> resampler_;
  std::vector<float> staging_;        // processed samples waiting for a full resampler chunk
  std::vector<float> pending_;        // mono capture samples not yet cut into frames
  std::size_t pending_head_ = 0;      // first unread sample of pending_
  std::vector<float> processed_;      // this call's processed frames
  std::vector<float> frame_;          // one capture frame
  std::vector<float> ref_frame_;      // one reference frame, sized on first use
  std::vector<float> ref_ring_;       // reference queue, a ring that grows up to ref_limit_
  std::size_t ref_head_ = 0;
  std::size_t ref_size_ = 0;
  std::size_t ref_limit_ = 0;         // 5 s of reference samples
  std::unique_ptr<LevelStage> level_;
  std::uint32_t capture_rate_ = 0;
  std::uint16_t capture_channels_ = 1;
  std::uint32_t reference_rate_ = 0;
  std::uint16_t reference_channels_ = 1;
  std::size_t capture_frame_ = 0;
  std::size_t reference_frame_ = 0;
  std::uint64_t reference_position_ = 0;
  std::uint64_t capture_position_ = 0;
};

}  // namespace bv::audio_dsp
