#pragma once
// Adaptive digital gain of the cleaning chain, run on each 10 ms frame after
// noise suppression.
//
// Speech level: the mean peak (dBFS) of frames that stand clear of the noise
// floor. Noise floor: a smoothed power of the other frames, falling at once to
// a frame well below it (the room went quiet), not to each frame of steady
// noise that dips under its mean, and rising at once to a second of steady
// sound standing over it (the room sounding again), which takes back what the
// room's frames over the old floor did to the speech level and the gain, and
// keeps what the speech among them did. The gain moves toward the value that puts speech peaks at
// 0 dBFS minus the headroom, starting at the initial gain, within 0 dB and the
// maximum gain, by at most the maximum change per second; it is then capped so
// the noise floor (and any frame of noise) leaves at or below the maximum
// output noise level (the cap lowers the gain at once). A per-frame limiter keeps every sample within full
// scale; the gain ramps across each frame so changes make no clicks.
#include <array>
#include <span>

#include "audio-dsp/dsp_chain.hpp"

namespace bv::audio_dsp {

class AdaptiveGain {
 public:
  explicit AdaptiveGain(const AdaptiveGainSettings& settings);

  // One 10 ms frame, in place.
  void process(std::span<float> frame);

  float gain_db() const { return gain_db_; }                // adaptive gain, before the limiter
  float applied() const { return applied_; }                // linear gain at the end of the last frame
  float noise_floor_dbfs() const { return noise_dbfs_; }
  float speech_peak_dbfs() const { return speech_dbfs_; }

 private:
  // One frame's lesson to the speech level and the gain, the floor as it is now.
  void learn(float level, float peak_db, bool speech);
  // Learns again from the frames over the old floor once the room is proven.
  void relearn();

  static constexpr int kUnprovenFrames = 500;  // 5 s

  AdaptiveGainSettings settings_;
  float step_db_;              // largest change per frame
  float gain_db_;
  float applied_ = 1.0f;       // linear gain at the end of the previous frame
  bool seen_ = false;
  int steady_frames_ = 0;        // frames in a row over the floor as speech, within a steady spread
  float steady_low_db_ = 0.0f;   // the quietest and loudest of them (dBFS)
  float steady_high_db_ = 0.0f;
  float quietest_sound_ = 0.0f;  // the quietest of them (mean square)
  // What the speech level and gain were before the frames over the floor as
  // speech began, with no frame near the floor since.
  struct Before {
    bool have_speech = false;
    float speech_dbfs = -100.0f;
    float gain_db = 0.0f;
  };
  bool over_floor_ = false;     // such frames are going on
  Before before_over_floor_;
  struct Unproven {
    float level_db;
    float peak_db;
    bool over_floor;  // stood over the floor as it was then
    int stretch;      // scratch of relearn()
  };
  std::array<Unproven, kUnprovenFrames> unproven_{};  // the frames since they began
  int unproven_count_ = 0;
  float noise_power_ = 0;      // mean square
  float noise_dbfs_ = -100.0f;
  bool have_speech_ = false;
  float speech_dbfs_ = -100.0f;
};

}  // namespace bv::audio_dsp
