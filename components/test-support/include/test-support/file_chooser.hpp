#pragma once
// GTK's file chooser as a test finds it on the virtual display.
#include <gtk/gtk.h>

namespace bv::testing {

// The file chooser dialog on screen, if any (the last mapped one).
inline GtkWidget* shown_chooser() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    auto* widget = GTK_WIDGET(w->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget)) found = widget;
  }
  g_list_free(windows);
  return found;
}

}  // namespace bv::testing
