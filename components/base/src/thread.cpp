#include "base/thread.hpp"

#include <pthread.h>

#include <memory>

#include "base/panic.hpp"

namespace bv {

void set_current_thread_name(const std::string& name) {
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_current_thread_name(name);
    (void)catch_panic(name, body);
  });
}

namespace {
struct StackJob {
  std::string name;
  const std::function<void()>* body;
  bool ok = false;
};

void* stack_job_main(void* arg) {
  auto* job = static_cast<StackJob*>(arg);
  set_current_thread_name(job->name);
  job->ok = catch_panic(job->name, *job->body).has_value();
  return nullptr;
}
}  // namespace

bool run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes, const std::function<void()>& body) {
  StackJob job{name, &body};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, stack_job_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(tid, nullptr);
  return job.ok;
}

}  // namespace bv
