#pragma once
// The program watching its own memory: the memory sampler (resident size and
// its growth since the first reading), the memory elasticity watcher (levels
// of available memory during a live session, with the optional retrieval
// models shed when memory runs short), the resource sampler (processor use,
// low-memory mode, resident models and their load statistics), the heap trim
// after the main window hides, and the window leak test.
//
// Each loop takes its period, a stop flag, a clock and a sleeper and its
// probes, and one turn of it is a function of its own, so tests drive turns
// on a manual clock with injected readings.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "desktop/app.hpp"
#include "local-retrieval/probe/probe.hpp"
#include "records/events.hpp"

namespace bv::desktop {

// Hands one event with its JSON payload to the windows; a failure is dropped.
using EventEmitter = std::function<void(std::string_view event, std::string payload_json)>;

inline constexpr std::chrono::seconds kElasticityPeriod{2};
inline constexpr std::chrono::seconds kMemorySamplePeriod{300};
inline constexpr std::chrono::seconds kResourceSamplePeriod{300};

inline constexpr std::uint64_t kMiB = 1048576;

// ---- memory sampler ------------------------------------------------------------

// The class of the machine's total memory in whole GiB: below 7 "4gb", below
// 13 "8gb", below 25 "16gb", else "32gb_plus".
std::string_view ram_class(std::uint64_t total_bytes);

// The first successful reading is the baseline for the life of the process;
// growth is always measured from it.
class MemorySampler {
 public:
  // One turn with this reading (none: unreadable, the turn is skipped). The
  // first reading emits nothing; later ones give the sample to emit.
  std::optional<records::RssSample> turn(Instant now, std::optional<std::uint64_t> resident_bytes, std::uint8_t level,
                                         std::uint64_t total_bytes);

 private:
  std::optional<Instant> baseline_at_;
  std::uint64_t baseline_bytes_ = 0;
};

struct MemorySamplerProbes {
  std::function<std::optional<std::uint64_t>()> resident_bytes = [] { return local_retrieval::probe_process_memory(); };
  std::function<std::uint64_t()> total_bytes = [] { return local_retrieval::probe_memory().total_bytes; };
};

// Sleeps the period, samples, emits "desktop-rss-sample-event"; until stop is set.
void sample_memory(const std::atomic<bool>& stop, std::chrono::nanoseconds period, const Clock& clock, Sleeper& sleeper,
                   const ElasticityLevel& level, const MemorySamplerProbes& probes, const EventEmitter& emit);

// ---- memory elasticity -------------------------------------------------------

// L(x): 0 from 1536 MiB up, then 1024, 800, 600, 400, 150 MiB, else 6.
std::uint8_t elasticity_level_of(std::uint64_t available_bytes);
// What available memory must reach to step down from a level: the level's
// own entry threshold plus 250 MiB; none for level 0.
std::optional<std::uint64_t> step_down_bytes(std::uint8_t level);

inline constexpr std::chrono::seconds kStepDownWait{60};
inline constexpr double kProjectionSeconds = 6.0;

// What one turn of the watcher decided.
struct ElasticityStep {
  std::optional<bool> write_shed;  // the value for the retrieval state's shed flag, when it changes
  bool shed_models = false;        // unload the optional models now, whatever their idle time
  std::optional<std::uint8_t> store_level;
  std::optional<records::MemoryElasticityPayload> event;
};

// The watcher's state between turns. Time is measured from the thread's start.
struct ElasticityWatcher {
  struct Sample {
    std::chrono::nanoseconds at{0};
    std::uint64_t available_bytes = 0;
  };
  std::optional<Sample> previous;
  double slope = 0;  // bytes per second, smoothed
  std::uint8_t level = 0;
  bool shed = false;  // the shed state this watcher last wrote
  std::optional<std::chrono::nanoseconds> changed_at;

  // No live session: back to level 0 with nothing remembered, and the shed
  // flag cleared when this watcher set it. No event.
  ElasticityStep idle();
  // A live session runs; `available_bytes` was read at `now`.
  ElasticityStep watch(std::chrono::nanoseconds now, std::uint64_t available_bytes);
};

struct ElasticityInputs {
  std::function<bool()> live_session_active;
  std::function<std::uint64_t()> available_bytes = [] { return local_retrieval::probe_memory().available_bytes; };
};

// Carries out a step on the shared level, the retrieval state and the windows.
void apply_elasticity_step(const ElasticityStep& step, ElasticityLevel& level, RetrievalState& retrieval_state,
                           const EventEmitter& emit);

// Every period: one turn of the watcher; until stop is set. `started` is the
// thread's start on the clock.
void update_memory_elasticity(const std::atomic<bool>& stop, std::chrono::nanoseconds period, Instant started,
                              const Clock& clock, Sleeper& sleeper, ElasticityLevel& level,
                              RetrievalState& retrieval_state, const ElasticityInputs& inputs,
                              const EventEmitter& emit);

// ---- resource sampler --------------------------------------------------------

// One sample: processor use from the probe (none without one, or when not
// finite), the low-memory flag, the resident models and the load statistics
// of the three caches (taking them resets them). A live session counts as
// voice activity and on-device speech resident.
records::ResourceSample sample_resources_once(local_retrieval::ProcessProbe* process, bool low_memory,
                                              RetrievalState& retrieval_state, bool live_session_active);

struct ResourceInputs {
  std::function<bool()> live_session_active;
  std::function<bool()> low_memory = [] { return local_retrieval::probe_memory().low_memory; };
};

// Sleeps the period, samples, emits "desktop-resource-sample-event"; until stop is set.
void sample_resources(const std::atomic<bool>& stop, std::chrono::nanoseconds period, Sleeper& sleeper,
                      std::optional<local_retrieval::ProcessProbe> process, RetrievalState& retrieval_state,
                      const ResourceInputs& inputs, const EventEmitter& emit);

// ---- the threads of setup ------------------------------------------------------

// Each starts its loop on a detached, unnamed thread with the period of
// setup (2 s, 300 s, 300 s) and a stop flag nothing raises. The loops take
// the registered ElasticityLevel, RetrievalState and TranscriptBridge. A
// thread that cannot be created ends the process with "failed to spawn thread".
void spawn_memory_elasticity_thread(const AppHandle& app);
void spawn_memory_sampler_thread(const AppHandle& app);
void spawn_resource_sampler_thread(const AppHandle& app);

// ---- heap trim ---------------------------------------------------------------------

// What a trim released in whole MiB: (before - after) / 1 MiB rounded down;
// 0 when after is larger or a reading is missing.
std::uint64_t released_mib(const local_retrieval::TrimmedHeap& trim);
// "[WM-03] released {} MB" and a line end with diagnostics on, else nothing.
std::string heap_trim_report(const local_retrieval::TrimmedHeap& trim, bool diagnostics_on);
// Thread body: returns free heap memory to the system and reports it.
void trim_heap_after_window_change();
// Runs the trim on a detached, unnamed thread ("failed to spawn thread" ends the process).
void spawn_heap_trim();

// ---- leak test -----------------------------------------------------------------------

inline constexpr std::string_view kLeakTestVariable = "BRISVANDER_LEAK_TEST_CYCLES";
inline constexpr std::string_view kLeakTestInvalid =
    "BRISVANDER_LEAK_TEST_CYCLES is set but not a valid number, ignoring";

// Decimal digits with at most one leading "+", at most 4294967295; none otherwise.
std::optional<std::uint32_t> parse_leak_test_cycles(std::string_view text);

// The window work of a cycle, each run as one task on the event loop.
struct LeakTestWindows {
  std::function<void()> close_main;  // the close request a close button sends, when "main" exists
  std::function<void()> open_main;   // open_main_window; a failure is ignored
};
LeakTestWindows leak_test_windows(webview_shell::Shell& shell);

// Sleeps 3 s, then per cycle: "leak-test cycle i/n: closing", the close
// request, 500 ms, "leak-test cycle i/n: recreating", the new main window,
// 500 ms; at the end "leak-test: completed n cycles". Lines go to `out`.
void leak_test_loop(const LeakTestWindows& windows, std::uint32_t cycles, Sleeper& sleeper,
                    const std::function<void(std::string_view line)>& out);

// The cycles BRISVANDER_LEAK_TEST_CYCLES asks for: none when it is unset,
// and none after the warning on standard error when it is not valid.
std::optional<std::uint32_t> leak_test_cycles_from_env();

// With cycles asked for, starts the loop on a new unnamed thread writing to
// standard output; "failed to spawn thread" ends the process.
void spawn_leak_test(webview_shell::Shell& shell);

}  // namespace bv::desktop
