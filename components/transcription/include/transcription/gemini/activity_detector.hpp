#pragma once
// Marks where speech starts and ends in one source's 16 kHz mono audio, for a
// cloud service whose own activity detection is switched off. Each 20 ms frame's
// level is measured against a tracked noise floor; while quiet the last 300 ms
// is held back so an activity opens with the sound just before the onset; 600 ms
// of quiet closes it and 20 s of activity closes and reopens it. A plain value:
// no clock, no I/O, one owning thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <variant>
#include <vector>

namespace bv::transcription::gemini {

struct ActivityAudio {
  std::vector<float> samples;  // sent as one audio message
  bool operator==(const ActivityAudio&) const = default;
};
struct ActivityStart {
  bool operator==(const ActivityStart&) const = default;
};
struct ActivityEnd {
  bool operator==(const ActivityEnd&) const = default;
};
using ActivityEvent = std::variant<ActivityAudio, ActivityStart, ActivityEnd>;

class ManualActivityDetector {
 public:
  static constexpr std::size_t kFrameSamples = 320;
  static constexpr float kSmallestMeanSquare = 1e-12F;
  static constexpr float kThresholdMargin = 10.0F;
  static constexpr float kLowestThreshold = -55.0F;
  static constexpr float kLowestFloor = -65.0F;
  static constexpr float kFloorRise = 0.25F;
  static constexpr float kInitialFloor = -60.0F;
  static constexpr std::size_t kPrerollFrames = 15;
  static constexpr std::uint32_t kQuietLimit = 30;
  static constexpr std::uint32_t kActivityCap = 1000;

  // Events in the order they are to be sent. Whole frames are handled at once;
  // fewer than 320 samples stay behind for the next push.
  std::vector<ActivityEvent> push(std::span<const float> samples);
  // Everything held back as one audio event, then the end of an open activity.
  std::vector<ActivityEvent> flush();
  // Forgets an open activity without an event (a new connection starts with
  // none); the floor and the held audio stay.
  void reset_activity();

  // A frame's level in dB of its mean square, never below -120 and never NaN:
  // a frame with a NaN sample counts as silence.
  static float frame_level(std::span<const float> frame);

  float floor() const { return floor_; }
  bool speaking() const { return speaking_; }
  std::uint32_t quiet_run() const { return quiet_run_; }
  std::uint32_t activity_frames() const { return activity_frames_; }
  std::size_t pending_samples() const { return pending_.size(); }
  std::size_t preroll_frames() const { return preroll_.size(); }

 private:
  std::vector<float> pending_;
  std::deque<std::vector<float>> preroll_;
  std::uint32_t quiet_run_ = 0;
  std::uint32_t activity_frames_ = 0;
  float floor_ = kInitialFloor;
  bool speaking_ = false;
};

}  // namespace bv::transcription::gemini
