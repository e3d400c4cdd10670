// The "model-prefetch" thread and the model commands' bodies.
#include <system_error>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "retrieval/models.hpp"

namespace bv::retrieval {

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
    // An entry without pins can never arrive; the models after it still can.
    if (!spec.pinned()) continue;
    if (spec.index == ModelId::AnswerCheck && !registry.wanted(ModelId::AnswerCheck)) continue;
    while (live_session_active && live_session_active()) services->sleeper->sleep_for(kLiveSessionPoll);
    if (!ensure_model_files(app, spec)) return;  // the registry holds the failure
  }
}

void start_model_prefetch(const std::shared_ptr<ModelPrefetch>& prefetch, const AppHandle& app,
                          LiveSessionActive live_session_active) {
  if (prefetch->running.exchange(true)) return;
  if (!live_session_active) live_session_active = [app] { return retrieval::live_session_active(app); };
  try {
    spawn_named("model-prefetch", [prefetch, app, live = std::move(live_session_active)] {
      run_model_prefetch(*prefetch, [&] { prefetch_models(app, live); });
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

}  // namespace bv::retrieval
