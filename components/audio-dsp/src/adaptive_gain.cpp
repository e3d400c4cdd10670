#include "adaptive_gain.hpp"

#include <algorithm>
#include <cmath>

namespace bv::audio_dsp {
namespace {

constexpr float kFloorDbfs = -100.0f;
// A frame counts as speech when its power stands this far above the floor.
constexpr float kSpeechMarginDb = 9.0f;
// Steady noise has 10 ms frames this far below its mean; only a frame below
// that moves the floor down at once. A floor at the quietest frame would sit
// so low that ordinary frames of the noise passed for speech, their peaks
// pulled the speech level down and the gain lifted the noise after each question.
constexpr float kNoiseDipDb = 10.0f;
// Smoothing per 10 ms frame: noise floor over about 0.3 s, speech peak over about 1 s.
constexpr float kNoiseSmoothing = 0.03f;
constexpr float kSpeechSmoothing = 0.01f;
// The floor creeps up this much per frame during speech, so a louder room is found again.
constexpr float kNoiseRiseDb = 0.01f;
constexpr float kCeiling = 0.999f;
// A second of frames that all stand over the floor as speech, each within
// kSteadySpreadDb of the others, is the room sounding, since speech is never
// that steady: after a moment of quiet (zeros, a sound server's monitor and
// the chain's fading residue of it, a room gone quiet) the floor sits where
// no frame of the room comes back near it, and every frame of the room's
// noise would pass for speech and lift the gain for good. Their quietest is
// the floor, and the speech level and gain go back to where they stood when
// frames began to stand over the old floor (up to kUnprovenFrames back, with
// no frame of sound near it since) and learn again from those frames as the
// proven floor sees them: the room's peaks taken as speech would otherwise
// keep the gain aiming high, and the room after the next question would be
// lifted, while speech among them stands over the proven floor too.
constexpr int kSteadyRoomFrames = 100;
constexpr float kSteadySpreadDb = 10.0f;

float to_db(float power) { return power > 1e-10f ? 10.0f * std::log10(power) : kFloorDbfs; }

}  // namespace

AdaptiveGain::AdaptiveGain(const AdaptiveGainSettings& settings)
    : settings_(settings),
      step_db_(std::max(settings.max_gain_change_db_per_second, 0.0f) * 0.01f),
      gain_db_(std::clamp(settings.initial_gain_db, 0.0f, std::max(settings.max_gain_db, 0.0f))) {}

void AdaptiveGain::process(std::span<float> frame) {
  if (frame.empty()) return;
  double sum = 0;
  float peak = 0;
  for (float s : frame) {
    sum += double(s) * s;
    peak = std::max(peak, std::fabs(s));
  }
  const float power = float(sum / double(frame.size()));
  const float level = to_db(power);

  const float peak_db = peak > 1e-5f ? 20.0f * std::log10(peak) : kFloorDbfs;

  const bool first = !seen_;
  const Before before{have_speech_, speech_dbfs_, gain_db_};
  bool speech = false;
  bool near_floor = false;
  if (first) {
    seen_ = true;
    noise_power_ = power;
  } else if (level < noise_dbfs_ - kNoiseDipDb) {
    // A room that went quiet: the floor follows at once.
    noise_power_ = power;
  } else if (level > noise_dbfs_ + kSpeechMarginDb) {
    speech = true;
    noise_power_ *= std::pow(10.0f, kNoiseRiseDb / 10.0f);
  } else {
    near_floor = true;
    noise_power_ += kNoiseSmoothing * (power - noise_power_);
  }
  // Frames over the floor, perhaps broken by silence (a stream back in
  // pieces), began here: they are kept to learn from again should they prove
  // to be the room within kUnprovenFrames. A frame of sound near the floor
  // shows the floor follows the room.
  if (speech && !over_floor_) {
    over_floor_ = true;
    unproven_count_ = 0;
    before_over_floor_ = before;
  } else if (over_floor_ && ((near_floor && level > kFloorDbfs + kSpeechMarginDb) || unproven_count_ == kUnprovenFrames)) {
    over_floor_ = false;
  }
  if (over_floor_) unproven_[unproven_count_++] = Unproven{level, peak_db, speech, -1};
  bool proven = false;
  if (!speech) {
    steady_frames_ = 0;
  } else if (steady_frames_ == 0 || std::max(steady_high_db_, level) - std::min(steady_low_db_, level) > kSteadySpreadDb) {
    steady_frames_ = 1;
    steady_low_db_ = steady_high_db_ = level;
    quietest_sound_ = power;
  } else {
    steady_low_db_ = std::min(steady_low_db_, level);
    steady_high_db_ = std::max(steady_high_db_, level);
    quietest_sound_ = std::min(quietest_sound_, power);
    if (++steady_frames_ >= kSteadyRoomFrames) {
      noise_power_ = quietest_sound_;
      steady_frames_ = 0;
      proven = over_floor_;
    }
  }
  noise_dbfs_ = to_db(noise_power_);

  if (proven) {
    have_speech_ = before_over_floor_.have_speech;
    speech_dbfs_ = before_over_floor_.speech_dbfs;
    gain_db_ = before_over_floor_.gain_db;
    over_floor_ = false;
    relearn();
  } else {
    learn(level, peak_db, speech);
  }

  float g = std::pow(10.0f, gain_db_ / 20.0f);
  if (peak * g > kCeiling) g = kCeiling / peak;
  // Ramp from the previous frame's gain; the clamp catches the ramp's start
  // when the limiter has just cut the gain.
  const float start = first ? g : applied_;
  const float n = float(frame.size());
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const float gi = start + (g - start) * (float(i + 1) / n);
    frame[i] = std::clamp(frame[i] * gi, -kCeiling, kCeiling);
  }
  applied_ = g;
}

// The kept frames (this one the last of them) as the proven floor sees them:
// speech stands over it and in no steady stretch of half a second, counted as
// process() counts them but across silence (the room back in pieces); the
// room fading from louder to the floor is such a stretch.
void AdaptiveGain::relearn() {
  const int n = unproven_count_;
  int start = -1;
  float low = 0.0f;
  float high = 0.0f;
  for (int i = 0; i < n; ++i) {
    Unproven& u = unproven_[i];
    u.stretch = -1;
    if (u.level_db <= kFloorDbfs + kSpeechMarginDb) continue;
    if (!u.over_floor) {
      start = -1;
      continue;
    }
    if (start < 0 || std::max(high, u.level_db) - std::min(low, u.level_db) > kSteadySpreadDb) {
      start = i;
      low = high = u.level_db;
    } else {
      low = std::min(low, u.level_db);
      high = std::max(high, u.level_db);
    }
    u.stretch = start;
  }
  // Each frame's stretch's length, from its end back.
  for (int i = n - 1, begun = -1, end = 0; i >= 0; --i) {
    Unproven& u = unproven_[i];
    if (u.stretch < 0) continue;
    if (u.stretch != begun) {
      begun = u.stretch;
      end = i;
    }
    u.stretch = end - begun + 1;
  }
  for (int i = 0; i < n; ++i) {
    const Unproven& u = unproven_[i];
    learn(u.level_db, u.peak_db,
          u.level_db > noise_dbfs_ + kSpeechMarginDb && u.stretch > 0 && u.stretch < kSteadyRoomFrames / 2);
  }
}

void AdaptiveGain::learn(float level, float peak_db, bool speech) {
  if (speech) {
    speech_dbfs_ = have_speech_ ? speech_dbfs_ + kSpeechSmoothing * (peak_db - speech_dbfs_) : peak_db;
    have_speech_ = true;
  }
  const float max_gain = std::max(settings_.max_gain_db, 0.0f);
  if (have_speech_) {
    const float target = std::clamp(-settings_.headroom_db - speech_dbfs_, 0.0f, max_gain);
    gain_db_ += std::clamp(target - gain_db_, -step_db_, step_db_);
  }
  // A frame of noise louder than the floor's average caps by its own level,
  // so no noise frame leaves above the ceiling while the floor estimate catches up.
  const float noise_now = speech ? noise_dbfs_ : std::max(noise_dbfs_, level);
  const float noise_cap = settings_.max_output_noise_level_dbfs - noise_now;
  gain_db_ = std::clamp(std::min(gain_db_, noise_cap), 0.0f, max_gain);
}

}  // namespace bv::audio_dsp
