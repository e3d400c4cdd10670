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

MountState indexer_mount_state(const fs::path& dir) {
  struct stat own {};
  if (::lstat(dir.c_str(), &own) != 0) return errno == ENOENT || errno == ENOTDIR ? MountState::Gone : MountState::Away;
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

RootProbe look(const fs::path& root, std::span<const std::string> mounts, const RootFactsReader& reader) {
  RootProbe probe;
  std::error_code ec;
  probe.directory = fs::is_directory(root, ec);
  if (probe.directory) {
    if (reader) {
      probe.facts_read = true;
      probe.facts = reader(root);
    }
    for (const auto& dir : mounts) probe.mounts.push_back(indexer_mount_state(root / dir));
  }
  probe.answered = true;
  return probe;
}

// The roots whose look is out. Never freed: a look that comes back while
// the program exits must still find it.
struct LooksOut {
  std::mutex mutex;
  std::set<std::string> roots;
};
LooksOut& looks_out() {
  static auto* const out = new LooksOut;
  return *out;
}

// One look, shared by the thread that makes it and the caller that waits.
struct Look {
  fs::path root;
  std::vector<std::string> mounts;
  RootFactsReader reader;
  std::string key;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  RootProbe result;
};

// Lets go of the root, then hands over the result (none when the reader
// threw), so a caller that asks again at once finds the root free.
struct HandOver {
  Look& look;
  RootProbe result;
  ~HandOver() {
    {
      LooksOut& out = looks_out();
      std::lock_guard lock(out.mutex);
      out.roots.erase(look.key);
    }
    {
      std::lock_guard lock(look.mutex);
      look.result = std::move(result);
      look.done = true;
    }
    look.done_cv.notify_all();
  }
};

}  // namespace

RootProbe probe_root(const fs::path& root, std::span<const std::string> mounts, const RootFactsReader& reader,
                     std::chrono::nanoseconds timeout) {
  auto call = std::make_shared<Look>();
  call->root = root;
  call->mounts.assign(mounts.begin(), mounts.end());
  call->reader = reader;
  call->key = root.lexically_normal().string();
  {
    LooksOut& out = looks_out();
    std::lock_guard lock(out.mutex);
    // The last look has not come back: this root does not answer.
    if (!out.roots.insert(call->key).second) return RootProbe{};
  }
  try {
    spawn_named("root-check", [call] {
      HandOver hand_over{*call, {}};
      hand_over.result = look(call->root, call->mounts, call->reader);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the look is made here, as it was before it had one.
    {
      LooksOut& out = looks_out();
      std::lock_guard lock(out.mutex);
      out.roots.erase(call->key);
    }
    return look(root, mounts, reader);
  }
  std::unique_lock lock(call->mutex);
  if (!call->done_cv.wait_for(lock, timeout, [&] { return call->done; })) return RootProbe{};
  return std::move(call->result);
}

}  // namespace bv::local_retrieval
