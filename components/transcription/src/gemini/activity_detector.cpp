/*
 * Cuts a stream of samples into fixed-size frames, marks speech against an adaptive noise floor,
 * and returns the audio as events with start and end marks around the speech. push keeps a
 * remainder shorter than a frame for its next call and holds recent quiet frames, so that an
 * activity can begin a little before its first loud frame. flush gives out what is still held at
 * the end of the stream.
 */
#include "transcription/gemini/activity_detector.hpp"

#include <algorithm>
#include <cmath>

namespace bv::transcription::gemini {

float ManualActivityDetector::frame_level(std::span<const float> frame) {
  float sum = 0.0F;
  for (const float s : frame) sum += s * s;
  const float mean = frame.empty() ? 0.0F : sum / static_cast<float>(frame.size());
  // fmax drops a NaN mean, so a frame with a NaN sample reads as silence and
  // the floor stays finite; an overflowing frame reads +inf, which is loud but
  // never becomes the floor (the floor only moves down to a lower level).
  return 10.0F * std::log10(std::fmax(mean, kSmallestMeanSquare));
}

std::vector<ActivityEvent> ManualActivityDetector::push(std::span<const float> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const std::size_t frames = pending_.size() / kFrameSamples;
  std::vector<ActivityEvent> out;
  std::vector<float> utterance;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::span<const float> frame(pending_.data() + f * kFrameSamples, kFrameSamples);
    const float level = frame_level(frame);
    // The threshold comes from the floor left by earlier frames, so a frame does not shift the bar
    // it is judged by.
    const float threshold = std::max(floor_ + kThresholdMargin, kLowestThreshold);
    floor_ = level < floor_ ? std::max(level, kLowestFloor) : floor_ + kFloorRise;
    const bool loud = level > threshold;
    if (speaking_) {
      utterance.insert(utterance.end(), frame.begin(), frame.end());
      ++activity_frames_;
      quiet_run_ = loud ? 0 : quiet_run_ + 1;
      if (activity_frames_ >= kActivityCap || quiet_run_ >= kQuietLimit) {
        out.emplace_back(ActivityAudio{std::move(utterance)});
        utterance = {};
        out.emplace_back(ActivityEnd{});
        speaking_ = false;
        // The cap was reached while speech goes on, so a new activity opens at once. If both
        // limits are met on one frame, the quiet one wins and the activity stays closed.
        if (quiet_run_ < kQuietLimit) {
          speaking_ = true;
          quiet_run_ = 0;
          activity_frames_ = 0;
          out.emplace_back(ActivityStart{});
        }
      }
      continue;
    }
    preroll_.emplace_back(frame.begin(), frame.end());
    if (loud) {
      speaking_ = true;
      quiet_run_ = 0;
      activity_frames_ = 0;
      out.emplace_back(ActivityStart{});
      for (auto& held : preroll_) utterance.insert(utterance.end(), held.begin(), held.end());
      preroll_.clear();
    } else if (preroll_.size() > kPrerollFrames) {
      // The oldest quiet frame leaves as audio outside an activity, so samples still go out once
      // and in order.
      out.emplace_back(ActivityAudio{std::move(preroll_.front())});
      preroll_.pop_front();
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frames * kFrameSamples));
  if (!utterance.empty()) out.emplace_back(ActivityAudio{std::move(utterance)});
  return out;
}

std::vector<ActivityEvent> ManualActivityDetector::flush() {
  std::vector<float> held;
  // Quiet frames are older than pending_, so they come first. During speech preroll_ is empty and
  // only the partial frame is left.
  for (auto& frame : preroll_) held.insert(held.end(), frame.begin(), frame.end());
  held.insert(held.end(), pending_.begin(), pending_.end());
  preroll_.clear();
  pending_.clear();
  std::vector<ActivityEvent> out;
  if (!held.empty()) out.emplace_back(ActivityAudio{std::move(held)});
  if (speaking_) {
    out.emplace_back(ActivityEnd{});
    speaking_ = false;
  }
  return out;
}

// floor_, preroll_ and pending_ stay, so the learned noise level and unsent audio carry over to
// the next connection.
void ManualActivityDetector::reset_activity() {
  speaking_ = false;
  quiet_run_ = 0;
  activity_frames_ = 0;
}

}  // namespace bv::transcription::gemini
