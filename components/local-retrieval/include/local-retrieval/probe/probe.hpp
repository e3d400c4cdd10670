#pragma once
// What the machine can afford: memory with the low-memory flag, this
// process's CPU use and resident size, a timed vector scan that places the
// machine in a tier, and the profile that turns cores and memory into worker
// counts. Every operation is self-contained and may run on any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"

namespace bv::local_retrieval {

inline constexpr std::uint64_t LOW_AVAILABLE_BYTES = 1610612736;  // strictly below is low
inline constexpr std::uint64_t LOW_TOTAL_BYTES = 8589934592;      // equal is low
inline constexpr std::size_t SPEED_PROBE_VECTORS = 25000;
inline constexpr std::size_t SPEED_PROBE_DIMENSIONS = 384;
inline constexpr std::size_t SPEED_PROBE_PASSES = 20;

struct MemoryProbe {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool low_memory = false;
};

// The low-memory rule applied to two figures.
MemoryProbe memory_probe_of(std::uint64_t total_bytes, std::uint64_t available_bytes);
MemoryProbe probe_memory();

class ProcessProbe {
 public:
  // CPU use since the previous reading, 100 for one core fully busy; none
  // when the process entry cannot be read or no time has passed.
  std::optional<double> cpu_percent();

 private:
  friend std::optional<ProcessProbe> probe_process_snapshot(const Clock& clock, std::filesystem::path stat_file);
  ProcessProbe(const Clock& clock, std::filesystem::path stat_file, std::uint64_t cpu_ms, Instant at)
      : clock_(&clock), stat_file_(std::move(stat_file)), cpu_ms_(cpu_ms), at_(at) {}
  const Clock* clock_;
  std::filesystem::path stat_file_;
  std::uint64_t cpu_ms_;
  Instant at_;
};

// The first reading; none when the process entry cannot be read.
std::optional<ProcessProbe> probe_process_snapshot(const Clock& clock = system_clock(),
                                                   std::filesystem::path stat_file = "/proc/self/stat");

// Accumulated user and system CPU milliseconds from a /proc/<pid>/stat line.
std::optional<std::uint64_t> cpu_ms_from_stat(std::string_view stat_line);

// Resident bytes: the second field of statm times the page size.
std::optional<std::uint64_t> resident_bytes_from_statm(const std::filesystem::path& statm = "/proc/self/statm");
std::optional<std::uint64_t> probe_process_memory();

struct TrimmedHeap {
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> after;
};
// Resident bytes, then malloc_trim(0), then resident bytes again.
TrimmedHeap trim_heap_and_measure(const std::filesystem::path& statm = "/proc/self/statm");

struct SpeedProbe {
  std::chrono::nanoseconds p95{0};
  MemoryProbe memory;
  unsigned logical_cores = 1;
  std::size_t vectors = SPEED_PROBE_VECTORS;
  std::uint8_t tier = 0;  // 0..3: "S", "M", "L", "XL"
  bool strategy_implemented = true;
};

// 0 up to 50 ms, 1 up to 75 ms, 2 up to 110 ms, else 3; low memory caps at 1.
std::uint8_t speed_tier(std::chrono::nanoseconds p95, bool low_memory);
// "S", "M", "L" or "XL".
std::string_view speed_tier_name(std::uint8_t tier);
// Times 20 passes of a 25000 x 384 cosine scan on the calling thread.
SpeedProbe probe_search_speed();

// Where the processor count comes from; tests point them at fixtures.
struct ProcessorSources {
  std::filesystem::path cgroup_membership = "/proc/self/cgroup";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
};
// Processors in the affinity mask, cut to the container's CPU limit; 1 when unknown.
unsigned available_processors(const ProcessorSources& sources = {});
// The CPU limit of a cgroup v2 "cpu.max" text ("max 100000" is none), rounded up.
std::optional<unsigned> cpu_limit_from_cpu_max(std::string_view text);
// The same for cgroup v1 quota and period texts.
std::optional<unsigned> cpu_limit_from_cfs(std::string_view quota, std::string_view period);

struct MachineProfile {
  unsigned cores = 1;
  std::uint64_t memory_bytes = 0;
  double embed_per_s = 0;
  bool constrained = false;

  std::uint32_t worker_threads() const;
  // The one line printed at start-up, without a newline.
  std::string describe() const;
  bool operator==(const MachineProfile&) const = default;
};

inline constexpr MachineProfile FLOOR_PROFILE{2, 8589934592, 0, false};

// Cores from available_processors; BRISVANDER_PROFILE exactly "floor" gives FLOOR_PROFILE.
MachineProfile machine_profile_from_env(std::uint64_t memory_bytes, bool constrained, double embed_per_s);

}  // namespace bv::local_retrieval
