#pragma once
// Questions read aloud through the desktop's speech program ("spd-say"): at
// most one utterance runs, tracked by a slot with the generation of the
// utterance it holds; a watcher on the blocking pool polls it every 50 ms
// until it ends, is stopped or is replaced. The slot's mutex and the
// generation counter's are never held together.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"

namespace bv::webview_shell {
class TaskRuntime;
}

namespace bv::practice {

inline constexpr std::string_view kSpeechProgram = "spd-say";
inline constexpr std::string_view kNoVoiceText = "This computer has no voice to read questions aloud.";
inline constexpr std::string_view kVoiceBusyText = "voice busy";
inline constexpr std::size_t kMaxSpokenChars = 1000;
inline constexpr std::chrono::milliseconds kSpeechPoll{50};

// Trimmed; a text of more than 1000 characters is cut to 1000 and then
// before its last white space, so no word is cut (unless it has none).
std::string clip_speech_text(std::string_view text);

// Whether "which <program>" runs and exits with 0 (its output discarded).
bool speech_command_lookup(std::string_view program);

// Runs work on the blocking pool and waits for it; the error is the text of
// a task that ended abnormally.
using BlockingRunner = std::function<Result<void>(std::function<void()> work)>;

// The runtime's blocking pool as a runner.
BlockingRunner blocking_pool_runner(webview_shell::TaskRuntime& runtime);

class PracticeSpeech {
 public:
  explicit PracticeSpeech(std::string program = std::string(kSpeechProgram), Sleeper& sleeper = system_sleeper());
  PracticeSpeech(const PracticeSpeech&) = delete;
  PracticeSpeech& operator=(const PracticeSpeech&) = delete;
  // Stops what still plays, so no child outlives its tracker.
  ~PracticeSpeech();

  // Speaks the clipped text and answers once it ended, was stopped or was
  // replaced; a blank text answers at once and leaves the utterance playing.
  Result<void> speak(std::string_view text, const BlockingRunner& run_blocking);
  // Kills and reaps the tracked utterance, if any (the generation stays),
  // then asks the speech server to stop what it was handed ("-S").
  void stop();
  // Waits (polling) until the slot no longer tracks generation g's process.
  void reap(std::uint64_t generation);
  // Whether the slot tracks a process now.
  bool speaking();

 private:
  struct Slot {
    std::uint64_t generation = 0;
    pid_t pid = -1;  // -1: empty
  };
  std::string program_;
  Sleeper* sleeper_;
  Guarded<Slot> slot_;
  Guarded<std::uint64_t> generation_;
};

// The process-wide speech of the practice commands.
PracticeSpeech& practice_speech();
// Its speak, stop and watcher.
Result<void> practice_voice_speak(std::string_view text, const BlockingRunner& run_blocking);
void stop_practice_speech();
void reap_speech_child(std::uint64_t generation);

}  // namespace bv::practice
