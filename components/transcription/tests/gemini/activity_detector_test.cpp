#include "transcription/gemini/activity_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace bv::transcription::gemini {
namespace {
namespace BV_UNITY_ID {

using Detector = ManualActivityDetector;
constexpr std::size_t kFrame = Detector::kFrameSamples;

// A steady frame at about the given level (dB of the mean square).
std::vector<float> frame_at(float db, std::size_t frames = 1) {
  return std::vector<float>(kFrame * frames, std::pow(10.0F, db / 20.0F));
}
std::vector<float> zeros(std::size_t frames) { return std::vector<float>(kFrame * frames, 0.0F); }
std::vector<float> join(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "A<samples>", "S" and "E" in order, so a whole push reads at a glance.
std::string describe(const std::vector<ActivityEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ' ';
    if (const auto* a = std::get_if<ActivityAudio>(&e)) {
      out += "A" + std::to_string(a->samples.size());
    } else if (std::holds_alternative<ActivityStart>(e)) {
      out += "S";
    } else {
      out += "E";
    }
  }
  return out;
}

// A detector whose floor has settled at its lowest.
Detector settled() {
  Detector d;
  (void)d.push(zeros(1));
  return d;
}

TEST(ManualActivityDetector, ShortPushIsHeldAndUsedFirstByTheNext) {
  Detector d;
  std::vector<float> first(300);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<float>(i) * 1e-7F;
  EXPECT_TRUE(d.push(first).empty());
  EXPECT_TRUE(d.push({}).empty());
  EXPECT_EQ(d.pending_samples(), 300U);
  // 16 more frames' worth: the held 300 lead the first frame, which is the
  // one that leaves the pre-roll.
  const auto events = d.push(zeros(16));
  ASSERT_EQ(describe(events), "A320");
  const auto& out = std::get<ActivityAudio>(events[0]).samples;
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 300), first);
  EXPECT_EQ(d.pending_samples(), 300U);
  EXPECT_EQ(d.preroll_frames(), 15U);
}

TEST(ManualActivityDetector, QuietFramesLeaveOneByOneAfterFifteenNewer) {
  Detector d;
  EXPECT_EQ(describe(d.push(zeros(16))), "A320");
  EXPECT_EQ(d.preroll_frames(), 15U);
  EXPECT_EQ(d.pending_samples(), 0U);
  EXPECT_FALSE(d.speaking());
  EXPECT_EQ(describe(d.push(zeros(2))), "A320 A320");
}

TEST(ManualActivityDetector, FloorFallsToItsLowestAndSetsTheThreshold) {
  Detector d;
  EXPECT_FLOAT_EQ(d.floor(), -60.0F);
  (void)d.push(zeros(1));
  EXPECT_FLOAT_EQ(d.floor(), -65.0F);
  (void)d.push(zeros(5));
  EXPECT_FLOAT_EQ(d.floor(), -65.0F);

  // -52 dB is quiet against the first frame's threshold of -50 and loud
  // against every later one of -55.
  Detector fresh;
  EXPECT_EQ(describe(fresh.push(frame_at(-52.0F))), "");
  EXPECT_FALSE(fresh.speaking());
  Detector after_zero = settled();
  EXPECT_EQ(describe(after_zero.push(frame_at(-52.0F))), "S A640");  // the held zero frame leads
}

TEST(ManualActivityDetector, OnsetSendsTheHeldFramesAfterTheStart) {
  Detector d;
  // 17 quiet frames, each with its own faint value so the order shows.
  std::vector<float> audio;
  for (int k = 0; k < 17; ++k) {
    const auto f = std::vector<float>(kFrame, static_cast<float>(k + 1) * 1e-6F);
    audio = join(audio, f);
  }
  audio = join(audio, frame_at(-40.0F, 3));
  const auto events = d.push(audio);
  ASSERT_EQ(describe(events), "A320 A320 S A5760");
  EXPECT_FLOAT_EQ(std::get<ActivityAudio>(events[0]).samples[0], 1e-6F);
  EXPECT_FLOAT_EQ(std::get<ActivityAudio>(events[1]).samples[0], 2e-6F);
  const auto& held = std::get<ActivityAudio>(events[3]).samples;
  EXPECT_FLOAT_EQ(held.front(), 3e-6F);  // the oldest held frame leads
  EXPECT_FLOAT_EQ(held[15 * kFrame], std::pow(10.0F, -2.0F));  // then the loud one
  EXPECT_TRUE(d.speaking());
  EXPECT_EQ(d.preroll_frames(), 0U);
  EXPECT_EQ(d.activity_frames(), 2U);  // the opening frame is not counted
}

TEST(ManualActivityDetector, LevelEqualToTheThresholdIsQuiet) {
  // The first frame of a new detector meets a threshold of exactly -50.
  float at = std::sqrt(1e-5F);
  for (int step = 0; step < 64 && Detector::frame_level(std::vector<float>(kFrame, at)) != -50.0F; ++step) {
    at = std::nextafter(at, Detector::frame_level(std::vector<float>(kFrame, at)) < -50.0F ? 1.0F : 0.0F);
  }
  ASSERT_EQ(Detector::frame_level(std::vector<float>(kFrame, at)), -50.0F);
  float above = at;
  while (Detector::frame_level(std::vector<float>(kFrame, above)) <= -50.0F) above = std::nextafter(above, 1.0F);

  Detector equal;
  EXPECT_EQ(describe(equal.push(std::vector<float>(kFrame, at))), "");
  Detector louder;
  EXPECT_EQ(describe(louder.push(std::vector<float>(kFrame, above))), "S A320");
}

TEST(ManualActivityDetector, ThirtiethQuietFrameInARowCloses) {
  Detector d = settled();
  ASSERT_EQ(describe(d.push(frame_at(-20.0F))), "S A640");
  for (int i = 1; i < 30; ++i) ASSERT_EQ(describe(d.push(zeros(1))), "A320") << i;
  EXPECT_EQ(d.quiet_run(), 29U);
  EXPECT_EQ(describe(d.push(zeros(1))), "A320 E");
  EXPECT_FALSE(d.speaking());

  // A loud frame after 20 quiet ones starts the run again.
  Detector r = settled();
  (void)r.push(frame_at(-20.0F));
  EXPECT_EQ(describe(r.push(zeros(20))), "A6400");
  EXPECT_EQ(describe(r.push(frame_at(-20.0F))), "A320");
  EXPECT_EQ(r.quiet_run(), 0U);
  EXPECT_EQ(describe(r.push(zeros(29))), "A9280");
  EXPECT_EQ(describe(r.push(zeros(1))), "A320 E");
  // Once closed, quiet frames go back to the pre-roll.
  EXPECT_EQ(describe(r.push(zeros(15))), "");
  EXPECT_EQ(r.preroll_frames(), 15U);
}

TEST(ManualActivityDetector, SteadySpeechRaisesTheThresholdUntilItEnds) {
  Detector d = settled();
  std::size_t frames = 0;
  bool started = false;
  bool ended = false;
  for (; frames < 999 && !ended; ++frames) {
    const auto text = describe(d.push(frame_at(-30.0F)));
    started = started || text.find('S') != std::string::npos;
    ended = text.find('E') != std::string::npos;
  }
  EXPECT_TRUE(started);
  ASSERT_TRUE(ended);
  // The floor needs 100 rises of 0.25 dB to bring the threshold to -30, then
  // 30 quiet frames close: well before the cap.
  EXPECT_GT(frames, 100U);
  EXPECT_LT(frames, 200U);
  EXPECT_GT(d.floor(), -35.0F);
}

TEST(ManualActivityDetector, CapClosesAndReopensAtTheThousandthCountedFrame) {
  // Speech with a silent frame between loud ones: each silence drops the
  // floor again, so every loud frame stays loud and the quiet run stays short.
  Detector d = settled();
  ASSERT_EQ(describe(d.push(frame_at(-20.0F))), "S A640");
  for (std::uint32_t counted = 1; counted < 1000; ++counted) {
    const auto text = describe(d.push(counted % 2 == 1 ? zeros(1) : frame_at(-20.0F)));
    ASSERT_EQ(text, "A320") << counted;
  }
  EXPECT_EQ(describe(d.push(zeros(1))), "A320 E S");
  EXPECT_TRUE(d.speaking());
  EXPECT_EQ(d.activity_frames(), 0U);
  EXPECT_EQ(d.quiet_run(), 0U);
}

TEST(ManualActivityDetector, FlushGivesOutTheHeldAudioAndClosesAnOpenActivity) {
  Detector quiet;
  (void)quiet.push(join(zeros(5), std::vector<float>(100, 0.0F)));
  EXPECT_EQ(describe(quiet.flush()), "A1700");
  EXPECT_EQ(quiet.preroll_frames(), 0U);
  EXPECT_EQ(quiet.pending_samples(), 0U);
  EXPECT_EQ(describe(quiet.flush()), "");

  Detector speaking = settled();
  (void)speaking.push(join(frame_at(-20.0F), std::vector<float>(50, 0.0F)));
  EXPECT_EQ(describe(speaking.flush()), "A50 E");
  EXPECT_FALSE(speaking.speaking());

  Detector no_pending = settled();
  (void)no_pending.push(frame_at(-20.0F, 2));
  EXPECT_EQ(describe(no_pending.flush()), "E");

  EXPECT_EQ(describe(Detector{}.flush()), "");
}

TEST(ManualActivityDetector, ResetActivityIsSilentAndTheNextOnsetStartsAfresh) {
  Detector d = settled();
  (void)d.push(frame_at(-20.0F, 3));
  (void)d.push(std::vector<float>(10, 0.0F));
  const float floor = d.floor();
  d.reset_activity();
  EXPECT_FALSE(d.speaking());
  EXPECT_EQ(d.activity_frames(), 0U);
  EXPECT_EQ(d.pending_samples(), 10U);
  EXPECT_FLOAT_EQ(d.floor(), floor);
  EXPECT_EQ(describe(d.flush()), "A10");  // no end for the forgotten activity
  (void)d.push(zeros(1));
  EXPECT_EQ(describe(d.push(frame_at(-20.0F))), "S A640");
}

TEST(ManualActivityDetector, AnySampleValueKeepsFloorAndThresholdFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  for (const float value : {nan, inf, -inf, big, -big, 1e30F, -1.0F, 1.0F}) {
    Detector d;
    std::vector<float> frames = zeros(3);
    frames[kFrame + 7] = value;
    frames = join(frames, std::vector<float>(kFrame, value));
    for (int round = 0; round < 50; ++round) {
      for (const auto& e : d.push(frames)) (void)e;
      ASSERT_TRUE(std::isfinite(d.floor())) << value;
      ASSERT_TRUE(std::isfinite(std::max(d.floor() + 10.0F, -55.0F))) << value;
    }
    EXPECT_FALSE(std::isnan(Detector::frame_level(frames))) << value;
    // Ordinary audio afterwards is still judged: silence drops the floor.
    (void)d.push(zeros(400));
    EXPECT_FLOAT_EQ(d.floor(), -65.0F) << value;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::gemini
