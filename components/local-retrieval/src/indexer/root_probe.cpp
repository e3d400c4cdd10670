#include "local-retrieval/indexer/root_probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <any>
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
#include "folder-index/reach.hpp"
#include "base/thread.hpp"

namespace bv::local_retrieval {

namespace fs = std::filesystem;
namespace fi = folder_index;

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

// A look under way (this caller's own or one it joined), or one already
// answered (made on the caller's thread where no thread could be had).
template <typename T>
struct Started {
  std::shared_ptr<fi::ReachLook> look;
  std::optional<T> at_once;
  Instant began{};
};

template <typename T>
std::optional<T> answer_as(const std::any& answer) {
  if (const T* found = std::any_cast<T>(&answer)) return *found;
  return std::nullopt;
}

// The path's look of that kind, out or begun here on a thread of its own
// that owns copies of all it reads with.
template <typename T>
Started<T> start_look(const fs::path& path, std::string_view kind, std::function<T()> call) {
  fi::LookTurn turn = fi::reach_look_begin(path, kind);
  if (!turn.mine) return Started<T>{turn.look, std::nullopt, turn.look->began};
  const auto look = turn.look;
  // Hands the answer over however the call ends (none when it threw).
  struct HandOver {
    fs::path path;
    std::shared_ptr<fi::ReachLook> look;
    std::optional<T> result;
    ~HandOver() {
      std::any answer;
      if (result) answer = std::move(*result);
      fi::reach_look_end(path, look, std::move(answer));
    }
  };
  try {
    spawn_named("root-check", [path, look, call] {
      HandOver hand_over{path, look, std::nullopt};
      hand_over.result = call();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the look is made here, as it was before it had
    // one, and whoever joined it meanwhile has its answer too.
    std::optional<T> result;
    {
      HandOver hand_over{path, look, std::nullopt};
      hand_over.result = call();
      result = hand_over.result;
    }
    return Started<T>{nullptr, std::move(result), look->began};
  }
  return Started<T>{look, std::nullopt, look->began};
}

// The look's answer, waiting for it until this caller's bound at most. A
// look already out for longer than that bound has not answered within it,
// whoever began it: that path does not answer, and is not waited for again.
template <typename T>
std::optional<T> answer_of(Started<T>& started, Instant deadline, std::chrono::nanoseconds timeout) {
  if (!started.look) return std::move(started.at_once);
  fi::ReachLook& look = *started.look;
  const auto until = std::min(deadline, look.out_since + timeout);
  std::unique_lock lock(look.mutex);
  if (!look.done_cv.wait_until(lock, until, [&] { return look.done; })) return std::nullopt;
  return answer_as<T>(look.answer);
}

}  // namespace

fi::Reach mount_reach(MountState state) {
  switch (state) {
    case MountState::Mounted:
    case MountState::Ordinary: return fi::Reach::Here;
    case MountState::Away: return fi::Reach::Away;
    case MountState::Gone: return fi::Reach::Missing;
    case MountState::NotAnswering: return fi::Reach::NotAnswering;
  }
  return fi::Reach::Unknown;
}

RootProbe probe_root(const fs::path& root, std::span<const std::string> mounts, const RootFactsReader& reader,
                     std::chrono::nanoseconds timeout, const MountStateReader& mount_state) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A look that reads facts and one that does not are looks of their own.
  auto root_look = start_look<RootLook>(root, reader ? "facts" : "dir",
                                        [root, reader] { return look_at_root(root, reader); });
  // Each drive on a path of its own: one that hangs costs only its own files.
  std::vector<Started<MountState>> mount_looks;
  mount_looks.reserve(mounts.size());
  for (const auto& dir : mounts) {
    const fs::path at = root / dir;
    mount_looks.push_back(start_look<MountState>(at, "mount", [at, mount_state] {
      return mount_state ? mount_state(at) : indexer_mount_state(at);
    }));
  }
  RootProbe probe;
  probe.root = root;
  probe.began = root_look.began;
  auto found = answer_of(root_look, deadline, timeout);
  std::vector<MountState> states;
  states.reserve(mount_looks.size());
  for (std::size_t i = 0; i < mount_looks.size(); ++i) {
    const MountState state = answer_of(mount_looks[i], deadline, timeout).value_or(MountState::NotAnswering);
    // What each drive's look found is that drive's reach from now on.
    fi::reach_tell(root / mounts[i], mount_reach(state), mount_looks[i].began);
    states.push_back(state);
  }
  if (!found) return probe;
  probe.answered = true;
  probe.directory = found->directory;
  probe.facts_read = found->facts_read;
  probe.facts = std::move(found->facts);
  if (probe.directory) probe.mounts = std::move(states);
  return probe;
}

}  // namespace bv::local_retrieval
