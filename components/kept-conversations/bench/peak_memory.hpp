#pragma once
// Peak resident memory of one benchmarked operation: the kernel's high-water
// mark is reset before the run and read after it, less what was resident
// before (the input buffer included).
#include <filesystem>
#include <fstream>
#include <string>

namespace bv::store_bench {

inline long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_kib_ = status_kib("VmRSS");
  }
  // MiB above the resident size at construction.
  double extra_mib() const { return static_cast<double>(status_kib("VmHWM") - base_kib_) / 1024.0; }

 private:
  long base_kib_ = 0;
};

// A fresh folder for one benchmark under the temporary folder.
inline std::filesystem::path bench_dir(const std::string& name) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bv-store-bench-" + name);
  std::filesystem::remove_all(dir);
  return dir;
}

}  // namespace bv::store_bench
