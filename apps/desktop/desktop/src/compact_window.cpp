#include "desktop/compact_window.hpp"

#include <functional>
#include <string>

#include "desktop/samplers.hpp"
#include "internal.hpp"
#include "records/events.hpp"
#include "webview-shell/display.hpp"

namespace bv::desktop {

namespace {

using dispatch::AppHandle;
using webview_shell::Shell;
using webview_shell::WindowRequest;

// Events through the shell, to the windows the event's target names.
class ShellEventSink final : public records::EventSink {
 public:
  explicit ShellEventSink(Shell* shell) : shell_(shell) {}
  Result<void> deliver(std::string_view event_name, records::EventTarget target, std::string payload_json) override {
    if (!shell_) return fail(std::string(kCompactNoShellText));
    switch (target) {
      case records::EventTarget::AllWindows:
        shell_->emit(event_name, std::move(payload_json));
        break;
      case records::EventTarget::MainWindow:
        shell_->emit_to("main", event_name, std::move(payload_json));
        break;
      case records::EventTarget::CompactWindow:
        shell_->emit_to(kCompactWindowLabel, event_name, std::move(payload_json));
        break;
    }
    return {};
  }

 private:
  Shell* shell_;
};

template <class P>
Result<void> emit_to_compact(const AppHandle& app, std::string_view event_name, const P& payload) {
  ShellEventSink sink(app.shell());
  return records::emit_event(sink, event_name, payload);
}

// Runs fn as one task on the event loop; without a shell there are no
// windows, and fn runs where it is.
Result<void> on_loop(const AppHandle& app, const std::function<Result<void>()>& fn) {
  if (Shell* shell = app.shell()) return shell->call_on_loop(fn);
  return fn();
}

bool compact_exists(const AppHandle& app) {
  Shell* shell = app.shell();
  return shell && shell->has_window(kCompactWindowLabel);
}

Result<void> request(const AppHandle& app, WindowRequest what) {
  return app.shell()->request_window(kCompactWindowLabel, what);
}

// The flags with the lock held only while they are copied.
Result<CompactWindowFlags> read_flags(CompactWindowState& state) {
  auto flags = state.flags.lock();
  if (!flags) return fail(std::string(kCompactLockPoisoned));
  return **flags;
}

// Runs fn once the view is finalized and what its teardown queued has run.
// The window's own destroy handlers run before GTK destroys the view inside
// it, so what the view held was not yet freed there.
void after_view_freed(WebKitWebView* view, const std::function<void()>& fn) {
  if (!fn) return;
  g_object_weak_ref(
      G_OBJECT(view),
      +[](gpointer data, GObject*) {
        g_idle_add_full(
            G_PRIORITY_LOW,
            +[](gpointer f) -> gboolean {
              (*static_cast<std::function<void()>*>(f))();
              return G_SOURCE_REMOVE;
            },
            data, +[](gpointer f) { delete static_cast<std::function<void()>*>(f); });
      },
      new std::function<void()>(fn));
}

}  // namespace

webview_shell::WindowOptions compact_window_options() {
  webview_shell::WindowOptions o;
  o.label = std::string(kCompactWindowLabel);
  o.path = "/live/compact";
  o.title = "Brisvander: answers";
  o.width = 420;
  o.height = 560;
  o.min_width = 320;
  o.min_height = 360;
  o.resizable = true;
  o.keep_above = false;
  // Its page runs in the main window's web process: a second process would
  // cost about as much again as the small page itself while a session runs.
  o.web_process_of = "main";
  o.background = std::string(window_background(detail::window_opens_dark()));
  return o;
}

Result<CompactWindowFlags> read_compact_window_flags(CompactWindowState& state) { return read_flags(state); }

Result<void> apply_compact_window_flags(const AppHandle& app, CompactWindowState& state, bool on_top,
                                        bool click_through) {
  return on_loop(app, [&]() -> Result<void> {
    {
      auto flags = state.flags.lock();
      if (!flags) return fail(std::string(kCompactLockPoisoned));
      **flags = CompactWindowFlags{on_top, click_through};
    }
    if (!compact_exists(app)) return {};
    if (auto shaped = app.shell()->set_ignore_cursor_events(kCompactWindowLabel, click_through); !shaped)
      return shaped;
    return emit_to_compact(app, records::event::kLiveCompactClickThrough, click_through);
  });
}

Result<void> open_compact_window(const AppHandle& app, CompactWindowState& state) {
  if (!app.shell()) return fail(std::string(kCompactNoShellText));
  // The check and the build are one loop task: two opens at once see one window.
  return on_loop(app, [&]() -> Result<void> {
    if (compact_exists(app)) {
      // Where nothing keeps the question above it, the window waits until
      // the question is over.
      if (detail::keep_aside_for_question(*app.shell(), kCompactWindowLabel)) return {};
      // The main window's quit question keeps the focus while it is asked.
      const bool question = detail::quit_question_open(*app.shell());
      for (auto what : {WindowRequest::Unminimize, WindowRequest::Show, WindowRequest::Focus}) {
        if (what == WindowRequest::Focus && question) continue;
        if (auto done = request(app, what); !done) return done;
      }
      return {};
    }
    if (auto reset = apply_compact_window_flags(app, state, false, false); !reset) return reset;
    const webview_shell::WindowOptions options = compact_window_options();
    if (auto opened = app.shell()->open_window(options); !opened) return opened;
    GtkWindow* window = app.shell()->native_window(kCompactWindowLabel);
    detail::keep_on_work_area(window, {options.min_width, options.min_height});
    if (WebKitWebView* view = app.shell()->web_view(kCompactWindowLabel)) after_view_freed(view, state.page_freed);
    (void)detail::keep_aside_for_question(*app.shell(), kCompactWindowLabel);
    return {};
  });
}

Result<void> close_compact_window(const AppHandle& app, CompactWindowState& state) {
  // A poisoned flags lock would fail the reset below; nothing is dropped then.
  if (state.flags.poisoned()) return fail(std::string(kCompactLockPoisoned));
  {
    auto update = state.last_update.lock();
    if (!update) return fail(std::string(kCompactLockPoisoned));
    (*update)->reset();
  }
  return on_loop(app, [&]() -> Result<void> {
    if (auto reset = apply_compact_window_flags(app, state, false, false); !reset) return reset;
    if (!compact_exists(app)) return {};
    return request(app, WindowRequest::Close);
  });
}

Result<records::Json> compact_window_state(CompactWindowState& state) {
  auto update = state.last_update.lock();
  if (!update) return fail(std::string(kCompactLockPoisoned));
  return (*update)->value_or(records::Json());
}

Result<void> update_compact_window(const AppHandle& app, CompactWindowState& state, const records::Json& update) {
  {
    auto stored = state.last_update.lock();
    if (!stored) return fail(std::string(kCompactLockPoisoned));
    **stored = update;
  }
  if (!compact_exists(app)) return {};
  return emit_to_compact(app, records::event::kLiveCompactState, update);
}

Result<void> set_compact_window_on_top(const AppHandle& app, CompactWindowState& state, bool on_top) {
  // Where no window stays on top, none is said to: click-through, which
  // needs it, then never turns on, and the window always takes clicks.
  if (auto limit = webview_shell::keep_above_limit(); limit && on_top) return fail(*limit);
  return on_loop(app, [&]() -> Result<void> {
    auto old = read_flags(state);
    if (!old) return fail(old.error());
    if (compact_exists(app)) {
      if (auto above = app.shell()->set_keep_above(kCompactWindowLabel, on_top); !above) return above;
    }
    // Turning "on top" off also turns click-through off.
    return apply_compact_window_flags(app, state, on_top, old->click_through && on_top);
  });
}

Result<bool> set_compact_window_click_through(const AppHandle& app, CompactWindowState& state,
                                              std::optional<bool> on) {
  bool answer = false;
  auto done = on_loop(app, [&]() -> Result<void> {
    if (!compact_exists(app)) return {};
    auto old = read_flags(state);
    if (!old) return fail(old.error());
    bool wanted = on.value_or(!old->click_through);
    bool next = old->on_top && wanted;
    if (auto applied = apply_compact_window_flags(app, state, old->on_top, next); !applied) return applied;
    answer = next;
    return {};
  });
  if (!done) return fail(done.error());
  return answer;
}

}  // namespace bv::desktop
