#pragma once
// The debounced watcher of one kept folder, on Linux inotify: one watch per
// directory (none in the walk's denylisted directories), new directories
// watched as they appear. Changes are gathered per path and delivered once a
// path has been quiet for the debounce time, checked every quarter of it.
//
// A batch carries `rescan` when notifications may have been lost or when its
// changes cannot be read file by file: the kernel queue overflowed, the
// watch limit was reached, more paths were pending than the debouncer holds,
// or a directory was created, moved in or out, or deleted.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.hpp"

namespace bv::folder_index {

// The debouncer holds at most this many pending paths, then asks for a rescan.
inline constexpr std::size_t kMaxPendingPaths = 5'000;

struct WatchBatch {
  std::vector<std::filesystem::path> paths;  // in event order
  bool rescan = false;
};

struct WatchError {
  enum class Kind { Io, WatchLimit, Generic };
  Kind kind = Kind::Generic;
  int os_error = 0;
  std::string message;  // the system's text
  std::vector<std::filesystem::path> paths;
};

// One debounced change: a path, or none with `rescan` alone.
struct DebouncedEvent {
  std::filesystem::path path;
  bool rescan = false;
};

// What the event handler holds for its whole life.
struct WatchHandler {
  Sender<WatchBatch> sender;
  std::filesystem::path canonical_root;  // all links resolved
  std::filesystem::path given_root;      // as the caller gave it
};

// One delivery: errors become a rescan batch; paths below the canonical root
// are rewritten below the given root. Nothing is sent for an empty delivery,
// and a batch nobody receives is dropped.
void watcher_handle_events(const WatchHandler& handler,
                           std::expected<std::vector<DebouncedEvent>, std::vector<WatchError>> delivery);

class FolderWatch {
 public:
  struct State;
  FolderWatch(std::unique_ptr<State> state, Receiver<WatchBatch> receiver);
  FolderWatch(FolderWatch&&) noexcept;
  FolderWatch& operator=(FolderWatch&&) noexcept;
  // Stops the watch and joins the debouncer's thread; batches not yet
  // received are discarded.
  ~FolderWatch();

  Receiver<WatchBatch>& receiver() { return receiver_; }

 private:
  std::unique_ptr<State> state_;
  Receiver<WatchBatch> receiver_;
};

// Watches folder (a link to a folder is followed) with the given quiet period.
// Fails, with nothing left running, when the folder cannot be resolved or the
// first watch cannot be placed.
std::expected<FolderWatch, WatchError> watch_folder(const std::filesystem::path& folder,
                                                    std::chrono::nanoseconds debounce);

}  // namespace bv::folder_index
