// The hidden text-recognition reader window: when it opens and closes.
#include "desktop/kept_ocr_window.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/diagnostics.hpp"
#include "base/panic.hpp"
#include "desktop/paths.hpp"
#include "desktop/power.hpp"
#include "internal.hpp"
#include "local-retrieval/kept_ocr/queue.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/kept_ocr.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::desktop {

namespace lr = local_retrieval;
using dispatch::AppHandle;
using retrieval::OcrWindow;
using retrieval::RetrievalState;

webview_shell::WindowOptions kept_ocr_window_options() {
  webview_shell::WindowOptions options;
  options.label = std::string(kKeptOcrWindowLabel);
  options.path = std::string(kKeptOcrPagePath);
  options.title = std::string(kKeptOcrWindowTitle);
  options.width = 320;
  options.height = 240;
  options.visible = false;
  options.focusable = false;
  options.in_taskbar = false;
  options.background_throttling = false;
  return options;
}

bool kept_ocr_activity_stale(std::optional<Instant> last_activity, Instant now) {
  if (!last_activity || *last_activity > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last_activity) >= kKeptOcrStaleAfter;
}

KeptOcrAction decide_kept_ocr_reader(const KeptOcrFacts& f) {
  if (f.exists) return f.stand_down || f.stale ? KeptOcrAction::Close : KeptOcrAction::Nothing;
  const bool open = !f.stand_down && f.pending;
  if (f.stale) return open ? KeptOcrAction::ForgetAndOpen : KeptOcrAction::ForgetActivity;
  return open ? KeptOcrAction::Open : KeptOcrAction::Nothing;
}

namespace {

// What one decision works on; the window state is held for its length.
struct Reader {
  std::shared_ptr<OcrWindow> window;
  std::shared_ptr<RetrievalState> state;
  webview_shell::Shell* shell = nullptr;
  std::function<bool()> on_low_battery;
  lr::IndexRunEnv env;
};

std::optional<Reader> reader_of(const AppHandle& app) {
  Reader r{app.state().try_state<OcrWindow>(), app.state().try_state<RetrievalState>(), app.shell(), {}, {}};
  if (!r.window || !r.state) return std::nullopt;
  if (auto services = retrieval::folder_services(app)) r.env = services->run_env;
  auto probes = app.state().try_state<KeptOcrReaderProbes>();
  if (probes && probes->on_low_battery) {
    r.on_low_battery = probes->on_low_battery;
  } else {
    r.on_low_battery = [] { return on_low_battery(); };
  }
  return r;
}

bool window_exists(const Reader& r) { return r.shell && r.shell->has_window(kKeptOcrWindowLabel); }

// A waiting file whose drive is away or not answering is no work for now:
// the reader would find nothing to read and be asked again at once.
bool work_pending(const Reader& r) {
  auto waiting = lr::ocr_waiting_in_reach(r.state->local_index, r.env);
  if (waiting && *waiting) return true;
  if (!retrieval::ocr_version_unchecked(*r.window, r.window->version)) return false;
  auto index = r.state->local_index.lock();
  if (!index) return false;
  auto read = lr::store_any_ocr_read(**index);
  return read && *read;
}

void close_reader(const Reader& r) {
  {
    std::lock_guard open(r.window->open_lock);
    if (r.shell) (void)r.shell->request_window(kKeptOcrWindowLabel, webview_shell::WindowRequest::Close);
  }
  retrieval::forget_reader_activity(*r.window);
}

void build_reader(const Reader& r) {
  auto built = r.shell ? r.shell->open_window(kept_ocr_window_options())
                       : Result<void>(fail("no window shell"));
  if (built) {
    retrieval::record_reader_activity(*r.window);
  } else if (diagnostics_enabled()) {
    const std::string line = fmt::format("[OC-01] {}\n", built.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace

void open_kept_ocr_reader_window(const AppHandle& app) {
  auto r = reader_of(app);
  if (!r) return;
  std::unique_lock open(r->window->open_lock);
  KeptOcrFacts facts;
  facts.exists = window_exists(*r);
  facts.stand_down = retrieval::live_session_active(app) || r->on_low_battery();
  facts.pending = !facts.stand_down && !facts.exists && work_pending(*r);
  facts.stale = kept_ocr_activity_stale(retrieval::reader_last_activity(*r->window), r->window->clock.now());
  switch (decide_kept_ocr_reader(facts)) {
    case KeptOcrAction::Open:
      build_reader(*r);
      break;
    case KeptOcrAction::Close:
      open.unlock();
      close_reader(*r);
      break;
    case KeptOcrAction::ForgetActivity:
      retrieval::forget_reader_activity(*r->window);
      break;
    case KeptOcrAction::ForgetAndOpen:
      retrieval::forget_reader_activity(*r->window);
      build_reader(*r);
      break;
    case KeptOcrAction::Nothing: break;
  }
}

void close_kept_ocr_reader_window(const AppHandle& app) {
  if (auto r = reader_of(app)) close_reader(*r);
}

bool kept_ocr_work_pending(const AppHandle& app) {
  auto r = reader_of(app);
  return r && work_pending(*r);
}

bool kept_ocr_reader_idle(const AppHandle& app) {
  auto r = reader_of(app);
  if (!r) return true;
  retrieval::record_reader_activity(*r->window);
  {
    std::lock_guard open(r->window->open_lock);
    if (!retrieval::live_session_active(app) && !r->on_low_battery() && work_pending(*r)) return false;
  }
  spawn_unnamed("kept-ocr reader close", [app, keep = r->window] { close_kept_ocr_reader_window(app); });
  return true;
}

void spawn_kept_ocr_reader(const AppHandle& app) {
  // The reader's state is held from the start, so it outlives the evaluation.
  spawn_unnamed("kept-ocr reader", [app, keep = app.state().try_state<OcrWindow>()] {
    open_kept_ocr_reader_window(app);
  });
}

std::function<void()> kept_ocr_reader_follows_session(const AppHandle& app) {
  return [app] { detail::off_the_loop([app] { spawn_kept_ocr_reader(app); }); };
}

void run_kept_ocr_reader_loop(const AppHandle& app, std::chrono::nanoseconds period, Sleeper& sleeper,
                              const std::atomic<bool>& stop) {
  while (!stop) {
    (void)catch_panic("kept-ocr reader loop", [&] { open_kept_ocr_reader_window(app); });
    if (stop) break;
    sleeper.sleep_for(period);
  }
}

void spawn_kept_ocr_reader_loop(const AppHandle& app) {
  static const std::atomic<bool> never{false};
  spawn_unnamed("kept-ocr reader loop",
                [app] { run_kept_ocr_reader_loop(app, kKeptOcrLoopPeriod, system_sleeper(), never); });
}

}  // namespace bv::desktop
