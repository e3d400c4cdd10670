#pragma once
// The compact live window: a small second window ("live-compact") that shows
// the live answers, can float above other windows and can let clicks pass
// through to the window below. The main window opens and closes it, pushes
// its latest state as an opaque JSON value and switches the two flags; the
// state is kept here so that a freshly loaded compact page can ask for it.
//
// Every body may be called from any thread. Each runs its window checks and
// requests as one task on the event loop, so two calls never interleave
// their requests (two opens at once leave one window). The two locks of the
// state are never held together, nor across a window request or an event.
#include <functional>
#include <optional>
#include <string_view>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "dispatch/dispatch.hpp"
#include "records/json.hpp"
#include "webview-shell/shell.hpp"

namespace bv::desktop {

inline constexpr std::string_view kCompactWindowLabel = "live-compact";
inline constexpr std::string_view kCompactLockPoisoned = "compact window lock poisoned";
inline constexpr std::string_view kCompactNoShellText = "the compact window needs the window shell";

struct CompactWindowFlags {
  bool on_top = false;
  bool click_through = false;  // true only while on_top is true
  bool operator==(const CompactWindowFlags&) const = default;
};

void spawn_heap_trim();  // samplers.hpp, which includes this header through the app's

struct CompactWindowState {
  // The last pushed update, absent until the first one.
  Guarded<std::optional<records::Json>> last_update{"compact window update"};
  Guarded<CompactWindowFlags> flags{"compact window flags"};
  // Runs on the event loop once a closed window's page is freed, however it
  // closed: the program's heap goes back to the system. Tests hand in their own.
  std::function<void()> page_freed = spawn_heap_trim;
};

// The window as it is built: label, page, title, sizes; the rest as the shell has it.
webview_shell::WindowOptions compact_window_options();

// Restores, shows and focuses the window when it exists; otherwise resets
// the flags and builds it. The stored update stays. While the main window
// asks whether to end the session where no window is kept above others
// (Wayland), the window stays hidden until the question is over.
Result<void> open_compact_window(const dispatch::AppHandle& app, CompactWindowState& state);
// Drops the stored update, resets the flags (the window first takes clicks
// again and hears so) and closes the window when it exists.
Result<void> close_compact_window(const dispatch::AppHandle& app, CompactWindowState& state);
// The stored update, or null when there is none.
Result<records::Json> compact_window_state(CompactWindowState& state);
// Stores the update and sends it, unchanged, to the compact window when it exists.
Result<void> update_compact_window(const dispatch::AppHandle& app, CompactWindowState& state,
                                   const records::Json& update);
// Keeps the window above others or not; turning it off also turns
// click-through off. Nothing is stored when the window refuses.
Result<void> set_compact_window_on_top(const dispatch::AppHandle& app, CompactWindowState& state, bool on_top);
// Sets click-through (a toggle when `on` is absent), never while not on top;
// answers the new value, or false with nothing changed when there is no window.
Result<bool> set_compact_window_click_through(const dispatch::AppHandle& app, CompactWindowState& state,
                                              std::optional<bool> on);

// Stores both flags, then makes an open compact window ignore the cursor
// exactly when click_through is set and tells its page.
Result<void> apply_compact_window_flags(const dispatch::AppHandle& app, CompactWindowState& state, bool on_top,
                                        bool click_through);
Result<CompactWindowFlags> read_compact_window_flags(CompactWindowState& state);

}  // namespace bv::desktop
