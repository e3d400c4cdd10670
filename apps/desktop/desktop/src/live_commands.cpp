// The commands of a live session's desktop side: the compact window, the
// live shortcuts, the displays and screenshots, and the privacy and sound
// settings link.
#include <glib.h>

#include <string>
#include <vector>

#include "base/child_environment.hpp"
#include "desktop/app.hpp"
#include "desktop/compact_window.hpp"
#include "desktop/live_shortcuts.hpp"
#include "desktop/screen_capture.hpp"
#include "internal.hpp"
#include "records/enums.hpp"

namespace bv::desktop::detail {

namespace {

// The sound settings programs, in the order they are tried: the volume
// controls of PulseAudio and PipeWire, GNOME's and KDE's settings.
std::vector<std::vector<std::string>> sound_settings_programs(bool input) {
  return {
      {"pavucontrol", input ? "--tab=4" : "--tab=3"},
      {"gnome-control-center", "sound"},
      {"systemsettings", "kcm_pulseaudio"},
      {"pavucontrol-qt"},
  };
}

// Whether any of them is on the PATH: a desktop without one is offered no way there.
bool sound_settings_installed() {
  for (const auto& program : sound_settings_programs(true)) {
    gchar* found = g_find_program_in_path(program.front().c_str());
    const bool here = found != nullptr;
    g_free(found);
    if (here) return true;
  }
  return false;
}

// The first sound settings program on the PATH, started on its own.
Result<void> open_sound_settings(bool input) {
  for (const auto& program : sound_settings_programs(input)) {
    gchar* found = g_find_program_in_path(program.front().c_str());
    if (found == nullptr) continue;
    std::vector<gchar*> argv{found};
    for (std::size_t i = 1; i < program.size(); ++i) argv.push_back(const_cast<gchar*>(program[i].c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    ChildEnvironment env;
    const bool started = g_spawn_async(nullptr, argv.data(), env.get(), flags, nullptr, nullptr, nullptr, &error);
    g_free(found);
    if (error != nullptr) g_error_free(error);
    if (started) return {};
  }
  return fail("no sound settings program was found");
}

}  // namespace


using dispatch::Arg;
using dispatch::command;
using dispatch::Handle;
using dispatch::Opt;
using dispatch::RunMode;
using dispatch::State;

void add_live_window_commands(std::vector<dispatch::Command>& table) {
  const State<CompactWindowState> compact{"state"};
  table.push_back(command(
      "live_compact_window_open", RunMode::Async,
      [](AppHandle app, CompactWindowState& state) { return open_compact_window(app, state); }, Handle{}, compact));
  table.push_back(command(
      "live_compact_window_state", RunMode::EventLoop,
      [](CompactWindowState& state) { return compact_window_state(state); }, compact));
  table.push_back(command(
      "live_compact_window_close", RunMode::EventLoop,
      [](AppHandle app, CompactWindowState& state) { return close_compact_window(app, state); }, Handle{}, compact));
  table.push_back(command(
      "live_compact_window_update", RunMode::EventLoop,
      [](AppHandle app, CompactWindowState& state, const records::Json& update) {
        return update_compact_window(app, state, update);
      },
      Handle{}, compact, Arg<records::Json>{"update"}));
  table.push_back(command(
      "live_compact_window_set_on_top", RunMode::EventLoop,
      [](AppHandle app, CompactWindowState& state, bool on_top) {
        return set_compact_window_on_top(app, state, on_top);
      },
      Handle{}, compact, Arg<bool>{"onTop"}));
  table.push_back(command(
      "live_compact_window_set_click_through", RunMode::EventLoop,
      [](AppHandle app, CompactWindowState& state, std::optional<bool> on) {
        return set_compact_window_click_through(app, state, on);
      },
      Handle{}, compact, Opt<bool>{"on"}));

  table.push_back(command(
      "live_shortcuts_set", RunMode::EventLoop,
      [](LiveShortcuts& shortcuts, const std::vector<records::ShortcutBinding>& bindings) {
        return shortcuts.set_bindings(bindings);
      },
      State<LiveShortcuts>{"shortcuts"}, Arg<std::vector<records::ShortcutBinding>>{"bindings"}));
  table.push_back(command(
      "live_shortcuts_release", RunMode::EventLoop,
      [](AppHandle app) -> Result<void> {
        auto shortcuts = app.state().try_state<LiveShortcuts>();
        return shortcuts ? shortcuts->release_all() : Result<void>{};
      },
      Handle{}));
  table.push_back(command(
      "live_shortcut_available", RunMode::EventLoop,
      [](AppHandle app, const std::string& keys) {
        auto shortcuts = app.state().try_state<LiveShortcuts>();
        return shortcuts && live_shortcut_is_free(*shortcuts, keys);
      },
      Handle{}, Arg<std::string>{"keys"}));

  table.push_back(command("list_displays", RunMode::Blocking,
                          [] { return enumerate_displays(*screen_capture_service()); }));
  table.push_back(command(
      "capture_screenshot", RunMode::Blocking,
      [](std::optional<std::uint32_t> id, const std::optional<std::string>& join_onto) {
        return capture_display(*screen_capture_service(), id, join_onto);
      },
      Opt<std::uint32_t>{"displayId"}, Opt<std::string>{"joinOnto"}));
  // This platform has no privacy settings page; the sound targets open the
  // desktop's sound settings program, and a desktop without one is told so.
  // The search path's folders are looked in and the program started off the
  // event loop.
  table.push_back(command(
      "open_privacy_settings", RunMode::Blocking,
      [](records::PrivacySettingsTarget target) -> Result<void> {
        if (target == records::PrivacySettingsTarget::SoundInput) return open_sound_settings(true);
        if (target == records::PrivacySettingsTarget::SoundOutput) return open_sound_settings(false);
        return {};
      },
      Arg<records::PrivacySettingsTarget>{"target"}));
  table.push_back(command("sound_settings_available", RunMode::Blocking, [] { return sound_settings_installed(); }));
}

}  // namespace bv::desktop::detail
