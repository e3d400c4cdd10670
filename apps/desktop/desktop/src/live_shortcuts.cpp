#include "desktop/live_shortcuts.hpp"

#include <mutex>

#include "internal.hpp"
#include "records/events.hpp"

namespace bv::desktop {

namespace {

using webview_shell::Accelerator;
using webview_shell::GlobalShortcuts;

constexpr std::string_view kActions[] = {"screenshot", "answer", "click_through"};

std::mutex g_service_mutex;
std::shared_ptr<GlobalShortcuts> g_service;

}  // namespace

namespace detail {

void configure_global_shortcuts(GlobalShortcuts::Handler handler) {
  auto service = webview_shell::make_session_global_shortcuts(std::move(handler));
  std::lock_guard lock(g_service_mutex);
  g_service = std::move(service);
}

std::shared_ptr<GlobalShortcuts> configured_global_shortcuts() {
  std::lock_guard lock(g_service_mutex);
  return g_service;
}

}  // namespace detail

LiveShortcuts::LiveShortcuts(std::shared_ptr<GlobalShortcuts> s)
    : service(s ? std::move(s) : detail::configured_global_shortcuts()) {
  if (!service) service = webview_shell::make_unavailable_global_shortcuts(std::string(kNoShortcutServiceText));
}

Result<webview_shell::Accelerator> parse_live_shortcut(std::string_view keys) {
  auto parsed = webview_shell::parse_accelerator(keys);
  if (!parsed) return fail(parsed.error());
  if (parsed->modifiers == 0) return fail(std::string(keys) + " has no modifier");
  return parsed;
}

Result<void> LiveShortcuts::release_all() {
  if (auto map = actions.lock()) (*map)->clear();
  return service->unregister_all();
}

Result<std::vector<std::string>> LiveShortcuts::set_bindings(const std::vector<records::ShortcutBinding>& bindings) {
  if (auto released = release_all(); !released) return fail(released.error());
  std::vector<std::string> failed;
  for (const auto& binding : bindings) {
    bool known = false;
    for (auto action : kActions) known = known || binding.action == action;
    if (!known) return fail("unknown action " + binding.action);
    auto combination = parse_live_shortcut(binding.keys);
    if (!combination || !service->register_shortcut(*combination)) {
      failed.push_back(binding.action);
      continue;
    }
    auto map = actions.lock();
    if (!map) return fail(std::string(kShortcutsLockPoisoned));
    (**map)[combination->id()] = binding.action;
  }
  return failed;
}

bool live_shortcut_is_free(LiveShortcuts& shortcuts, std::string_view keys) {
  auto combination = parse_live_shortcut(keys);
  if (!combination) return false;
  if (shortcuts.service->is_registered(*combination)) return true;
  if (!shortcuts.service->register_shortcut(*combination)) return false;
  return shortcuts.service->unregister_shortcut(*combination).has_value();
}

void on_live_shortcut(const dispatch::AppHandle& app, const Accelerator& combination,
                      webview_shell::ShortcutState state) {
  if (state != webview_shell::ShortcutState::Pressed) return;
  auto shortcuts = app.state().try_state<LiveShortcuts>();
  if (!shortcuts || !app.shell()) return;
  std::string action;
  {
    auto map = shortcuts->actions.lock();
    if (!map) return;
    auto it = (*map)->find(combination.id());
    if (it == (*map)->end()) return;
    action = it->second;
  }
  app.shell()->emit_to("main", records::event::kLiveShortcut, webview_shell::json_quote(action));
}

}  // namespace bv::desktop
