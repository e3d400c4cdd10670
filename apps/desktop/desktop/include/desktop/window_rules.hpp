#pragma once
// The rules behind the main window and the tray that need no display: the
// small-screen fit, the close decision, the one-time close notice marker and
// the recording look of the tray icon.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/context.hpp"

namespace bv::desktop {

inline constexpr int kMainWidth = 1280;
inline constexpr int kMainHeight = 800;
inline constexpr int kMainMinWidth = 960;
inline constexpr int kMainMinHeight = 600;

struct LogicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// Whether a GTK theme's name is a dark variant ("Adwaita-dark",
// "Yaru:dark"): the web view reads such a theme as the desktop's dark
// preference, and the page takes its dark look from it.
bool dark_theme_name(std::string_view gtk_theme_name);

// The page's background in the dark or the light look, as "#rrggbb": the
// colour a window opens in before its page paints.
std::string_view window_background(bool dark);

// Whether the desktop asks the web view for dark pages: the toolkit's
// dark preference, a dark theme's name, or a dark variant in GTK_THEME
// ("Adwaita:dark"), which GTK takes over the settings.
bool desktop_theme_is_dark(bool prefer_dark, std::string_view gtk_theme_name, std::string_view gtk_theme_env);

// The look chosen in the program's own settings, kept in the data folder so
// that a window opens in it before its page can say: "light" or "dark" as
// the whole file; no file (or any other content) follows the desktop.
enum class ThemeChoice { Desktop, Light, Dark };
inline constexpr std::string_view kThemeChoiceFile = "window-theme";
ThemeChoice read_theme_choice(const std::filesystem::path& file);
// The choice of that file as last read or kept: the file is read only the
// first time, so a window opened again waits on no disk. Any thread.
ThemeChoice held_theme_choice(const std::filesystem::path& file);
// Desktop removes the file; a choice kept is held for held_theme_choice.
Result<void> keep_theme_choice(const std::filesystem::path& file, ThemeChoice choice);
// The choice a page names ("light", "dark"; none or anything else: the desktop's).
ThemeChoice theme_choice_named(const std::optional<std::string>& name);
bool opens_dark(ThemeChoice choice, bool desktop_dark);

// The size for a monitor of the given logical size, or none when the
// default size fits.
std::optional<LogicalSize> fit_main_window(double logical_width, double logical_height);

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Where a window goes so that its frame (the content and the window
// manager's decorations around it) lies on the work area: its content
// smaller when the frame is larger than the area, though never below the
// minimum, then its frame moved in. The result is the frame's new position
// with the content's new size; none when the frame lies there already.
std::optional<ScreenRect> fit_into_work_area(ScreenRect frame, LogicalSize content, ScreenRect area,
                                             LogicalSize minimum);

enum class CloseAction {
  Close,              // let the window go (the program closing its own); the program goes on
  HideCaptureNotice,  // hide; show the capture notice once per run
  HideTrayNotice,     // hide; show the tray notice once per data folder
  Minimise,           // no tray, a remote start awaited: keep the program running, its window in the task bar
  AskEndSession,      // no tray, a capture runs: the page asks whether to end the session and quit
  Quit,               // no tray: nothing would show the program or quit it, so it ends
};
// tray_shown: a tray icon is on screen to bring the window back and to quit.
// can_minimise: a minimised window is known to stay in the task bar.
CloseAction decide_main_close(bool capturing, bool remote_start_ready, bool tray_shown, bool can_minimise);

// An activation token or startup id another process handed in, as it may be
// spelled (1 to 512 printable ASCII characters, no space), or empty.
std::string activation_id_or_none(std::string_view id);
// The time a startup id carries in its "_TIME<n>" suffix (the launcher's
// click), or none.
std::optional<std::uint32_t> startup_id_time(std::string_view startup_id);
// The token a Wayland window activates with: the launch's activation token,
// else its startup id, which some launchers pass the token in alone.
std::string_view wayland_activation_token(std::string_view activation_token, std::string_view startup_id);

// Creates the marker exclusively; true only when this call created it.
bool mark_close_explained(const std::filesystem::path& marker);

// The window icon with a red dot in a white ring at the bottom right.
WindowIcon recording_icon(const WindowIcon& plain);

// A live session as the tray and the window's title show it: none; its
// capture records and it is transcribed; paused (the capture stays open,
// nothing is transcribed); or every source it captures fails (the sound
// server or the devices are gone), so nothing is recorded.
enum class LiveLook : std::uint8_t { Idle, Recording, Paused, NoSound };

struct TrayLook {
  std::string_view tooltip;
  bool session_items_enabled;
  bool recording_icon;
  std::string_view title;
};
TrayLook tray_look(LiveLook live);

inline constexpr std::string_view kTrayNoticeTitle = "Brisvander is still running";
inline constexpr std::string_view kTrayNoticeBody =
    "It's in the system tray. Click its icon to open it again, or choose Quit there.";
inline constexpr std::string_view kCaptureNoticeTitle = "Brisvander is running in the background";
// Shown only where the tray icon is (HideCaptureNotice); no phone can sign in to end a session.
inline constexpr std::string_view kCaptureNoticeBody = "Capture is on. End the session from the tray.";

}  // namespace bv::desktop
