#pragma once
// What the system says of a kept folder's root and of the directories below
// it where drives were mounted, read with a bound: a root on a drive that
// stops answering (a hard-mounted network share) must never hold a caller
// longer than the bound, nor a lock, nor the program's exit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

// What the system says of a kept folder's root now: its file system's device
// id, whether the root itself is where a file system is mounted, and whether
// it holds no entry at all.
struct RootFacts {
  std::uint64_t device = 0;
  bool mount_point = false;
  bool empty = false;
  bool operator==(const RootFacts&) const = default;
};
using RootFactsReader = std::function<std::optional<RootFacts>(const std::filesystem::path& root)>;
// stat, /proc/self/mountinfo and the first entry; none when the root is no
// directory or cannot be looked at.
std::optional<RootFacts> read_root_facts(const std::filesystem::path& root);

// A kept folder that cannot be caught up now: its root is gone or cannot be
// read, it was a mount point and is no longer one, or it is empty and on
// another file system than at its last index (a drive unmounted under it).
// Its index stays as it is until the folder is back.
bool indexer_root_unavailable(const std::optional<RecordedRoot>& recorded, const std::optional<RootFacts>& now);

// A directory below a kept folder where a drive was mounted at the last index.
enum class MountState : std::uint8_t {
  Mounted,       // a drive is mounted there
  Away,          // no drive: the directory is empty or cannot be looked at, or
                 // an automounter's place that went with its drive
  Gone,          // no directory there any more, where nothing removes it but the user
  Ordinary,      // a directory on its parent's device that holds entries again
  NotAnswering,  // the look at it did not come back in time (a hung drive)
};
// lstat and the parent's device. A directory gone from where desktop
// automounters mount removable drives (below /media and /run/media) is
// Away, not Gone: they make it when the drive is plugged in and remove it
// when it is taken out, so its going says nothing of what the user wants.
// Elsewhere a drive's mount point stays when the drive goes, and one that
// vanished was removed by the user.
MountState indexer_mount_state(const std::filesystem::path& dir);
using MountStateReader = std::function<MountState(const std::filesystem::path& dir)>;
// Below /media/ or /run/media/: where udisks and its kin mount removable
// drives in a directory of their own.
bool automount_place(const std::filesystem::path& dir);
// Gone and Ordinary: no drive is expected there any more, and what the index
// holds below it goes or stays as for any directory of the folder.
inline bool mount_forgotten(MountState state) { return state == MountState::Gone || state == MountState::Ordinary; }
// Every state but Mounted and Ordinary: the drive's files are not there now.
inline bool mount_away(MountState state) {
  return state == MountState::Away || state == MountState::Gone || state == MountState::NotAnswering;
}
inline bool mount_not_answering(MountState state) { return state == MountState::NotAnswering; }

// A root that does not answer within this reads as unavailable. A healthy
// disk answers in milliseconds, a busy one well within this.
inline constexpr std::chrono::seconds ROOT_CHECK_TIMEOUT{5};

// One look at a root and the mounts asked about (relative to it).
struct RootProbe {
  std::filesystem::path root;
  Instant began{};         // when the look at the root began
  bool answered = false;   // the root, within the bound
  bool directory = false;  // the root is a directory
  bool facts_read = false; // a reader was given (and the root is a directory)
  std::optional<RootFacts> facts;
  // One per mount asked about, when the root is a directory; each looked at
  // by itself, so a drive that does not answer is NotAnswering and holds up
  // neither the root nor the other drives.
  std::vector<MountState> mounts;

  // No answer, no directory, or (with facts read) unavailable by its facts
  // against those recorded at the last index.
  bool unavailable(const std::optional<RecordedRoot>& recorded) const;
  // The mounts asked about in this state (empty without an answer).
  std::vector<std::string> mounts_in(std::span<const std::string> asked, bool (*pick)(MountState)) const;
};

// Reads the root's facts (with `reader`, when given) and the state of each
// mount below it (with `mount_state`), each on a thread of its own, and waits
// at most `timeout` for them all. The looks are the reach state's
// (folder-index/reach.hpp), by the path they look at: while one is out, a
// new look at the same path waits for that look's answer, within its own
// bound, instead of leaving a second thread behind; a path that is slow to
// answer is busy, not hung, and one whose look has been out longer than the
// bound does not answer. Each thread owns copies of everything it reads
// with, so a look that never comes back (a stat blocked on a hung mount) is
// simply left behind, and the program may exit while it is blocked. What
// each drive's look found is told to the reach state; the root's, which
// depends on what the index recorded, is told by the caller.
RootProbe probe_root(const std::filesystem::path& root, std::span<const std::string> mounts,
                     const RootFactsReader& reader, std::chrono::nanoseconds timeout,
                     const MountStateReader& mount_state = indexer_mount_state);

}  // namespace bv::local_retrieval
