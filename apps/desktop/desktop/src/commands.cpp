// The commands whose bodies live in the shell: crash reports, the power and
// disk-encryption probes, platform information and support, what the desktop
// cannot do, the kept theme, the lean-render flag, the main window's teardown
// count and remote-start readiness.
#include "base/atomic_file.hpp"
#include "base/guarded.hpp"
#include "command_families.hpp"
#include "desktop/app.hpp"
#include "desktop/crash_reports.hpp"
#include "desktop/kept_ocr_window.hpp"
#include "desktop/live_shortcuts.hpp"
#include "desktop/machine.hpp"
#include "desktop/paths.hpp"
#include "desktop/platform.hpp"
#include "desktop/power.hpp"
#include "desktop/render.hpp"
#include "internal.hpp"
#include "webview-shell/display.hpp"

namespace bv::desktop::detail {

using dispatch::Arg;
using dispatch::command;
using dispatch::Handle;
using dispatch::Opt;
using dispatch::RunMode;
using dispatch::State;

std::shared_ptr<const dispatch::CommandTable> app_commands() {
  std::vector<dispatch::Command> table;
  add_kept_commands(table);
  add_account_commands(table);
  add_source_commands(table);
  add_update_commands(table);
  add_ocr_commands(table);
  add_practice_commands(table);
  // The crash records are files in the data folder: read in its lane.
  table.push_back(command(
      "desktop_take_crash_count", RunMode::DataFolder, [](CrashReports& r) { return r.count(); },
      State<CrashReports>{"reports"}));
  table.push_back(command(
      "desktop_take_crash_reports", RunMode::DataFolder, [](CrashReports& r) { return r.take(); },
      State<CrashReports>{"reports"}));
  table.push_back(command("power_low_battery", RunMode::Blocking, [] { return on_low_battery(); }));
  table.push_back(command("disk_encryption_status", RunMode::Blocking, [] { return disk_encryption_state(); }));
  table.push_back(command("desktop_platform_info", RunMode::EventLoop, [] {
    auto profile = current_machine_profile().value_or(MachineProfile{});
    return collect_platform_info({profile.cores, profile.memory_bytes, profile.constrained});
  }));
  table.push_back(command("platform_support", RunMode::EventLoop, [] { return platform_support(); }));
  // What this desktop cannot do, so that the pages offer none of it.
  table.push_back(command(
      "desktop_limits", RunMode::EventLoop,
      [](AppHandle app) {
        records::DesktopLimits limits;
        auto shortcuts = app.state().try_state<LiveShortcuts>();
        limits.shortcuts = shortcuts ? shortcuts->unavailable() : std::optional<std::string>(kNoShortcutServiceText);
        limits.keep_on_top = webview_shell::keep_above_limit();
        return limits;
      },
      Handle{}));
  // The look chosen in Settings, kept where the next start reads it before any page.
  table.push_back(command(
      "desktop_set_theme", RunMode::DataFolder,
      [](const std::optional<std::string>& theme) -> Result<void> {
        auto data = app_data_dir_path();
        if (!data) return fail("no data folder to keep the theme in");
        return keep_theme_choice(*data / kThemeChoiceFile, theme_choice_named(theme));
      },
      Opt<std::string>{"theme"}));
  // In the local index's lane: the decision waits for the reader's open lock
  // and the index, which must never hold up the event loop.
  table.push_back(command(
      "kept_ocr_idle", RunMode::LocalIndex, [](AppHandle app) { return kept_ocr_reader_idle(app); }, Handle{}));
  table.push_back(command(
      "linux_lean_flag", RunMode::DataFolder, [](bool on) { return set_linux_lean_flag(on); }, Arg<bool>{"on"}));
  table.push_back(command(
      "desktop_take_webview_teardowns", RunMode::EventLoop,
      [](WebviewLifecycle& life) { return life.teardowns.exchange(0); }, State<WebviewLifecycle>{"lifecycle"}));
  table.push_back(command(
      "desktop_set_remote_start_ready", RunMode::EventLoop,
      [](RemoteStartReady& ready, bool value) { ready.value = value; }, State<RemoteStartReady>{"ready_state"},
      Arg<bool>{"ready"}));
  // The window's own Quit, the exit the tray's takes but asking first while
  // a live session runs; with a step, the page's word on a quit under way.
  table.push_back(command(
      "desktop_quit", RunMode::EventLoop,
      [](AppHandle app, const std::optional<std::string>& step) -> Result<void> {
        if (!app.shell()) return {};
        if (step) return take_quit_step(*app.shell(), *step);
        request_exit(*app.shell(), QuitAsks::First);
        return {};
      },
      Handle{}, Opt<std::string>{"step"}));
  table.push_back(command(
      "live_shortcut_raise_main", RunMode::EventLoop,
      [](AppHandle app) -> Result<void> {
        if (!app.shell()) return {};
        return raise_main_window(*app.shell());
      },
      Handle{}));
  // The login's autostart entry and the offer's marker are files on the
  // user's disks: read and written in the data folder's lane.
  table.push_back(command(
      "autostart_state", RunMode::DataFolder,
      [](AutostartOffer& offer) {
        std::error_code ec;
        return records::AutostartState{launch_at_login().enabled(), std::filesystem::exists(offer.marker, ec)};
      },
      State<AutostartOffer>{"offer"}));
  table.push_back(command(
      "autostart_set", RunMode::DataFolder,
      [](AutostartOffer& offer, bool enabled) -> Result<records::AutostartState> {
        if (auto set = launch_at_login().set(enabled); !set) return fail(set.error());
        if (auto noted = write_file_atomic(offer.marker, std::string_view("1")); !noted)
          return fail("could not record the start-at-sign-in choice: " + noted.error());
        return records::AutostartState{launch_at_login().enabled(), true};
      },
      State<AutostartOffer>{"offer"}, Arg<bool>{"enabled"}));
  add_live_window_commands(table);
  add_folder_commands(table);
  add_live_session_commands(table);
  return std::make_shared<const dispatch::CommandTable>(std::move(table));
}

}  // namespace bv::desktop::detail
