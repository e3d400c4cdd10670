// SIGTERM, SIGINT and SIGHUP (a log-out, `kill`, Ctrl-C, a closed terminal)
// end the program by the road its tray's Quit takes, so a live session ends
// as End session ends it and the exit steps run, instead of the process
// vanishing where it stands. The handler only writes the signal's number to
// a pipe; a thread of its own asks for the exit and, should the process still
// be there `limit` after the signal or a further signal force it, ends it
// itself: a signal always ends the program, boundedly.
//
// A further signal forces the end only when it is meant to: a second Ctrl-C,
// or any signal a second or more after the first. A session scope sends
// SIGHUP right behind SIGTERM, and a shell passes its hang-up on to its jobs;
// those must not cut the exit steps short.
//
// The program blocks these signals in every thread from the start, so the
// web engine's processes, which inherit the mask, live through a log-out's
// signals to the whole session until the program ends (they end as their
// connection to it closes); the watch's thread alone takes them.
//
// A forced end takes no lock: another thread may hold a stdio stream's lock
// for good (stuck writing to a pipe no one reads), so the line it leaves is
// written with write(2) and the process ends with _exit, with 128 + the
// signal's number, as a shell reports a process a signal ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/thread.hpp"
#include "desktop/app.hpp"
#include "internal.hpp"

namespace bv::desktop {

namespace {

int g_quit_pipe[2] = {-1, -1};

void on_quit_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  (void)!::write(g_quit_pipe[1], &byte, 1);
  errno = saved;
}

sigset_t quit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// The next signal's number, or 0 once the time is up.
int next_signal(int fd, int timeout_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    unsigned char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got == 1 ? byte : 0;
  }
}

[[noreturn]] void force_end(std::string_view line, int signal) {
  detail::write_line_if_writable(line);
  ::_exit(128 + signal);
}

}  // namespace

namespace detail {

void write_line_if_writable(std::string_view line) {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) (void)!::write(STDERR_FILENO, line.data(), line.size());
}

QuitSignals::QuitSignals(int first, std::chrono::steady_clock::time_point at)
    : first_at_(at), interrupts_(first == SIGINT ? 1 : 0) {}

bool QuitSignals::forces(int signal, std::chrono::steady_clock::time_point at) {
  if (signal == SIGINT) ++interrupts_;
  return interrupts_ >= 2 || at - first_at_ >= kDeliberateAfter;
}

void watch_quit_signals(std::function<void(int signal)> ask_exit, std::chrono::milliseconds limit) {
  if (g_quit_pipe[0] >= 0 || ::pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The handler is in place before the watch's thread takes the signals:
  // one that came before waits blocked until then.
  struct sigaction action{};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  spawn_named("quit-signals", [ask_exit = std::move(ask_exit), limit, fd = g_quit_pipe[0]] {
    const sigset_t quit = quit_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
    const int first = next_signal(fd, -1);
    if (first == 0) return;
    const auto first_at = std::chrono::steady_clock::now();
    const auto deadline = first_at + limit;
    ask_exit(first);
    QuitSignals after(first, first_at);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      const int signal = left > 0 ? next_signal(fd, static_cast<int>(std::min<long long>(left, 1 << 30))) : 0;
      if (signal == 0) force_end("Brisvander did not end in time after the signal; it ends now.\n", first);
      if (after.forces(signal, std::chrono::steady_clock::now()))
        force_end("Brisvander ends now, at a second signal, without finishing its exit steps.\n", signal);
    }
  }).detach();
}

}  // namespace detail

void block_quit_signals() {
  const sigset_t quit = quit_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &quit, nullptr);
}

void watch_quit_signals(webview_shell::Shell& shell, std::chrono::milliseconds limit) {
  detail::watch_quit_signals(
      [&shell](int signal) { shell.run_on_main([&shell, signal] { request_exit(shell, QuitAsks::No, signal); }); },
      limit);
}

}  // namespace bv::desktop
