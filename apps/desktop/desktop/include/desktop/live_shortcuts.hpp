#pragma once
// Live shortcuts: the front end binds its three actions ("screenshot",
// "answer", "click_through") to global key combinations; a press of a bound
// combination reaches the main window as "live-shortcut" with the action.
//
// The map lock is held only to change or read the map, never while the
// global-shortcut service is called or an event is sent.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "dispatch/dispatch.hpp"
#include "records/args.hpp"
#include "webview-shell/global_shortcuts.hpp"

namespace bv::desktop {

inline constexpr std::string_view kShortcutsLockPoisoned = "shortcuts lock poisoned";
inline constexpr std::string_view kNoShortcutServiceText = "global shortcuts are not available";

struct LiveShortcuts {
  // Null: the service desktop_main configured, if any.
  explicit LiveShortcuts(std::shared_ptr<webview_shell::GlobalShortcuts> service = nullptr);

  // Replaces every live shortcut; answers the actions whose keys could not
  // be used, in binding order. An unknown action ends the call with
  // "unknown action {}"; the bindings before it stay in force.
  Result<std::vector<std::string>> set_bindings(const std::vector<records::ShortcutBinding>& bindings);
  // Empties the map and releases every combination of the program.
  Result<void> release_all();
  // Why no keys can ever be bound on this desktop, or none where they can.
  std::optional<std::string> unavailable() const { return service->unavailable_reason(); }

  std::shared_ptr<webview_shell::GlobalShortcuts> service;
  // Combination id to action, for the combinations registered here.
  Guarded<std::map<std::uint32_t, std::string>> actions{"shortcuts"};
};

// The combination of a key text; one without a modifier is refused ("{} has no modifier").
Result<webview_shell::Accelerator> parse_live_shortcut(std::string_view keys);

// Whether the keys can be a live shortcut: a combination with a modifier
// that this program holds already or can take now (the trial is released at once).
bool live_shortcut_is_free(LiveShortcuts& shortcuts, std::string_view keys);

// The service's handler: a press of a bound combination sends its action to
// the main window; releases and unbound combinations send nothing.
void on_live_shortcut(const dispatch::AppHandle& app, const webview_shell::Accelerator& combination,
                      webview_shell::ShortcutState state);

}  // namespace bv::desktop
