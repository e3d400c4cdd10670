/*
 * Brings indexed folders back in line with what is on disk, and queues the work that folder events
 * ask for. At launch each listed folder goes through catch_up_kept_folder, which starts a watcher
 * and calls indexer_rescan_source; that picks a full re-index when the pipeline version differs
 * and a catch-up by content hash otherwise. The store lock is taken for short steps and released
 * between them, so a source can be revoked in the middle of a run, which is reported as an outcome
 * and not as an error. The queue functions at the end take no lock, so calls on one queue must not
 * overlap.
 */
#include "local-retrieval/indexer/catch_up.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/sources.hpp"

namespace bv::local_retrieval {

namespace fs = std::filesystem;

// Joins the version of every processing stage into one string. indexer_rescan_source compares it
// as a whole, so a change to a single constant, or to the format here, makes every folder with the
// old string re-index in full.
std::string indexer_pipeline_version() {
  const std::string base = fmt::format("chunker-{}+extract-{}+ocr-{}", PIPELINE_CHUNKER, PIPELINE_EXTRACT, PIPELINE_OCR);
  return fmt::format("{}+code-{}+secrets-{}+language-{}", base, PIPELINE_CODE, PIPELINE_SECRETS, PIPELINE_LANGUAGE);
}

// Call this after a full re-index has succeeded. Stored any earlier, the version would make the
// next rescan take the cheaper catch-up path over chunks that the old pipeline made.
std::expected<void, IndexError> indexer_store_pipeline_version(StoreMutex& store, std::string_view source_id,
                                                               std::string_view version) {
  auto guard = lock_index_mutex(store);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto r = store_set_pipeline_version(guard->get(), source_id, version); !r) {
    return std::unexpected(IndexError::store(r.error()));
  }
  return {};
}

std::expected<IndexStats, IndexError> indexer_full_reindex_task(StoreMutex& store, SharedEmbedder embedder,
                                                                const RescanSource& row, WalkRules rules,
                                                                const PurgeBound& purge_upto,
                                                                IndexProgressSink& sink, const IndexRunEnv& env) {
  // `embedder` is this run's own share: the model stays loaded until the
  // run returns even when the service unloads its slot meanwhile.
  const ModelChunkEmbedder model(*embedder);
  return indexer_index_folder(store, model, row.id, row.root_path, rules, purge_upto, true, sink, env);
}

namespace {

// Gives three cases the same error kind: no provider, a provider that fails, and a provider that
// succeeds with an empty pointer. On success the pointer is non-null, so callers dereference it
// without a check.
std::expected<SharedEmbedder, IndexError> obtain(const EmbedderProvider& provider) {
  if (!provider) return std::unexpected(IndexError::model_unavailable("no embedding model is configured"));
  auto model = provider();
  if (!model) return std::unexpected(IndexError::model_unavailable(std::move(model.error())));
  if (!*model) return std::unexpected(IndexError::model_unavailable("no embedding model is configured"));
  return std::move(*model);
}

}  // namespace

// Compares the walk with the hashes in the store, removes what has vanished, then indexes what is
// new or different. Removals come first and need no model, so they stay done even when the model
// cannot be loaded afterwards. An error discards the stats but not the work already stored; the
// next catch-up compares afresh and picks up the rest.
std::expected<IndexStats, IndexError> indexer_catch_up(StoreMutex& store, const EmbedderProvider& embedder,
                                                       std::string_view source_id, const fs::path& root,
                                                       WalkRules rules, const PurgeBound& purge_upto,
                                                       IndexProgressSink& sink, const IndexRunEnv& env) {
  // An unmounted drive leaves an empty folder behind: read as emptied, the
  // whole index would go and wait for a full re-index when it is back.
  if (auto available = indexer_check_folder(store, source_id, root, env); !available) {
    return std::unexpected(std::move(available.error()));
  }
  // A drive unmounted below the root leaves its directory empty behind, and
  // one that does not answer is not walked into.
  auto walk = indexer_walk_kept_folder(store, source_id, root, rules, env);
  if (!walk) return std::unexpected(std::move(walk.error()));
  IndexStats stats;
  // The walk's own failures and oversized files are the starting counts; the batch results are
  // added on top.
  stats.failed = walk->failures;
  stats.skipped = walk->too_large;

  std::vector<std::pair<std::string, std::string>> recorded;
  std::vector<std::string> live;
  {
    // Both lists are read under one hold of the lock, so they describe the same state of the
    // store. The comparison below works on these copies with the lock released.
    auto guard = lock_index_mutex(store);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto hashes = store_file_hashes(guard->get(), source_id);
    if (!hashes) return std::unexpected(IndexError::store(hashes.error()));
    auto paths = store_live_paths(guard->get(), source_id);
    if (!paths) return std::unexpected(IndexError::store(paths.error()));
    recorded = std::move(*hashes);
    live = std::move(*paths);
  }

  // Keys and values are views into recorded, and walked holds views into walk->files. Neither
  // container may be changed or moved from while the maps are in use.
  std::unordered_map<std::string_view, std::string_view> hash_of;
  hash_of.reserve(recorded.size());
  for (const auto& [path, hash] : recorded) hash_of.emplace(path, hash);
  std::unordered_map<std::string_view, bool> walked;
  walked.reserve(walk->files.size());
  std::vector<std::string> changed;
  for (const auto& f : walk->files) {
    walked.emplace(f.relative_path, true);
    const auto it = hash_of.find(f.relative_path);
    // Changed means no recorded hash or a different one. With "a.md" recorded as h1, a walk that
    // finds h1 leaves it alone, while h2, or a new "b.md", is queued.
    if (it == hash_of.end() || it->second != f.content_hash) changed.push_back(f.relative_path);
  }
  std::vector<std::string> to_remove;
  // A path missing from the walk is removed unless the walk reports it as hidden. Without that
  // second test, files in a place the walk could not look into would lose their index.
  auto consider = [&](const std::string& path) {
    if (!walked.contains(path) && !walk->hidden(path)) to_remove.push_back(path);
  };
  for (const auto& entry : recorded) consider(entry.first);
  // Covers paths that are live in the store but have no recorded hash; going by the hashes alone
  // would leave them behind.
  for (const auto& path : live) consider(path);
  // A path can be in both lists. Sorting puts the two copies side by side for unique, so the file
  // is removed and counted once.
  std::sort(to_remove.begin(), to_remove.end());
  to_remove.erase(std::unique(to_remove.begin(), to_remove.end()), to_remove.end());

  if (!to_remove.empty()) {
    // What the walk did not see is only gone while the folder is still there.
    if (auto available = indexer_check_folder(store, source_id, root, env); !available) {
      return std::unexpected(std::move(available.error()));
    }
    // The lock was released after the lists were read, so the source may have been revoked since;
    // this takes the lock again and fails in that case. The guard ends with this block, before the
    // model is loaded and the batches run.
    auto guard = indexer_lock_live(store, source_id);
    if (!guard) return std::unexpected(std::move(guard.error()));
    RetrievalStore& s = guard->get();
    for (const auto& path : to_remove) {
      // The bound is asked for again for each file, so a version pinned during the loop counts for
      // the files still to come. Without a callback there is no bound.
      if (auto r = store_remove_file(s, source_id, path, purge_upto ? purge_upto() : std::nullopt); !r) {
        return std::unexpected(IndexError::store(r.error()));
      }
      // The hash goes after the file's content. If the removal fails, the hash is still recorded
      // and the next catch-up considers the path again.
      if (auto r = store_delete_file_hash(s, source_id, path); !r) return std::unexpected(IndexError::store(r.error()));
      ++stats.files_removed;
    }
  }

  if (!changed.empty()) {
    indexer_sort_for_index(changed);
    // Asked for only when something has changed, so a folder that is up to date, or has only lost
    // files, never triggers a model load.
    auto model = obtain(embedder);
    if (!model) return std::unexpected(std::move(model.error()));
    const ModelChunkEmbedder chunk_embedder(**model);
    auto run =
        indexer_run_batches(store, chunk_embedder, source_id, root, changed, purge_upto, sink, env, walk->mount_points);
    if (!run) return std::unexpected(std::move(run.error()));
    indexer_stats_add(stats, *run);
  }

  // Also reached when nothing was removed or changed. A failure here fails the whole catch-up,
  // although the batches have already run.
  if (auto r = indexer_close_run(store, source_id, root, *walk, env); !r) return std::unexpected(std::move(r.error()));
  return stats;
}

// Checks that the source is live and its root reachable before doing any work, then chooses
// between re-index and catch-up. Revocation and an unreachable root found by these checks come
// back as outcomes; other trouble comes back as an error.
std::expected<RescanOutcome, IndexError> indexer_rescan_source(StoreMutex& store, const EmbedderProvider& embedder,
                                                               const RescanSource& row, WalkRules rules,
                                                               const PurgeBound& purge_upto, IndexProgressSink& sink,
                                                               const IndexRunEnv& env) {
  // Only a check: the guard is released at the end of this if statement, so the run below can take
  // the lock itself. Revocation after this point is caught from the run's own error.
  if (auto guard = indexer_lock_live(store, row.id); !guard) {
    if (guard.error().kind == IndexError::Kind::Revoked) return RescanOutcome{RescanOutcome::Kind::Revoked, {}};
    return std::unexpected(std::move(guard.error()));
  }
  switch (indexer_root_reach(store, row.id, row.root_path, env)) {
    case RootReach::Reachable: break;
    case RootReach::Missing: return RescanOutcome{RescanOutcome::Kind::RootMissing, {}};
    case RootReach::NotAnswering: return RescanOutcome{RescanOutcome::Kind::RootNotAnswering, {}};
  }

  std::expected<IndexStats, IndexError> run;
  RescanOutcome::Kind kind = RescanOutcome::Kind::CaughtUp;
  const std::string version = indexer_pipeline_version();
  if (row.pipeline_version != version) {
    kind = RescanOutcome::Kind::Reindexed;
    auto model = obtain(embedder);
    if (!model) return std::unexpected(std::move(model.error()));
    run = indexer_full_reindex_task(store, std::move(*model), row, rules, purge_upto, sink, env);
    if (run) {
      // Reached only when the re-index succeeded. After a failed run the old version stays, so the
      // next rescan starts the full re-index again instead of trusting a partial one. If storing
      // the version fails, the work is done but will be repeated.
      if (auto stored = indexer_store_pipeline_version(store, row.id, version); !stored) {
        return std::unexpected(std::move(stored.error()));
      }
    }
  } else {
    run = indexer_catch_up(store, embedder, row.id, row.root_path, rules, purge_upto, sink, env);
  }
  if (!run) {
    // The source was revoked while the run was under way; this gives the same outcome as the check
    // at the top.
    if (run.error().kind == IndexError::Kind::Revoked) return RescanOutcome{RescanOutcome::Kind::Revoked, {}};
    return std::unexpected(std::move(run.error()));
  }
  return RescanOutcome{kind, std::move(*run)};
}

// Works through the folders one after another and returns one outcome per folder, in the order the
// store lists them. A folder that fails on its own, for instance because no model is available, is
// recorded as Failed and the loop goes on. A store or lock error ends the launch and drops the
// outcomes gathered so far.
std::expected<std::vector<CatchUpOutcome>, IndexError> launch_folder_catch_up(StoreMutex& store,
                                                                             const EmbedderProvider& embedder,
                                                                             const LaunchCatchUpHooks& hooks,
                                                                             const MachineProfile& profile,
                                                                             const IndexRunEnv& env) {
  std::vector<RescanSource> rows;
  {
    // The rows are copied out so that the lock is free during the loop; each folder's run takes it
    // again.
    auto guard = lock_index_mutex(store);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto listed = store_rescan_sources(guard->get());
    if (!listed) return std::unexpected(IndexError::store(listed.error()));
    rows = std::move(*listed);
  }

  // The first folder that needs the model loads it; the others share it.
  SharedEmbedder shared;
  // Returns a copy of the shared pointer, so callers may move from their result while shared keeps
  // the model loaded until this function returns. A failed load leaves shared empty, so the next
  // folder that needs the model tries again. Only the error's detail is passed on, because obtain
  // wraps it as a model error once more.
  const EmbedderProvider once = [&]() -> std::expected<SharedEmbedder, std::string> {
    if (shared) return shared;
    auto model = obtain(embedder);
    if (!model) return std::unexpected(std::move(model.error().detail));
    shared = std::move(*model);
    return shared;
  };
  LaunchProgressSink sink(hooks.should_pause, profile);

  std::vector<CatchUpOutcome> outcomes;
  for (const auto& row : rows) {
    auto outcome = catch_up_kept_folder(store, once, hooks, row, sink, env);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    outcomes.push_back(std::move(*outcome));
  }
  return outcomes;
}

// Handles one folder from start to finish: skip it if it is watched, check its root, start a
// watcher, rescan, then hand the watcher over. Of the rescan's errors, just the store and lock
// kinds are returned as errors; the others become a Failed outcome with the error text.
std::expected<CatchUpOutcome, IndexError> catch_up_kept_folder(StoreMutex& store, const EmbedderProvider& embedder,
                                                               const LaunchCatchUpHooks& hooks,
                                                               const RescanSource& row, IndexProgressSink& sink,
                                                               const IndexRunEnv& env) {
  CatchUpOutcome outcome;
  outcome.source_id = row.id;
  // A folder that already has a watcher is skipped before its root is touched. An empty hook
  // counts as not watched.
  if (hooks.is_watched && hooks.is_watched(row.id)) {
    outcome.kind = CatchUpOutcome::Kind::AlreadyWatched;
    return outcome;
  }
  switch (indexer_root_reach(store, row.id, row.root_path, env)) {
    case RootReach::Reachable: break;
    case RootReach::Missing: outcome.kind = CatchUpOutcome::Kind::RootMissing; return outcome;
    case RootReach::NotAnswering: outcome.kind = CatchUpOutcome::Kind::RootNotAnswering; return outcome;
  }
  // Started before the rescan, so no gap opens between the end of the rescan and the start of
  // watching. A watcher that cannot start is noted in the outcome and does not stop the rescan.
  std::optional<folder_index::FolderWatch> watcher;
  if (hooks.start_watcher) {
    auto started = hooks.start_watcher(row.root_path);
    if (started) {
      watcher.emplace(std::move(*started));
    } else {
      outcome.watcher_error = std::move(started.error());
    }
  }
  // Asks the hook on every call instead of reading the version once, so a long run sees pins that
  // change. It captures by reference and must not outlive this call.
  const PurgeBound bound = [&]() -> std::optional<std::int64_t> {
    return hooks.pinned_version ? hooks.pinned_version(row.id) : std::nullopt;
  };
  auto rescan = indexer_rescan_source(store, embedder, row, {}, bound, sink, env);
  if (!rescan) {
    const auto kind = rescan.error().kind;
    // These two concern the store that all folders share, so going on to the next folder would be
    // pointless.
    if (kind == IndexError::Kind::Store || kind == IndexError::Kind::LockPoisoned) {
      return std::unexpected(std::move(rescan.error()));
    }
    outcome.kind = CatchUpOutcome::Kind::Failed;
    outcome.error = rescan.error().text();
  } else {
    switch (rescan->kind) {
      case RescanOutcome::Kind::Reindexed: outcome.kind = CatchUpOutcome::Kind::Reindexed; break;
      case RescanOutcome::Kind::CaughtUp: outcome.kind = CatchUpOutcome::Kind::CaughtUp; break;
      case RescanOutcome::Kind::RootMissing: outcome.kind = CatchUpOutcome::Kind::RootMissing; break;
      case RescanOutcome::Kind::RootNotAnswering: outcome.kind = CatchUpOutcome::Kind::RootNotAnswering; break;
      case RescanOutcome::Kind::Revoked: outcome.kind = CatchUpOutcome::Kind::Revoked; break;
    }
    outcome.stats = std::move(rescan->stats);
  }
  // A revoked folder needs no watcher, nor one whose root went meanwhile.
  const bool keeps_watcher = outcome.kind == CatchUpOutcome::Kind::Reindexed ||
                             outcome.kind == CatchUpOutcome::Kind::CaughtUp ||
                             outcome.kind == CatchUpOutcome::Kind::Failed;
  // Failed keeps its watcher too, so later changes in that folder are still noticed. A watcher
  // that is not handed over is destroyed when this function returns.
  if (watcher && keeps_watcher && hooks.hand_over) hooks.hand_over(row.id, std::move(*watcher));
  return outcome;
}

// Keeps the earliest arrival: with events at 10 s and 12 s, the work taken later carries 10 s.
void catch_up_note_event(CatchUpQueue& queue, Instant now) {
  queue.event = true;
  if (!queue.first_arrival) queue.first_arrival = now;
}

namespace {

// Collects paths until there are more than CATCH_UP_MAX_PATHS, then swaps the list for a
// whole-folder request. Exactly the maximum still stays a list; one more tips it over. While
// whole_folder is set, pending stays empty and further paths are ignored, since the folder run
// covers them.
void join_paths(CatchUpQueue& queue, const std::vector<std::string>& paths) {
  if (queue.whole_folder) return;
  for (const auto& path : paths) {
    queue.pending.insert(path);
    if (queue.pending.size() > CATCH_UP_MAX_PATHS) {
      queue.pending.clear();
      queue.whole_folder = true;
      return;
    }
  }
}

}  // namespace

// Takes the queued work in order of reach: whole folder, then catch-up, then single paths. The
// wider kinds clear the narrower requests they cover, so one call empties the queue. Returns
// nothing when held or when nothing is queued.
std::optional<CatchUpWork> catch_up_take_due(CatchUpQueue& queue, const std::vector<std::string>& incoming,
                                             bool hold, Instant now) {
  join_paths(queue, incoming);
  if (!incoming.empty() && !queue.first_arrival) queue.first_arrival = now;
  // Tested after the incoming paths and their arrival time are recorded, so a hold delays work
  // without losing any.
  if (hold) return std::nullopt;
  CatchUpWork work;
  if (queue.whole_folder) {
    queue.whole_folder = false;
    queue.event = false;
    work.kind = CatchUpWork::Kind::WholeFolder;
  } else if (queue.event) {
    queue.event = false;
    // A catch-up compares the whole folder with the store, so the single paths would be done
    // twice.
    queue.pending.clear();
    work.kind = CatchUpWork::Kind::CatchUp;
  } else if (!queue.pending.empty()) {
    work.kind = CatchUpWork::Kind::Paths;
    work.paths.assign(queue.pending.begin(), queue.pending.end());
    queue.pending.clear();
  } else {
    return std::nullopt;
  }
  // Reset after the read, so that the next batch of work measures from its own first arrival.
  work.first_arrival = queue.first_arrival.value_or(now);
  queue.first_arrival.reset();
  return work;
}

// Merges work into the queue under the same rules as new arrivals: paths count towards the limit
// again, and a whole-folder request replaces the pending ones.
void catch_up_add_paths(CatchUpQueue& queue, const CatchUpWork& work, Instant arrival) {
  switch (work.kind) {
    case CatchUpWork::Kind::WholeFolder:
      queue.pending.clear();
      queue.whole_folder = true;
      break;
    case CatchUpWork::Kind::CatchUp: queue.event = true; break;
    case CatchUpWork::Kind::Paths: join_paths(queue, work.paths); break;
  }
  if (!queue.first_arrival) queue.first_arrival = arrival;
}

}  // namespace bv::local_retrieval
