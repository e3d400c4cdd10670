/*
 * Speaks text by feeding it through a pipe to an external speech program, keeping at most one
 * client process in a locked slot. Speaking clips the text, stops what is playing, starts the
 * client, stores its pid under a fresh generation number, then hands a polling watcher to the
 * caller's runner. The generation lets a watcher tell its own client from a later one. Whoever
 * takes a pid out of the slot also reaps it, and both happen under the slot lock, except for a pid
 * that a second speak displaced. The free functions at the end share one process-wide instance.
 */
#include "practice/voice.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <vector>

#include "base/spawn_attributes.hpp"
#include "base/panic.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "webview-shell/tasks.hpp"

extern char** environ;

namespace bv::practice {

namespace {

// Starts a program by argv (no shell) with standard output and error
// discarded and standard input from `stdin_fd` (or /dev/null for -1); the
// error number of a failed start.
int spawn_program(const std::vector<std::string>& args, int stdin_fd, pid_t& pid) {
  // The pointers borrow from args, which outlives the spawn call, and the closing null marks the
  // end of the list for exec.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    // The copy made on descriptor 0 does not inherit close-on-exec, so the child keeps its input
    // while the pipe's own descriptors vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The call looks the program up in PATH and returns the error number itself instead of setting
  // errno, so 0 means started.
  const int rc = posix_spawnp(&pid, argv[0], &actions, SpawnAttributes().get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Writes the whole text; a reader that went away is ignored, and the
// SIGPIPE it raises is kept from this process.
void write_ignoring_closed_reader(int fd, std::string_view text) {
  // SIGPIPE is blocked in the calling thread first, so a failed write leaves it pending instead of
  // ending the process.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  bool broken = false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The pending SIGPIPE has to be consumed before the old mask returns, or it would be delivered
  // at that moment. The zero timeout makes this a poll that cannot hang.
  if (broken) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

std::string clip_speech_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  std::size_t chars = 0;
  // A cut still equal to the text's size after the loop means the limit was not reached and
  // nothing is dropped. Were the limit 5, "one two" would be cut at byte 5 to "one t", and the
  // space at 3 would leave "one".
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); i += utf8_step(text, i).len) {
    if (chars == kMaxSpokenChars) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut == text.size()) return std::string(text);
  const std::string_view clip = text.substr(0, cut);
  // The last white space of the clip ends what is spoken.
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < clip.size();) {
    const Utf8Step step = utf8_step(clip, i);
    if (is_unicode_white_space(step.cp)) last_space = i;
    i += step.len;
  }
  // A single word longer than the limit has no space to end at, so it is cut at the limit, still
  // on a character boundary.
  if (last_space == std::string_view::npos) return std::string(clip);
  return std::string(clip.substr(0, last_space));
}

bool speech_command_lookup(std::string_view program) {
  pid_t pid = -1;
  if (spawn_program({"which", std::string(program)}, -1, pid) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

BlockingRunner blocking_pool_runner(webview_shell::TaskRuntime& runtime) {
  return [&runtime](std::function<void()> work) -> Result<void> {
    // A promise cannot be copied; sharing it keeps the closure copyable and the promise alive
    // until the worker has answered.
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto answer = done->get_future();
    runtime.spawn_blocking([work = std::move(work), done] {
      auto ran = catch_panic("practice speech watcher", work);
      if (ran) {
        done->set_value({});
      } else {
        done->set_value(fail(ran.error().message));
      }
    });
    // The calling thread blocks here until the work ends. The runtime is held by reference and
    // must outlive the runner.
    return answer.get();
  };
}

PracticeSpeech::PracticeSpeech(std::string program, Sleeper& sleeper)
    : program_(std::move(program)), sleeper_(&sleeper), slot_("speech slot"), generation_("speech generation") {}

PracticeSpeech::~PracticeSpeech() { stop(); }

Result<void> PracticeSpeech::speak(std::string_view text, const BlockingRunner& run_blocking) {
  const std::string clipped = clip_speech_text(text);
  // Blank text returns before stop(), so speech already playing goes on.
  if (clipped.empty()) return {};
  stop();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string(kNoVoiceText));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  pid_t pid = -1;
  if (spawn_program({program_, "-w", "-e"}, read_end.get(), pid) != 0) return fail(std::string(kNoVoiceText));
  // With the parent's read end closed, a client that dies early makes the write fail instead of
  // blocking on a full pipe. Closing the write end afterwards gives the client its end of input.
  read_end.reset();
  write_ignoring_closed_reader(write_end.get(), clipped);
  write_end.reset();

  std::uint64_t generation = 0;
  {
    auto counter = generation_.lock();
    if (!counter) {
      // Nothing will watch it: it must not outlive the command.
      kill_and_reap(pid);
      return fail(std::string(kVoiceBusyText));
    }
    generation = ++**counter;
  }
  pid_t replaced = -1;
  {
    auto slot = slot_.lock();
    if (!slot) {
      kill_and_reap(pid);
      return fail(std::string(kVoiceBusyText));
    }
    // Two speaks started at the same moment: the one stored first is
    // replaced, and killed below rather than left unwatched.
    replaced = (*slot)->pid;
    **slot = Slot{generation, pid};
  }
  if (replaced > 0) kill_and_reap(replaced);

  return run_blocking([this, generation] { reap(generation); });
}

void PracticeSpeech::stop() {
  pid_t pid = -1;
  {
    auto slot = slot_.lock();
    if (!slot) return;
    pid = std::exchange((*slot)->pid, -1);
    // Reaping under the lock keeps a watcher from waiting on the same pid, which the system may
    // reuse once it is reaped.
    if (pid > 0) kill_and_reap(pid);
  }
  if (pid <= 0) return;
  // The speech server goes on reading what the killed client handed it;
  // only its own stop request silences it.
  pid_t stopper = -1;
  if (spawn_program({program_, "-S"}, -1, stopper) != 0) return;
  int status = 0;
  while (::waitpid(stopper, &status, 0) < 0 && errno == EINTR) {
  }
}

void PracticeSpeech::reap(std::uint64_t generation) {
  for (;;) {
    {
      auto slot = slot_.lock();
      if (!slot) return;
      Slot& s = **slot;
      // An empty slot or another generation means the client was stopped or replaced, and its
      // reaping belongs to whoever did that.
      if (s.pid <= 0 || s.generation != generation) return;
      int status = 0;
      const pid_t ended = ::waitpid(s.pid, &status, WNOHANG);
      // Zero means still running. The pid and -1 both end the watch, so a failed wait cannot keep
      // the slot occupied.
      if (ended != 0) {
        s.pid = -1;
        return;
      }
    }
    // The sleep is outside the lock so that stop() and speaking() can get in between polls.
    sleeper_->sleep_for(kSpeechPoll);
  }
}

bool PracticeSpeech::speaking() {
  auto slot = slot_.lock();
  // A client that has exited still counts as speaking until the watcher's next poll clears it; a
  // failed lock counts as silent.
  return slot && (*slot)->pid > 0;
}

PracticeSpeech& practice_speech() {
  // Never destroyed: a watcher may still poll it while the process exits.
  static PracticeSpeech* speech = new PracticeSpeech();
  return *speech;
}

Result<void> practice_voice_speak(std::string_view text, const BlockingRunner& run_blocking) {
  return practice_speech().speak(text, run_blocking);
}

void stop_practice_speech() { practice_speech().stop(); }

void reap_speech_child(std::uint64_t generation) { practice_speech().reap(generation); }

}  // namespace bv::practice
