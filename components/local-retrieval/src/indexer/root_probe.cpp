#include "local-retrieval/indexer/root_probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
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

// The paths whose look is out. Never freed: a look that comes back while
// the program exits must still find it.
struct LooksOut {
  std::mutex mutex;
  std::set<std::string> keys;
};
LooksOut& looks_out() {
  static auto* const out = new LooksOut;
  return *out;
}

// One look, shared by the thread that makes it and the caller that waits.
template <typename T>
struct Look {
  std::string key;
  std::function<T()> call;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<T> result;
};

// Lets go of the key, then hands over the result (none when the call
// threw), so a caller that asks again at once finds the path free.
template <typename T>
struct HandOver {
  Look<T>& look;
  std::optional<T> result;
  ~HandOver() {
    {
      LooksOut& out = looks_out();
      std::lock_guard lock(out.mutex);
      out.keys.erase(look.key);
    }
    {
      std::lock_guard lock(look.mutex);
      look.result = std::move(result);
      look.done = true;
    }
    look.done_cv.notify_all();
  }
};

// A look under way, or one already answered (made on the caller's thread
// where no thread could be had), or none (the path's last look is still out).
template <typename T>
struct Started {
  std::shared_ptr<Look<T>> look;
  std::optional<T> at_once;
  bool busy = false;
};

template <typename T>
Started<T> start_look(const fs::path& path, std::function<T()> call) {
  auto look = std::make_shared<Look<T>>();
  look->key = path.lexically_normal().string();
  look->call = std::move(call);
  {
    LooksOut& out = looks_out();
    std::lock_guard lock(out.mutex);
    // The last look has not come back: this path does not answer.
    if (!out.keys.insert(look->key).second) return Started<T>{nullptr, std::nullopt, true};
  }
  try {
    spawn_named("root-check", [look] {
      HandOver<T> hand_over{*look, std::nullopt};
      hand_over.result = look->call();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the look is made here, as it was before it had one.
    {
      LooksOut& out = looks_out();
      std::lock_guard lock(out.mutex);
      out.keys.erase(look->key);
    }
    return Started<T>{nullptr, look->call(), false};
  }
  return Started<T>{std::move(look), std::nullopt, false};
}

// The look's answer, waiting for it until the deadline at most.
template <typename T>
std::optional<T> answer_of(Started<T>& started, std::chrono::steady_clock::time_point deadline) {
  if (!started.look) return std::move(started.at_once);
  Look<T>& look = *started.look;
  std::unique_lock lock(look.mutex);
  if (!look.done_cv.wait_until(lock, deadline, [&] { return look.done; })) return std::nullopt;
  return std::move(look.result);
}

}  // namespace

RootProbe probe_root(const fs::path& root, std::span<const std::string> mounts, const RootFactsReader& reader,
                     std::chrono::nanoseconds timeout, const MountStateReader& mount_state) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto root_look = start_look<RootLook>(root, [root, reader] { return look_at_root(root, reader); });
  if (root_look.busy) return RootProbe{};
  // Each drive on a key of its own: one that hangs costs only its own files.
  std::vector<Started<MountState>> mount_looks;
  mount_looks.reserve(mounts.size());
  for (const auto& dir : mounts) {
    const fs::path at = root / dir;
    mount_looks.push_back(start_look<MountState>(at, [at, mount_state] {
      return mount_state ? mount_state(at) : indexer_mount_state(at);
    }));
  }
  RootProbe probe;
  auto found = answer_of(root_look, deadline);
  std::vector<MountState> states;
  states.reserve(mount_looks.size());
  for (auto& look : mount_looks) states.push_back(answer_of(look, deadline).value_or(MountState::NotAnswering));
  if (!found) return probe;
  probe.answered = true;
  probe.directory = found->directory;
  probe.facts_read = found->facts_read;
  probe.facts = std::move(found->facts);
  if (probe.directory) probe.mounts = std::move(states);
  return probe;
}

}  // namespace bv::local_retrieval
