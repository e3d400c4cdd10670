#include "webview-shell/tasks.hpp"

#include <system_error>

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
  // Async tasks may still hand work to the lanes and the pool, so the
  // workers stop first; lane work may hand work to the pool.
  stop(async_);
  std::vector<Pool*> lanes;
  {
    std::lock_guard lock(lanes_mutex_);
    lanes_stopping_ = true;
    for (auto& [_, pool] : lanes_) lanes.push_back(pool.get());
  }
  for (Pool* pool : lanes) stop(*pool);
  stop(blocking_);
}

void TaskRuntime::spawn(std::function<void()> task) { push(async_, std::move(task), false); }

void TaskRuntime::spawn_blocking(std::function<void()> work) { push(blocking_, std::move(work), true); }

bool TaskRuntime::try_spawn_on_lane(std::string_view name, std::size_t limit, std::function<void()> work) {
  Pool* pool = lane(name, limit);
  return pool && try_push(*pool, std::move(work));
}

TaskRuntime::Pool* TaskRuntime::lane(std::string_view name, std::size_t limit) {
  std::lock_guard lock(lanes_mutex_);
  if (lanes_stopping_) return nullptr;
  auto it = lanes_.find(name);
  if (it == lanes_.end()) {
    auto pool = std::make_unique<Pool>();
    pool->name = std::string(name);
    pool->limit = limit == 0 ? 1 : limit;
    it = lanes_.emplace(std::string(name), std::move(pool)).first;
  }
  return it->second.get();
}

std::size_t TaskRuntime::blocking_threads() const {
  std::lock_guard lock(blocking_.mutex);
  return blocking_.threads.size();
}

std::size_t TaskRuntime::lane_threads(std::string_view name) const {
  const Pool* pool = nullptr;
  {
    std::lock_guard lock(lanes_mutex_);
    auto it = lanes_.find(name);
    if (it == lanes_.end()) return 0;
    pool = it->second.get();
  }
  std::lock_guard lock(pool->mutex);
  return pool->threads.size();
}

bool TaskRuntime::try_push(Pool& pool, std::function<void()> job) {
  {
    std::lock_guard lock(pool.mutex);
    if (pool.stopping || pool.out >= pool.limit) return false;
    // Fewer jobs out than the limit: a thread is idle or can be started.
    if (pool.idle <= pool.queue.size()) {
      try {
        pool.threads.push_back(bv::spawn_named(pool.name, [&pool] { run_worker(pool); }));
      } catch (const std::system_error&) {
        return false;  // no thread to run it: refused like a full lane
      }
    }
    ++pool.out;
    pool.queue.push_back(std::move(job));
  }
  pool.ready.notify_one();
  return true;
}

void TaskRuntime::push(Pool& pool, std::function<void()> job, bool grow) {
  {
    std::lock_guard lock(pool.mutex);
    ++pool.out;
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
    --pool.out;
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
