// The reader window's decision: open, close, forget or nothing from the
// stand-down, the window, staleness and pending work; staleness on a manual clock.
#include <gtest/gtest.h>

#include "desktop/kept_ocr_window.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using A = KeptOcrAction;

TEST(KeptOcrDecision, EveryCombinationOfTheFacts) {
  struct Case {
    bool pin, low_battery, exists, stale, pending;
    A action;
  };
  const Case cases[] = {
      // No window: it opens only with work and nothing standing down.
      {false, false, false, false, true, A::Open},
      {false, false, false, false, false, A::Nothing},
      {true, false, false, false, true, A::Nothing},
      {false, true, false, false, true, A::Nothing},
      {true, true, false, false, true, A::Nothing},
      // No window but a stale activity: the reader vanished without closing;
      // its activity is forgotten, and the reader opens again when it may.
      {false, false, false, true, true, A::ForgetAndOpen},
      {false, false, false, true, false, A::ForgetActivity},
      {true, false, false, true, true, A::ForgetActivity},
      {false, true, false, true, false, A::ForgetActivity},
      // A window: it closes on a stand-down or staleness, whatever is pending.
      {false, false, true, false, true, A::Nothing},
      {false, false, true, false, false, A::Nothing},
      {true, false, true, false, true, A::Close},
      {false, true, true, false, true, A::Close},
      {true, true, true, false, false, A::Close},
      {false, false, true, true, true, A::Close},
      {false, false, true, true, false, A::Close},
      {true, false, true, true, false, A::Close},
  };
  for (const Case& c : cases) {
    const KeptOcrFacts facts{c.pin || c.low_battery, c.exists, c.stale, c.pending};
    EXPECT_EQ(decide_kept_ocr_reader(facts), c.action)
        << "pin " << c.pin << " low battery " << c.low_battery << " exists " << c.exists << " stale " << c.stale
        << " pending " << c.pending;
  }
}

TEST(KeptOcrDecision, StaleFromThreeHundredWholeSeconds) {
  ManualClock clock;
  const Instant stamp = clock.now();
  EXPECT_FALSE(kept_ocr_activity_stale(std::nullopt, clock.now())) << "no activity yet";
  EXPECT_FALSE(kept_ocr_activity_stale(stamp, clock.now()));
  clock.advance(299s);
  EXPECT_FALSE(kept_ocr_activity_stale(stamp, clock.now()));
  clock.advance(999ms);
  EXPECT_FALSE(kept_ocr_activity_stale(stamp, clock.now())) << "still 299 whole seconds";
  clock.advance(1ms);
  EXPECT_TRUE(kept_ocr_activity_stale(stamp, clock.now()));
  clock.advance(3600s);
  EXPECT_TRUE(kept_ocr_activity_stale(stamp, clock.now()));
  // A stamp ahead of the clock counts as no time passed.
  EXPECT_FALSE(kept_ocr_activity_stale(clock.now() + 1000s, clock.now()));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
