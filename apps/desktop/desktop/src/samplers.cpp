// The memory and resource samplers, the memory elasticity watcher, the heap
// trim and the window leak test.
#include "desktop/samplers.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/diagnostics.hpp"
#include "base/panic.hpp"
#include "desktop/live_session.hpp"
#include "desktop/paths.hpp"
#include "internal.hpp"

namespace bv::desktop {

namespace lr = local_retrieval;
using namespace std::chrono_literals;

namespace {

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Differences of byte counts as floats, so a reading below the other never wraps.
double bytes_difference(std::uint64_t a, std::uint64_t b) { return static_cast<double>(a) - static_cast<double>(b); }

EventEmitter app_emitter(const AppHandle& app) {
  webview_shell::Shell* shell = app.shell();
  return [shell](std::string_view event, std::string payload) {
    if (shell) shell->emit(event, std::move(payload));
  };
}

// The session owner's answer, asked at each turn.
std::function<bool()> live_session_of(const AppHandle& app) { return live_session_runs_question(app.state()); }

// Entry thresholds of levels 1 to 6, in MiB.
constexpr std::array<std::uint64_t, 6> kLevelEntryMiB = {1536, 1024, 800, 600, 400, 150};
constexpr std::uint64_t kStepDownMarginMiB = 250;

}  // namespace

// ---- memory sampler ------------------------------------------------------------

std::string_view ram_class(std::uint64_t total_bytes) {
  const std::uint64_t gib = total_bytes / 1073741824;
  if (gib < 7) return "4gb";
  if (gib < 13) return "8gb";
  if (gib < 25) return "16gb";
  return "32gb_plus";
}

std::optional<records::RssSample> MemorySampler::turn(Instant now, std::optional<std::uint64_t> resident_bytes,
                                                      std::uint8_t level, std::uint64_t total_bytes) {
  if (!resident_bytes) return std::nullopt;
  if (!baseline_at_) {
    baseline_at_ = now;
    baseline_bytes_ = *resident_bytes;
    return std::nullopt;
  }
  records::RssSample sample;
  sample.rss_bytes = *resident_bytes;
  const double hours = seconds_of(now - *baseline_at_) / 3600.0;
  if (hours > 0) sample.growth_bytes_per_hour = bytes_difference(*resident_bytes, baseline_bytes_) / hours;
  sample.state = level;
  sample.ram_class = std::string(ram_class(total_bytes));
  return sample;
}

void sample_memory(const std::atomic<bool>& stop, std::chrono::nanoseconds period, const Clock& clock, Sleeper& sleeper,
                   const ElasticityLevel& level, const MemorySamplerProbes& probes, const EventEmitter& emit) {
  MemorySampler sampler;
  while (!stop.load()) {
    sleeper.sleep_for(period);
    if (stop.load()) return;
    const auto resident = probes.resident_bytes();
    if (!resident) continue;
    if (auto sample = sampler.turn(clock.now(), resident, level.level.load(), probes.total_bytes()))
      emit(records::event::kRssSample, records::to_json(*sample));
  }
}

// ---- memory elasticity -------------------------------------------------------

std::uint8_t elasticity_level_of(std::uint64_t available_bytes) {
  for (std::size_t i = 0; i < kLevelEntryMiB.size(); ++i)
    if (available_bytes >= kLevelEntryMiB[i] * kMiB) return static_cast<std::uint8_t>(i);
  return 6;
}

std::optional<std::uint64_t> step_down_bytes(std::uint8_t level) {
  if (level == 0 || level > kLevelEntryMiB.size()) return std::nullopt;
  return (kLevelEntryMiB[level - 1] + kStepDownMarginMiB) * kMiB;
}

ElasticityStep ElasticityWatcher::idle() {
  ElasticityStep step;
  step.store_level = 0;
  if (shed) step.write_shed = false;
  *this = ElasticityWatcher{};
  return step;
}

ElasticityStep ElasticityWatcher::watch(std::chrono::nanoseconds now, std::uint64_t available_bytes) {
  // A clock that went backwards gives no interval and leaves the slope.
  if (previous && now > previous->at) {
    const double dt = seconds_of(now - previous->at);
    if (dt > 0) slope = 0.7 * slope + 0.3 * bytes_difference(available_bytes, previous->available_bytes) / dt;
  }
  // Where available memory is heading about 6 s ahead when it is falling.
  const double projected =
      std::max(0.0, static_cast<double>(available_bytes) + std::min(slope, 0.0) * kProjectionSeconds);
  // Compared before the conversion, which a figure near 2^64 would overflow.
  const std::uint8_t projected_level = projected >= static_cast<double>(kLevelEntryMiB[0] * kMiB)
                                           ? 0
                                           : elasticity_level_of(static_cast<std::uint64_t>(projected));
  // The projection decides, but runs at most one level ahead of the present.
  const std::uint8_t candidate =
      std::min<std::uint8_t>(static_cast<std::uint8_t>(elasticity_level_of(available_bytes) + 1), projected_level);

  const std::uint8_t old_level = level;
  std::uint8_t next = old_level;
  if (candidate > old_level) {
    next = candidate;
  } else if (candidate < old_level) {
    const bool waited = !changed_at || (now >= *changed_at && now - *changed_at >= kStepDownWait);
    const auto needed = step_down_bytes(old_level);
    if (waited && needed && available_bytes >= *needed) next = static_cast<std::uint8_t>(old_level - 1);
  }
  previous = Sample{now, available_bytes};

  ElasticityStep step;
  if (next == old_level) return step;
  const bool now_shed = next >= 2;
  if (now_shed != shed) {
    step.write_shed = now_shed;
    step.shed_models = now_shed;
    shed = now_shed;
  }
  level = next;
  changed_at = now;
  step.store_level = next;
  step.event = records::MemoryElasticityPayload{next, old_level, available_bytes, now_shed};
  return step;
}

void apply_elasticity_step(const ElasticityStep& step, ElasticityLevel& level, RetrievalState& retrieval_state,
                           const EventEmitter& emit) {
  if (step.write_shed) retrieval_state.models_shed.store(*step.write_shed);
  if (step.shed_models) {
    // The embedder stays; a model someone still holds goes when they let it go.
    retrieval::evict_idle_cross_encoder(retrieval_state.reranker, 0ns);
    retrieval::evict_idle_cross_encoder(retrieval_state.answer_check, 0ns);
    retrieval::evict_idle_pair_model(retrieval_state.repeat_check, 0ns);
    retrieval::evict_idle_pair_model(*retrieval_state.multilingual, 0ns);
  }
  if (step.store_level) level.level.store(*step.store_level);
  if (step.event) emit(records::event::kMemoryElasticity, records::to_json(*step.event));
}

void update_memory_elasticity(const std::atomic<bool>& stop, std::chrono::nanoseconds period, Instant started,
                              const Clock& clock, Sleeper& sleeper, ElasticityLevel& level,
                              RetrievalState& retrieval_state, const ElasticityInputs& inputs,
                              const EventEmitter& emit) {
  ElasticityWatcher watcher;
  while (!stop.load()) {
    sleeper.sleep_for(period);
    if (stop.load()) return;
    ElasticityStep step =
        inputs.live_session_active() ? watcher.watch(clock.now() - started, inputs.available_bytes()) : watcher.idle();
    apply_elasticity_step(step, level, retrieval_state, emit);
  }
}

// ---- resource sampler --------------------------------------------------------

namespace {
records::ModelLoadStats load_stats_of(const lr::LoadStats& stats) {
  return records::ModelLoadStats{stats.longest_load_ms, stats.quick_reloads};
}
}  // namespace

records::ResourceSample sample_resources_once(lr::ProcessProbe* process, bool low_memory,
                                              RetrievalState& retrieval_state, bool live_session_active) {
  records::ResourceSample sample;
  if (process)
    if (auto cpu = process->cpu_percent(); cpu && std::isfinite(*cpu)) sample.cpu_percent = *cpu;
  sample.low_ram_mode = low_memory;
  sample.models_resident.embedder = retrieval::embedder_is_loaded(retrieval_state.embedder);
  sample.models_resident.reranker = retrieval::cross_encoder_is_loaded(retrieval_state.reranker);
  sample.models_resident.answer_check = retrieval::cross_encoder_is_loaded(retrieval_state.answer_check);
  sample.models_resident.vad = live_session_active;
  sample.models_resident.asr = live_session_active;
  sample.model_loads.embedder = load_stats_of(retrieval::take_embedder_load_stats(retrieval_state.embedder));
  sample.model_loads.reranker = load_stats_of(retrieval::take_cross_encoder_load_stats(retrieval_state.reranker));
  sample.model_loads.answer_check =
      load_stats_of(retrieval::take_cross_encoder_load_stats(retrieval_state.answer_check));
  return sample;
}

void sample_resources(const std::atomic<bool>& stop, std::chrono::nanoseconds period, Sleeper& sleeper,
                      std::optional<lr::ProcessProbe> process, RetrievalState& retrieval_state,
                      const ResourceInputs& inputs, const EventEmitter& emit) {
  while (!stop.load()) {
    sleeper.sleep_for(period);
    if (stop.load()) return;
    const auto sample = sample_resources_once(process ? &*process : nullptr, inputs.low_memory(), retrieval_state,
                                              inputs.live_session_active());
    emit(records::event::kResourceSample, records::to_json(sample));
  }
}

// ---- the threads of setup ------------------------------------------------------

namespace {
// Nothing in the shell ever stops the samplers.
const std::atomic<bool>& never_stopped() {
  static const std::atomic<bool> flag{false};
  return flag;
}
}  // namespace

void spawn_memory_elasticity_thread(const AppHandle& app) {
  const Instant started = system_clock().now();
  spawn_unnamed("memory elasticity", [app, started] {
    ElasticityInputs inputs;
    inputs.live_session_active = live_session_of(app);
    update_memory_elasticity(never_stopped(), kElasticityPeriod, started, system_clock(), system_sleeper(),
                             app.state().state<ElasticityLevel>(), app.state().state<RetrievalState>(), inputs,
                             app_emitter(app));
  });
}

void spawn_memory_sampler_thread(const AppHandle& app) {
  spawn_unnamed("memory sampler", [app] {
    sample_memory(never_stopped(), kMemorySamplePeriod, system_clock(), system_sleeper(),
                  app.state().state<ElasticityLevel>(), MemorySamplerProbes{}, app_emitter(app));
  });
}

void spawn_resource_sampler_thread(const AppHandle& app) {
  spawn_unnamed("resource sampler", [app] {
    ResourceInputs inputs;
    inputs.live_session_active = live_session_of(app);
    sample_resources(never_stopped(), kResourceSamplePeriod, system_sleeper(), lr::probe_process_snapshot(),
                     app.state().state<RetrievalState>(), inputs, app_emitter(app));
  });
}

// ---- heap trim ---------------------------------------------------------------------

std::uint64_t released_mib(const lr::TrimmedHeap& trim) {
  if (!trim.before || !trim.after || *trim.after > *trim.before) return 0;
  return (*trim.before - *trim.after) / kMiB;
}

std::string heap_trim_report(const lr::TrimmedHeap& trim, bool diagnostics_on) {
  if (!diagnostics_on) return {};
  return fmt::format("[WM-03] released {} MB\n", released_mib(trim));
}

void trim_heap_after_window_change() {
  const std::string line = heap_trim_report(lr::trim_heap_and_measure(), diagnostics_enabled());
  if (!line.empty()) std::fwrite(line.data(), 1, line.size(), stderr);
}

void spawn_heap_trim() { spawn_unnamed("heap trim", trim_heap_after_window_change); }

// ---- leak test -----------------------------------------------------------------------

std::optional<std::uint32_t> parse_leak_test_cycles(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {
// What the window manager sends for a close button: a delete event, which
// runs the window's own close handling and destroys the window unless that
// handling keeps it.
void send_close_request(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) {
    gtk_window_close(window);
    return;
  }
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gdk));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}
}  // namespace

LeakTestWindows leak_test_windows(webview_shell::Shell& shell) {
  LeakTestWindows windows;
  windows.close_main = [&shell] {
    (void)shell.call_on_loop([&shell]() -> Result<void> {
      if (GtkWindow* main = shell.native_window("main")) {
        detail::g_program_closes_main = true;
        send_close_request(main);
        detail::g_program_closes_main = false;
      }
      return {};
    });
  };
  windows.open_main = [&shell] { (void)shell.call_on_loop([&shell] { return open_main_window(shell); }); };
  return windows;
}

void leak_test_loop(const LeakTestWindows& windows, std::uint32_t cycles, Sleeper& sleeper,
                    const std::function<void(std::string_view line)>& out) {
  sleeper.sleep_for(3s);
  for (std::uint64_t i = 1; i <= cycles; ++i) {
    out(fmt::format("leak-test cycle {}/{}: closing", i, cycles));
    windows.close_main();
    sleeper.sleep_for(500ms);
    out(fmt::format("leak-test cycle {}/{}: recreating", i, cycles));
    windows.open_main();
    sleeper.sleep_for(500ms);
  }
  out(fmt::format("leak-test: completed {} cycles", cycles));
}

std::optional<std::uint32_t> leak_test_cycles_from_env() {
  const char* value = std::getenv(std::string(kLeakTestVariable).c_str());
  if (!value) return std::nullopt;
  const auto cycles = parse_leak_test_cycles(value);
  if (!cycles) {
    const std::string line = fmt::format("{}\n", kLeakTestInvalid);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return cycles;
}

void spawn_leak_test(webview_shell::Shell& shell) {
  const auto cycles = leak_test_cycles_from_env();
  if (!cycles) return;
  spawn_unnamed("leak test", [windows = leak_test_windows(shell), count = *cycles] {
    leak_test_loop(windows, count, system_sleeper(), [](std::string_view line) {
      const std::string text = std::string(line) + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    });
  });
}

}  // namespace bv::desktop
