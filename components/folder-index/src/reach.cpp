#include "folder-index/reach.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <span>

namespace bv::folder_index {

namespace fs = std::filesystem;

struct ReachWork {
  WorkKind kind = WorkKind::Read;
  std::string item;
  Instant began{};
  // Under the book's lock.
  bool hung = false;
  Instant hung_at{};
  int doublings = 0;  // of the fresh time it holds its path for, when it hung
  bool written_off = false;
  bool ended = false;
  // The path answered something that began after it hung (a look, a read,
  // a walk through it): its item may be tried again.
  bool answered_since = false;
  // Its item was tried again: it no longer keeps the item passed over.
  bool retried = false;
  // It tries again an item stuck before: its hang holds nothing, as the
  // path answered all else, and only keeps its item passed over.
  bool retry = false;
};

namespace {

constexpr int kWorkPerPath = 2;
// The fresh time doubles at most this often for one path.
constexpr int kMostDoublings = 6;

struct LookOut {
  std::string kind;
  std::shared_ptr<ReachLook> look;
  bool written_off = false;
};

struct Entry {
  Reach looked = Reach::Unknown;
  bool told = false;
  Instant looked_began{};
  Instant at{};
  Reach shown = Reach::Unknown;
  std::uint64_t epoch = 0;
  std::vector<LookOut> looks;
  std::vector<ReachWorkHandle> work;
  int write_offs = 0;
};

struct Book {
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> paths;
  int written_off = 0;
  std::uint64_t last_epoch = 0;
  std::atomic<std::chrono::nanoseconds::rep> fresh_ns{std::chrono::nanoseconds(std::chrono::minutes(1)).count()};
  std::atomic<const Clock*> clock{&system_clock()};
  std::mutex hook_mutex;
  LookJoinedHook joined_hook;
};

Book& book() {
  static auto* const held = new Book;
  return *held;
}

Instant steady_now() { return book().clock.load()->now(); }

std::string key_of(const fs::path& path) {
  std::string key = path.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// The relative path of `key` below `root_key`, "" for the root itself, none
// when it is not at or below it.
std::optional<std::string> below(std::string_view key, std::string_view root_key) {
  if (key == root_key) return std::string{};
  if (root_key == "/") return key.size() > 1 && key.front() == '/' ? std::optional<std::string>(key.substr(1)) : std::nullopt;
  if (key.size() > root_key.size() && key.starts_with(root_key) && key[root_key.size()] == '/')
    return std::string(key.substr(root_key.size() + 1));
  return std::nullopt;
}

std::chrono::nanoseconds fresh_for(const Book& b, int doublings) {
  return std::chrono::nanoseconds(b.fresh_ns.load()) * (1LL << std::min(doublings, kMostDoublings));
}
std::chrono::nanoseconds fresh_for(const Book& b, const Entry& e) { return fresh_for(b, e.write_offs); }

// Given up on and not ended, and not yet written off.
bool hangs(const ReachWorkHandle& w) { return w->hung && !w->written_off && !w->ended; }

// Under the book's lock: whether work hung there holds the path now. Hung
// work holds it for the fresh time, after which the path is tried again,
// unless its two threads are out and the run has none left to write off.
bool held(const Book& b, const Entry& e, Instant now) {
  // Each hang holds the path for the fresh time as it was when it hung:
  // doubled for each write-off before it, so a write-off now does not hold
  // again a path already tried again.
  int out = 0;
  for (const auto& w : e.work) {
    if (!hangs(w)) continue;
    if (now - w->hung_at < fresh_for(b, w->doublings)) return true;
    ++out;
  }
  return out >= kWorkPerPath && b.written_off >= kMostWrittenOff;
}

// Under the book's lock: what the path shows now, a new epoch when it changed.
void refresh(Book& b, Entry& e, Instant now) {
  const Reach shown = held(b, e, now) ? Reach::NotAnswering : e.looked;
  if (shown == e.shown) return;
  e.shown = shown;
  e.epoch = ++b.last_epoch;
  e.at = now;
}

void write_off(Book& b, Entry& e) {
  ++b.written_off;
  ++e.write_offs;
}

// Under the book's lock: the path answered something that began at
// `began`. Items stuck since before then may be tried again, so those who
// passed them over at this epoch ask again.
void mark_answered(Book& b, Entry& e, Instant began) {
  bool any = false;
  for (const auto& w : e.work) {
    if (w->hung && !w->ended && !w->answered_since && w->hung_at < began) {
      w->answered_since = true;
      any = any || !w->item.empty();
    }
  }
  if (any) e.epoch = ++b.last_epoch;
}

// Given up on and still out, its item not yet tried again.
bool holds_item(const ReachWork& w) { return w.hung && !w.ended && !w.retried; }

// Under the book's lock: whether the hung work of one item keeps it passed
// over now. Once its path has answered since they hung and is no longer
// held, the item is tried again, while the run has threads to write off for
// them and for the new try: they stay out, written off. A try again that
// hangs keeps its item passed over until that try ends, so an item stuck
// for good costs two threads however often its path answers, and leaves
// the run's write-offs to the other paths.
bool keeps_item(Book& b, const Entry& e, Instant now, std::span<ReachWork* const> works) {
  if (works.empty()) return false;
  if (held(b, e, now)) return true;
  int needed = 1;
  for (const ReachWork* w : works) {
    if (!w->answered_since || w->retry) return true;
    if (!w->written_off) ++needed;
  }
  if (b.written_off + needed > kMostWrittenOff) return true;
  for (ReachWork* w : works) {
    if (!w->written_off) {
      w->written_off = true;
      ++b.written_off;
    }
    w->retried = true;
  }
  return false;
}

// Under the book's lock: the path answered work that began at `began`. What
// hangs there since before it is stuck for good, and keeps its thread, not
// the path; a later hang waits the plain fresh time again. Only while the
// run has write-offs left: a drive whose reads all hang while its walks
// answer would otherwise leave a thread behind at every walk.
void answered(Book& b, Entry& e, Instant began) {
  e.write_offs = 0;
  for (const auto& w : e.work) {
    if (hangs(w) && w->began <= began && b.written_off < kMostWrittenOff) {
      w->written_off = true;
      ++b.written_off;
    }
  }
  mark_answered(b, e, began);
}

// The paths at or below `root` (relative, "" for the root) whose entry
// passes `pick`, ascending.
template <class Pick>
std::vector<std::string> paths_below(const fs::path& root, Pick pick) {
  const std::string root_key = key_of(root);
  std::vector<std::string> out;
  Book& b = book();
  std::lock_guard lock(b.mutex);
  const Instant now = steady_now();
  for (auto at = b.paths.lower_bound(root_key); at != b.paths.end(); ++at) {
    auto rel = below(at->first, root_key);
    if (!rel) {
      if (at->first.starts_with(root_key)) continue;
      break;
    }
    if (pick(b, at->second, now)) out.push_back(std::move(*rel));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void reach_tell(const fs::path& path, Reach reach, Instant began) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  Entry& e = b.paths[key_of(path)];
  if (e.told && began < e.looked_began) return;
  const Instant now = steady_now();
  e.told = true;
  e.looked = reach;
  e.looked_began = began;
  e.at = now;
  if (reach == Reach::Here) mark_answered(b, e, began);
  refresh(b, e, now);
}

PathReach reach_of(const fs::path& path) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  const auto at = b.paths.find(key_of(path));
  if (at == b.paths.end()) return {};
  refresh(b, at->second, steady_now());
  return PathReach{at->second.shown, at->second.at, at->second.epoch};
}

LookTurn reach_look_begin(const fs::path& path, std::string_view kind) {
  Book& b = book();
  LookTurn turn;
  {
    std::lock_guard lock(b.mutex);
    Entry& e = b.paths[key_of(path)];
    const Instant now = steady_now();
    LookOut* newest = nullptr;
    LookOut* oldest = nullptr;
    int out = 0;
    for (LookOut& l : e.looks) {
      if (l.kind != kind || l.written_off) continue;
      ++out;
      if (!oldest || l.look->began < oldest->look->began) oldest = &l;
      if (!newest || l.look->began >= newest->look->began) newest = &l;
    }
    // A look at this path is out: its answer is this one's too, so a drive
    // that is slow to answer is asked once.
    bool join = newest && now - newest->look->began < fresh_for(b, e);
    if (!join && out >= kWorkPerPath) {
      // Both out past the fresh time: the oldest keeps its thread and leaves
      // the path to a new look, while the run has threads to write off.
      if (b.written_off < kMostWrittenOff) {
        oldest->written_off = true;
        write_off(b, e);
      } else {
        join = true;
      }
    }
    if (join) {
      turn.look = newest->look;
    } else {
      turn.look = std::make_shared<ReachLook>();
      turn.look->began = now;
      turn.look->out_since = std::chrono::steady_clock::now();
      turn.mine = true;
      e.looks.push_back(LookOut{std::string(kind), turn.look, false});
    }
  }
  if (!turn.mine) {
    std::lock_guard lock(b.hook_mutex);
    if (b.joined_hook) b.joined_hook();
  }
  return turn;
}

void reach_look_end(const fs::path& path, const std::shared_ptr<ReachLook>& look, std::any answer) {
  Book& b = book();
  {
    std::lock_guard lock(b.mutex);
    if (auto at = b.paths.find(key_of(path)); at != b.paths.end()) {
      auto& looks = at->second.looks;
      const auto mine = std::find_if(looks.begin(), looks.end(), [&](const LookOut& l) { return l.look == look; });
      if (mine != looks.end()) {
        if (mine->written_off) --b.written_off;
        looks.erase(mine);
      }
      // The path answered: a later hang there waits the plain fresh time
      // again, not what hangs before this one grew it to.
      at->second.write_offs = 0;
    }
  }
  {
    std::lock_guard lock(look->mutex);
    look->answer = std::move(answer);
    look->done = true;
  }
  look->done_cv.notify_all();
}

bool reach_may_try(const fs::path& path) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  const auto at = b.paths.find(key_of(path));
  if (at == b.paths.end()) return true;
  Entry& e = at->second;
  const Instant now = steady_now();
  if (held(b, e, now)) {
    refresh(b, e, now);
    return false;
  }
  // Past the fresh time: a third thread may go only once the oldest of the
  // two out is written off.
  std::vector<ReachWork*> out;
  for (const auto& w : e.work)
    if (hangs(w)) out.push_back(w.get());
  if (static_cast<int>(out.size()) >= kWorkPerPath) {
    (*std::min_element(out.begin(), out.end(), [](const ReachWork* l, const ReachWork* r) {
      return l->hung_at < r->hung_at;
    }))->written_off = true;
    write_off(b, e);
  }
  refresh(b, e, now);
  return true;
}

bool reach_item_stuck(const fs::path& path, std::string_view item) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  const auto at = b.paths.find(key_of(path));
  if (at == b.paths.end()) return false;
  std::vector<ReachWork*> works;
  for (const auto& w : at->second.work)
    if (w->kind == WorkKind::Read && w->item == item && holds_item(*w)) works.push_back(w.get());
  return keeps_item(b, at->second, steady_now(), works);
}

bool reach_item_out(const fs::path& path, std::string_view item) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  const auto at = b.paths.find(key_of(path));
  if (at == b.paths.end()) return false;
  return std::any_of(at->second.work.begin(), at->second.work.end(), [&](const ReachWorkHandle& w) {
    return w->kind == WorkKind::Read && w->item == item && holds_item(*w);
  });
}

std::vector<std::string> reach_walks_out_below(const fs::path& root) {
  return paths_below(root, [](const Book&, Entry& e, Instant) {
    return std::any_of(e.work.begin(), e.work.end(), [](const ReachWorkHandle& w) {
      return w->kind == WorkKind::Walk && w->item.empty() && w->hung && !w->ended;
    });
  });
}

StuckWalkItems reach_walk_items_below(const fs::path& root) {
  StuckWalkItems out;
  (void)paths_below(root, [&](Book& b, Entry& e, Instant now) {
    std::map<std::string_view, std::vector<ReachWork*>> items;
    for (const auto& w : e.work)
      if (w->kind == WorkKind::Walk && !w->item.empty() && holds_item(*w)) items[w->item].push_back(w.get());
    for (const auto& [item, works] : items) (keeps_item(b, e, now, works) ? out.stuck : out.tried_again).emplace_back(item);
    return false;
  });
  std::sort(out.stuck.begin(), out.stuck.end());
  std::sort(out.tried_again.begin(), out.tried_again.end());
  return out;
}

std::vector<std::string> reach_out_below(const fs::path& root) {
  return paths_below(root, [](const Book&, Entry& e, Instant) {
    return std::any_of(e.work.begin(), e.work.end(), [](const ReachWorkHandle& w) { return w->hung && !w->ended; });
  });
}

Instant reach_now() { return steady_now(); }

void reach_answered(const fs::path& path, Instant began) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  const auto at = b.paths.find(key_of(path));
  if (at == b.paths.end()) return;
  answered(b, at->second, began);
  refresh(b, at->second, steady_now());
}

ReachWorkHandle reach_work_begin(const fs::path& path, WorkKind kind, std::string_view item) {
  auto work = std::make_shared<ReachWork>();
  work->kind = kind;
  work->item = std::string(item);
  work->began = steady_now();
  Book& b = book();
  std::lock_guard lock(b.mutex);
  Entry& e = b.paths[key_of(path)];
  work->retry = !work->item.empty() && std::any_of(e.work.begin(), e.work.end(), [&](const ReachWorkHandle& w) {
    return w->kind == kind && w->item == work->item && w->retried && !w->ended;
  });
  e.work.push_back(work);
  return work;
}

void reach_work_hung(const fs::path& path, const ReachWorkHandle& work) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  if (work->ended || work->hung) return;
  const Instant now = steady_now();
  work->hung = true;
  work->hung_at = now;
  if (work->retry && b.written_off < kMostWrittenOff) {
    work->written_off = true;
    ++b.written_off;
  }
  if (auto at = b.paths.find(key_of(path)); at != b.paths.end()) {
    work->doublings = at->second.write_offs;
    refresh(b, at->second, now);
  }
}

void reach_work_end(const fs::path& path, const ReachWorkHandle& work) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  if (work->ended) return;
  work->ended = true;
  if (work->written_off) --b.written_off;
  const auto at = b.paths.find(key_of(path));
  if (at == b.paths.end()) return;
  Entry& e = at->second;
  std::erase(e.work, work);
  answered(b, e, work->began);
  const std::uint64_t epoch = e.epoch;
  refresh(b, e, steady_now());
  // A stuck item came back: those who passed it over at this epoch try it
  // again, though the path's reach did not change.
  if (work->hung && e.epoch == epoch) e.epoch = ++b.last_epoch;
}

std::vector<std::string> reach_hung_below(const fs::path& root) {
  return paths_below(root, [](Book& b, Entry& e, Instant now) {
    refresh(b, e, now);
    return held(b, e, now);
  });
}

void set_fresh_look_after(std::chrono::nanoseconds after) { book().fresh_ns.store(after.count()); }

void set_reach_clock(const Clock* clock) { book().clock.store(clock != nullptr ? clock : &system_clock()); }

void set_look_joined_hook(LookJoinedHook hook) {
  Book& b = book();
  std::lock_guard lock(b.hook_mutex);
  b.joined_hook = std::move(hook);
}

}  // namespace bv::folder_index
