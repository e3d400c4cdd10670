// Reading questions aloud through a recording stand-in for "spd-say": the
// clipped text on standard input with exactly "-w" "-e", one utterance at a
// time, a blank text that leaves the current one playing, stop, and a
// computer without the program.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "practice/voice.hpp"
#include "voice/recording_speaker.hpp"
#include "webview-shell/tasks.hpp"

namespace bv::practice::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using retrieval::testing::eventually;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(ClipSpeechText, CutsBeforeTheWordThatHoldsTheThousandthCharacter) {
  const std::string words = repeat("a", 995) + " " + repeat("b", 10) + " " + repeat("c", 194);  // 1200 characters
  struct Case {
    const char* name;
    std::string text;
    std::string spoken;
  };
  const std::vector<Case> cases = {
      {"short and trimmed", " \t Read me.\u3000\n", "Read me."},
      {"exactly 1000", repeat("d", 1000), repeat("d", 1000)},
      {"word cut at 1000", words, repeat("a", 995)},
      {"no white space", repeat("e", 1200), repeat("e", 1000)},
      {"characters, not bytes", repeat("\u20ac", 1200), repeat("\u20ac", 1000)},
      {"space right after the clip", repeat("f", 1000) + " more", repeat("f", 1000)},
      {"blank", " \n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip_speech_text(c.text), c.spoken);
  }
}

class VoiceTest : public ::testing::Test {
 protected:
  RecordingSpeaker speaker_;
  webview_shell::TaskRuntime runtime_;
  BlockingRunner run_ = blocking_pool_runner(runtime_);
  PracticeSpeech speech_;

  std::future<Result<void>> speak_async(std::string text) {
    return std::async(std::launch::async, [this, text] { return speech_.speak(text, run_); });
  }
  bool wait_for_calls(std::size_t n) {
    return eventually([&] { return speaker_.calls().size() >= n; });
  }
};

TEST_F(VoiceTest, SpeaksTheClippedTextOnStandardInputWithWaitAndStdinFlags) {
  ASSERT_TRUE(speech_command_lookup("spd-say"));
  const std::string text = "  " + repeat("word ", 300);  // 1,500 characters
  auto spoken = speech_.speak(text, run_);
  ASSERT_TRUE(spoken.has_value()) << spoken.error();
  EXPECT_FALSE(speech_.speaking());
  const auto calls = speaker_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, "-w\n-e\n");
  EXPECT_EQ(calls[0].input, clip_speech_text(text));
  EXPECT_EQ(calls[0].input.size(), 999u);  // 200 words, without the space after the last
}

TEST_F(VoiceTest, BlankTextAnswersAtOnceAndLeavesTheUtterancePlaying) {
  speaker_.set_delay(60);
  auto first = speak_async("The first question.");
  ASSERT_TRUE(wait_for_calls(1));
  ASSERT_TRUE(eventually([&] { return speech_.speaking(); }));
  EXPECT_TRUE(speech_.speak(" \t\n", run_).has_value());
  EXPECT_TRUE(speech_.speaking());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(speaker_.calls().size(), 1u);
  speech_.stop();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_FALSE(RecordingSpeaker::running(speaker_.calls()[0].pid));
}

TEST_F(VoiceTest, SecondSpeakKillsTheFirstAndBothAnswerNull) {
  speaker_.set_delay(60);
  auto first = speak_async("The first question.");
  ASSERT_TRUE(wait_for_calls(1));
  ASSERT_TRUE(eventually([&] { return speech_.speaking(); }));
  const int first_pid = speaker_.calls()[0].pid;
  speaker_.set_delay(0);
  auto second = speech_.speak("The second question.", run_);
  ASSERT_TRUE(second.has_value()) << second.error();
  auto first_result = first.get();
  EXPECT_TRUE(first_result.has_value()) << first_result.error();
  EXPECT_FALSE(RecordingSpeaker::running(first_pid));
  const auto calls = speaker_.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c.input, c.pid == first_pid ? "The first question." : "The second question.");
}

TEST_F(VoiceTest, StopEndsAWaitingSpeakAndAnswersWithNothingPlaying) {
  speech_.stop();
  EXPECT_FALSE(speech_.speaking());
  EXPECT_EQ(speaker_.stops(), 0u);
  speaker_.set_delay(60);
  auto waiting = speak_async("A long question.");
  ASSERT_TRUE(wait_for_calls(1));
  ASSERT_TRUE(eventually([&] { return speech_.speaking(); }));
  speech_.stop();
  EXPECT_TRUE(waiting.get().has_value());
  EXPECT_FALSE(speech_.speaking());
  // The speech server was asked to stop what the killed client handed it.
  EXPECT_EQ(speaker_.stops(), 1u);
  speech_.stop();
  EXPECT_EQ(speaker_.stops(), 1u);
}

TEST_F(VoiceTest, SimultaneousSpeaksLeaveNoProgramRunning) {
  speaker_.set_delay(60);
  std::vector<std::future<Result<void>>> speaks;
  for (int i = 0; i < 4; ++i) speaks.push_back(speak_async("Question " + std::to_string(i)));
  // A speak may kill an earlier program before it read its text; whatever
  // the order, only the last one stored goes on playing, and stop ends it.
  auto alive = [&] {
    std::size_t n = 0;
    for (int pid : speaker_.started_pids()) n += RecordingSpeaker::running(pid);
    return n;
  };
  ASSERT_TRUE(eventually([&] { return speech_.speaking() && alive() == 1; }));
  speech_.stop();
  for (auto& s : speaks) EXPECT_TRUE(s.get().has_value());
  EXPECT_EQ(alive(), 0u);
  EXPECT_FALSE(speech_.speaking());
}

TEST_F(VoiceTest, WithoutTheProgramThereIsNoVoice) {
  EXPECT_FALSE(speech_command_lookup("bv-no-such-speaker"));
  PracticeSpeech missing("bv-no-such-speaker");
  auto spoken = missing.speak("Hello there.", run_);
  ASSERT_FALSE(spoken.has_value());
  EXPECT_EQ(spoken.error(), "This computer has no voice to read questions aloud.");
  EXPECT_FALSE(missing.speaking());
}

TEST_F(VoiceTest, WatcherThatEndsAbnormallyAnswersWithItsText) {
  BlockingRunner failing = [](std::function<void()>) -> Result<void> { return fail("the watcher was cancelled"); };
  auto spoken = speech_.speak("Hello.", failing);
  ASSERT_FALSE(spoken.has_value());
  EXPECT_EQ(spoken.error(), "the watcher was cancelled");
  auto panicking = run_([] { panic("watcher broke"); });
  ASSERT_FALSE(panicking.has_value());
  EXPECT_EQ(panicking.error(), "watcher broke");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::practice::testing
