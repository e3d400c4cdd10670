#include "desktop/window_rules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "base/atomic_file.hpp"

namespace bv::desktop {

bool dark_theme_name(std::string_view name) {
  for (std::string_view suffix : {std::string_view("-dark"), std::string_view(":dark")}) {
    if (name.size() < suffix.size()) continue;
    const std::string_view end = name.substr(name.size() - suffix.size());
    if (std::equal(end.begin(), end.end(), suffix.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        }))
      return true;
  }
  return false;
}

// The page's --color-bg in its two looks.
std::string_view window_background(bool dark) { return dark ? "#0f1117" : "#ffffff"; }

bool desktop_theme_is_dark(bool prefer_dark, std::string_view gtk_theme_name, std::string_view gtk_theme_env) {
  return prefer_dark || dark_theme_name(gtk_theme_name) || dark_theme_name(gtk_theme_env);
}

ThemeChoice read_theme_choice(const std::filesystem::path& file) {
  auto text = read_file(file, 16);
  if (!text) return ThemeChoice::Desktop;
  return theme_choice_named(*text);
}

namespace {
// The choice as last read or kept, with the file it belongs to, so a window
// opened again reads no disk.
std::mutex g_theme_mutex;
std::optional<std::pair<std::filesystem::path, ThemeChoice>> g_theme;

void hold_theme(const std::filesystem::path& file, ThemeChoice choice) {
  std::lock_guard lock(g_theme_mutex);
  g_theme.emplace(file, choice);
}
}  // namespace

ThemeChoice held_theme_choice(const std::filesystem::path& file) {
  {
    std::lock_guard lock(g_theme_mutex);
    if (g_theme && g_theme->first == file) return g_theme->second;
  }
  const ThemeChoice read = read_theme_choice(file);
  hold_theme(file, read);
  return read;
}

Result<void> keep_theme_choice(const std::filesystem::path& file, ThemeChoice choice) {
  if (choice == ThemeChoice::Desktop) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return fail("the window theme could not be forgotten: " + ec.message());
    hold_theme(file, choice);
    return {};
  }
  if (auto kept = write_file_atomic(file, choice == ThemeChoice::Dark ? "dark" : "light"); !kept) return kept;
  hold_theme(file, choice);
  return {};
}

ThemeChoice theme_choice_named(const std::optional<std::string>& name) {
  if (name == "dark") return ThemeChoice::Dark;
  if (name == "light") return ThemeChoice::Light;
  return ThemeChoice::Desktop;
}

bool opens_dark(ThemeChoice choice, bool desktop_dark) {
  return choice == ThemeChoice::Desktop ? desktop_dark : choice == ThemeChoice::Dark;
}

std::optional<LogicalSize> fit_main_window(double w, double h) {
  if (w >= kMainWidth && h >= kMainHeight) return std::nullopt;
  int tw = std::clamp(static_cast<int>(std::floor(w * 0.95)), kMainMinWidth, kMainWidth);
  int th = std::clamp(static_cast<int>(std::floor(h * 0.95)), kMainMinHeight, kMainHeight);
  return LogicalSize{tw, th};
}

std::optional<ScreenRect> fit_into_work_area(ScreenRect frame, LogicalSize content, ScreenRect area,
                                             LogicalSize minimum) {
  const int extra_w = std::max(0, frame.width - content.width);
  const int extra_h = std::max(0, frame.height - content.height);
  const int width = std::max(minimum.width, std::min(content.width, area.width - extra_w));
  const int height = std::max(minimum.height, std::min(content.height, area.height - extra_h));
  // A frame larger than the area even so keeps its top left corner on it.
  auto inside = [](int at, int size, int start, int length) {
    return std::max(start, std::min(at, start + length - size));
  };
  const int x = inside(frame.x, width + extra_w, area.x, area.width);
  const int y = inside(frame.y, height + extra_h, area.y, area.height);
  if (x == frame.x && y == frame.y && width == content.width && height == content.height) return std::nullopt;
  return ScreenRect{x, y, width, height};
}

CloseAction decide_main_close(bool capturing, bool remote_start_ready, bool tray_shown, bool can_minimise) {
  // Without a tray a hidden window could never be found again. A capture is
  // the user's to end: they are asked, wherever the window could be
  // minimised, since a recording that went on in the task bar without a word
  // would be hidden from them. A remote start alone keeps the program
  // running in the task bar where that can be relied on, otherwise it ends.
  if (!tray_shown) {
    if (capturing) return CloseAction::AskEndSession;
    if (remote_start_ready && can_minimise) return CloseAction::Minimise;
    return CloseAction::Quit;
  }
  // Hidden, not closed: the tray shows it again as it was, its page unloaded
  // by nothing.
  (void)remote_start_ready;
  return capturing ? CloseAction::HideCaptureNotice : CloseAction::HideTrayNotice;
}

std::string activation_id_or_none(std::string_view id) {
  if (id.empty() || id.size() > 512) return {};
  for (char c : id)
    if (c <= ' ' || c > '~') return {};
  return std::string(id);
}

std::optional<std::uint32_t> startup_id_time(std::string_view startup_id) {
  const auto at = startup_id.rfind("_TIME");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = startup_id.substr(at + 5);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string_view wayland_activation_token(std::string_view activation_token, std::string_view startup_id) {
  return activation_token.empty() ? startup_id : activation_token;
}

bool mark_close_explained(const std::filesystem::path& marker) {
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

WindowIcon recording_icon(const WindowIcon& plain) {
  WindowIcon out = plain;
  if (plain.width == 0 || plain.height == 0) return out;
  const float m = static_cast<float>(std::min(plain.width, plain.height));
  const float r = 0.22f * m;
  const float b = std::max(0.04f * m, 1.0f);
  const float cx = static_cast<float>(plain.width) - r - b;
  const float cy = static_cast<float>(plain.height) - r - b;
  for (std::uint32_t y = 0; y < plain.height; ++y)
    for (std::uint32_t x = 0; x < plain.width; ++x) {
      std::size_t at = (std::size_t(y) * plain.width + x) * 4;
      if (at + 4 > out.rgba.size()) continue;
      float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
      float d = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* px = &out.rgba[at];
      if (d <= r) {
        px[0] = 224, px[1] = 36, px[2] = 36, px[3] = 255;
      } else if (d <= r + b) {
        px[0] = 255, px[1] = 255, px[2] = 255, px[3] = 255;
      }
    }
  return out;
}

TrayLook tray_look(LiveLook live) {
  // The capture stays open in each running state, so the icon says so.
  switch (live) {
    case LiveLook::Recording:
      return {"Brisvander: recording", true, true, "Brisvander: recording"};
    case LiveLook::Paused:
      return {"Brisvander: paused", true, true, "Brisvander: paused"};
    case LiveLook::NoSound:
      return {"Brisvander: waiting for sound", true, true, "Brisvander: waiting for sound"};
    case LiveLook::Idle:
      break;
  }
  return {"Brisvander", false, false, "Brisvander"};
}

}  // namespace bv::desktop
