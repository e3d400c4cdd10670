// The event loop's file work, done beside it: one thread takes each job in
// the order it was given, so the window never waits on a disk that does not
// answer (a stopped FUSE daemon, a stalled NFS server), and a later job sees
// what an earlier one did (a live session's pin is set before the reader
// window is decided, and cleared after). The exit waits for what was given,
// at most its bound.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "internal.hpp"

namespace bv::desktop::detail {

namespace {

struct FileWork {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  std::uint64_t given = 0;
  std::uint64_t done = 0;
  bool started = false;
  bool unstartable = false;
};

FileWork& work() {
  static auto* w = new FileWork();  // never destroyed: its thread outlives static teardown
  return *w;
}

void run_jobs(FileWork& w) {
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.changed.wait(lock, [&] { return !w.jobs.empty(); });
    auto job = std::move(w.jobs.front());
    w.jobs.pop_front();
    lock.unlock();
    (void)catch_panic("file-work", job);
    lock.lock();
    ++w.done;
    w.changed.notify_all();
  }
}

}  // namespace

void off_the_loop(std::function<void()> job) {
  FileWork& w = work();
  {
    std::lock_guard lock(w.mutex);
    if (!w.started && !w.unstartable) {
      try {
        bv::spawn_named("file-work", [&w] { run_jobs(w); }).detach();
        w.started = true;
      } catch (const std::system_error&) {
        w.unstartable = true;
      }
    }
    if (w.started) {
      w.jobs.push_back(std::move(job));
      ++w.given;
      w.changed.notify_all();
      return;
    }
  }
  // No thread could be made: the job runs where it was given, as before.
  (void)catch_panic("file-work", job);
}

bool file_work_done(std::chrono::milliseconds limit) {
  FileWork& w = work();
  std::unique_lock lock(w.mutex);
  const std::uint64_t until = w.given;
  return w.changed.wait_for(lock, limit, [&] { return w.done >= until; });
}

}  // namespace bv::desktop::detail
