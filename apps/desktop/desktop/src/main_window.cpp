// The main window: made in code on the front end's root page, fitted to a
// small screen, restored on request where it was and with its page as it
// was, hidden instead of closed where a tray icon shows (where none shows,
// asking whether to end the session while a capture runs, minimised while a
// remote start is awaited, and quitting when neither holds), quitting on
// Ctrl+Q, and watched for hiding so free heap memory goes back to the system.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/diagnostics.hpp"
#include "desktop/app.hpp"
#include "desktop/live_session.hpp"
#include "desktop/paths.hpp"
#include "desktop/samplers.hpp"
#include "desktop/window_rules.hpp"
#include "internal.hpp"
#include "webview-shell/display.hpp"
// Last: the X11 headers they bring define macros such as None and Bool.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

namespace bv::desktop {

namespace {
enum class MainWindowVisibility { Shown = 0, Hidden = 1, Gone = 2 };
std::mutex g_visibility_mutex;
MainWindowVisibility g_visibility = MainWindowVisibility::Gone;
GtkWindow* g_main = nullptr;
webview_shell::Shell* g_shell = nullptr;
// Where the hidden window was, and where it goes once shown again: GTK lets
// the window manager place a window anew each time it maps.
std::optional<std::pair<int, int>> g_hidden_at;
std::optional<std::pair<int, int>> g_move_when_mapped;

bool capture_active(webview_shell::Shell& shell) { return live_session_runs(shell.state()); }

void set_gone() {
  std::lock_guard lock(g_visibility_mutex);
  g_visibility = MainWindowVisibility::Gone;
}

void on_destroy(GtkWidget*, gpointer) {
  g_main = nullptr;
  g_hidden_at.reset();
  g_move_when_mapped.reset();
  if (!g_shell) return;
  if (auto life = g_shell->state().try_state<WebviewLifecycle>()) life->teardowns.fetch_add(1);
  set_gone();
  if (auto shortcuts = g_shell->state().try_state<LiveShortcuts>()) (void)shortcuts->release_all();
  // Its page will answer no quit request, nor show the question any more,
  // nor stop what it ran. A window that goes with the shell leaves no way
  // out to go on: the exit steps are the program's, not a destructor's.
  if (g_shell->being_destroyed()) return;
  detail::main_window_gone(*g_shell);
  detail::main_page_gone(*g_shell);
}

void hide_main(webview_shell::Shell& shell) {
  if (g_main && gtk_widget_get_visible(GTK_WIDGET(g_main))) {
    int x = 0, y = 0;
    gtk_window_get_position(g_main, &x, &y);
    g_hidden_at = std::pair{x, y};
  }
  shell.hide_window("main");
  note_main_window_visibility(shell);
}

// Raises the window and gives it the focus as the launch that asked for it
// may. On Wayland the compositor lets it with the launcher's activation
// token. An X11 window manager lets a window take the focus at a time later
// than the focused window's last use: the launcher's click where its startup
// id has it, else now, since the launch was the user's; a plain present
// would carry the time of this program's own last event, and be refused
// (the window merely marked urgent).
void take_focus(GtkWindow* window, const LaunchActivation& activation) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    const std::string token(wayland_activation_token(activation.activation_token, activation.startup_id));
    if (!token.empty()) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    gtk_window_present(window);
    return;
  }
  if (GDK_IS_X11_DISPLAY(display)) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    const auto clicked = startup_id_time(activation.startup_id);
    const guint32 time = clicked ? *clicked : gdk ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    // Ends the launcher's busy feedback for this launch.
    if (!activation.startup_id.empty()) gtk_window_set_startup_id(window, activation.startup_id.c_str());
    gtk_window_present_with_time(window, time);
    return;
  }
  gtk_window_present(window);
}

// Shows the window where it was hidden (moved there once it is mapped, since
// the window manager places a window that maps again as it likes), and raises
// and focuses it as the launch that asked for it may; an empty activation is
// the program's own request, made at the user's word.
bool present_main(webview_shell::Shell& shell, const LaunchActivation& activation) {
  GtkWindow* window = shell.native_window("main");
  if (!window) return false;
  if (window == g_main && !gtk_widget_get_visible(GTK_WIDGET(window))) g_move_when_mapped = g_hidden_at;
  g_hidden_at.reset();
  gtk_window_deiconify(window);
  gtk_widget_show_all(GTK_WIDGET(window));
  take_focus(window, activation);
  return true;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  if (g_main && g_move_when_mapped) gtk_window_move(g_main, g_move_when_mapped->first, g_move_when_mapped->second);
  g_move_when_mapped.reset();
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const GdkModifierType mods = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  if (!g_shell || mods != GDK_CONTROL_MASK || gdk_keyval_to_lower(event->keyval) != GDK_KEY_q) return FALSE;
  request_exit(*g_shell, QuitAsks::First);
  return TRUE;
}

// The first close to the tray says so once: the marker is made in the data
// folder beside the event loop, and the notice follows it there.
void explain_close_once(const std::shared_ptr<CloseExplainer>& explainer) {
  if (!explainer) return;
  detail::off_the_loop([marker = explainer->marker] {
    if (mark_close_explained(marker)) show_notice(kTrayNoticeTitle, kTrayNoticeBody);
  });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  if (!g_shell) return FALSE;
  auto& state = g_shell->state();
  auto ready = state.try_state<RemoteStartReady>();
  auto explainer = state.try_state<CloseExplainer>();
  auto notified = state.try_state<HiddenWhileCapturingNotified>();
  bool capturing = live_session_runs(state);
  bool remote = ready && ready->value.load();
  // The program closing its own window lets it go.
  const CloseAction action =
      detail::g_program_closes_main
          ? CloseAction::Close
          : decide_main_close(capturing, remote, detail::tray_icon_shown(), !webview_shell::minimise_limit());
  switch (action) {
    case CloseAction::Close:
      explain_close_once(explainer);
      return FALSE;
    case CloseAction::HideCaptureNotice:
      hide_main(*g_shell);
      if (notified && !notified->value.exchange(true)) show_notice(kCaptureNoticeTitle, kCaptureNoticeBody);
      return TRUE;
    case CloseAction::HideTrayNotice:
      hide_main(*g_shell);
      explain_close_once(explainer);
      return TRUE;
    case CloseAction::Minimise:
      if (g_main) gtk_window_iconify(g_main);
      note_main_window_visibility(*g_shell);
      return TRUE;
    case CloseAction::AskEndSession:
      // The window stays while the page asks "End the session and quit?".
      request_exit(*g_shell, QuitAsks::First);
      return TRUE;
    case CloseAction::Quit:
      if (diagnostics_enabled()) emit_diag("TI-04", {{"close", "quit"}, {"reason", "no_tray"}});
      // The window stays while the page asks what it must (a session whose
      // save is still owed); with nothing to ask the page says so at once.
      request_exit(*g_shell, QuitAsks::First);
      return TRUE;
  }
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer) {
  if (g_shell) note_main_window_visibility(*g_shell);
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
  if (g_shell) note_main_window_visibility(*g_shell);
  return FALSE;
}

std::set<GtkWindow*> toplevels() {
  std::set<GtkWindow*> out;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) out.insert(GTK_WINDOW(l->data));
  g_list_free(list);
  return out;
}

void fit_to_screen(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);  // logical pixels
  auto size = fit_main_window(area.width, area.height);
  if (!size) return;
  gtk_window_resize(window, size->width, size->height);
  gtk_window_move(window, area.x + (area.width - size->width) / 2, area.y + (area.height - size->height) / 2);
}
}  // namespace

namespace detail {
GtkWindow* main_gtk_window() { return g_main; }

namespace {
// The windows that stepped aside for the question, to show again after it.
std::vector<std::string> g_aside;

// Where the desktop keeps no window above others (Wayland: a compositor may
// stack a floating window over the main one whatever the program asks), the
// program's other windows step aside while the question asks.
void step_aside(webview_shell::Shell& shell, std::string_view label) {
  GtkWindow* window = shell.native_window(label);
  if (!window || !gtk_widget_get_visible(GTK_WIDGET(window))) return;
  gtk_widget_hide(GTK_WIDGET(window));
  if (std::find(g_aside.begin(), g_aside.end(), label) == g_aside.end()) g_aside.emplace_back(label);
}

void come_back(webview_shell::Shell& shell) {
  for (const auto& label : std::exchange(g_aside, {}))
    if (GtkWindow* window = shell.native_window(label)) gtk_widget_show(GTK_WIDGET(window));
}
}  // namespace

void keep_main_above_for_question(webview_shell::Shell& shell, bool asking) {
  // The windows come back however the question ends, its window gone too.
  if (!asking) come_back(shell);
  if (!g_main || !shell.has_window("main")) return;
  gtk_window_set_keep_above(g_main, asking);
  if (!asking) return;
  if (webview_shell::keep_above_limit())
    for (const auto& label : shell.window_labels())
      if (label != "main") step_aside(shell, label);
  (void)present_main(shell, {});
  note_main_window_visibility(shell);
}

bool keep_aside_for_question(webview_shell::Shell& shell, std::string_view label) {
  if (!webview_shell::keep_above_limit() || !quit_question_open(shell)) return false;
  step_aside(shell, label);
  return true;
}

bool desktop_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  const char* forced = g_getenv("GTK_THEME");
  const bool dark = desktop_theme_is_dark(prefer_dark, theme ? theme : "", forced ? forced : "");
  g_free(theme);
  return dark;
}

bool window_opens_dark() {
  auto data = app_data_dir_path();
  // Read from the data folder once, at the start; held from then on.
  const ThemeChoice choice = data ? held_theme_choice(*data / kThemeChoiceFile) : ThemeChoice::Desktop;
  return opens_dark(choice, desktop_prefers_dark());
}
}  // namespace detail

Result<void> open_main_window(webview_shell::Shell& shell) {
  g_shell = &shell;
  auto before = toplevels();
  webview_shell::WindowOptions options;
  options.label = "main";
  options.path = "/";
  options.title = std::string(tray_look(live_session_look(shell.state())).title);
  options.width = kMainWidth;
  options.height = kMainHeight;
  // A hidden main window still runs the live session's timers on time.
  options.background_throttling = false;
  // The window opens in the look its page will paint, the program's own
  // choice or else the desktop's, rather than white until the page paints.
  options.background = std::string(window_background(detail::window_opens_dark()));
  if (auto opened = shell.open_window(options); !opened) return opened;
  GtkWindow* window = nullptr;
  for (GtkWindow* w : toplevels()) {
    if (before.contains(w)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (child && WEBKIT_IS_WEB_VIEW(child)) window = w;
  }
  if (!window) return {};  // the shell made it; only the extras below are skipped
  g_main = window;
  GdkGeometry hints{};
  hints.min_width = kMainMinWidth;
  hints.min_height = kMainMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), nullptr);
  // Before the page sees the key: Ctrl+Q quits on every page, loaded or not
  // (a page running a live session asks first).
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  fit_to_screen(window);
  return {};
}

void note_main_window_visibility(webview_shell::Shell& shell) {
  GtkWindow* window = g_main;
  if (!window || !shell.has_window("main")) {
    set_gone();
    return;
  }
  bool hidden = !gtk_widget_get_visible(GTK_WIDGET(window));
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)))
    hidden = hidden || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  bool capturing = capture_active(shell);
  std::lock_guard lock(g_visibility_mutex);
  MainWindowVisibility previous =
      g_visibility == MainWindowVisibility::Gone ? MainWindowVisibility::Shown : g_visibility;
  if (hidden == (previous == MainWindowVisibility::Hidden)) return;
  if (hidden) {
    if (capturing) return;  // seen again once the capture has ended
    spawn_heap_trim();
    g_visibility = MainWindowVisibility::Hidden;
  } else {
    g_visibility = MainWindowVisibility::Shown;
  }
}

void restore_main_window(webview_shell::Shell& shell) {
  if (shell.has_window("main")) {
    (void)present_main(shell, {});
    note_main_window_visibility(shell);
    return;
  }
  (void)open_main_window(shell);
}

Result<void> raise_main_window(webview_shell::Shell& shell) {
  if (!shell.has_window("main")) return {};
  if (!present_main(shell, {})) return fail("the main window could not be shown");
  note_main_window_visibility(shell);
  return {};
}

void focus_main_window(webview_shell::Shell& shell, const std::vector<std::string>& args, const std::string&,
                       const LaunchActivation& activation) {
  if (has_hidden_argument(args)) return;
  if (!shell.has_window("main") && !open_main_window(shell)) return;
  if (!g_main) return;
  (void)present_main(shell, activation);
  note_main_window_visibility(shell);
}

}  // namespace bv::desktop
