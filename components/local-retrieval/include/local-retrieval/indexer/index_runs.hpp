#pragma once
// Index runs over a whole kept folder or a list of its changed files: the
// folder walk turned into failures and skipped entries, the prune of files
// that vanished, batches sized to about five seconds of work each with a
// pause between them, and the closing step that keeps the issue list current.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "folder-index/reach.hpp"
#include "folder-index/walk.hpp"
#include "local-retrieval/indexer/index_pass.hpp"
#include "local-retrieval/indexer/root_probe.hpp"
#include "local-retrieval/kept_file/kept_file.hpp"
#include "local-retrieval/probe/probe.hpp"

namespace bv::local_retrieval {

inline constexpr double BATCH_TARGET_SECONDS = 5.0;
inline constexpr std::uint64_t FIRST_BATCH_FILES = 25;
inline constexpr double INITIAL_BYTES_PER_SECOND = 1818719.0;
inline constexpr std::chrono::milliseconds SILENT_PAUSE_POLL{200};
// A shorter poll than this would turn a long pause into a busy loop.
inline constexpr std::chrono::milliseconds MIN_PAUSE_POLL{1};

// Cumulative over one run.
struct IndexProgress {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  double seconds_left = 0;
  bool operator==(const IndexProgress&) const = default;
};

// What the caller of a run hears and decides between batches. Every call is
// made on the run's own thread.
class IndexProgressSink {
 public:
  virtual ~IndexProgressSink() = default;
  virtual void on_progress(const IndexProgress& progress) = 0;
  // Whether indexing must wait before the next batch.
  virtual bool should_pause() = 0;
  // A wait begins (true) or ends (false).
  virtual void on_paused(bool paused) = 0;
  virtual std::chrono::nanoseconds pause_poll_interval() = 0;
  // The largest number of files in one batch; 0 reads as 1.
  virtual std::uint64_t batch_file_cap() = 0;
};

// 500 files on a machine with at least 8 processors, 16 GiB and no low-memory
// flag, else 250.
std::uint64_t indexer_batch_file_cap(const MachineProfile& profile);

// Nobody listens and nothing pauses.
class SilentProgressSink : public IndexProgressSink {
 public:
  explicit SilentProgressSink(const MachineProfile& profile) : cap_(indexer_batch_file_cap(profile)) {}
  void on_progress(const IndexProgress&) override {}
  bool should_pause() override { return false; }
  void on_paused(bool) override {}
  std::chrono::nanoseconds pause_poll_interval() override { return SILENT_PAUSE_POLL; }
  std::uint64_t batch_file_cap() override { return cap_; }

 private:
  std::uint64_t cap_;
};

SilentProgressSink silent_progress_sink(const MachineProfile& profile);

// Time and bounds of a run. Tests hand in a manual clock and short limits,
// and the file-system facts of roots they cannot mount.
struct IndexRunEnv {
  const Clock* clock = &system_clock();
  Sleeper* sleeper = &system_sleeper();
  IndexLimits limits{};
  RootFactsReader root_facts = read_root_facts;
  // How a directory below the root where a drive was mounted is looked at.
  MountStateReader mount_state = indexer_mount_state;
  std::chrono::nanoseconds root_check_timeout = ROOT_CHECK_TIMEOUT;
  // Called before each filesystem step of a kept folder's walk with the
  // place it asks (folder_index::WalkBound::step); none by default.
  std::function<void(std::string_view place)> walk_step;
  // How the bounded reads of kept files read their bytes (a test's slow or
  // held drive); ::read when none.
  KeptFileReadCall kept_file_read;
  // How a run looks at the size of a file it is to index (a test's held
  // drive): the size of a regular file, none for anything else; lstat when
  // none.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> size_look;
};

inline constexpr std::string_view kFolderUnavailableText = "the folder is not available (is its drive unmounted?)";

// Whether a kept folder's root can be reached now: it answers within the
// run's bound and is available by its facts now against those the store
// recorded (the plain check alone when the store cannot say); Missing when
// it is no directory or unavailable by its facts. The root is looked at
// without the store's lock, which is taken only to read what was recorded.
// Every look at a root is told to the reach state (folder-index/reach.hpp):
// away with its drive when it was recorded as a mount point (or is an
// automounter's place) and is not one now, missing when it is otherwise
// gone; the root's reach is then the state's, so a walk or a read hung on
// the root's own drive has it not answering.
enum class RootReach : std::uint8_t { Reachable, Missing, NotAnswering };
RootReach indexer_root_reach(StoreMutex& store, std::string_view source_id, const std::filesystem::path& root,
                             const IndexRunEnv& env);
// Where a kept folder can be reached now, as the reach state has it once the
// root and the drives recorded at the last index were looked at: its root as
// indexer_root_reach says, and, when it is reachable, the directories below
// it whose drive is not there now (away_dirs: its directory empty,
// unreadable, or gone) and those that do not answer (not_answering_dirs: the
// look did not come back, or a walk or a read hangs there), each ascending.
// The store is locked only to read what was recorded; none when it cannot
// be read.
struct FolderReach {
  RootReach root = RootReach::Reachable;
  std::vector<std::string> away_dirs;
  std::vector<std::string> not_answering_dirs;
  bool unavailable() const { return root != RootReach::Reachable; }
  bool operator==(const FolderReach&) const = default;
};
std::optional<FolderReach> indexer_folder_reach(StoreMutex& store, std::string_view source_id,
                                                const std::filesystem::path& root, const IndexRunEnv& env);
// Where one file of a kept folder can be reached now: the folder's root and
// the drive the file lies on (the innermost directory recorded as a drive's
// that holds it; the root itself when the file lies on the root's own
// drive), as the reach state has them once both were looked at. Only the
// root and that drive are looked at.
struct FileReach {
  folder_index::PathReach root;
  folder_index::PathReach drive;
  std::filesystem::path drive_path;
  bool not_answering() const { return root.not_answering() || drive.not_answering(); }
  bool reachable() const { return root.in_reach() && drive.in_reach(); }
};
FileReach indexer_file_reach(StoreMutex& store, std::string_view source_id, const std::filesystem::path& root,
                             std::string_view relative_path, const IndexRunEnv& env);
// The same with what the store recorded of the root already read.
FileReach indexer_file_reach(const std::optional<RecordedRoot>& recorded, const std::filesystem::path& root,
                             std::string_view relative_path, const IndexRunEnv& env);
// The drive the file lies on: the innermost directory recorded as a drive's
// that holds it (relative), or empty on the root's own drive.
std::string indexer_file_drive(const std::optional<RecordedRoot>& recorded, std::string_view relative_path);
// A Read error with kFolderUnavailableText when the folder is unavailable.
std::expected<void, IndexError> indexer_check_folder(StoreMutex& store, std::string_view source_id,
                                                     const std::filesystem::path& root, const IndexRunEnv& env);

using WalkRules = std::span<const folder_index::WalkRule>;

// A walk of a kept folder as the runs use it.
struct WalkedFolder {
  std::vector<folder_index::SnapshotFile> files;  // walk order
  std::vector<FailedEntry> failures;              // entries the walk could not read, with its text
  std::vector<SkippedEntry> too_large;            // reason "too_large"
  // Directories the walk could not read (relative): what the index holds
  // below them is neither removed nor pruned, since nobody could look.
  std::vector<std::string> unreadable_dirs;
  // Where the walk found a drive mounted (relative).
  std::vector<std::string> mount_points;
  // Where a drive was mounted at the last index and the walk found none, or
  // did not enter because it does not answer (indexer_hide_unmounted): like
  // an unavailable root, what the index holds below them stays as it is
  // until the drive is back.
  std::vector<std::string> unmounted_dirs;
  // Files whose read a walk gave up on and that are still out, passed over
  // (relative, ascending): what the index holds of them stays.
  std::vector<std::string> stuck_files;

  // Below an unreadable or unmounted directory, or a stuck file.
  bool hidden(std::string_view relative_path) const;
};

// The walk of root, never entering the directories left alone (relative);
// a root that cannot be listed is an error, so that an unreadable or briefly
// missing folder never reads as an empty one. With a bound, each step of the
// walk is bounded: a drive given up is among unmounted_dirs, and a root
// whose step did not come back is the folder unavailable.
std::expected<WalkedFolder, IndexError> indexer_walk_folder(const std::filesystem::path& root, WalkRules rules,
                                                            std::span<const std::string> left_alone = {},
                                                            const folder_index::WalkBound* bound = nullptr);

// Fills walk.unmounted_dirs: the directories the store recorded as mount
// points at the last index that the walk did not find mounted, unless the
// folder's rules leave them out now or the mount is forgotten (its directory
// gone, or an ordinary one with entries again): what the index holds below
// those goes or stays by what the walk saw, and the closing step no longer
// records them. Each is looked at with the run's bound; one that does not
// answer stays.
std::expected<void, IndexError> indexer_hide_unmounted(StoreMutex& store, std::string_view source_id,
                                                       const std::filesystem::path& root, WalkRules rules,
                                                       WalkedFolder& walk, const IndexRunEnv& env = {});

// The walk of a kept folder as every run over the whole folder makes it: the
// recorded drives that do not answer now are not entered (a walk into one
// would wait on it for good) and stay, as those that are away do
// (indexer_hide_unmounted).
std::expected<WalkedFolder, IndexError> indexer_walk_kept_folder(StoreMutex& store, std::string_view source_id,
                                                                 const std::filesystem::path& root, WalkRules rules,
                                                                 const IndexRunEnv& env);

// Locks the store and checks that the source is still a live kept folder
// (Revoked otherwise).
std::expected<StoreMutex::Guard, IndexError> indexer_lock_live(StoreMutex& store, std::string_view source_id);

// Documents (with an extractor) sort after plain files.
bool index_order_key(std::string_view relative_path);
// Stable, by index_order_key.
void indexer_sort_for_index(std::vector<std::string>& relative_paths);

void indexer_stats_add(IndexStats& total, const IndexStats& batch);

// The closing step of a run over the whole folder, under one lock. A folder
// that became unavailable meanwhile fails as indexer_check_folder does and
// nothing changes; else the issues and text-recognition rows of paths no
// longer current are pruned, the walk's failures recorded as failed issues
// and its too-large files as skipped issues, and the root's device id and
// mount point and the mount points below it (those away included) kept for
// the next catch-up (not when the root's facts cannot be read).
std::expected<void, IndexError> indexer_close_run(StoreMutex& store, std::string_view source_id,
                                                  const std::filesystem::path& root, const WalkedFolder& walk,
                                                  const IndexRunEnv& env);

// index_pass over the ordered files in adaptively sized batches. Files found
// missing are only removed while the folder is available and each of the
// mount points below it (relative) is still mounted. The files' sizes, which
// steer the batches and the progress, are looked at with the run's bound as
// its reads are: a look given up holds its drive, and what was not looked
// at counts as nothing.
std::expected<IndexStats, IndexError> indexer_run_batches(StoreMutex& store, const ChunkEmbedder& embedder,
                                                          std::string_view source_id,
                                                          const std::filesystem::path& root,
                                                          const std::vector<std::string>& files,
                                                          const PurgeBound& purge_upto, IndexProgressSink& sink,
                                                          const IndexRunEnv& env = {},
                                                          std::span<const std::string> mount_points = {});

// A walk and index of the whole folder, closed by indexer_close_run. With
// prune, what the index holds and the walk did not see is removed: only while
// the folder is available, checked before the walk and again after it.
std::expected<IndexStats, IndexError> indexer_index_folder(StoreMutex& store, const ChunkEmbedder& embedder,
                                                           std::string_view source_id,
                                                           const std::filesystem::path& root, WalkRules rules,
                                                           const PurgeBound& purge_upto, bool prune,
                                                           IndexProgressSink& sink, const IndexRunEnv& env = {});

// The first index of a folder just kept: nothing pruned, everything purged.
std::expected<IndexStats, IndexError> indexer_index_new_folder(StoreMutex& store, const ChunkEmbedder& embedder,
                                                               std::string_view source_id,
                                                               const std::filesystem::path& root, WalkRules rules,
                                                               IndexProgressSink& sink, const IndexRunEnv& env = {});

// With a list of changed paths: each path gets what the next catch-up would
// give it. Paths that leave the folder are dropped; paths the walk leaves
// out (ignored, denylisted, secret-looking, binary, links and special files,
// gone) lose their chunks, hash and issue; too-large and unreadable ones are
// reported and recorded as a full run records them; the rest are indexed
// with the silent sink of the profile. With no list: a full index with prune
// and the caller's sink. Either way an unavailable folder (checked before
// the walk and again before anything is removed) fails as
// indexer_check_folder does, and what the index holds of it stays; so do the
// paths below a directory where a drive was mounted at the last index and is
// not now, which are left for the next catch-up. A list given while such a
// mount is to be forgotten runs as a full index instead, which prunes below
// it and records the mounts without it.
std::expected<IndexStats, IndexError> indexer_index_folder_with_snapshot(
    StoreMutex& store, const ChunkEmbedder& embedder, std::string_view source_id, const std::filesystem::path& root,
    WalkRules rules, const PurgeBound& purge_upto, const std::optional<std::vector<std::string>>& changed_paths,
    IndexProgressSink& sink, const MachineProfile& profile, const IndexRunEnv& env = {});

}  // namespace bv::local_retrieval
