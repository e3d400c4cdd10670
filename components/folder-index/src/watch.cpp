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
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mountinfo.hpp"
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

// True when path lies below (or is) base, comparing whole components. The
// paths of one watch all grow from its root's spelling by whole names, so
// their texts compare: the loop asks this per path and per watch, tens of
// thousands of times at a tick.
bool is_below(const fs::path& path, const fs::path& base) {
  const std::string_view p = path.native();
  std::string_view b = base.native();
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  if (b.empty() || !p.starts_with(b)) return false;
  return p.size() == b.size() || b == "/" || p[b.size()] == '/';
}

// The same, with rest receiving what follows base.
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

// What one placing of watches on a tree found: the watch of each directory,
// or why the top itself could not be watched.
struct PlaceJob {
  fs::path top;
  bool follow_top = false;
  bool anchor = false;        // the root watched again, not a new directory
  std::size_t room = 0;       // watches left below the limit
  std::uint64_t forgets = 0;  // the table's forgets when it was asked
};
struct Placed {
  PlaceJob job;
  std::vector<std::pair<int, fs::path>> wds;
  int top_error = 0;  // the top could not be watched
  bool limit_hit = false;
};

// Called at each step of a placing: with the watch just placed, or with -1
// once a directory's listing is read. False ends the placing (its watch has
// ended): the watch just placed is the step's to remove.
using PlaceStep = std::function<bool(int wd, const fs::path& dir)>;

struct PlaceHooks {
  std::function<void(const fs::path&)> before;
  std::function<void(const fs::path&)> after;
};

// Watches top and every directory below it that the walk would enter by
// name; links are never followed below the top. Only system calls: it runs
// where a drive that stops answering holds nothing but itself. Each watch
// goes to step as soon as it is placed when one is given (its events may
// come at once), else into the result.
Placed place_tree(int fd, PlaceJob job, const PlaceHooks& hooks, const PlaceStep& step) {
  Placed out;
  std::size_t placed = 0;
  std::vector<fs::path> todo{job.top};
  bool first = true;
  while (!todo.empty()) {
    fs::path dir = std::move(todo.back());
    todo.pop_back();
    const std::uint32_t mask = kWatchMask | ((first && job.follow_top) ? 0 : IN_DONT_FOLLOW);
    const bool is_top = first;
    first = false;
    if (hooks.before) hooks.before(dir);
    int wd = -1;
    int err = ENOSPC;
    if (placed < job.room) {
      wd = ::inotify_add_watch(fd, dir.c_str(), mask);
      err = errno;
    }
    if (wd < 0) {
      if (err == ENOSPC) {
        out.limit_hit = true;
        if (is_top) out.top_error = err;
        break;
      }
      if (is_top) {
        out.top_error = err;
        break;
      }
      continue;  // gone again or not readable: the rescan of its parent covers it
    }
    ++placed;
    if (hooks.after) hooks.after(dir);
    if (step) {
      if (!step(wd, dir)) break;
    } else {
      out.wds.emplace_back(wd, dir);
    }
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
    if (step && !step(-1, dir)) break;
  }
  out.job = std::move(job);
  return out;
}

PlaceHooks hooks(const detail::WatchTuning& tuning) { return {tuning.before_place, tuning.after_watch}; }

// The inotify side: watch descriptors and the directory each one names. The
// descriptor is shared with the threads that place watches, so one held by
// a drive past the watch's end still writes to this inotify and no other.
class Inotify {
 public:
  Inotify(Fd fd, detail::WatchTuning tuning) : fd_(std::make_shared<Fd>(std::move(fd))), tuning_(tuning) {}
  int fd() const { return fd_->get(); }
  const std::shared_ptr<Fd>& shared_fd() const { return fd_; }

  // Placing on the calling thread; fails only for the top.
  std::expected<void, WatchError> add_tree(const fs::path& top, bool follow_top, bool& limit_hit) {
    Placed placed = place_tree(fd(), job(top, follow_top, false), hooks(tuning_), {});
    limit_hit = limit_hit || placed.limit_hit;
    take(placed);
    if (placed.top_error != 0) return std::unexpected(error_of(WatchError::Kind::Io, placed.top_error));
    return {};
  }

  PlaceJob job(const fs::path& top, bool follow_top, bool anchor) const {
    const std::size_t room = wds_.size() < tuning_.max_watches ? tuning_.max_watches - wds_.size() : 0;
    return PlaceJob{top, follow_top, anchor, room, forgets_};
  }

  // Takes the watches a placing found, but none below a tree forgotten since
  // it was asked: those name where the tree was, not where it is.
  void take(const Placed& placed) {
    for (const auto& [wd, dir] : placed.wds) take_one(placed.job.forgets, wd, dir);
  }
  void take_one(std::uint64_t forgets, int wd, const fs::path& dir) {
    const bool stale = outdated(forgets) || std::any_of(forgotten_.begin(), forgotten_.end(), [&](const auto& f) {
                         return f.first >= forgets && is_below(dir, f.second);
                       });
    if (stale) {
      // Its directory moved away (out of the folder, it may be): its watch
      // is removed once no placing is out, unless one took it for where the
      // directory is now (the kernel gives a directory one watch).
      if (!wds_.contains(wd) && unclaimed_.size() < kMaxRemoved) unclaimed_.insert(wd);
      return;
    }
    wds_[wd] = dir;
    removed_.erase(wd);
    unclaimed_.erase(wd);
  }
  // With no placing out: removes the watches handed over stale that no
  // placing took since.
  void remove_unclaimed() {
    for (const int wd : unclaimed_) {
      if (wds_.contains(wd)) continue;
      ::inotify_rm_watch(fd(), wd);
      if (removed_.size() < kMaxRemoved) removed_.insert(wd);
    }
    unclaimed_.clear();
  }
  // A placing asked before the forgets still kept: which of its watches are
  // stale is no longer known, so none is taken and its tree is placed again.
  bool outdated(std::uint64_t forgets) const { return forgets < kept_from_; }

  // Drops the watches of a directory that moved away and of everything below it.
  void forget_tree(const fs::path& dir) {
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (is_below(it->second, dir)) {
        ::inotify_rm_watch(fd(), it->first);
        if (removed_.size() < kMaxRemoved) removed_.insert(it->first);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
    forgotten_.emplace_back(forgets_++, dir);
    if (forgotten_.size() > kMaxForgets) {
      kept_from_ = forgotten_.front().first + 1;
      forgotten_.erase(forgotten_.begin());
    }
  }

  // Forgets older than every placing still out are no longer asked.
  void forgotten_before(std::uint64_t oldest) {
    std::erase_if(forgotten_, [&](const auto& f) { return f.first < oldest; });
  }
  std::uint64_t forgets() const { return forgets_; }

  // A watch this side removed: its events until its IN_IGNORED are of a
  // tree no longer watched here, never of a watch still to be handed over.
  bool removed(int wd, std::uint32_t mask) {
    const auto it = removed_.find(wd);
    if (it == removed_.end()) return false;
    if (mask & IN_IGNORED) removed_.erase(it);
    return true;
  }

  // At the watch's end: a thread a drive still holds keeps the inotify
  // open, and its watches must not stay in the kernel with it.
  void remove_all() {
    for (const auto& [wd, dir] : wds_) ::inotify_rm_watch(fd(), wd);
    wds_.clear();
    remove_unclaimed();
  }
  void remove(int wd) { ::inotify_rm_watch(fd(), wd); }

  const fs::path* dir_of(int wd) const {
    const auto it = wds_.find(wd);
    return it == wds_.end() ? nullptr : &it->second;
  }
  void forget(int wd) { wds_.erase(wd); }

 private:
  std::shared_ptr<Fd> fd_;
  detail::WatchTuning tuning_;
  std::unordered_map<int, fs::path> wds_;
  std::unordered_set<int> removed_;    // until their IN_IGNORED comes
  std::unordered_set<int> unclaimed_;  // handed over stale, until no placing is out
  static constexpr std::size_t kMaxRemoved = 65'536;
  std::uint64_t forgets_ = 0;
  std::uint64_t kept_from_ = 0;  // the first forget still in forgotten_
  std::vector<std::pair<std::uint64_t, fs::path>> forgotten_;
  // A placing held by a drive keeps the forgets since it was asked: they
  // are bounded, the placings older than those kept are placed again.
  static constexpr std::size_t kMaxForgets = 1'024;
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

  // The paths quiet for long enough, in the order they first changed, but
  // none below the held tops.
  std::vector<DebouncedEvent> take_due(Clock::time_point now, const std::vector<fs::path>& held) {
    std::vector<DebouncedEvent> due;
    auto is_due = [&](const Pending& p) {
      return now - p.last >= quiet_ &&
             std::none_of(held.begin(), held.end(), [&](const fs::path& top) { return is_below(p.path, top); });
    };
    std::vector<bool> ready;
    ready.reserve(pending_.size());
    for (const Pending& p : pending_) ready.push_back(is_due(p));
    if (std::find(ready.begin(), ready.end(), true) == ready.end()) return due;
    std::vector<Pending> keep;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      Pending& p = pending_[i];
      if (ready[i]) {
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
// Never a directory's: what the root's watch lost to an unmount was on.
constexpr DirId kUnmounted{0, 0};

// The drives mounted below a folder, from the kernel's table of this
// process's mounts: a drive mounted there gives no notification of its own,
// and one unmounted leaves the directory it covered to be watched. The
// table's file wakes a poll (POLLPRI) at each mount and unmount; reading it
// meets no drive.
class MountTable {
 public:
  explicit MountTable(const fs::path& canonical_root)
      : root_(canonical_root.native()), fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
    if (fd_) mounts_ = read().value_or(Mounts{});
  }
  // -1 when the table cannot be read: drives mounted below are then not followed.
  int fd() const { return fd_ ? fd_.get() : -1; }

  // Where below the root a drive was mounted or unmounted since the last
  // call, relative to the root.
  std::vector<fs::path> changed() {
    std::optional<Mounts> now = read();
    if (!now) return {};
    std::vector<fs::path> points;
    for (const auto& m : *now) {
      if (!mounts_.contains(m)) points.push_back(m.second);
    }
    for (const auto& m : mounts_) {
      if (!now->contains(m)) points.push_back(m.second);
    }
    mounts_ = std::move(*now);
    return points;
  }

 private:
  // Mount id and mount point, for the mounts strictly below the root whose
  // path the walk would enter.
  using Mounts = std::set<std::pair<std::uint64_t, fs::path>>;
  // A table larger than this (hundreds of thousands of mounts) is taken as unchanged.
  static constexpr std::size_t kMaxTableBytes = 16u << 20;

  std::optional<Mounts> read() const {
    std::string table;
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0 || !read_up_to(fd_.get(), kMaxTableBytes + 1, table) ||
        table.size() > kMaxTableBytes) {
      return std::nullopt;
    }
    const std::string_view root = root_ == "/" ? std::string_view() : std::string_view(root_);
    Mounts out;
    std::string_view rest(table);
    while (!rest.empty()) {
      const std::size_t eol = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(std::min(eol + 1, rest.size()));
      // "36 35 98:0 /mnt1 /mnt/parent rw ...": its id, and its mount point fifth.
      std::string_view fields[5];
      std::size_t at = 0;
      bool whole = true;
      for (std::string_view& f : fields) {
        const std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) {
          whole = false;
          break;
        }
        f = line.substr(at, end - at);
        at = end + 1;
      }
      std::uint64_t id = 0;
      if (!whole || std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), id).ec != std::errc{}) {
        continue;
      }
      const std::string point = unescape_mountinfo_field(fields[4]);
      if (point.size() <= root.size() + 1 || !point.starts_with(root) || point[root.size()] != '/') continue;
      const fs::path inside = std::string_view(point).substr(root.size() + 1);
      const auto denied = [](const fs::path& name) { return denylisted_directory(name.native()); };
      if (std::any_of(inside.begin(), inside.end(), denied)) continue;
      out.emplace(id, inside);
    }
    return out;
  }

  std::string root_;
  Fd fd_;
  Mounts mounts_;
};

// Threads whose call into a drive had not come back when their watch ended:
// kept here until it does and joined by the next caller to come by, so a
// watch's end never waits on a hung drive and no thread is left unowned.
// Never destroyed: one may still be held when the process exits.
class KeptThreads {
 public:
  static KeptThreads& get() {
    static auto* kept = new KeptThreads;
    return *kept;
  }
  void keep(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended) {
    std::lock_guard lock(mutex_);
    reap();
    kept_.push_back({std::move(thread), std::move(ended)});
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    reap();
    return kept_.size();
  }

 private:
  struct Kept {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> ended;
  };
  void reap() {
    std::erase_if(kept_, [](Kept& k) {
      if (!k.ended->load()) return false;
      k.thread.join();  // its body has returned: the join is at once
      return true;
    });
  }
  std::mutex mutex_;
  std::vector<Kept> kept_;
};

// What a watch's own thread and the loop share: the loop owns the thread and
// joins it at its end, unless a call is still inside (a drive that stopped
// answering), when it goes to KeptThreads with what it works on.
struct WorkerCore {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;  // in a call that may meet the drive
  bool stop = false;
  std::atomic<bool> ended{false};
};

template <class Shared>
std::thread spawn_worker(const char* name, const std::shared_ptr<Shared>& shared) {
  try {
    return spawn_named(name, [shared] {
      struct Ended {
        WorkerCore& core;
        ~Ended() { core.ended.store(true); }
      } ended{*shared};
      Shared::serve(*shared);
    });
  } catch (const std::system_error&) {
    return {};  // no thread to be had: the loop does the work itself, as before
  }
}

void end_worker(std::thread& thread, const std::shared_ptr<WorkerCore>& core) {
  if (!thread.joinable()) return;
  bool inside = false;
  {
    std::lock_guard lock(core->mutex);
    core->stop = true;
    inside = core->inside;
  }
  core->changed.notify_all();
  if (inside) {
    KeptThreads::get().keep(std::move(thread), std::shared_ptr<const std::atomic<bool>>(core, &core->ended));
  } else {
    thread.join();
  }
}

// The look at one watched top on a thread of its own, asked at one tick and
// read at a later one: a drive there that stops answering, or answers
// slowly, holds its looker, never the watch loop.
class TopLooker {
 public:
  TopLooker(fs::path dir, bool follow, const detail::WatchTuning& tuning) : shared_(std::make_shared<Shared>()) {
    shared_->dir = std::move(dir);
    shared_->follow = follow;
    shared_->hook = tuning.before_look;
    thread_ = spawn_worker("folder-watch-look", shared_);
  }
  ~TopLooker() { end_worker(thread_, shared_); }
  TopLooker(const TopLooker&) = delete;
  TopLooker& operator=(const TopLooker&) = delete;

  // What the top named at the look an earlier tick asked, and the next look
  // asked; none while that look is out (a top that does not answer is taken
  // as it was until it does).
  std::optional<std::optional<DirId>> look() {
    if (!thread_.joinable()) return dir_id(shared_->dir, shared_->follow);
    std::lock_guard lock(shared_->mutex);
    std::optional<std::optional<DirId>> seen;
    if (shared_->answered) {
      seen = shared_->id;
      shared_->asked = shared_->answered = false;
    }
    if (!shared_->asked) {
      shared_->asked = true;
      shared_->changed.notify_all();
    }
    return seen;
  }

 private:
  struct Shared : WorkerCore {
    fs::path dir;
    bool follow = false;
    std::function<void(const fs::path&)> hook;
    bool asked = false;
    bool answered = false;
    std::optional<DirId> id;

    static void serve(Shared& s) {
      std::unique_lock lock(s.mutex);
      while (true) {
        s.changed.wait(lock, [&] { return s.stop || (s.asked && !s.answered); });
        if (s.stop) return;
        s.inside = true;
        lock.unlock();
        if (s.hook) s.hook(s.dir);
        const auto id = dir_id(s.dir, s.follow);
        lock.lock();
        s.inside = false;
        s.id = id;
        s.answered = true;
      }
    }
  };

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// A watch gives up at most this many placings still held by a drive; past
// them a tree that appears is rescanned, and waits to be watched until one
// comes back.
constexpr std::size_t kMaxGivenUpPlacers = 4;
// Trees asked of a placer or waiting for one, and events of watches not yet
// handed over, held at most; past them the folder is placed again whole and
// rescanned.
constexpr std::size_t kMaxWaitingPlacings = 256;
constexpr std::size_t kMaxEarlyEvents = 4'096;

// Places the watches of the trees that appear or come back, one after the
// other, on a thread of its own: a drive that answers its top and then hangs
// while its directories are listed holds this thread, never the loop.
class Placer {
 public:
  Placer(std::shared_ptr<Fd> fd, const detail::WatchTuning& tuning) : shared_(std::make_shared<Shared>()) {
    shared_->fd = std::move(fd);
    shared_->hooks = hooks(tuning);
    thread_ = spawn_worker("folder-watch-put", shared_);
  }
  ~Placer() { end(); }
  Placer(const Placer&) = delete;
  Placer& operator=(const Placer&) = delete;

  bool started() const { return thread_.joinable(); }
  // Asks for a tree after those asked before; one below a tree not yet
  // begun is placed with it, whose watches are then judged only against the
  // moves since this one was asked (none of them is placed yet). False, with
  // nothing asked, when as many trees as can wait are asked already.
  bool ask(PlaceJob job) {
    std::lock_guard lock(shared_->mutex);
    const auto covering = std::find_if(shared_->todo.begin(), shared_->todo.end(),
                                       [&](const PlaceJob& j) { return is_below(job.top, j.top); });
    if (covering != shared_->todo.end()) {
      covering->forgets = std::max(covering->forgets, job.forgets);
      return true;
    }
    if (shared_->todo.size() >= kMaxWaitingPlacings) return false;
    shared_->todo.push_back(std::move(job));
    shared_->changed.notify_all();
    return true;
  }
  // One tree (the whole folder) in place of every tree not yet begun.
  void ask_instead(PlaceJob job) {
    std::lock_guard lock(shared_->mutex);
    shared_->todo.clear();
    shared_->todo.push_back(std::move(job));
    shared_->changed.notify_all();
  }
  std::vector<Placed> take() {
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->done, {});
  }
  // A watch placed, handed over as soon as it is: its events may be read
  // before its placing is done.
  struct Added {
    std::uint64_t forgets;  // of the placing's job
    int wd;
    fs::path dir;
  };
  // The watches placed since the last call, and whether a placing is still
  // out (one that is not has handed over all of its watches).
  std::vector<Added> added(bool& out) {
    std::lock_guard lock(shared_->mutex);
    out = shared_->inside;
    return std::exchange(shared_->added, {});
  }
  // The tops of the placings asked and not yet taken.
  std::vector<fs::path> tops_out() {
    std::lock_guard lock(shared_->mutex);
    std::vector<fs::path> tops;
    if (shared_->inside) tops.push_back(shared_->current.top);
    for (const PlaceJob& j : shared_->todo) tops.push_back(j.top);
    for (const Placed& p : shared_->done) tops.push_back(p.job.top);
    return tops;
  }
  // Since when the placing it is in has made no step; none between placings.
  std::optional<Clock::time_point> out_since() {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->inside) return std::nullopt;
    return shared_->since;
  }
  // The oldest forget count of a placing asked and not yet taken, or of a
  // watch handed over and not yet taken (its placing may be done).
  std::optional<std::uint64_t> oldest_asked() {
    std::lock_guard lock(shared_->mutex);
    std::optional<std::uint64_t> oldest;
    auto see = [&](std::uint64_t forgets) { oldest = std::min(oldest.value_or(forgets), forgets); };
    if (shared_->inside) see(shared_->current.forgets);
    for (const PlaceJob& j : shared_->todo) see(j.forgets);
    for (const Placed& p : shared_->done) see(p.job.forgets);
    for (const Added& a : shared_->added) see(a.forgets);
    return oldest;
  }
  // Takes no more placings; those not begun are given back. The one out is
  // finished if its drive ever answers, and taken then.
  std::deque<PlaceJob> give_up(fs::path& out) {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
    shared_->changed.notify_all();
    out = shared_->current.top;
    return std::exchange(shared_->todo, {});
  }
  // At the watch's end: places nothing more, a placing out stops at its next
  // step and removes the watch it placed then; the watches handed over and
  // not yet taken are the caller's to remove.
  std::vector<Added> end() {
    std::vector<Added> left;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->ended_watch = true;
      left = std::exchange(shared_->added, {});
    }
    end_worker(thread_, shared_);
    return left;
  }
  // Nothing asked, out, or placed and not yet taken.
  bool idle() {
    std::lock_guard lock(shared_->mutex);
    return !shared_->inside && shared_->todo.empty() && shared_->done.empty() && shared_->added.empty();
  }
  // Given up, and nothing is out any more.
  bool finished() {
    std::lock_guard lock(shared_->mutex);
    return shared_->stop && !shared_->inside;
  }

 private:
  struct Shared : WorkerCore {
    std::shared_ptr<Fd> fd;
    PlaceHooks hooks;
    bool ended_watch = false;  // a given-up placer finishes its tree, one whose watch ended does not
    std::deque<PlaceJob> todo;
    std::vector<Placed> done;
    std::vector<Added> added;
    PlaceJob current;
    Clock::time_point since;  // the placing's last step

    static void serve(Shared& s) {
      std::unique_lock lock(s.mutex);
      while (true) {
        s.changed.wait(lock, [&] { return s.stop || !s.todo.empty(); });
        if (s.stop) return;
        s.current = std::move(s.todo.front());
        s.todo.pop_front();
        s.inside = true;
        s.since = Clock::now();
        lock.unlock();
        const std::uint64_t forgets = s.current.forgets;
        const int fd = s.fd->get();
        Placed placed = place_tree(fd, s.current, s.hooks, [&s, forgets, fd](int wd, const fs::path& dir) {
          std::lock_guard step(s.mutex);
          if (s.ended_watch) {
            if (wd >= 0) ::inotify_rm_watch(fd, wd);
            return false;
          }
          s.since = Clock::now();
          if (wd >= 0) s.added.push_back({forgets, wd, dir});
          return true;
        });
        lock.lock();
        s.inside = false;
        s.done.push_back(std::move(placed));
      }
    }
  };

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

class WatchLoop {
 public:
  WatchLoop(Inotify inotify, MountTable mounts, WatchHandler handler, fs::path root, std::chrono::nanoseconds debounce,
            detail::WatchTuning tuning)
      : inotify_(std::move(inotify)), mounts_(std::move(mounts)), handler_(std::move(handler)), root_(std::move(root)),
        debouncer_(debounce), tick_(std::max<std::chrono::nanoseconds>(debounce / 4, std::chrono::milliseconds(1))),
        tuning_(std::move(tuning)), root_seen_(dir_id(root_, true)),
        root_looker_(std::make_unique<TopLooker>(root_, true, tuning_)) {}

  void run(int wake_fd, const std::atomic<bool>& stop) {
    auto next_tick = Clock::now() + tick_;
    while (!stop.load()) {
      pollfd fds[3] = {{inotify_.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}, {mounts_.fd(), POLLPRI, 0}};
      const auto left = std::max(next_tick - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      const int ready = ::ppoll(fds, 3, &ts, nullptr);
      if (stop.load()) break;
      if (ready > 0 && (fds[0].revents & POLLIN)) drain();
      const bool mounts_changed = ready > 0 && (fds[2].revents & (POLLPRI | POLLERR)) != 0;
      if (mounts_changed || !unmounted_.empty()) follow_mounts(Clock::now());
      const auto now = Clock::now();
      if (now >= next_tick) {
        tend_placers(now);
        replay_early(adopt(), now);
        rearm(now);
        // A tree's changes wait for its watches, so that their rescan comes
        // after them; a placing given up holds nothing, nor does the whole
        // folder's (its changes would all wait for it), whose rescan comes
        // after it all the same.
        std::vector<fs::path> held = placer_ ? placer_->tops_out() : std::vector<fs::path>{};
        std::erase(held, root_);
        auto due = debouncer_.take_due(now, held);
        if (!due.empty()) watcher_handle_events(handler_, std::move(due));
        // No placing can take a watch handed over stale any more.
        if ((!placer_ || placer_->idle()) && given_up_.empty()) inotify_.remove_unclaimed();
        next_tick = now + tick_;
      }
    }
    finish();
  }

 private:
  void drain() {
    alignas(inotify_event) char buf[64 * 1024];
    while (true) {
      if (tuning_.before_read) tuning_.before_read();
      const ssize_t n = ::read(inotify_.fd(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) debouncer_.record(fs::path(), true, Clock::now());
        return;
      }
      if (n == 0) return;
      const auto now = Clock::now();
      // The watches placed until now: every event just read is of one of
      // them, of one whose placing is still out, or of one no longer kept.
      const bool placing = adopt();
      replay_early(placing, now);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
        if (handle(ev->wd, ev->mask, name, now) || !placing) continue;
        // Its watch is not handed over yet (a directory made in a tree while
        // its watches are placed): kept until it is.
        if (early_.size() < kMaxEarlyEvents) {
          early_.push_back({ev->wd, ev->mask, std::string(name)});
        } else {
          debouncer_.record(fs::path(), true, now);
        }
      }
    }
  }

  // Ends the placers first, so that none hands over a watch after the table
  // is emptied, then removes every watch this loop placed.
  void finish() {
    auto end = [&](std::unique_ptr<Placer>& p) {
      for (const Placer::Added& a : p->end()) inotify_.remove(a.wd);
      p.reset();
    };
    if (placer_) end(placer_);
    for (auto& g : given_up_) end(g);
    given_up_.clear();
    inotify_.remove_all();
  }

  // Takes the watches the placers handed over; whether a placing is out.
  bool adopt() {
    bool placing = false;
    if (placer_) placing = adopt_from(*placer_);
    for (auto& g : given_up_) placing = adopt_from(*g) || placing;
    return placing;
  }
  bool adopt_from(Placer& p) {
    bool out = false;
    for (const Placer::Added& a : p.added(out)) inotify_.take_one(a.forgets, a.wd, a.dir);
    return out;
  }

  // Handles the kept events whose watches have been handed over since; drops
  // those of watches no placing still out can hand over.
  void replay_early(bool placing, Clock::time_point now) {
    if (early_.empty()) return;
    std::vector<Early> keep;
    for (Early& e : early_) {
      if (!handle(e.wd, e.mask, e.name, now) && placing) keep.push_back(std::move(e));
    }
    early_ = std::move(keep);
  }

  // False when the event's watch is not known.
  bool handle(int wd, std::uint32_t mask, std::string_view name, Clock::time_point now) {
    if (mask & IN_Q_OVERFLOW) {
      // The notifications lost may have named directories made since: the
      // folder is placed again whole (its watches stay as they are), so
      // each of them is watched, and rescanned.
      debouncer_.record(fs::path(), true, now);
      place(inotify_.job(root_, true, true), now);
      return true;
    }
    const fs::path* dir = inotify_.dir_of(wd);
    if (dir == nullptr) return inotify_.removed(wd, mask);
    if (mask & IN_UNMOUNT) {
      // Every watch on the file system hears it: what its mount point shows
      // instead is watched once these events are read.
      unmounted_.push_back(*dir);
      debouncer_.record(fs::path(), true, now);
      return true;
    }
    if (mask & IN_IGNORED) {
      inotify_.forget(wd);
      return true;
    }
    const fs::path path = name.empty() ? *dir : *dir / std::string(name);
    const bool is_dir = (mask & IN_ISDIR) != 0;
    if (is_dir && !name.empty() && denylisted_directory(name)) return true;
    bool rescan = false;
    if (is_dir && (mask & (IN_CREATE | IN_MOVED_TO))) {
      // Files may land in it before its watch is placed: the rescan finds them.
      place(inotify_.job(path, false, false), now);
      rescan = true;
    } else if (is_dir && (mask & (IN_DELETE | IN_MOVED_FROM))) {
      if (mask & IN_MOVED_FROM) inotify_.forget_tree(path);
      rescan = true;
    } else if (name.empty() && (mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
      rescan = true;
    }
    debouncer_.record(path, rescan, now);
    return true;
  }

  // Watches the root again when it is another directory than its watches
  // were placed on (deleted and made again, a drive mounted on it or
  // unmounted from it). The change asks for a rescan.
  void rearm(Clock::time_point now) {
    // A root that does not answer (a drive there that hangs) is taken as it
    // was until it answers.
    const auto looked = root_looker_->look();
    if (!looked || *looked == root_seen_) return;
    root_seen_ = *looked;
    if (!root_seen_) return;  // gone: watched again once a directory is there
    if (tuning_.on_rearm) tuning_.on_rearm(root_);
    inotify_.forget_tree(root_);
    place(inotify_.job(root_, true, true), now);
  }

  // A drive mounted or unmounted below the root: what its mount point shows
  // now is watched in place of what it showed, and rescanned. A mount is
  // told by the mount table, an unmount also by the watches that heard it
  // (a drive mounted again at once may read in the table as it did). The
  // table is read before the placings are asked, so they come after any
  // mount it shows. The root's look follows the root.
  void follow_mounts(Clock::time_point now) {
    std::vector<fs::path> dirs;
    for (const fs::path& point : mounts_.changed()) dirs.push_back(root_ / point);
    for (fs::path& dir : unmounted_) {
      if (dir == root_) root_seen_ = kUnmounted;
      dirs.push_back(std::move(dir));
    }
    unmounted_.clear();
    // Sorted by component, a tree follows its top.
    std::sort(dirs.begin(), dirs.end());
    const fs::path* top = nullptr;
    for (const fs::path& dir : dirs) {
      if (top != nullptr && is_below(dir, *top)) continue;
      top = &dir;
      if (dir == root_) continue;
      if (tuning_.on_rearm) tuning_.on_rearm(dir);
      inotify_.forget_tree(dir);
      debouncer_.record(dir, true, now);
      place(inotify_.job(dir, false, false), now);
    }
  }

  // Asks for a tree's watches to be placed off the loop, after those asked
  // before (a tree below one not yet begun is placed with it); with every
  // placer given up, the tree is rescanned and waits for one.
  void place(PlaceJob job, Clock::time_point now) {
    if (!placer_ && given_up_.size() < kMaxGivenUpPlacers) {
      placer_ = std::make_unique<Placer>(inotify_.shared_fd(), tuning_);
      if (!placer_->started()) placer_.reset();
      if (!placer_) {
        take(place_tree(inotify_.fd(), std::move(job), hooks(tuning_), {}), now);
        return;
      }
    }
    if (placer_) {
      if (!placer_->ask(std::move(job))) {
        // Too many to keep apart: the whole folder is placed again (its
        // watches already there stay as they are) and rescanned.
        placer_->ask_instead(inotify_.job(root_, true, true));
        debouncer_.record(fs::path(), true, now);
      }
      return;
    }
    debouncer_.record(job.top, true, now);
    // A waiting tree's placing places everything below it.
    const bool known =
        std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return is_below(job.top, w.top); });
    if (known) return;
    if (waiting_.size() < kMaxWaitingPlacings) {
      waiting_.push_back({job.top, job.follow_top, job.anchor});
    } else {
      // Too many to keep apart: the whole folder waits, to be placed again
      // (its watches already there stay as they are) and rescanned.
      waiting_.clear();
      waiting_.push_back({root_, true, true});
      debouncer_.record(fs::path(), true, now);
    }
  }

  // The waiting trees, placed as what their paths name now, while a placer
  // can be had.
  void place_waiting(Clock::time_point now) {
    while (!waiting_.empty() && (placer_ || given_up_.size() < kMaxGivenUpPlacers)) {
      const Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      place(inotify_.job(w.top, w.follow_top, w.anchor), now);
    }
  }

  // Takes what the placers found; gives up the one whose placing has been
  // out past the bound (a drive that stopped answering inside the tree) and
  // asks a fresh one for the rest; joins the given-up ones that came back.
  void tend_placers(Clock::time_point now) {
    if (placer_) {
      for (Placed& p : placer_->take()) take(p, now);
    }
    std::erase_if(given_up_, [&](const std::unique_ptr<Placer>& g) {
      const bool finished = g->finished();  // before the take: nothing comes after it
      adopt_from(*g);
      for (Placed& p : g->take()) take(p, now);
      return finished;
    });
    if (placer_) {
      if (const auto since = placer_->out_since(); since && now - *since >= tuning_.look_bound) {
        fs::path held;
        std::deque<PlaceJob> rest = placer_->give_up(held);
        given_up_.push_back(std::move(placer_));
        debouncer_.record(held, true, now);
        for (PlaceJob& job : rest) place(std::move(job), now);
      }
    }
    place_waiting(now);
    std::optional<std::uint64_t> oldest;
    auto see = [&](Placer& p) {
      if (const auto o = p.oldest_asked()) oldest = std::min(oldest.value_or(*o), *o);
    };
    if (placer_) see(*placer_);
    for (auto& g : given_up_) see(*g);
    inotify_.forgotten_before(oldest.value_or(inotify_.forgets()));
  }

  void take(const Placed& placed, Clock::time_point now) {
    if (inotify_.outdated(placed.job.forgets) && placed.top_error == 0) {
      place(inotify_.job(placed.job.top, placed.job.follow_top, placed.job.anchor), now);
      return;
    }
    inotify_.take(placed);
    if (placed.top_error != 0) {
      // The root come back is tried again at the next tick; a new directory
      // gone again is covered by its parent's rescan.
      if (placed.job.anchor && placed.job.top == root_) root_seen_ = kUnmounted;
      return;
    }
    debouncer_.record(placed.job.top, true, now);
  }

  Inotify inotify_;
  MountTable mounts_;
  WatchHandler handler_;
  fs::path root_;
  Debouncer debouncer_;
  std::chrono::nanoseconds tick_;
  detail::WatchTuning tuning_;
  std::optional<DirId> root_seen_;  // what the root named when last watched
  std::unique_ptr<TopLooker> root_looker_;
  std::vector<fs::path> unmounted_;  // watched directories an unmount took, not yet followed
  std::unique_ptr<Placer> placer_;  // made at the first tree to place
  std::vector<std::unique_ptr<Placer>> given_up_;
  struct Waiting {
    fs::path top;
    bool follow_top;
    bool anchor;
  };
  std::deque<Waiting> waiting_;  // for a placer, in the order asked
  struct Early {
    int wd;
    std::uint32_t mask;
    std::string name;
  };
  std::vector<Early> early_;  // events of watches not yet handed over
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

std::size_t kept_watch_threads() { return KeptThreads::get().count(); }

std::expected<FolderWatch, WatchError> watch_folder_tuned(const fs::path& folder, std::chrono::nanoseconds debounce,
                                                          const WatchTuning& tuning) {
  (void)kept_watch_threads();  // joins those that came back since
  auto [sender, receiver] = make_channel<WatchBatch>();
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return std::unexpected(error_of(WatchError::Kind::Io, errno));
  Fd ifd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ifd) return std::unexpected(error_of(WatchError::Kind::Generic, errno));
  // Read before the folder is placed: a drive mounted below it meanwhile is a change.
  MountTable mounts{fs::path(resolved)};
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
  auto loop = std::make_shared<WatchLoop>(std::move(inotify), std::move(mounts), std::move(handler), folder, debounce,
                                          tuning);
  FolderWatch::State* raw = state.get();
  state->thread = spawn_named("folder-watch", [loop, raw] { loop->run(raw->wake.get(), raw->stop); });
  return FolderWatch(std::move(state), std::move(receiver));
}

}  // namespace detail

std::expected<FolderWatch, WatchError> watch_folder(const fs::path& folder, std::chrono::nanoseconds debounce) {
  return detail::watch_folder_tuned(folder, debounce, detail::WatchTuning{});
}

}  // namespace bv::folder_index
