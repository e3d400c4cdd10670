// The "model-prefetch" thread, the "model-retry" timer that starts it again
// when a failed model's retry time comes, and the model commands' bodies.
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "retrieval/models.hpp"

namespace bv::retrieval {

namespace {

// One pending wake-up at a time, on one thread made on first use that lives
// as long as the process.
class RetryTimer {
 public:
  void schedule(Instant at, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    at_ = at;
    fire_ = std::move(fire);
    if (!started_) {
      try {
        spawn_named("model-retry", [this] { loop(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        fire_ = nullptr;  // nothing retries by itself; callers and the user still can
      }
    }
    changed_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!fire_) {
        changed_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < at_) {
        changed_.wait_until(lock, at_);
        continue;
      }
      auto fire = std::move(fire_);
      fire_ = nullptr;
      lock.unlock();
      (void)catch_panic("model-retry", fire);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  Instant at_{};
  std::function<void()> fire_;
};

// The models a prefetch pass takes, in its order.
bool prefetch_takes(const ModelSpec& spec, const ModelRegistry& registry) {
  if (!spec.pinned()) return false;  // an entry without pins can never arrive
  return spec.index != ModelId::AnswerCheck || registry.wanted(ModelId::AnswerCheck);
}

}  // namespace

void schedule_model_retry(Instant at, std::function<void()> fire) {
  static auto* timer = new RetryTimer();  // never destroyed: its thread outlives static teardown
  timer->schedule(at, std::move(fire));
}

void run_model_prefetch(ModelPrefetch& flags, const std::function<void()>& pass) {
  for (;;) {
    (void)catch_panic("model-prefetch", pass);
    flags.running.exchange(false);
    // Cleared before the rerun flag is read, so a request is either taken
    // here or starts a new thread.
    if (!flags.rerun.exchange(false)) return;
    if (flags.running.exchange(true)) return;  // a newer thread runs the next pass
  }
}

void prefetch_models(const AppHandle& app, const LiveSessionActive& live_session_active) {
  auto services = model_services(app);
  ModelRegistry& registry = *services->registry;
  for (const ModelSpec& spec : services->catalogue) {
    if (registry.entry(spec.index).status == ModelDownloadState::Ready) continue;
    // An entry without pins is passed over; the models after it still can arrive.
    if (!prefetch_takes(spec, registry)) continue;
    // One whose retry time has not come is passed over too, so that each
    // pass tries every model that is due.
    if (services->clock && registry.waiting_to_retry(spec.index, services->clock->now())) continue;
    while (live_session_active && live_session_active()) services->sleeper->sleep_for(kLiveSessionPoll);
    if (!ensure_model_files(app, spec)) return;  // the registry holds the failure
  }
}

std::optional<Instant> next_model_retry(const AppHandle& app) {
  auto services = model_services(app);
  const ModelRegistry& registry = *services->registry;
  std::optional<Instant> next;
  for (const ModelSpec& spec : services->catalogue) {
    if (!prefetch_takes(spec, registry)) continue;
    if (auto due = registry.retry_due(spec.index); due && (!next || *due < *next)) next = due;
  }
  return next;
}

void start_model_prefetch(const std::shared_ptr<ModelPrefetch>& prefetch, const AppHandle& app,
                          LiveSessionActive live_session_active) {
  if (prefetch->running.exchange(true)) return;
  if (!live_session_active) live_session_active = [app] { return retrieval::live_session_active(app); };
  try {
    spawn_named("model-prefetch", [prefetch, app, live = std::move(live_session_active)] {
      run_model_prefetch(*prefetch, [&] { prefetch_models(app, live); });
      // A model left failed is fetched again at its retry time.
      auto services = model_services(app);
      if (!services->retry_timer) return;
      if (auto due = next_model_retry(app))
        services->retry_timer(*due, [prefetch, app, live] { start_model_prefetch(prefetch, app, live); });
    }).detach();
  } catch (const std::system_error&) {
    prefetch->running.exchange(false);
  }
}

records::ModelsState models_state(const AppHandle& app) {
  return records::ModelsState{model_services(app)->registry->snapshot()};
}

void models_prefetch_start(const AppHandle& app, const std::shared_ptr<ModelPrefetch>& prefetch,
                           LiveSessionActive live_session_active) {
  start_model_prefetch(prefetch, app, std::move(live_session_active));
}

void models_download_again(const AppHandle& app, const std::shared_ptr<ModelPrefetch>& prefetch,
                           LiveSessionActive live_session_active) {
  model_services(app)->registry->retry_failed();
  prefetch->rerun.exchange(true);
  start_model_prefetch(prefetch, app, std::move(live_session_active));
}

void models_want_answer_check(const AppHandle& app, const std::shared_ptr<ModelPrefetch>& prefetch,
                              LiveSessionActive live_session_active) {
  model_services(app)->registry->want_model(ModelId::AnswerCheck);
  start_model_prefetch(prefetch, app, std::move(live_session_active));
}

void models_download_beside(const AppHandle& app, ModelId id) {
  const auto services = model_services(app);
  ModelRegistry& registry = *services->registry;
  // An entry without pins can never arrive.
  if (!services->catalogue[static_cast<std::size_t>(id)].pinned()) return;
  // A model being checked is not missing: its check settles it.
  if (const ModelDownloadState s = registry.entry(id).status;
      s == ModelDownloadState::Ready || s == ModelDownloadState::Checking)
    return;
  registry.emit_needed(id);
  auto prefetch = app.state().try_state<ModelPrefetch>();
  if (!prefetch) return;
  // The prefetch takes the answer check only once it is wanted.
  if (id == ModelId::AnswerCheck) registry.want_model(id);
  const Instant now = services->clock ? services->clock->now() : std::chrono::steady_clock::now();
  if (!registry.take_need(id, now)) return;
  // The prefetch gives way to a live session, but a model that session's
  // answers need would then come only after it ended: it downloads now.
  if (live_session_active(app)) {
    std::atomic<bool>& fetching = prefetch->fetching_for_session[static_cast<std::size_t>(id)];
    if (fetching.exchange(true)) return;
    try {
      spawn_named("model-need", [prefetch, app, id, services] {
        const std::size_t slot = static_cast<std::size_t>(id);
        (void)catch_panic("model-need", [&] { (void)ensure_model_files(app, services->catalogue[slot]); });
        prefetch->fetching_for_session[slot].exchange(false);
      }).detach();
    } catch (const std::system_error&) {
      fetching.exchange(false);  // the prefetch takes it once the session ends
    }
    return;
  }
  // A pass under way may have passed the model over before it became due:
  // one more pass after it takes it.
  if (prefetch->running.load()) prefetch->rerun.exchange(true);
  start_model_prefetch(prefetch, app, {});
}

}  // namespace bv::retrieval
