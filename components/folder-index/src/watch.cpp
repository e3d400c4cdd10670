// The inotify watch of one folder and its debouncer thread.
#include "folder-index/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/thread.hpp"
#include "fd.hpp"
#include "walk_lists.hpp"
#include "watch_internal.hpp"

namespace bv::folder_index {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK |
                                     IN_ONLYDIR;

WatchError error_of(WatchError::Kind kind, int err) {
  return WatchError{err == ENOSPC ? WatchError::Kind::WatchLimit : kind, err, os_error_text(err), {}};
}

// True when path lies below (or is) base, comparing whole components; rest
// receives what follows base.
bool below(const fs::path& path, const fs::path& base, fs::path& rest) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  rest.clear();
  for (; p != path.end(); ++p) rest /= *p;
  return true;
}

// The inotify side: watch descriptors and the directory each one names.
class Inotify {
 public:
  Inotify(Fd fd, detail::WatchTuning tuning) : fd_(std::move(fd)), tuning_(tuning) {}
  int fd() const { return fd_.get(); }

  // Watches dir and every directory below it that the walk would enter by
  // name; links are never followed below the top. Fails only for the top.
  std::expected<void, WatchError> add_tree(const fs::path& top, bool follow_top, bool& limit_hit) {
    std::vector<fs::path> todo{top};
    bool first = true;
    while (!todo.empty()) {
      fs::path dir = std::move(todo.back());
      todo.pop_back();
      const std::uint32_t mask = kWatchMask | ((first && follow_top) ? 0 : IN_DONT_FOLLOW);
      const bool is_top = first;
      first = false;
      int wd = -1;
      int err = ENOSPC;
      if (wds_.size() < tuning_.max_watches) {
        wd = ::inotify_add_watch(fd_.get(), dir.c_str(), mask);
        err = errno;
      }
      if (wd < 0) {
        if (err == ENOSPC) {
          limit_hit = true;
          if (is_top) return std::unexpected(error_of(WatchError::Kind::WatchLimit, err));
          return {};
        }
        if (is_top) return std::unexpected(error_of(WatchError::Kind::Io, err));
        continue;  // gone again or not readable: the rescan of its parent covers it
      }
      wds_[wd] = dir;
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == ".." || denylisted_directory(name)) continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) todo.push_back(dir / std::string(name));
      }
      ::closedir(d);
    }
    return {};
  }

  // Drops the watches of a directory that moved away and of everything below it.
  void forget_tree(const fs::path& dir) {
    fs::path rest;
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (below(it->second, dir, rest)) {
        ::inotify_rm_watch(fd_.get(), it->first);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const fs::path* dir_of(int wd) const {
    const auto it = wds_.find(wd);
    return it == wds_.end() ? nullptr : &it->second;
  }
  void forget(int wd) { wds_.erase(wd); }

 private:
  Fd fd_;
  detail::WatchTuning tuning_;
  std::unordered_map<int, fs::path> wds_;
};

// Changes gathered per path until each has been quiet for the debounce time.
class Debouncer {
 public:
  explicit Debouncer(std::chrono::nanoseconds quiet) : quiet_(quiet) {}

  void record(const fs::path& path, bool rescan, Clock::time_point now) {
    const std::string key = path.native();
    auto it = index_.find(key);
    if (it == index_.end()) {
      if (!key.empty() && index_.size() >= kMaxPendingPaths) {
        record(fs::path(), true, now);
        return;
      }
      it = index_.emplace(key, pending_.size()).first;
      pending_.push_back({path, now, rescan});
      return;
    }
    Pending& p = pending_[it->second];
    p.last = now;
    p.rescan = p.rescan || rescan;
  }

  // The paths quiet for long enough, in the order they first changed.
  std::vector<DebouncedEvent> take_due(Clock::time_point now) {
    std::vector<DebouncedEvent> due;
    const bool any_due = std::any_of(pending_.begin(), pending_.end(),
                                     [&](const Pending& p) { return now - p.last >= quiet_; });
    if (!any_due) return due;
    std::vector<Pending> keep;
    for (Pending& p : pending_) {
      if (now - p.last >= quiet_) {
        due.push_back({std::move(p.path), p.rescan});
      } else {
        keep.push_back(std::move(p));
      }
    }
    pending_ = std::move(keep);
    index_.clear();
    for (std::size_t i = 0; i < pending_.size(); ++i) index_.emplace(pending_[i].path.native(), i);
    return due;
  }

 private:
  struct Pending {
    fs::path path;  // empty: a rescan with no path
    Clock::time_point last;
    bool rescan;
  };
  std::chrono::nanoseconds quiet_;
  std::vector<Pending> pending_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Which directory a path names now: device and inode; none when it is no
// directory (the top may be reached through a link).
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};
std::optional<DirId> dir_id(const fs::path& dir, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}
// Never a directory's: what a watch lost to an unmount was on.
constexpr DirId kUnmounted{0, 0};

// The look at one watched top on a thread of its own, asked at each tick and
// waited for within the bound: a drive there that stops answering holds its
// looker, never the watch loop, which goes on with the rest of the folder.
class TopLooker {
 public:
  TopLooker(fs::path dir, bool follow, const detail::WatchTuning& tuning)
      : shared_(std::make_shared<Shared>()), bound_(tuning.look_bound) {
    shared_->dir = std::move(dir);
    shared_->follow = follow;
    shared_->hook = tuning.before_look;
    try {
      thread_ = spawn_named("folder-watch-look", [shared = shared_] { serve(*shared); });
    } catch (const std::system_error&) {
      // No thread to be had: looked at on the loop's thread, as before.
    }
  }
  ~TopLooker() {
    if (!thread_.joinable()) return;
    bool blocked = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stop = true;
      blocked = shared_->inside;
    }
    shared_->changed.notify_all();
    // A look that never comes back owns what it reads with.
    if (blocked) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  TopLooker(const TopLooker&) = delete;
  TopLooker& operator=(const TopLooker&) = delete;

  // What the top names now; none while its look is out past the bound (a
  // look that comes back late answers the next tick).
  std::optional<std::optional<DirId>> look() {
    if (!thread_.joinable()) return dir_id(shared_->dir, shared_->follow);
    std::unique_lock lock(shared_->mutex);
    if (shared_->asked && !shared_->answered) return std::nullopt;
    if (!shared_->asked) {
      shared_->asked = true;
      shared_->changed.notify_all();
      if (!shared_->changed.wait_for(lock, bound_, [&] { return shared_->answered; })) return std::nullopt;
    }
    shared_->asked = shared_->answered = false;
    return shared_->id;
  }

 private:
  struct Shared {
    fs::path dir;
    bool follow = false;
    std::function<void(const fs::path&)> hook;
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool taken = false;
    bool answered = false;
    bool inside = false;
    bool stop = false;
    std::optional<DirId> id;
  };
  static void serve(Shared& s) {
    std::unique_lock lock(s.mutex);
    while (true) {
      s.changed.wait(lock, [&] { return s.stop || (s.asked && !s.taken && !s.answered); });
      if (s.stop) return;
      s.taken = true;
      s.inside = true;
      lock.unlock();
      if (s.hook) s.hook(s.dir);
      const auto id = dir_id(s.dir, s.follow);
      lock.lock();
      s.inside = false;
      s.taken = false;
      s.id = id;
      s.answered = true;
      s.changed.notify_all();
    }
  }

  std::shared_ptr<Shared> shared_;
  std::chrono::nanoseconds bound_;
  std::thread thread_;
};

class WatchLoop {
 public:
  WatchLoop(Inotify inotify, WatchHandler handler, fs::path root, std::chrono::nanoseconds debounce,
            detail::WatchTuning tuning)
      : inotify_(std::move(inotify)), handler_(std::move(handler)), root_(std::move(root)), debouncer_(debounce),
        tick_(std::max<std::chrono::nanoseconds>(debounce / 4, std::chrono::milliseconds(1))),
        tuning_(std::move(tuning)) {
    anchors_.push_back(anchor(root_, dir_id(root_, true), true));
  }

  void run(int wake_fd, const std::atomic<bool>& stop) {
    auto next_tick = Clock::now() + tick_;
    while (!stop.load()) {
      pollfd fds[2] = {{inotify_.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const auto left = std::max(next_tick - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      const int ready = ::ppoll(fds, 2, &ts, nullptr);
      if (stop.load()) break;
      if (ready > 0 && (fds[0].revents & POLLIN)) drain();
      const auto now = Clock::now();
      if (now >= next_tick) {
        rearm(now);
        auto due = debouncer_.take_due(now);
        if (!due.empty()) watcher_handle_events(handler_, std::move(due));
        next_tick = now + tick_;
      }
    }
  }

 private:
  void drain() {
    alignas(inotify_event) char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::read(inotify_.fd(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) debouncer_.record(fs::path(), true, Clock::now());
        return;
      }
      if (n == 0) return;
      const auto now = Clock::now();
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        handle(*ev, now);
      }
    }
  }

  void handle(const inotify_event& ev, Clock::time_point now) {
    if (ev.mask & IN_Q_OVERFLOW) {
      debouncer_.record(fs::path(), true, now);
      return;
    }
    const fs::path* dir = inotify_.dir_of(ev.wd);
    if (dir == nullptr) return;
    if (ev.mask & IN_UNMOUNT) {
      // Every watch on the file system hears it; the next tick watches what
      // the directories show instead, and again once a drive is back.
      unmounted_.push_back(*dir);
      debouncer_.record(fs::path(), true, now);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      inotify_.forget(ev.wd);
      return;
    }
    const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
    const fs::path path = name.empty() ? *dir : *dir / std::string(name);
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (is_dir && !name.empty() && denylisted_directory(name)) return;
    bool rescan = false;
    if (is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      // Files may land in it before its watch is placed: the rescan finds them.
      bool limit_hit = false;
      (void)inotify_.add_tree(path, false, limit_hit);
      rescan = true;
    } else if (is_dir && (ev.mask & (IN_DELETE | IN_MOVED_FROM))) {
      if (ev.mask & IN_MOVED_FROM) inotify_.forget_tree(path);
      rescan = true;
    } else if (name.empty() && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
      rescan = true;
    }
    debouncer_.record(path, rescan, now);
  }

  // Watches again a directory that now is another one than the watches were
  // placed on: the root (deleted and made again, a drive mounted on it) and
  // the tops of the trees an unmount took. The change asks for a rescan.
  void rearm(Clock::time_point now) {
    if (!unmounted_.empty()) {
      // Sorted by component, a tree follows its top.
      std::sort(unmounted_.begin(), unmounted_.end());
      const fs::path* top = nullptr;
      fs::path rest;
      for (const fs::path& dir : unmounted_) {
        if (top != nullptr && below(dir, *top, rest)) continue;
        top = &dir;
        const auto known =
            std::find_if(anchors_.begin(), anchors_.end(), [&](const Anchor& a) { return a.dir == dir; });
        if (known != anchors_.end()) {
          known->seen = kUnmounted;
        } else {
          anchors_.push_back(anchor(dir, kUnmounted, false));
        }
      }
      unmounted_.clear();
    }
    for (std::size_t i = 0; i < anchors_.size();) {
      Anchor& a = anchors_[i];
      const bool is_root = i == 0;
      const auto looked = a.looker->look();
      // A top that does not answer (a drive there that hangs) is taken as it
      // was until it answers.
      if (!looked) {
        ++i;
        continue;
      }
      const std::optional<DirId> now_id = *looked;
      if (now_id == a.seen) {
        ++i;
        continue;
      }
      a.seen = now_id;
      if (!now_id && !is_root) {
        // Gone below the root: its parent's events and rescan cover it.
        anchors_.erase(anchors_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (now_id) {
        inotify_.forget_tree(a.dir);
        bool limit_hit = false;
        if (auto placed = inotify_.add_tree(a.dir, is_root, limit_hit); placed) {
          debouncer_.record(a.dir, true, now);
        } else {
          a.seen = kUnmounted;  // tried again at the next tick
        }
      }
      ++i;
    }
  }

  struct Anchor {
    fs::path dir;
    std::optional<DirId> seen;  // what it named when last watched
    std::unique_ptr<TopLooker> looker;
  };
  Anchor anchor(const fs::path& dir, std::optional<DirId> seen, bool follow) const {
    return Anchor{dir, seen, std::make_unique<TopLooker>(dir, follow, tuning_)};
  }

  Inotify inotify_;
  WatchHandler handler_;
  fs::path root_;
  Debouncer debouncer_;
  std::chrono::nanoseconds tick_;
  detail::WatchTuning tuning_;
  std::vector<Anchor> anchors_;      // the root first
  std::vector<fs::path> unmounted_;  // since the last tick
};

}  // namespace

void watcher_handle_events(const WatchHandler& handler,
                           std::expected<std::vector<DebouncedEvent>, std::vector<WatchError>> delivery) {
  WatchBatch batch;
  if (!delivery) {
    batch.rescan = true;
  } else {
    fs::path rest;
    for (DebouncedEvent& e : *delivery) {
      batch.rescan = batch.rescan || e.rescan;
      if (e.path.empty()) continue;
      if (below(e.path, handler.canonical_root, rest)) {
        batch.paths.push_back(rest.empty() ? handler.given_root : handler.given_root / rest);
      } else {
        batch.paths.push_back(std::move(e.path));
      }
    }
    if (batch.paths.empty() && !batch.rescan) return;
  }
  (void)handler.sender.send(std::move(batch));
}

struct FolderWatch::State {
  Fd wake;
  std::atomic<bool> stop{false};
  std::thread thread;
  ~State() {
    stop.store(true);
    const std::uint64_t one = 1;
    if (wake) (void)!::write(wake.get(), &one, sizeof one);
    if (thread.joinable()) thread.join();
  }
};

FolderWatch::FolderWatch(std::unique_ptr<State> state, Receiver<WatchBatch> receiver)
    : state_(std::move(state)), receiver_(std::move(receiver)) {}
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;
FolderWatch::~FolderWatch() { state_.reset(); }

namespace detail {

std::expected<FolderWatch, WatchError> watch_folder_tuned(const fs::path& folder, std::chrono::nanoseconds debounce,
                                                          const WatchTuning& tuning) {
  auto [sender, receiver] = make_channel<WatchBatch>();
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return std::unexpected(error_of(WatchError::Kind::Io, errno));
  Fd ifd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ifd) return std::unexpected(error_of(WatchError::Kind::Generic, errno));
  Inotify inotify(std::move(ifd), tuning);
  bool limit_hit = false;
  if (auto placed = inotify.add_tree(folder, true, limit_hit); !placed) return std::unexpected(placed.error());

  auto state = std::make_unique<FolderWatch::State>();
  state->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return std::unexpected(error_of(WatchError::Kind::Generic, errno));

  WatchHandler handler{sender, fs::path(resolved), folder};
  if (limit_hit) {
    // The watches already placed stay; what they cannot see needs a rescan.
    watcher_handle_events(handler, std::unexpected(std::vector<WatchError>{error_of(WatchError::Kind::WatchLimit, ENOSPC)}));
  }
  auto loop = std::make_shared<WatchLoop>(std::move(inotify), std::move(handler), folder, debounce, tuning);
  FolderWatch::State* raw = state.get();
  state->thread = spawn_named("folder-watch", [loop, raw] { loop->run(raw->wake.get(), raw->stop); });
  return FolderWatch(std::move(state), std::move(receiver));
}

}  // namespace detail

std::expected<FolderWatch, WatchError> watch_folder(const fs::path& folder, std::chrono::nanoseconds debounce) {
  return detail::watch_folder_tuned(folder, debounce, detail::WatchTuning{});
}

}  // namespace bv::folder_index
