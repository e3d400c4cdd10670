// Keeps a newly shown window on its monitor's work area: a window manager
// may place a window partly off the screen or under a panel, and one taller
// than a small screen fits nowhere.
#include <gtk/gtk.h>

#include <algorithm>

#include "desktop/window_rules.hpp"
#include "internal.hpp"
// Last: the X11 headers it brings define macros such as None and Bool.
#include <gdk/gdkx.h>

namespace bv::desktop::detail {

namespace {

constexpr const char* kMinimumKey = "bv-work-area-minimum";

// Once, when the window manager has shown the window where it placed it.
gboolean on_placed(GtkWidget* widget, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_placed), nullptr);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const auto* minimum = static_cast<const LogicalSize*>(g_object_get_data(G_OBJECT(widget), kMinimumKey));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk) : nullptr;
  if (!monitor || !minimum) return FALSE;
  GdkRectangle area{}, frame{};
  gdk_monitor_get_workarea(monitor, &area);
  gdk_window_get_frame_extents(gdk, &frame);  // the decorations included, in root coordinates
  GtkWindow* window = GTK_WINDOW(widget);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  auto fitted = fit_into_work_area({frame.x, frame.y, frame.width, frame.height}, {width, height},
                                   {area.x, area.y, area.width, area.height}, *minimum);
  if (!fitted) return FALSE;
  if (fitted->width != width || fitted->height != height) gtk_window_resize(window, fitted->width, fitted->height);
  gtk_window_move(window, fitted->x, fitted->y);
  return FALSE;
}

}  // namespace

void keep_on_work_area(GtkWindow* window, LogicalSize minimum) {
  // Elsewhere the compositor places windows, and keeps them on the screen.
  if (!window || !GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) return;
  g_object_set_data_full(G_OBJECT(window), kMinimumKey, new LogicalSize(minimum),
                         [](gpointer p) { delete static_cast<LogicalSize*>(p); });
  g_signal_connect(window, "map-event", G_CALLBACK(on_placed), nullptr);
}

}  // namespace bv::desktop::detail
