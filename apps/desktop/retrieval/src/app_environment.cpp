/*
 * Reaches the application's registered environment through the handle's state and answers from it:
 * the data folder, the event sink and whether a live session runs. Without a registered
 * environment the folder lookup fails with a text, an event is dropped silently and no session
 * counts as live.
 */
#include "retrieval/app_environment.hpp"

namespace bv::retrieval {

std::shared_ptr<AppEnvironment> app_environment(const AppHandle& app) {
  return app.state().try_state<AppEnvironment>();
}

Result<std::filesystem::path> resolve_app_data_dir(const AppHandle& app) {
  auto env = app_environment(app);
  if (!env) return fail("could not resolve app data directory: the application environment is not set up");
  if (!env->data_dir) return fail("could not resolve app data directory: no data folder could be found");
  return *env->data_dir;
}

void emit_event(const AppHandle& app, std::string_view event, std::string payload_json) {
  auto env = app_environment(app);
  if (env && env->emit) env->emit(event, std::move(payload_json));
}

bool live_session_active(const AppHandle& app) {
  auto env = app_environment(app);
  return env && env->live_session_active && env->live_session_active();
}

}  // namespace bv::retrieval
