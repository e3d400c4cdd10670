#include "webview-shell/display.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

namespace bv::webview_shell {

DisplayKind display_kind() {
  // Set once when the toolkit opens its display; GType checks may run on any thread.
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return DisplayKind::NotOpen;
  if (GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::Wayland;
  if (GDK_IS_X11_DISPLAY(display)) return DisplayKind::X11;
  return DisplayKind::Other;
}

std::string x11_display_name() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return {};
  const char* name = gdk_display_get_name(display);
  return name ? name : "";
}

std::optional<std::string> keep_above_limit() {
  if (display_kind() == DisplayKind::Wayland) return std::string(kWaylandKeepAboveText);
  return std::nullopt;
}

std::optional<std::string> minimise_limit() {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_WAYLAND_DISPLAY(display)) return std::string(kWaylandMinimiseText);
  if (display && GDK_IS_X11_DISPLAY(display) &&
      !gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                           gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN")))
    return std::string(kNoMinimiseText);
  return std::nullopt;
}

}  // namespace bv::webview_shell
