#pragma once
// Voice activity: the pinned Silero VAD model file, one inference session of it
// with its recurrent state, and the gate that judges the speech segments the
// probabilities outline.
//
// `SileroVad` and `SegmentGate` belong to one thread each and take no locks.
// After warm-up the gate allocates nothing per frame and the session nothing of
// its own (the inference runtime still allocates inside each run). `ensure_vad_model` blocks for a whole download and holds one
// process-wide lock while it runs.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "egress/gate.hpp"
#include "egress/pinned.hpp"

namespace bv::vad {

// The pinned model: Silero VAD v5.1 (inputs "input", "state", "sr"; outputs
// "output", "stateN").
inline constexpr std::string_view kModelFileName = "silero_vad.onnx";
inline constexpr std::string_view kModelTempFileName = "silero_vad.tmp";
inline constexpr std::string_view kModelSha256 = "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f";
inline constexpr std::uint64_t kModelBytes = 2'327'524;
inline constexpr std::string_view kModelPurpose = "On-device AI: hearing when someone speaks";

inline constexpr std::size_t kFrameSamples = 512;
inline constexpr std::size_t kContextSamples = 64;
inline constexpr std::size_t kStateValues = 256;  // 2 x 1 x 128
inline constexpr std::int64_t kSampleRate = 16'000;

struct VadError {
  enum class Kind { Load, Inference, FrameSize, Fetch };
  Kind kind = Kind::Load;
  std::string message;       // Load, Inference, Fetch
  std::size_t expected = 0;  // FrameSize
  std::size_t got = 0;       // FrameSize

  static VadError load(std::string m) { return {Kind::Load, std::move(m), 0, 0}; }
  static VadError inference(std::string m) { return {Kind::Inference, std::move(m), 0, 0}; }
  static VadError frame_size(std::size_t expected, std::size_t got) { return {Kind::FrameSize, {}, expected, got}; }
  static VadError fetch(std::string m) { return {Kind::Fetch, std::move(m), 0, 0}; }

  // "could not load Silero VAD model: {}", "Silero VAD inference failed: {}",
  // "expected a {}-sample frame, got {}" or "could not fetch Silero VAD model: {}".
  std::string text() const;
};

// How a missing or damaged model is downloaded: mirror origins in order, the
// public origin's full address, the sleeper for pauses between attempts and
// the fetch of one address.
struct VadModelDownload {
  std::vector<std::string> mirrors;
  std::optional<std::string> upstream;
  Sleeper* sleeper = nullptr;
  egress::PinFetch fetch;
};

// One request through the egress gate as the model download makes it:
// destination "model-host", the model purpose, category model, a body limit
// of the pinned size, no progress and no cancel.
egress::PinFetch vad_model_fetch(egress::GateOptions options = {});

// The product's download: the maker's two mirrors and the public origin from
// the egress host settings, the real sleeper and `vad_model_fetch()`.
VadModelDownload default_vad_model_download();

// The path of an intact "silero_vad.onnx" in `folder`, downloading it when it
// is missing or damaged. Every failure is `Fetch`.
std::expected<std::filesystem::path, VadError> ensure_vad_model(const std::filesystem::path& folder);
std::expected<std::filesystem::path, VadError> ensure_vad_model(const std::filesystem::path& folder,
                                                                const VadModelDownload& download);

// One inference session of the model with its recurrent state and the last 64
// samples of the previous frame. Movable, not copyable; one thread at a time.
class SileroVad {
 public:
  // Requires the inference engine; the session runs on one intra-op and one
  // inter-op thread without spinning.
  static std::expected<SileroVad, VadError> load(const std::filesystem::path& model_path);

  SileroVad(SileroVad&&) noexcept;
  SileroVad& operator=(SileroVad&&) noexcept;
  ~SileroVad();

  // The speech probability of one 512-sample frame of 16 kHz mono audio that
  // follows the previous call's frame. A frame of another size changes
  // nothing; a failed inference leaves the state as it was (the context has
  // already moved on). Samples that are not finite are taken as silence, so
  // one bad frame cannot poison the recurrent state for later frames.
  std::expected<float, VadError> predict(std::span<const float> frame);

  // The recurrent state (256 values) and the context (64 samples), for inspection.
  std::span<const float> state() const;
  std::span<const float> context() const;

 private:
  struct Impl;
  explicit SileroVad(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct SegmentGateConfig {
  std::size_t ring_size = 32;                       // fingerprints remembered
  float speech_threshold = 0.5F;                    // a frame at or above it is speech
  std::uint32_t min_segment_ms = 400;               // shorter: rejected as too short
  std::uint32_t min_fingerprinted_segment_ms = 700;  // shorter: rejected as short
  float flatness_limit = 0.3F;                      // above it: rejected as noise-like
};

enum class SegmentVerdict : std::uint8_t { Accepted, NoiseLike, TooShort, Short, Repeat };

// Spectral flatness of the first min(n, 2048) samples, in 32-bit floats: the
// geometric over the arithmetic mean of the power of bins 0 .. m/2-1. NaN with
// fewer than 2 samples.
class FlatnessMeter {
 public:
  FlatnessMeter();
  FlatnessMeter(FlatnessMeter&&) noexcept;
  FlatnessMeter& operator=(FlatnessMeter&&) noexcept;
  ~FlatnessMeter();
  float flatness(std::span<const float> samples);

 private:
  struct Plans;
  std::unique_ptr<Plans> plans_;
};

// The fingerprint of a segment: SipHash-1-3 (zero key) over 16 chunk RMS
// levels (x100, rounded, saturated to 32 bits, little-endian).
std::uint64_t segment_fingerprint(std::span<const float> samples);

// Judges the speech segments that the frame probabilities outline and counts
// the frames it rejects (non-speech frames and the frames of rejected segments).
class SegmentGate {
 public:
  explicit SegmentGate(SegmentGateConfig config);

  // Feeds one frame and its speech probability; NaN counts as non-speech.
  void push(std::span<const float> frame, float probability);
  // Closes and judges the open segment, if any; counts no extra frame.
  void finish();

  std::uint64_t frames_seen() const { return frames_seen_; }
  std::uint64_t frames_rejected() const { return frames_rejected_; }
  // The verdict on the latest closed segment, if any closed yet.
  std::optional<SegmentVerdict> last_verdict() const { return last_verdict_; }
  const SegmentGateConfig& config() const { return config_; }

 private:
  void close_segment();
  SegmentVerdict judge(std::span<const float> samples);

  SegmentGateConfig config_;
  FlatnessMeter flatness_;
  std::deque<std::uint64_t> fingerprints_;
  std::vector<float> segment_;
  std::uint64_t frames_seen_ = 0;
  std::uint64_t frames_rejected_ = 0;
  bool in_segment_ = false;
  std::optional<SegmentVerdict> last_verdict_;
};

}  // namespace bv::vad
