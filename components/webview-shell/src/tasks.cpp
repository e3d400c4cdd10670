#include "webview-shell/tasks.hpp"

#include "base/panic.hpp"
#include "base/thread.hpp"

namespace bv::webview_shell {

TaskRuntime::TaskRuntime(TaskRuntimeOptions options) {
  async_.name = "async-worker";
  async_.limit = options.workers == 0 ? 1 : options.workers;
  blocking_.name = "blocking-pool";
  blocking_.limit = options.max_blocking == 0 ? 1 : options.max_blocking;
  std::lock_guard lock(async_.mutex);
  for (std::size_t i = 0; i < async_.limit; ++i)
    async_.threads.push_back(bv::spawn_named(async_.name, [this] { run_worker(async_); }));
}

TaskRuntime::~TaskRuntime() {
  // Async tasks may still hand work to the pool, so the workers stop first.
  stop(async_);
  stop(blocking_);
}

void TaskRuntime::spawn(std::function<void()> task) { push(async_, std::move(task), false); }

void TaskRuntime::spawn_blocking(std::function<void()> work) { push(blocking_, std::move(work), true); }

std::size_t TaskRuntime::blocking_threads() const {
  std::lock_guard lock(blocking_.mutex);
  return blocking_.threads.size();
}

void TaskRuntime::push(Pool& pool, std::function<void()> job, bool grow) {
  {
    std::lock_guard lock(pool.mutex);
    pool.queue.push_back(std::move(job));
    // A new thread only when every existing one is busy with earlier jobs.
    if (grow && pool.idle < pool.queue.size() && pool.threads.size() < pool.limit)
      pool.threads.push_back(bv::spawn_named(pool.name, [&pool] { run_worker(pool); }));
  }
  pool.ready.notify_one();
}

void TaskRuntime::run_worker(Pool& pool) {
  std::unique_lock lock(pool.mutex);
  while (true) {
    ++pool.idle;
    pool.ready.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
    --pool.idle;
    if (pool.queue.empty()) return;  // stopping and drained
    auto job = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    (void)bv::catch_panic(pool.name, job);
    job = nullptr;  // captured state is released outside the lock
    lock.lock();
  }
}

void TaskRuntime::stop(Pool& pool) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pool.mutex);
    pool.stopping = true;
  }
  pool.ready.notify_all();
  // Threads may still be added while draining (blocking work spawned by a
  // late task), so join until none is left.
  while (true) {
    {
      std::lock_guard lock(pool.mutex);
      threads.swap(pool.threads);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

}  // namespace bv::webview_shell
