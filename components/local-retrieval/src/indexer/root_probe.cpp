#include "local-retrieval/indexer/root_probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/mountinfo.hpp"
#include "base/thread.hpp"

namespace bv::local_retrieval {

namespace fs = std::filesystem;

namespace {

// Listed as a mount point (bind mounts included), or on another device than
// its parent where the list cannot be read.
bool is_mount_point(const fs::path& root, const struct stat& own) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return false;
  std::ifstream mounts("/proc/self/mountinfo");
  if (mounts) {
    for (std::string line; std::getline(mounts, line);) {
      // id, parent id, major:minor, root, mount point, ...
      std::size_t at = 0;
      for (int field = 0; field < 4 && at != std::string::npos; ++field) {
        at = line.find(' ', at);
        if (at != std::string::npos) ++at;
      }
      if (at == std::string::npos) continue;
      const std::size_t end = line.find(' ', at);
      const std::string_view field = std::string_view(line).substr(at, end == std::string::npos ? line.npos : end - at);
      if (unescape_mountinfo_field(field) == canonical.string()) return true;
    }
    return false;
  }
  struct stat parent {};
  if (!canonical.has_parent_path() || canonical == canonical.root_path()) return true;
  if (::stat(canonical.parent_path().c_str(), &parent) != 0) return false;
  return parent.st_dev != own.st_dev;
}

}  // namespace

std::optional<RootFacts> read_root_facts(const fs::path& root) {
  struct stat own {};
  if (::stat(root.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return std::nullopt;
  // A root that cannot be listed is not known to be empty; the walk then
  // says why it cannot be read.
  std::error_code ec;
  fs::directory_iterator first(root, ec);
  RootFacts facts;
  facts.device = static_cast<std::uint64_t>(own.st_dev);
  facts.empty = !ec && first == fs::directory_iterator();
  facts.mount_point = is_mount_point(root, own);
  return facts;
}

bool automount_place(const fs::path& dir) {
  const fs::path normal = dir.lexically_normal();
  auto part = normal.begin();
  if (part == normal.end() || *part != "/") return false;
  ++part;
  if (part != normal.end() && *part == "run") ++part;
  if (part == normal.end() || *part != "media") return false;
  // The drive's own directory below it, not /media itself.
  return ++part != normal.end();
}

MountState indexer_mount_state(const fs::path& dir) {
  struct stat own {};
  if (::lstat(dir.c_str(), &own) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return MountState::Away;
    return automount_place(dir) ? MountState::Away : MountState::Gone;
  }
  // A file or a link in its place holds no drive.
  if (!S_ISDIR(own.st_mode)) return MountState::Gone;
  struct stat parent {};
  if (::stat(dir.parent_path().c_str(), &parent) != 0) return MountState::Away;
  if (parent.st_dev != own.st_dev) return MountState::Mounted;
  // An unmount leaves the mount point empty; one that cannot be listed may
  // still be that.
  std::error_code ec;
  fs::directory_iterator first(dir, ec);
  if (ec || first == fs::directory_iterator()) return MountState::Away;
  return MountState::Ordinary;
}

bool RootProbe::unavailable(const std::optional<RecordedRoot>& recorded) const {
  if (!answered || !directory) return true;
  return facts_read && indexer_root_unavailable(recorded, facts);
}

std::vector<std::string> RootProbe::mounts_in(std::span<const std::string> asked, bool (*pick)(MountState)) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < asked.size() && i < mounts.size(); ++i) {
    if (pick(mounts[i])) out.push_back(asked[i]);
  }
  return out;
}

bool indexer_root_unavailable(const std::optional<RecordedRoot>& recorded, const std::optional<RootFacts>& now) {
  if (!now) return true;
  if (!recorded) return false;
  if (recorded->mount_point && !now->mount_point) return true;
  return now->empty && now->device != recorded->device;
}

namespace {

// What the look at the root itself finds.
struct RootLook {
  bool directory = false;
  bool facts_read = false;
  std::optional<RootFacts> facts;
};

RootLook look_at_root(const fs::path& root, const RootFactsReader& reader) {
  RootLook out;
  std::error_code ec;
  out.directory = fs::is_directory(root, ec);
  if (out.directory && reader) {
    out.facts_read = true;
    out.facts = reader(root);
  }
  return out;
}

// One look, shared by the thread that makes it and every caller that waits
// for it.
template <typename T>
struct Look {
  std::string key;
  std::function<T()> call;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<T> result;
};

// A look out this long is asked again, once: a call that never comes back
// (a request lost by a file system daemon that was restarted, a drive
// mounted again on the same place) holds its key no longer than that, and
// a drive that stays hung holds at most two threads a path.
constexpr int kLooksPerKey = 2;
struct FreshLookAfter {
  std::atomic<std::chrono::nanoseconds::rep> ns{std::chrono::nanoseconds(std::chrono::minutes(1)).count()};
};
FreshLookAfter& fresh_look_after() {
  static auto* const after = new FreshLookAfter;
  return *after;
}

// The looks under way, by the path they look at. Never freed: a look that
// comes back while the program exits must still find it.
template <typename T>
struct LooksOut {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Look<T>>, std::less<>> looks;  // the newest at each path
  std::map<std::string, int, std::less<>> out;                          // how many at each path
};
template <typename T>
LooksOut<T>& looks_out() {
  static auto* const out = new LooksOut<T>;
  return *out;
}

// Lets go of the key, then hands over the result (none when the call
// threw), so a caller that asks again at once makes a fresh look.
template <typename T>
struct HandOver {
  Look<T>& look;
  std::optional<T> result;
  ~HandOver() {
    {
      LooksOut<T>& out = looks_out<T>();
      std::lock_guard lock(out.mutex);
      if (auto at = out.looks.find(look.key); at != out.looks.end() && at->second.get() == &look) out.looks.erase(at);
      if (auto at = out.out.find(look.key); at != out.out.end() && --at->second <= 0) out.out.erase(at);
    }
    {
      std::lock_guard lock(look.mutex);
      look.result = std::move(result);
      look.done = true;
    }
    look.done_cv.notify_all();
  }
};

struct JoinedHook {
  std::mutex mutex;
  LookJoinedHook hook;
};
JoinedHook& joined_hook() {
  static auto* const held = new JoinedHook;
  return *held;
}

void look_joined() {
  JoinedHook& held = joined_hook();
  std::lock_guard lock(held.mutex);
  if (held.hook) held.hook();
}

// A look under way (this caller's own or one it joined), or one already
// answered (made on the caller's thread where no thread could be had).
template <typename T>
struct Started {
  std::shared_ptr<Look<T>> look;
  std::optional<T> at_once;
};

template <typename T>
Started<T> start_look(std::string key, std::function<T()> call) {
  auto look = std::make_shared<Look<T>>();
  look->key = std::move(key);
  look->call = std::move(call);
  std::shared_ptr<Look<T>> joined;
  {
    LooksOut<T>& out = looks_out<T>();
    std::lock_guard lock(out.mutex);
    // A look at this path is out: its answer is this one's too, so a drive
    // that is slow to answer is asked once, and one that hangs holds one
    // thread however often it is asked.
    const auto after = std::chrono::nanoseconds(fresh_look_after().ns.load());
    if (auto at = out.looks.find(look->key); at == out.looks.end()) {
      out.looks.emplace(look->key, look);
      ++out.out[look->key];
    } else if (std::chrono::steady_clock::now() - at->second->began >= after && out.out[look->key] < kLooksPerKey) {
      // The one out is left to come back whenever it does; this one answers.
      at->second = look;
      ++out.out[look->key];
    } else {
      joined = at->second;
    }
  }
  if (joined) {
    look_joined();
    return Started<T>{std::move(joined), std::nullopt};
  }
  try {
    spawn_named("root-check", [look] {
      HandOver<T> hand_over{*look, std::nullopt};
      hand_over.result = look->call();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the look is made here, as it was before it had
    // one, and whoever joined it meanwhile has its answer too.
    HandOver<T> hand_over{*look, std::nullopt};
    hand_over.result = look->call();
    return Started<T>{nullptr, hand_over.result};
  }
  return Started<T>{std::move(look), std::nullopt};
}

// The look's answer, waiting for it until this caller's bound at most. A
// look already out for longer than that bound has not answered within it,
// whoever began it: that path does not answer, and is not waited for again.
template <typename T>
std::optional<T> answer_of(Started<T>& started, std::chrono::steady_clock::time_point deadline,
                           std::chrono::nanoseconds timeout) {
  if (!started.look) return std::move(started.at_once);
  Look<T>& look = *started.look;
  const auto until = std::min(deadline, look.began + timeout);
  std::unique_lock lock(look.mutex);
  if (!look.done_cv.wait_until(lock, until, [&] { return look.done; })) return std::nullopt;
  return look.result;
}

std::string look_key(std::string_view kind, const fs::path& path) {
  std::string key(kind);
  key += path.lexically_normal().string();
  return key;
}

}  // namespace

void set_fresh_look_after(std::chrono::nanoseconds after) { fresh_look_after().ns.store(after.count()); }

void set_look_joined_hook(LookJoinedHook hook) {
  JoinedHook& held = joined_hook();
  std::lock_guard lock(held.mutex);
  held.hook = std::move(hook);
}

RootProbe probe_root(const fs::path& root, std::span<const std::string> mounts, const RootFactsReader& reader,
                     std::chrono::nanoseconds timeout, const MountStateReader& mount_state) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A look that reads facts and one that does not are looks of their own.
  auto root_look = start_look<RootLook>(look_key(reader ? "facts:" : "dir:", root),
                                        [root, reader] { return look_at_root(root, reader); });
  // Each drive on a key of its own: one that hangs costs only its own files.
  std::vector<Started<MountState>> mount_looks;
  mount_looks.reserve(mounts.size());
  for (const auto& dir : mounts) {
    const fs::path at = root / dir;
    mount_looks.push_back(start_look<MountState>(look_key("mount:", at), [at, mount_state] {
      return mount_state ? mount_state(at) : indexer_mount_state(at);
    }));
  }
  RootProbe probe;
  auto found = answer_of(root_look, deadline, timeout);
  std::vector<MountState> states;
  states.reserve(mount_looks.size());
  for (auto& look : mount_looks) states.push_back(answer_of(look, deadline, timeout).value_or(MountState::NotAnswering));
  if (!found) return probe;
  probe.answered = true;
  probe.directory = found->directory;
  probe.facts_read = found->facts_read;
  probe.facts = std::move(found->facts);
  if (probe.directory) probe.mounts = std::move(states);
  return probe;
}

}  // namespace bv::local_retrieval
