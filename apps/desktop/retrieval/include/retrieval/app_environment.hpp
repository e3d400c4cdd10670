#pragma once
// What the retrieval bodies need from the shell, as one small value that
// setup registers: the data and resource folders, the event emission and
// whether a live session runs. Tests register their own with temporary
// folders and a recording emitter.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dispatch/dispatch.hpp"

namespace bv::retrieval {

using AppHandle = dispatch::AppHandle;
// Sends a named event with its JSON payload to every window; errors are dropped.
using EventEmitter = std::function<void(std::string_view event, std::string payload_json)>;
// True while a live session runs.
using LiveSessionActive = std::function<bool()>;

struct AppEnvironment {
  std::optional<std::filesystem::path> data_dir;      // none: the data folder does not resolve
  std::optional<std::filesystem::path> resource_dir;  // none: no resource folder
  EventEmitter emit;
  LiveSessionActive live_session_active;
};

// The registered environment, or null before setup registered one.
std::shared_ptr<AppEnvironment> app_environment(const AppHandle& app);

// The data folder, or "could not resolve app data directory: {}".
Result<std::filesystem::path> resolve_app_data_dir(const AppHandle& app);

// Sends the event through the registered emitter; nothing without one.
void emit_event(const AppHandle& app, std::string_view event, std::string payload_json);

// Whether a live session runs, by the registered callable; false without one.
bool live_session_active(const AppHandle& app);

}  // namespace bv::retrieval
