// The walk and hash of 100,000 files of 1 KiB with a warm page cache, also
// with its steps bounded, and the check of one path. The fixture is made once and kept between runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "folder-index/walk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv::folder_index;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 1000;

std::string dir_name(int d) { return "d" + std::to_string(1000 + d).substr(1); }
std::string file_name(int f) { return "f" + std::to_string(10000 + f).substr(1) + ".txt"; }

const fs::path& fixture() {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / "bv-folder-bench-100k";
    if (fs::exists(r / ".complete")) return r;
    fs::remove_all(r);
    fs::create_directories(r);
    std::ofstream(r / ".gitignore") << "*.log\n/build-output/\n**/tmp/\n*.o\n";
    std::string body(1024, 'x');
    for (int d = 0; d < kDirs; ++d) {
      const fs::path dir = r / dir_name(d);
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        const std::string tag = dir_name(d) + file_name(f);
        body.replace(0, tag.size(), tag);
        const int fd = ::open((dir / file_name(f)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!::write(fd, body.data(), body.size());
        ::close(fd);
      }
    }
    std::ofstream(r / ".complete") << "1";
    return r;
  }();
  return root;
}

void BM_WalkAndHash100kFiles(benchmark::State& state) {
  const fs::path& root = fixture();
  (void)walk_folder_root(root, {});  // warm the page cache
  std::size_t files = 0;
  for (auto _ : state) {
    const FolderSnapshot s = walk_folder_root(root, {});
    files = s.files.size();
    benchmark::DoNotOptimize(s.files.data());
  }
  state.counters["files"] = static_cast<double>(files);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}
BENCHMARK(BM_WalkAndHash100kFiles)->Unit(benchmark::kMillisecond)->MinTime(3);

// The same walk with each of its steps bounded, as a kept folder's runs walk.
void BM_BoundedWalkAndHash100kFiles(benchmark::State& state) {
  const fs::path& root = fixture();
  WalkBound bound;
  bound.timeout = std::chrono::seconds(5);
  (void)walk_folder_root_within(root, {}, {}, bound);  // warm the page cache
  std::size_t files = 0;
  for (auto _ : state) {
    const FolderSnapshot s = walk_folder_root_within(root, {}, {}, bound);
    files = s.files.size();
    benchmark::DoNotOptimize(s.files.data());
  }
  state.counters["files"] = static_cast<double>(files);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}
BENCHMARK(BM_BoundedWalkAndHash100kFiles)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_CheckPath(benchmark::State& state) {
  const fs::path& root = fixture();
  const std::string rel = dir_name(42) + "/" + file_name(500);
  for (auto _ : state) {
    auto v = walk_check_path(root, rel, {});
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CheckPath)->Unit(benchmark::kMicrosecond);

}  // namespace
