#pragma once
// Knobs of the watcher that tests turn: a watch limit lower than the system's.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>

#include "folder-index/watch.hpp"

namespace bv::folder_index::detail {

struct WatchTuning {
  // Watches past this many fail as the system's limit does (ENOSPC).
  std::size_t max_watches = std::numeric_limits<std::size_t>::max();
};

std::expected<FolderWatch, WatchError> watch_folder_tuned(const std::filesystem::path& folder,
                                                          std::chrono::nanoseconds debounce,
                                                          const WatchTuning& tuning);

}  // namespace bv::folder_index::detail
