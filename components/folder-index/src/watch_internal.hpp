#pragma once
// Knobs of the watcher that tests turn: a watch limit lower than the system's,
// the bound of a placing of watches, and hooks before a look at the root,
// before each directory is watched, after it is watched and before its
// watch is handed to the loop, when a top is watched again, and before the
// loop reads its notifications.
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
  // How long the placing of a tree's watches (a directory that appears, a
  // watched top that comes back) may go without a step (a directory watched
  // or listed) before the watch gives up the thread it holds and places the
  // other trees on a fresh one. The looks at the root are never waited
  // for: one that does not answer is taken as unchanged until it does.
  std::chrono::nanoseconds look_bound = std::chrono::seconds(5);
  // Called on the look's thread before each look at the root, when set.
  std::function<void(const std::filesystem::path& dir)> before_look{};
  // Called on the placing's thread before each directory is watched, when set.
  std::function<void(const std::filesystem::path& dir)> before_place{};
  // Called on the placing's thread once a directory is watched, before its
  // watch is handed to the loop (its events may already come), when set.
  std::function<void(const std::filesystem::path& dir)> after_watch{};
  // Called on the loop when the root that came back, or a directory a drive
  // was mounted on or unmounted from, is watched again, when set.
  std::function<void(const std::filesystem::path& dir)> on_rearm{};
  // Called on the loop before each read of its notifications, when set.
  std::function<void()> before_read{};
};

// The watches' threads whose call into a drive had not come back when their
// watch ended, and are not yet joined.
std::size_t kept_watch_threads();

std::expected<FolderWatch, WatchError> watch_folder_tuned(const std::filesystem::path& folder,
                                                          std::chrono::nanoseconds debounce,
                                                          const WatchTuning& tuning);

}  // namespace bv::folder_index::detail
