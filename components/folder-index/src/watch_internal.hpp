#pragma once
// Knobs of the watcher that tests turn: a watch limit lower than the system's,
// the bound of a look at a watched top and a hook before it.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>

#include "folder-index/watch.hpp"

namespace bv::folder_index::detail {

struct WatchTuning {
  // Watches past this many fail as the system's limit does (ENOSPC).
  std::size_t max_watches = std::numeric_limits<std::size_t>::max();
  // How long a tick waits for the look at a watched tree's top (the root,
  // a directory an unmount took): one that does not answer is taken as
  // unchanged until it does.
  std::chrono::nanoseconds look_bound = std::chrono::seconds(5);
  // Called on the look's thread before each look at a top, when set.
  std::function<void(const std::filesystem::path& dir)> before_look{};
};

std::expected<FolderWatch, WatchError> watch_folder_tuned(const std::filesystem::path& folder,
                                                          std::chrono::nanoseconds debounce,
                                                          const WatchTuning& tuning);

}  // namespace bv::folder_index::detail
