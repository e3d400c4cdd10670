#include "local-retrieval/probe/probe.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

namespace bv::local_retrieval {
namespace {

constexpr std::uint64_t GIB = 1ULL << 30;
// Outside files are read only this far.
constexpr std::size_t MAX_SYSTEM_FILE_BYTES = 64 * 1024;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(MAX_SYSTEM_FILE_BYTES, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> fields_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

unsigned affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// The tightest CPU limit of the process's cgroup and its parents.
std::optional<unsigned> container_cpu_limit(const ProcessorSources& sources) {
  const auto membership = read_small_file(sources.cgroup_membership);
  if (!membership) return std::nullopt;
  std::optional<unsigned> best;
  auto take = [&](std::optional<unsigned> limit) {
    if (limit && (!best || *limit < *best)) best = limit;
  };
  std::istringstream lines(*membership);
  std::string line;
  while (std::getline(lines, line)) {
    // "<id>:<controllers>:<path>"
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string rel = line.substr(second + 1);
    if (rel.empty() || rel.front() != '/' || rel.find("..") != std::string::npos) continue;
    const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    const bool v1 = controllers.find("cpu") != std::string::npos;
    if (!v2 && !v1) continue;
    std::filesystem::path base = sources.cgroup_root;
    if (v1) base /= controllers.find("cpu,cpuacct") != std::string::npos ? "cpu,cpuacct" : "cpu";
    for (std::filesystem::path dir = base / rel.substr(1);; dir = dir.parent_path()) {
      if (v2) {
        if (auto t = read_small_file(dir / "cpu.max")) take(cpu_limit_from_cpu_max(*t));
      } else {
        auto q = read_small_file(dir / "cpu.cfs_quota_us");
        auto p = read_small_file(dir / "cpu.cfs_period_us");
        if (q && p) take(cpu_limit_from_cfs(*q, *p));
      }
      if (dir == base || !dir.has_relative_path() || dir.parent_path() == dir) break;
      if (dir.string().size() <= base.string().size()) break;
    }
  }
  return best;
}

std::optional<unsigned> limit_of(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const auto n = (static_cast<std::uint64_t>(quota) + static_cast<std::uint64_t>(period) - 1) /
                 static_cast<std::uint64_t>(period);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(n, 1, std::numeric_limits<unsigned>::max()));
}

}  // namespace

MemoryProbe memory_probe_of(std::uint64_t total_bytes, std::uint64_t available_bytes) {
  return {total_bytes, available_bytes, available_bytes < LOW_AVAILABLE_BYTES || total_bytes <= LOW_TOTAL_BYTES};
}

MemoryProbe probe_memory() {
  std::uint64_t total = 0, available = 0;
  bool have_available = false;
  if (auto text = read_small_file("/proc/meminfo")) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      const auto f = fields_of(line);
      if (f.size() < 2) continue;
      const auto kb = parse_u64(f[1]);
      if (!kb || *kb > std::numeric_limits<std::uint64_t>::max() / 1024) continue;
      if (f[0] == "MemTotal:") total = *kb * 1024;
      if (f[0] == "MemAvailable:") available = *kb * 1024, have_available = true;
    }
  }
  if (total == 0 || !have_available) {
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
      if (total == 0) total = std::uint64_t{info.totalram} * info.mem_unit;
      if (!have_available) available = (std::uint64_t{info.freeram} + info.bufferram) * info.mem_unit;
    }
  }
  return memory_probe_of(total, available);
}

std::optional<std::uint64_t> cpu_ms_from_stat(std::string_view stat_line) {
  // The command name may hold spaces and parentheses; fields follow the last ')'.
  const auto close = stat_line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto f = fields_of(stat_line.substr(close + 1));
  // state is field 3 of the line; utime and stime are fields 14 and 15.
  if (f.size() < 13) return std::nullopt;
  const auto user = parse_u64(f[11]), system = parse_u64(f[12]);
  const long ticks = sysconf(_SC_CLK_TCK);
  if (!user || !system || ticks <= 0) return std::nullopt;
  const long double ms = (static_cast<long double>(*user) + *system) * 1000.0L / ticks;
  if (ms > static_cast<long double>(std::numeric_limits<std::uint64_t>::max() / 2)) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

std::optional<ProcessProbe> probe_process_snapshot(const Clock& clock, std::filesystem::path stat_file) {
  const auto text = read_small_file(stat_file);
  if (!text) return std::nullopt;
  const auto ms = cpu_ms_from_stat(*text);
  if (!ms) return std::nullopt;
  return ProcessProbe(clock, std::move(stat_file), *ms, clock.now());
}

std::optional<double> ProcessProbe::cpu_percent() {
  const auto text = read_small_file(stat_file_);
  if (!text) return std::nullopt;
  const auto c = cpu_ms_from_stat(*text);
  if (!c) return std::nullopt;
  const Instant now = clock_->now();
  const std::uint64_t delta = *c > cpu_ms_ ? *c - cpu_ms_ : 0;
  const double elapsed = std::chrono::duration<double>(now - at_).count();
  cpu_ms_ = *c;
  at_ = now;
  const double percent = static_cast<double>(delta) / (elapsed * 1000.0) * 100.0;
  if (!std::isfinite(percent)) return std::nullopt;
  return percent;
}

std::optional<std::uint64_t> resident_bytes_from_statm(const std::filesystem::path& statm) {
  const auto text = read_small_file(statm);
  if (!text) return std::nullopt;
  const auto f = fields_of(*text);
  if (f.size() < 2) return std::nullopt;
  const auto pages = parse_u64(f[1]);
  const long page = sysconf(_SC_PAGESIZE);
  if (!pages || page <= 0) return std::nullopt;
  if (*pages > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(page)) return std::nullopt;
  return *pages * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> probe_process_memory() { return resident_bytes_from_statm(); }

TrimmedHeap trim_heap_and_measure(const std::filesystem::path& statm) {
  TrimmedHeap out;
  out.before = resident_bytes_from_statm(statm);
  malloc_trim(0);
  out.after = resident_bytes_from_statm(statm);
  return out;
}

std::uint8_t speed_tier(std::chrono::nanoseconds p95, bool low_memory) {
  using std::chrono::nanoseconds;
  std::uint8_t tier = p95 <= nanoseconds(50'000'000) ? 0 : p95 <= nanoseconds(75'000'000) ? 1
                      : p95 <= nanoseconds(110'000'000)                                  ? 2
                                                                                          : 3;
  if (low_memory && tier > 0) tier = 1;
  return tier;
}

std::string_view speed_tier_name(std::uint8_t tier) {
  static constexpr std::string_view names[] = {"S", "M", "L", "XL"};
  return tier < 4 ? names[tier] : "XL";
}

SpeedProbe probe_search_speed() {
  SpeedProbe out;
  out.logical_cores = available_processors();
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  std::vector<float> vectors(SPEED_PROBE_VECTORS * SPEED_PROBE_DIMENSIONS);
  for (auto& v : vectors) v = uniform(rng);
  std::vector<float> query(SPEED_PROBE_DIMENSIONS);
  for (auto& v : query) v = uniform(rng);
  float query_norm = 0;
  for (float q : query) query_norm += q * q;

  std::vector<std::chrono::nanoseconds> times;
  times.reserve(SPEED_PROBE_PASSES);
  volatile float sink = 0;
  for (std::size_t pass = 0; pass < SPEED_PROBE_PASSES; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    float best = std::numeric_limits<float>::lowest();
    for (std::size_t i = 0; i < SPEED_PROBE_VECTORS; ++i) {
      const float* v = vectors.data() + i * SPEED_PROBE_DIMENSIONS;
      float dot = 0, norm = 0;
      for (std::size_t d = 0; d < SPEED_PROBE_DIMENSIONS; ++d) {
        dot += v[d] * query[d];
        norm += v[d] * v[d];
      }
      const float cosine = norm == 0 || query_norm == 0 ? 0.0F : dot / (std::sqrt(norm) * std::sqrt(query_norm));
      best = std::max(best, cosine);
    }
    times.push_back(std::chrono::steady_clock::now() - start);
    sink = best;
  }
  (void)sink;
  std::sort(times.begin(), times.end());
  const std::size_t count = times.size();
  const auto at = static_cast<std::size_t>(std::ceil(static_cast<double>(count) * 0.95)) - 1;
  out.p95 = times[std::min(at, count - 1)];
  out.memory = probe_memory();
  out.tier = speed_tier(out.p95, out.memory.low_memory);
  out.strategy_implemented = out.tier != 3;
  return out;
}

std::optional<unsigned> cpu_limit_from_cpu_max(std::string_view text) {
  const auto f = fields_of(trim(text));
  if (f.empty() || f.size() > 2 || f[0] == "max") return std::nullopt;
  const auto quota = parse_i64(f[0]);
  const auto period = f.size() == 2 ? parse_i64(f[1]) : std::optional<std::int64_t>(100000);
  if (!quota || !period) return std::nullopt;
  return limit_of(*quota, *period);
}

std::optional<unsigned> cpu_limit_from_cfs(std::string_view quota, std::string_view period) {
  const auto q = parse_i64(trim(quota)), p = parse_i64(trim(period));
  if (!q || !p) return std::nullopt;
  return limit_of(*q, *p);  // a quota of -1 means no limit
}

unsigned available_processors(const ProcessorSources& sources) {
  unsigned n = affinity_count();
  if (n == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  if (auto limit = container_cpu_limit(sources); limit && *limit < n) n = *limit;
  return std::max(n, 1U);
}

std::uint32_t MachineProfile::worker_threads() const {
  if (constrained || cores <= 2) return 1;
  if (memory_bytes <= 8 * GIB || cores < 4) return 1;
  return cores < 16 ? cores / 4 : 4;
}

std::string MachineProfile::describe() const {
  const bool large = !constrained && cores >= 8 && memory_bytes >= 16 * GIB;
  const double rate = std::isfinite(embed_per_s) ? std::round(embed_per_s) : 0.0;
  return fmt::format(
      "profile cores={} ram_gb={} embed_per_s={:.0f} constrained={} -> decode_threads={} round_files={} "
      "rerank_depth={} model_idle_grace_s={}",
      cores, memory_bytes / GIB, rate == 0.0 ? 0.0 : rate, constrained ? "true" : "false", worker_threads(),
      large ? 500 : 250, 20, large ? 300 : 60);
}

MachineProfile machine_profile_from_env(std::uint64_t memory_bytes, bool constrained, double embed_per_s) {
  const unsigned cores = available_processors();
  const char* forced = std::getenv("BRISVANDER_PROFILE");
  if (forced != nullptr && std::strcmp(forced, "floor") == 0) return FLOOR_PROFILE;
  return MachineProfile{cores, memory_bytes, embed_per_s, constrained};
}

}  // namespace bv::local_retrieval
