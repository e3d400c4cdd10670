// The question whether a live session runs, as setup hands it to the parts
// below the shell (retrieval's pause and prefetch, the idle unload, the
// updater, the samplers): made before the capture and the transcription are
// registered, as setup makes the retrieval environment's, it answers from
// them once they are, and it says a session runs while either is open.
#include <gtest/gtest.h>

#include <memory>

#include "desktop/app.hpp"
#include "desktop/live_session.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

TEST(LiveSessionQuestion, AskedBeforeItsPartsAreRegisteredItAnswersFromThemOnceTheyAre) {
  webview_shell::StateRegistry state;
  const auto runs = live_session_runs_question(state);
  EXPECT_FALSE(runs()) << "nothing registered";

  auto capture = std::make_shared<CaptureSession>();
  auto bridge = std::make_shared<TranscriptBridge>();
  ASSERT_TRUE(state.manage(capture));
  ASSERT_TRUE(state.manage(bridge));
  // The transcription as the bridge holds it while it runs.
  auto transcribing = [&](bool on) {
    auto live = bridge->live.lock();
    ASSERT_TRUE(live);
    if (on)
      (*live)->emplace();
    else
      (*live)->reset();
  };
  SoundProbe probe;
  struct Row {
    const char* name;
    bool capture;
    bool transcription;
  };
  for (const Row& row : {Row{"neither open", false, false}, Row{"the capture open, a start under way", true, false},
                         Row{"both open", true, true}, Row{"the transcription open, the capture ended", false, true}}) {
    SCOPED_TRACE(row.name);
    if (row.capture && !capture->is_active()) {
      ASSERT_TRUE(capture->start(probe, live::CaptureSources{.mic = false, .loopback = false}));
    } else if (!row.capture) {
      capture->end();
    }
    ASSERT_NO_FATAL_FAILURE(transcribing(row.transcription));
    EXPECT_EQ(runs(), row.capture || row.transcription);
    EXPECT_EQ(runs(), live_session_runs(state));
  }
  capture->end();
  ASSERT_NO_FATAL_FAILURE(transcribing(false));
  EXPECT_FALSE(runs());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
