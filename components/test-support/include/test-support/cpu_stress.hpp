#pragma once
// A busy machine for tests and benchmarks: stress-ng's CPU workers in a
// process group of their own for as long as this lives. They end with it,
// die with the program that started them, and their own timeout ends them
// too. Without stress-ng on PATH nothing starts and running() says so.
#include <sched.h>
#include <sys/types.h>

#include <string>

#include "test-support/helper_spawn.hpp"

namespace bv::testing {

// The cores this process may run on, as `nproc` counts them.
inline int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

class CpuStress {
 public:
  // One worker a usable core, unless told.
  explicit CpuStress(int workers = usable_cores()) : pid_(start(workers)) {}
  CpuStress(const CpuStress&) = delete;
  CpuStress& operator=(const CpuStress&) = delete;
  ~CpuStress() { end_helper(pid_, true); }
  bool running() const { return pid_ > 0; }

 private:
  static pid_t start(int workers) {
    if (helper_program_path("stress-ng").find('/') == std::string::npos) return -1;
    return spawn_helper(
        HelperSpawn({"stress-ng", "--cpu", std::to_string(workers < 1 ? 1 : workers), "--quiet", "--timeout", "20m"})
            .in_own_group());
  }
  pid_t pid_;
};

}  // namespace bv::testing
