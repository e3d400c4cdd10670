#include "local-retrieval/indexer/index_runs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/thread.hpp"
#include "doc-extract/extract.hpp"
#include "doc-extract/text.hpp"
#include "local-retrieval/indexer/record_prep.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

namespace fs = std::filesystem;
namespace fi = folder_index;

std::uint64_t indexer_batch_file_cap(const MachineProfile& profile) {
  constexpr std::uint64_t kGiB = 1ULL << 30;
  const bool large = profile.cores >= 8 && profile.memory_bytes >= 16 * kGiB && !profile.constrained;
  return large ? 500 : 250;
}

SilentProgressSink silent_progress_sink(const MachineProfile& profile) { return SilentProgressSink(profile); }

namespace {

// Whether the path lies below one of the directories (all relative).
bool below_any(std::span<const std::string> dirs, std::string_view relative_path) {
  return std::any_of(dirs.begin(), dirs.end(),
                     [&](const std::string& dir) { return relative_path_below(dir, relative_path); });
}

}  // namespace

bool WalkedFolder::hidden(std::string_view relative_path) const {
  return below_any(unreadable_dirs, relative_path) || below_any(unmounted_dirs, relative_path) ||
         std::binary_search(stuck_files.begin(), stuck_files.end(), relative_path);
}

namespace {

// Whether a path the walk could not read may hold files: a directory, or
// something it cannot even look at.
bool may_hold_files(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return S_ISDIR(st.st_mode);
}

bool is_gone(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::uint64_t size_of(const fs::path& path, const IndexRunEnv& env) {
  if (env.size_look) return env.size_look(path).value_or(0);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The sizes of the files, looked at in order on a thread of their own, each
// look given up once it has not come back for the run's bound, as the reads
// are: a look given up holds its file's drive in the reach state until it
// comes back, and the files not looked at count as nothing. A file on a
// drive held, or whose last read or look is still out, is not looked at.
std::vector<std::uint64_t> sizes_within(const fs::path& root, const std::vector<std::string>& files,
                                        std::span<const std::string> drives, const IndexRunEnv& env) {
  std::vector<std::uint64_t> sizes(files.size(), 0);
  if (env.root_check_timeout <= std::chrono::nanoseconds::zero()) {
    for (std::size_t i = 0; i < files.size(); ++i) sizes[i] = size_of(root / files[i], env);
    return sizes;
  }
  // Everything the looks use is their own: a thread left blocked touches
  // nothing of the caller's.
  struct Looks {
    fs::path root;
    std::vector<std::string> files;
    std::vector<std::string> drives;
    IndexRunEnv env;
    std::mutex mutex;
    std::condition_variable moved_cv;
    std::vector<std::uint64_t> sizes;
    std::size_t done = 0;  // files looked at, in order
    bool given_up = false;
    std::chrono::steady_clock::time_point last;
    // The look out when the caller gave up, held on its drive until it ends.
    std::optional<std::pair<fs::path, fi::ReachWorkHandle>> hung_on;
  };
  auto looks = std::make_shared<Looks>();
  looks->root = root;
  looks->files = files;
  looks->drives.assign(drives.begin(), drives.end());
  looks->env = env;
  looks->sizes = sizes;
  looks->last = std::chrono::steady_clock::now();
  const auto look_all = [looks] {
    for (std::size_t i = 0; i < looks->files.size(); ++i) {
      const std::string& rel = looks->files[i];
      const fs::path at = indexer_drive_path(looks->root, rel, looks->drives);
      std::uint64_t size = 0;
      if (fi::reach_may_try(at) && !fi::reach_item_stuck(at, rel)) size = size_of(looks->root / rel, looks->env);
      std::lock_guard lock(looks->mutex);
      if (looks->given_up) {
        if (looks->hung_on) fi::reach_work_end(looks->hung_on->first, looks->hung_on->second);
        return;
      }
      looks->sizes[i] = size;
      looks->done = i + 1;
      looks->last = std::chrono::steady_clock::now();
      looks->moved_cv.notify_all();
    }
  };
  try {
    spawn_named("index-sizes", look_all).detach();
  } catch (const std::system_error&) {
    look_all();  // no thread to be had: looked at here, unbounded, as before
  }
  std::unique_lock lock(looks->mutex);
  while (looks->done < files.size()) {
    const auto quiet = std::chrono::steady_clock::now() - looks->last;
    if (quiet >= env.root_check_timeout) {
      looks->given_up = true;
      const std::string& rel = files[looks->done];
      const fs::path at = indexer_drive_path(root, rel, drives);
      auto work = fi::reach_work_begin(at, fi::WorkKind::Read, rel);
      fi::reach_work_hung(at, work);
      looks->hung_on.emplace(at, std::move(work));
      break;
    }
    looks->moved_cv.wait_for(lock, env.root_check_timeout - quiet);
  }
  return looks->sizes;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::expected<void, IndexError> db(DbResult<void> r) {
  if (!r) return std::unexpected(IndexError::store(r.error()));
  return {};
}

DbResult<std::vector<std::string>> ocr_paths(RetrievalStore& store, std::string_view source_id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT relative_path FROM ocr_files WHERE source_id = ?1"));
  st.bind(1, source_id);
  return sql::collect_texts(st);
}

// Whether the index holds anything of the file: live chunks or a hash.
DbResult<bool> indexed_anything(RetrievalStore& store, std::string_view source_id, std::string_view path) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT EXISTS(SELECT 1 FROM chunks WHERE source_id = ?1 AND "
                                            "relative_path = ?2 AND version_removed IS NULL) OR EXISTS(SELECT 1 "
                                            "FROM file_hashes WHERE source_id = ?1 AND relative_path = ?2)"));
  st.bind(1, source_id).bind(2, path);
  LR_TRY_ASSIGN(std::int64_t any, sql::single_integer(st));
  return any != 0;
}

std::optional<std::int64_t> bound_of(const PurgeBound& purge_upto) {
  return purge_upto ? purge_upto() : std::optional<std::int64_t>{};
}

void wait_while_paused(IndexProgressSink& sink, Sleeper& sleeper) {
  if (!sink.should_pause()) return;
  sink.on_paused(true);
  do {
    sleeper.sleep_for(std::max<std::chrono::nanoseconds>(sink.pause_poll_interval(), MIN_PAUSE_POLL));
  } while (sink.should_pause());
  sink.on_paused(false);
}

IndexError unavailable_error(const fs::path& root) {
  return IndexError::read(root, std::string(kFolderUnavailableText));
}

bool plain_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  while (true) {
    const std::size_t slash = rel.find('/');
    const std::string_view piece = rel.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace

std::expected<StoreMutex::Guard, IndexError> indexer_lock_live(StoreMutex& store, std::string_view source_id) {
  auto guard = lock_index_mutex(store);
  if (!guard) return guard;
  auto live = indexer_source_is_live(guard->get(), source_id);
  if (!live) return std::unexpected(IndexError::store(live.error()));
  if (!*live) return std::unexpected(IndexError::revoked());
  return guard;
}

std::expected<WalkedFolder, IndexError> indexer_walk_folder(const fs::path& root, WalkRules rules,
                                                            std::span<const std::string> left_alone,
                                                            const fi::WalkBound* bound) {
  fi::FolderSnapshot snapshot = bound ? fi::walk_folder_root_within(root, rules, left_alone, *bound)
                                      : fi::walk_folder_root(root, rules, left_alone);
  if (snapshot.root_not_answering) return std::unexpected(unavailable_error(root));
  WalkedFolder out;
  out.files = std::move(snapshot.files);
  out.mount_points = std::move(snapshot.mount_points);
  // A drive that stopped answering keeps what the index holds below it, as
  // one that does not answer before the walk, and stays recorded, so the
  // folder's looks at its drives find it not answering.
  out.unmounted_dirs = std::move(snapshot.not_answering);
  out.stuck_files = std::move(snapshot.stuck_files);
  std::vector<std::pair<SkipReason, fs::path>> large;
  for (auto& entry : snapshot.skipped) {
    if (entry.reason.kind == fi::SkipReason::Kind::TooLarge) {
      large.emplace_back(SkipReason{SkipReason::Kind::TooLarge, entry.reason.size, {}}, entry.path);
      continue;
    }
    if (entry.reason.kind != fi::SkipReason::Kind::Unreadable) continue;
    if (entry.path == root) return std::unexpected(IndexError::read(root, entry.reason.label));
    std::string rel = indexer_relative_text(entry.path, root);
    if (may_hold_files(entry.path)) out.unreadable_dirs.push_back(rel);
    out.failures.push_back({std::move(rel), std::move(entry.reason.label)});
  }
  for (auto& s : indexer_collect_skipped(large, root)) {
    out.too_large.push_back({std::move(s.relative_path), std::move(s.reason), std::move(s.category)});
  }
  return out;
}

bool index_order_key(std::string_view relative_path) {
  const std::string ext = fs::path(std::string(relative_path)).extension().string();
  if (ext.size() < 2 || !doc_extract::is_valid_utf8(ext)) return false;
  return doc_extract::is_extractable_extension(std::string_view(ext).substr(1));
}

void indexer_sort_for_index(std::vector<std::string>& relative_paths) {
  std::stable_sort(relative_paths.begin(), relative_paths.end(), [](const std::string& a, const std::string& b) {
    return !index_order_key(a) && index_order_key(b);
  });
}

void indexer_stats_add(IndexStats& total, const IndexStats& batch) { total += batch; }

namespace {

// The issue rows of a whole-folder run, with the store locked.
std::expected<void, IndexError> record_issues(RetrievalStore& db_, std::string_view source_id,
                                              const WalkedFolder& walk) {
  // Only the paths that have rows need a place in the set handed to the
  // prunes: a folder of many files seldom has more than a few.
  std::unordered_set<std::string_view> walked;
  walked.reserve(walk.files.size() + walk.failures.size() + walk.too_large.size());
  for (const auto& f : walk.files) walked.insert(f.relative_path);
  for (const auto& f : walk.failures) walked.insert(f.relative_path);
  for (const auto& s : walk.too_large) walked.insert(s.relative_path);
  // Rows below a directory nobody could read stay as they were.
  auto is_current = [&](const std::string& path) { return walked.contains(path) || walk.hidden(path); };
  std::set<std::string> current;
  auto issues = store_file_issue_rows(db_, source_id);
  if (!issues) return std::unexpected(IndexError::store(issues.error()));
  for (const auto& issue : *issues) {
    if (is_current(issue.relative_path)) current.insert(issue.relative_path);
  }
  auto ocr = ocr_paths(db_, source_id);
  if (!ocr) return std::unexpected(IndexError::store(ocr.error()));
  for (const auto& path : *ocr) {
    if (is_current(path)) current.insert(path);
  }
  if (auto r = store_prune_file_issues(db_, source_id, current); !r) return std::unexpected(IndexError::store(r.error()));
  if (auto r = store_prune_ocr_files(db_, source_id, current); !r) return std::unexpected(IndexError::store(r.error()));
  for (const auto& f : walk.failures) {
    if (auto r = db(store_set_file_issue(db_, source_id, failed_issue(f.relative_path, f.message))); !r) return r;
  }
  for (const auto& s : walk.too_large) {
    if (auto r = db(store_set_file_issue(db_, source_id, FileIssue{s.relative_path, "skipped", s.message, s.reason}));
        !r) {
      return r;
    }
  }
  return {};
}

// The mount points below the root at its last index.
std::expected<std::vector<std::string>, IndexError> recorded_mounts(StoreMutex& store, std::string_view source_id) {
  auto guard = lock_index_mutex(store);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto recorded = store_recorded_root(guard->get(), source_id);
  if (!recorded) return std::unexpected(IndexError::store(recorded.error()));
  if (!*recorded) return std::vector<std::string>{};
  return std::move((*recorded)->mounts);
}

// A look at the root and the mounts below it (relative), with the run's
// bound and without the lock.
RootProbe probe(const fs::path& root, std::span<const std::string> mounts, const IndexRunEnv& env) {
  return probe_root(root, mounts, env.root_facts, env.root_check_timeout, env.mount_state);
}

// What a look at a folder's root found, against what the index recorded: a
// root that was a drive's mount point (or an automounter's place) and is not
// now is away with its drive; one that is gone is missing.
fi::Reach root_found(const RootProbe& look, const std::optional<RecordedRoot>& recorded) {
  if (!look.answered) return fi::Reach::NotAnswering;
  const bool drive_root = (recorded && recorded->mount_point) || automount_place(look.root);
  if (!look.directory) return drive_root ? fi::Reach::Away : fi::Reach::Missing;
  if (!look.facts_read || !indexer_root_unavailable(recorded, look.facts)) return fi::Reach::Here;
  return look.facts ? fi::Reach::Away : fi::Reach::Missing;
}

RootReach root_reach(fi::Reach reach) {
  switch (reach) {
    case fi::Reach::Unknown:
    case fi::Reach::Here: return RootReach::Reachable;
    case fi::Reach::NotAnswering: return RootReach::NotAnswering;
    case fi::Reach::Away:
    case fi::Reach::Missing: return RootReach::Missing;
  }
  return RootReach::Missing;
}

// The one rule of a root's reach: every look at a folder's root ends here,
// told to the reach state, whose answer (a walk or a read hung on the root's
// own drive included) is the root's reach.
RootReach reach_of(const RootProbe& look, const std::optional<RecordedRoot>& recorded) {
  fi::reach_tell(look.root, root_found(look, recorded), look.began);
  return root_reach(fi::reach_of(look.root).reach);
}

// What the store recorded of the root at its last index; none when it
// recorded nothing or cannot say.
std::optional<RecordedRoot> recorded_root(StoreMutex& store, std::string_view source_id) {
  auto guard = lock_index_mutex(store);
  if (!guard) return std::nullopt;
  auto read = store_recorded_root(guard->get(), source_id);
  return read ? std::move(*read) : std::nullopt;
}

// The folder's availability by a look made before the store was locked, by
// the one rule of a root's reach.
bool unavailable_by(RetrievalStore& db_, std::string_view source_id, const RootProbe& look) {
  auto recorded = store_recorded_root(db_, source_id);
  return reach_of(look, recorded ? *recorded : std::nullopt) != RootReach::Reachable;
}

bool unavailable_by(StoreMutex& store, std::string_view source_id, const RootProbe& look) {
  auto guard = lock_index_mutex(store);
  if (!guard) return reach_of(look, std::nullopt) != RootReach::Reachable;
  return unavailable_by(guard->get(), source_id, look);
}

bool is_mounted(MountState state) { return state == MountState::Mounted; }

// A drive mounted below the root that is gone takes its files with it: they
// are only missing because it went.
std::expected<void, IndexError> check_mounted(const fs::path& root, std::span<const std::string> mount_points,
                                              const RootProbe& look) {
  for (std::size_t i = 0; i < mount_points.size(); ++i) {
    if (i >= look.mounts.size() || !is_mounted(look.mounts[i])) {
      return std::unexpected(unavailable_error(root / mount_points[i]));
    }
  }
  return {};
}

// The folder available and each of the mounts below it still mounted.
std::expected<void, IndexError> check_available(StoreMutex& store, std::string_view source_id, const fs::path& root,
                                                const IndexRunEnv& env, std::span<const std::string> mount_points) {
  const RootProbe look = probe(root, mount_points, env);
  if (unavailable_by(store, source_id, look)) return std::unexpected(unavailable_error(root));
  return check_mounted(root, mount_points, look);
}

}  // namespace

RootReach indexer_root_reach(StoreMutex& store, std::string_view source_id, const fs::path& root,
                             const IndexRunEnv& env) {
  const RootProbe look = probe(root, {}, env);
  return reach_of(look, recorded_root(store, source_id));
}

std::string indexer_file_drive(const std::optional<RecordedRoot>& recorded, std::string_view relative_path) {
  std::string drive;
  if (!recorded) return drive;
  for (const auto& dir : recorded->mounts) {
    if (relative_path_below(dir, relative_path) && dir.size() > drive.size()) drive = dir;
  }
  return drive;
}

FileReach indexer_file_reach(StoreMutex& store, std::string_view source_id, const fs::path& root,
                             std::string_view relative_path, const IndexRunEnv& env) {
  return indexer_file_reach(recorded_root(store, source_id), root, relative_path, env);
}

FileReach indexer_file_reach(const std::optional<RecordedRoot>& recorded, const fs::path& root,
                             std::string_view relative_path, const IndexRunEnv& env) {
  std::vector<std::string> drive;
  if (std::string dir = indexer_file_drive(recorded, relative_path); !dir.empty()) drive.push_back(std::move(dir));
  const RootProbe look = probe(root, drive, env);
  (void)reach_of(look, recorded);
  FileReach reach;
  reach.root = fi::reach_of(root);
  std::string held_on = drive.empty() ? std::string{} : drive[0];
  // A directory below it held by work hung there (a walk's step) holds the
  // file too, as the folder's card and searches have it.
  for (std::string& dir : fi::reach_hung_below(root)) {
    if (dir.size() > held_on.size() && relative_path_below(dir, relative_path)) held_on = std::move(dir);
  }
  reach.drive_path = held_on.empty() ? root : root / held_on;
  reach.drive = held_on.empty() ? reach.root : fi::reach_of(reach.drive_path);
  return reach;
}

std::optional<FolderReach> indexer_folder_reach(StoreMutex& store, std::string_view source_id, const fs::path& root,
                                                const IndexRunEnv& env) {
  std::optional<RecordedRoot> recorded;
  {
    auto guard = lock_index_mutex(store);
    if (!guard) return std::nullopt;
    auto read = store_recorded_root(guard->get(), source_id);
    if (!read) return std::nullopt;
    recorded = std::move(*read);
  }
  const std::vector<std::string> mounts = recorded ? recorded->mounts : std::vector<std::string>{};
  const RootProbe look = probe(root, mounts, env);
  FolderReach reach;
  reach.root = reach_of(look, recorded);
  if (reach.root != RootReach::Reachable) return reach;
  // The drives as the reach state has them now: what their looks found, and
  // those where a walk or a read hangs although their looks answer.
  DrivesOut out = drives_out_of_reach(root, mounts);
  reach.away_dirs = std::move(out.away);
  reach.not_answering_dirs = std::move(out.not_answering);
  return reach;
}

std::expected<void, IndexError> indexer_check_folder(StoreMutex& store, std::string_view source_id,
                                                     const fs::path& root, const IndexRunEnv& env) {
  return check_available(store, source_id, root, env, {});
}

std::expected<void, IndexError> indexer_close_run(StoreMutex& store, std::string_view source_id, const fs::path& root,
                                                  const WalkedFolder& walk, const IndexRunEnv& env) {
  const RootProbe look = probe(root, {}, env);
  auto guard = indexer_lock_live(store, source_id);
  if (!guard) return std::unexpected(std::move(guard.error()));
  RetrievalStore& db_ = guard->get();
  if (unavailable_by(db_, source_id, look)) return std::unexpected(unavailable_error(root));
  if (auto r = record_issues(db_, source_id, walk); !r) return r;
  const std::optional<RootFacts>& facts = look.facts;
  if (!facts) return {};
  // A drive still away stays recorded, so its files stay until it is back.
  std::vector<std::string> mounts = walk.mount_points;
  mounts.insert(mounts.end(), walk.unmounted_dirs.begin(), walk.unmounted_dirs.end());
  std::sort(mounts.begin(), mounts.end());
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  if (auto r = store_set_recorded_root(db_, source_id, RecordedRoot{facts->device, facts->mount_point, std::move(mounts)});
      !r) {
    return std::unexpected(IndexError::store(r.error()));
  }
  return {};
}

std::expected<void, IndexError> indexer_hide_unmounted(StoreMutex& store, std::string_view source_id,
                                                       const fs::path& root, WalkRules rules, WalkedFolder& walk,
                                                       const IndexRunEnv& env) {
  auto recorded = recorded_mounts(store, source_id);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  std::unordered_set<std::string_view> mounted(walk.mount_points.begin(), walk.mount_points.end());
  // A drive the walk gave up is not looked at again.
  mounted.insert(walk.unmounted_dirs.begin(), walk.unmounted_dirs.end());
  std::vector<std::string> missing;
  for (auto& dir : *recorded) {
    if (!mounted.contains(dir)) missing.push_back(std::move(dir));
  }
  if (missing.empty()) return {};
  // Looked at with the bound first: the rules' check below reads the
  // directory itself, which would wait on a drive that does not answer for
  // good. Such a drive stays as it is until it answers.
  const RootProbe look = probe(root, missing, env);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const MountState state = i < look.mounts.size() ? look.mounts[i] : MountState::NotAnswering;
    if (!mount_not_answering(state)) {
      // A drive whose directory went or holds files of its own again takes
      // its files with it, and so do the folder's rules when they leave it
      // out now; away or unreadable, they stay.
      if (mount_forgotten(state)) continue;
      auto verdict = fi::walk_check_path(root, missing[i], rules);
      using Kind = fi::SkipReason::Kind;
      if (!verdict && (verdict.error().reason.kind == Kind::GitIgnored ||
                       verdict.error().reason.kind == Kind::Denylisted ||
                       verdict.error().reason.kind == Kind::UserExcluded)) {
        continue;
      }
    }
    walk.unmounted_dirs.push_back(std::move(missing[i]));
  }
  return {};
}

std::expected<WalkedFolder, IndexError> indexer_walk_kept_folder(StoreMutex& store, std::string_view source_id,
                                                                 const fs::path& root, WalkRules rules,
                                                                 const IndexRunEnv& env) {
  auto recorded = recorded_mounts(store, source_id);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  std::vector<std::string> hung;
  if (!recorded->empty()) hung = probe(root, *recorded, env).mounts_in(*recorded, mount_not_answering);
  fi::WalkBound bound;
  bound.timeout = env.root_check_timeout;
  bound.drives = *recorded;
  bound.step = env.walk_step;
  auto walk = indexer_walk_folder(root, rules, hung, &bound);
  if (!walk) return walk;
  if (auto hidden = indexer_hide_unmounted(store, source_id, root, rules, *walk, env); !hidden) {
    return std::unexpected(std::move(hidden.error()));
  }
  return walk;
}

std::expected<IndexStats, IndexError> indexer_run_batches(StoreMutex& store, const ChunkEmbedder& embedder,
                                                          std::string_view source_id, const fs::path& root,
                                                          const std::vector<std::string>& files,
                                                          const PurgeBound& purge_upto, IndexProgressSink& sink,
                                                          const IndexRunEnv& env,
                                                          std::span<const std::string> mount_points) {
  IndexStats total;
  if (files.empty()) return total;
  const RootCheck root_check = [&]() { return check_available(store, source_id, root, env, mount_points); };
  // A file whose last read is still out is read after the rest: tried
  // again, it costs the others nothing.
  std::vector<std::string> ordered = files;
  std::stable_partition(ordered.begin(), ordered.end(), [&](const std::string& rel) {
    return !fi::reach_item_out(indexer_drive_path(root, rel, mount_points), rel);
  });
  const std::vector<std::uint64_t> sizes = sizes_within(root, ordered, mount_points, env);
  std::uint64_t bytes_total = 0;
  for (const std::uint64_t size : sizes) bytes_total += size;
  const std::uint64_t cap = std::max<std::uint64_t>(sink.batch_file_cap(), 1);
  double throughput = INITIAL_BYTES_PER_SECOND;
  std::uint64_t previous = 0;
  double elapsed = 0;
  // The run's own time at work so far (pauses left out), for the time left.
  double worked = 0;
  IndexProgress progress;
  progress.files_total = ordered.size();
  progress.bytes_total = bytes_total;

  std::size_t start = 0;
  while (start < ordered.size()) {
    const std::uint64_t remaining = ordered.size() - start;
    std::uint64_t count = 0;
    if (start == 0) {
      count = std::min({cap, remaining, FIRST_BATCH_FILES});
    } else {
      std::uint64_t by_time = std::numeric_limits<std::uint64_t>::max();
      if (elapsed > 0) {
        const double wanted = std::ceil(static_cast<double>(previous) * BATCH_TARGET_SECONDS / elapsed);
        if (wanted < 1.8e19) by_time = std::max<std::uint64_t>(static_cast<std::uint64_t>(wanted), 1);
      }
      count = std::max<std::uint64_t>(std::min({saturating_mul(previous, 2), cap, by_time}), 1);
      count = std::min(count, remaining);
      if (throughput > 0) {
        const double budget = throughput * BATCH_TARGET_SECONDS;
        double sum = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
          sum += static_cast<double>(sizes[start + i]);
          if (sum >= budget) {
            count = i + 1;
            break;
          }
        }
      }
    }

    wait_while_paused(sink, *env.sleeper);

    const std::vector<std::string> batch(ordered.begin() + static_cast<std::ptrdiff_t>(start),
                                         ordered.begin() + static_cast<std::ptrdiff_t>(start + count));
    std::uint64_t batch_bytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) batch_bytes += sizes[start + i];
    const Instant began = env.clock->now();
    auto stats = index_pass(store, embedder, source_id, root, batch, purge_upto, env.limits, root_check,
                            FileReadBound{env.root_check_timeout, {mount_points.begin(), mount_points.end()},
                                          env.kept_file_read});
    if (!stats) return std::unexpected(std::move(stats.error()));
    indexer_stats_add(total, *stats);
    const double seconds = std::chrono::duration<double>(env.clock->now() - began).count();
    if (batch_bytes > 0 && seconds > 0) {
      throughput = 0.7 * throughput + 0.3 * (static_cast<double>(batch_bytes) / seconds);
    }
    elapsed = std::chrono::duration<double>(env.clock->now() - began).count();
    previous = count;

    worked += elapsed;

    progress.bytes_done += batch_bytes;
    progress.files_done += count;
    // The time left at the run's pace so far, by bytes and by files, the
    // longer of the two: a large file that is only hashed makes the bytes
    // race ahead while most files are still to read, and many small files
    // the files, and the last batches' speed alone swings with each kind.
    const std::uint64_t bytes_left = progress.bytes_total - progress.bytes_done;
    const std::uint64_t files_left = progress.files_total - progress.files_done;
    const auto at_pace = [&](std::uint64_t left, std::uint64_t done) {
      return done > 0 ? worked * static_cast<double>(left) / static_cast<double>(done) : 0.0;
    };
    progress.seconds_left =
        std::max(at_pace(bytes_left, progress.bytes_done), at_pace(files_left, progress.files_done));
    sink.on_progress(progress);
    start += count;
  }
  return total;
}

std::expected<IndexStats, IndexError> indexer_index_folder(StoreMutex& store, const ChunkEmbedder& embedder,
                                                           std::string_view source_id, const fs::path& root,
                                                           WalkRules rules, const PurgeBound& purge_upto, bool prune,
                                                           IndexProgressSink& sink, const IndexRunEnv& env) {
  if (prune) {
    // A root that is gone fails in the walk, in the system's own words.
    const RootProbe look = probe(root, {}, env);
    if ((!look.answered || look.directory) && unavailable_by(store, source_id, look)) {
      return std::unexpected(unavailable_error(root));
    }
  }
  auto walk = indexer_walk_kept_folder(store, source_id, root, rules, env);
  if (!walk) return std::unexpected(std::move(walk.error()));
  IndexStats stats;
  stats.failed = walk->failures;
  stats.skipped = walk->too_large;
  std::vector<std::string> files;
  files.reserve(walk->files.size());
  for (const auto& f : walk->files) files.push_back(f.relative_path);

  if (prune) {
    const RootProbe look = probe(root, {}, env);
    auto guard = indexer_lock_live(store, source_id);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // A drive unmounted during the walk leaves it nothing to see.
    if (unavailable_by(guard->get(), source_id, look)) return std::unexpected(unavailable_error(root));
    auto live = store_live_paths(guard->get(), source_id);
    if (!live) return std::unexpected(IndexError::store(live.error()));
    // A hash left behind would tell the next catch-up that the file, once
    // back unchanged, is indexed already.
    auto hashes = store_file_hashes(guard->get(), source_id);
    if (!hashes) return std::unexpected(IndexError::store(hashes.error()));
    for (auto& [path, hash] : *hashes) live->push_back(std::move(path));
    const std::unordered_set<std::string> walked(files.begin(), files.end());
    std::sort(live->begin(), live->end());
    live->erase(std::unique(live->begin(), live->end()), live->end());
    for (const auto& path : *live) {
      if (walked.contains(path) || walk->hidden(path)) continue;
      if (auto r = db(store_remove_file(guard->get(), source_id, path, bound_of(purge_upto))); !r) {
        return std::unexpected(std::move(r.error()));
      }
      if (auto r = db(store_delete_file_hash(guard->get(), source_id, path)); !r) {
        return std::unexpected(std::move(r.error()));
      }
      ++stats.files_removed;
    }
  }

  indexer_sort_for_index(files);
  auto run = indexer_run_batches(store, embedder, source_id, root, files, purge_upto, sink, env, walk->mount_points);
  if (!run) return std::unexpected(std::move(run.error()));
  indexer_stats_add(stats, *run);
  if (auto r = indexer_close_run(store, source_id, root, *walk, env); !r) return std::unexpected(std::move(r.error()));
  return stats;
}

std::expected<IndexStats, IndexError> indexer_index_new_folder(StoreMutex& store, const ChunkEmbedder& embedder,
                                                               std::string_view source_id, const fs::path& root,
                                                               WalkRules rules, IndexProgressSink& sink,
                                                               const IndexRunEnv& env) {
  return indexer_index_folder(store, embedder, source_id, root, rules, PurgeBound{}, false, sink, env);
}

namespace {

// What a changed path that is not indexed comes to.
struct LeftOut {
  enum class Kind : std::uint8_t { Forget, TooLarge, Failed };
  Kind kind = Kind::Forget;
  std::string path;
  std::string issue_path;  // TooLarge, Failed: where the issue is recorded
  std::string message;
};

std::expected<std::uint64_t, IndexError> write_left_out(StoreMutex& store, std::string_view source_id,
                                                        const fs::path& root, const std::vector<LeftOut>& left_out,
                                                        const PurgeBound& purge_upto, const IndexRunEnv& env,
                                                        std::span<const std::string> mount_points) {
  const RootProbe look = probe(root, mount_points, env);
  auto guard = indexer_lock_live(store, source_id);
  if (!guard) return std::unexpected(std::move(guard.error()));
  RetrievalStore& s = guard->get();
  // Every file of an unmounted drive reads as gone.
  if (unavailable_by(s, source_id, look)) return std::unexpected(unavailable_error(root));
  if (auto mounted = check_mounted(root, mount_points, look); !mounted) {
    return std::unexpected(std::move(mounted.error()));
  }
  std::uint64_t removed = 0;
  auto one = [&](const LeftOut& item) -> DbResult<void> {
    if (!item.path.empty()) {
      LR_TRY_ASSIGN(bool had, indexed_anything(s, source_id, item.path));
      if (had) {
        LR_TRY(store_remove_file(s, source_id, item.path, bound_of(purge_upto)));
        LR_TRY(store_delete_file_hash(s, source_id, item.path));
        ++removed;
      }
    }
    switch (item.kind) {
      case LeftOut::Kind::Forget:
        LR_TRY(store_clear_file_issue(s, source_id, item.path));
        return store_delete_ocr_file(s, source_id, item.path);
      case LeftOut::Kind::TooLarge:
        return store_set_file_issue(s, source_id, FileIssue{item.issue_path, "skipped", item.message, "too_large"});
      case LeftOut::Kind::Failed:
        return store_set_file_issue(s, source_id, failed_issue(item.issue_path, item.message));
    }
    return {};
  };
  for (const auto& item : left_out) {
    if (auto r = one(item); !r) return std::unexpected(IndexError::store(r.error()));
  }
  return removed;
}

}  // namespace

std::expected<IndexStats, IndexError> indexer_index_folder_with_snapshot(
    StoreMutex& store, const ChunkEmbedder& embedder, std::string_view source_id, const fs::path& root,
    WalkRules rules, const PurgeBound& purge_upto, const std::optional<std::vector<std::string>>& changed_paths,
    IndexProgressSink& sink, const MachineProfile& profile, const IndexRunEnv& env) {
  if (!changed_paths) return indexer_index_folder(store, embedder, source_id, root, rules, purge_upto, true, sink, env);
  auto mounts = recorded_mounts(store, source_id);
  if (!mounts) return std::unexpected(std::move(mounts.error()));
  const RootProbe look = probe(root, *mounts, env);
  if (unavailable_by(store, source_id, look)) return std::unexpected(unavailable_error(root));
  // A drive gone for good leaves files below it that no change names.
  if (std::any_of(look.mounts.begin(), look.mounts.end(), mount_forgotten)) {
    return indexer_index_folder(store, embedder, source_id, root, rules, purge_upto, true, sink, env);
  }
  // What lies below a drive that is away waits for the catch-up after it
  // is back; the drives still there must stay until the paths are written.
  const std::vector<std::string> mounted = look.mounts_in(*mounts, is_mounted);
  const std::vector<std::string> away = look.mounts_in(*mounts, [](MountState state) { return !is_mounted(state); });

  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (const auto& p : *changed_paths) {
    // Nothing in the folder has a name that climbs out of it or starts at /.
    if (plain_relative(p) && !below_any(away, p) && seen.insert(p).second) paths.push_back(p);
  }
  std::vector<std::string> safe = paths;
  retain_file_paths(safe, root);
  const std::unordered_set<std::string> kept(safe.begin(), safe.end());

  IndexStats stats;
  std::vector<std::string> to_index;
  std::vector<LeftOut> left_out;
  std::set<std::string> failed_dirs;
  for (const auto& rel : paths) {
    const fs::path full = root / rel;
    struct stat st {};
    // A directory is walked by the next catch-up, not indexed as a file.
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    auto verdict = fi::walk_check_path(root, rel, rules);
    if (verdict) {
      if (kept.contains(rel)) {
        to_index.push_back(rel);
      } else {
        left_out.push_back({LeftOut::Kind::Forget, rel, {}, {}});
      }
      continue;
    }
    const fi::SkippedEntry& entry = verdict.error();
    if (entry.reason.kind == fi::SkipReason::Kind::TooLarge) {
      std::string message = entry.reason.message();
      stats.skipped.push_back({rel, message, "too_large"});
      left_out.push_back({LeftOut::Kind::TooLarge, rel, rel, std::move(message)});
      continue;
    }
    if (entry.reason.kind != fi::SkipReason::Kind::Unreadable || is_gone(full)) {
      left_out.push_back({LeftOut::Kind::Forget, rel, {}, {}});
      continue;
    }
    if (entry.path == root) return std::unexpected(IndexError::read(root, entry.reason.label));
    std::string at = indexer_relative_text(entry.path, root);
    if (at != rel && may_hold_files(entry.path)) {
      // A directory on the way could not be read: the file keeps what it
      // had, and the directory is reported once.
      if (failed_dirs.insert(at).second) {
        stats.failed.push_back({at, entry.reason.label});
        left_out.push_back({LeftOut::Kind::Failed, {}, at, entry.reason.label});
      }
      continue;
    }
    stats.failed.push_back({at, entry.reason.label});
    left_out.push_back({LeftOut::Kind::Failed, rel, std::move(at), entry.reason.label});
  }

  if (!left_out.empty()) {
    auto removed = write_left_out(store, source_id, root, left_out, purge_upto, env, mounted);
    if (!removed) return std::unexpected(std::move(removed.error()));
    stats.files_removed += *removed;
  }
  SilentProgressSink silent = silent_progress_sink(profile);
  auto run = indexer_run_batches(store, embedder, source_id, root, to_index, purge_upto, silent, env, mounted);
  if (!run) return std::unexpected(std::move(run.error()));
  indexer_stats_add(stats, *run);
  return stats;
}

}  // namespace bv::local_retrieval
