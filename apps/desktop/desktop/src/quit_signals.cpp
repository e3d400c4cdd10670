// SIGTERM, SIGINT and SIGHUP (a log-out, `kill`, Ctrl-C, a closed terminal)
// end the program by the road its tray's Quit takes, so a live session ends
// as End session ends it and the exit steps run, instead of the process vanishing where it stands. The
// handler only writes to a pipe; a thread of its own asks the event loop to
// quit and, should the loop not manage within the limit or a second signal
// come, ends the process itself: a signal always ends it, boundedly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/thread.hpp"
#include "desktop/app.hpp"

namespace bv::desktop {

namespace {

int g_quit_pipe[2] = {-1, -1};

void on_quit_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  (void)!::write(g_quit_pipe[1], &byte, 1);
  errno = saved;
}

bool next_signal(int fd, int timeout_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    unsigned char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1;
  }
}

}  // namespace

void watch_quit_signals(webview_shell::Shell& shell, std::chrono::milliseconds limit) {
  if (g_quit_pipe[0] >= 0 || ::pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  spawn_named("quit-signals", [&shell, limit, fd = g_quit_pipe[0]] {
    if (!next_signal(fd, -1)) return;
    shell.run_on_main([&shell] { request_exit(shell, QuitAsks::No); });
    (void)next_signal(fd, static_cast<int>(limit.count()));
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
  struct sigaction action{};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace bv::desktop
