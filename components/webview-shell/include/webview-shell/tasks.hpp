#pragma once
// The asynchronous task runtime: a fixed set of worker threads for tasks, a
// blocking pool that grows on demand (up to a limit) for work that waits on
// files, other programs or the desktop's services, and bounded lanes, each of
// its own threads, for work that waits on one thing that may stop answering
// for good. Every task body runs inside the panic boundary: a panic is
// recorded and ends only that task.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace bv::webview_shell {

struct TaskRuntimeOptions {
  std::size_t workers = 4;         // async worker threads, started at once
  std::size_t max_blocking = 32;   // blocking threads, started when needed
};

class TaskRuntime {
 public:
  explicit TaskRuntime(TaskRuntimeOptions options = {});
  // Runs what is already queued, then joins every thread.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues a task for the async workers. Never blocks. Any thread.
  void spawn(std::function<void()> task);

  // Queues blocking work for the blocking pool. Never blocks. Any thread.
  void spawn_blocking(std::function<void()> work);

  // Runs work on the blocking pool, then hands its result to `then` as a new
  // task on the async workers; no async worker waits meanwhile. A panic in
  // work is recorded and `then` is not called.
  template <typename Work, typename Then>
  void spawn_blocking_then(Work work, Then then) {
    spawn_blocking([this, work = std::move(work), then = std::move(then)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        work();
        spawn(std::move(then));
      } else {
        auto value = std::make_shared<std::invoke_result_t<Work&>>(work());
        spawn([then = std::move(then), value]() mutable { then(std::move(*value)); });
      }
    });
  }

  // Runs work on the lane of that name, made at its first use with that
  // use's limit: threads of its own, for work that waits on one thing that
  // may stop answering (a drive, or a lock held across its writes), so that
  // however much of it hangs, the workers and the pool other work needs stay
  // free. Each piece gets a thread at once, never waiting behind another;
  // with `limit` pieces out (or the runtime ending), the work is refused:
  // false, and nothing is queued. Never blocks. Any thread.
  bool try_spawn_on_lane(std::string_view lane, std::size_t limit, std::function<void()> work);

  std::size_t blocking_threads() const;
  std::size_t lane_threads(std::string_view lane) const;

 private:
  struct Pool {
    std::string name;
    std::size_t limit = 0;
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    std::size_t out = 0;  // jobs queued or running
    bool stopping = false;
  };
  static void run_worker(Pool& pool);
  static void push(Pool& pool, std::function<void()> job, bool grow);
  // A lane's push: false, and nothing queued, when `limit` jobs are out or
  // the pool stops.
  static bool try_push(Pool& pool, std::function<void()> job);
  static void stop(Pool& pool);
  Pool* lane(std::string_view name, std::size_t limit);

  Pool async_;
  Pool blocking_;
  mutable std::mutex lanes_mutex_;
  std::map<std::string, std::unique_ptr<Pool>, std::less<>> lanes_;
  bool lanes_stopping_ = false;
};

}  // namespace bv::webview_shell
