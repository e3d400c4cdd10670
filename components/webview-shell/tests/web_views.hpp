#pragma once
// What a test can ask of a window's web view and its web process.
#include <webkit2/webkit2.h>

#include <chrono>
#include <string_view>

#include "webview-shell/shell.hpp"

namespace bv::webview_shell::testing {

// Counts into *ended each time the view's web process ends.
inline void count_process_ends(WebKitWebView* view, int* ended) {
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer count) {
                     ++*static_cast<int*>(count);
                   }),
                   ended);
}

// Waits until the view's page has loaded and set its title to this.
inline bool wait_for_title(Shell& shell, WebKitWebView* view, std::string_view title,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return shell.run_until(
      [&] {
        const char* now = webkit_web_view_get_title(view);
        return !webkit_web_view_is_loading(view) && now && std::string_view(now) == title;
      },
      limit);
}

// Whether the view's setting for this engine feature is on.
inline bool feature_enabled(WebKitWebView* view, std::string_view id) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool enabled = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    if (id == webkit_feature_get_identifier(f)) enabled = webkit_settings_get_feature_enabled(settings, f);
  }
  webkit_feature_list_unref(features);
  return enabled;
}

// The features that slow a hidden page's timers and animations.
inline constexpr std::string_view kBackgroundThrottlingFeatures[] = {
    "HiddenPageDOMTimerThrottling", "HiddenPageCSSAnimationSuspension", "DOMTimersThrottling"};

// A script runs to its end in the view's page: its web process is alive.
inline bool page_answers(Shell& shell, WebKitWebView* view) {
  struct Wait {
    bool done = false;
    bool ok = false;
  } wait;
  webkit_web_view_evaluate_javascript(
      view, "1 + 1", -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        w->ok = value && jsc_value_to_int32(value) == 2;
        if (value) g_object_unref(value);
        w->done = true;
      },
      &wait);
  return shell.run_until([&] { return wait.done; }, std::chrono::seconds(30)) && wait.ok;
}

}  // namespace bv::webview_shell::testing
