// The two workers that keep kept folders current: one rescan worker per
// folder, driven by its watcher, the catch-up clock and its queue, and the
// launch catch-up over every kept folder once after start.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/panic.hpp"
#include "base/thread.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/sources.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/folder_index_events.hpp"
#include "steps/retrieval.hpp"
#include "folder_try.hpp"

namespace bv::retrieval {

namespace fs = std::filesystem;
namespace lr = local_retrieval;

namespace {

void diagnostic(const std::string& line) {
  if (!diagnostics_enabled()) return;
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

CatchUpClock catch_up_clock_start(Instant mono, WallTime wall) { return {mono, wall, mono}; }

std::optional<CatchUpReason> catch_up_clock_reason(CatchUpClock& clock, Instant mono, WallTime wall) {
  const auto mono_step = mono - clock.last_mono;
  const auto wall_step = wall - clock.last_wall;
  clock.last_mono = mono;
  clock.last_wall = wall;
  std::optional<CatchUpReason> reason;
  if (wall_step - std::chrono::duration_cast<WallTime::duration>(mono_step) > WAKE_SKEW)
    reason = CatchUpReason::Wake;
  else if (mono - clock.period_start >= PERIODIC_RESCAN)
    reason = CatchUpReason::Periodic;
  if (reason) clock.period_start = mono;
  return reason;
}

namespace {

constexpr std::chrono::seconds REACHABLE_CHECK_EVERY{10};

class RescanLoop {
 public:
  explicit RescanLoop(RescanWorker& w)
      : w_(w),
        services_(folder_services(w.app)),
        clock_(*services_->clock),
        catch_up_clock_(w.catch_up_clock),
        sink_(w.app, w.source_id, w.state, services_->profile) {}

  void run() {
    while (!w_.stop->load()) {
      std::vector<std::string> incoming;
      auto batch = w_.watch.receiver().recv_timeout(services_->receive_wait);
      if (!batch && batch.error() == RecvError::Disconnected) return;
      if (w_.stop->load()) return;
      if (batch) {
        incoming = steps::rescan_relative_paths(batch->paths, w_.root);
        if (batch->rescan) note_catch_up(fmt::format("[LW-01] {}", w_.source_id), "rescan");
      }
      if (auto reason = catch_up_clock_reason(catch_up_clock_, clock_.now(), clock_.wall_now())) {
        const bool wake = *reason == CatchUpReason::Wake;
        note_catch_up(fmt::format("[LW-02] {} {}", w_.source_id, wake ? "Wake" : "Periodic"),
                      wake ? "wake" : "periodic");
      }
      const std::uint8_t hold = live_session_active(w_.app)                                    ? 1
                                : (services_->on_low_battery && services_->on_low_battery()) ? 2
                                                                                              : 0;
      // After a failed model load the work waits for the retry time.
      const bool backing_off = retry_at_ && clock_.now() < *retry_at_;
      auto due = lr::catch_up_take_due(queue_, incoming, hold != 0 || backing_off, clock_.now());
      write_status(hold, !incoming.empty());
      note_reachable(batch.has_value());
      if (!due || !still_kept()) continue;
      if (due->kind == lr::CatchUpWork::Kind::CatchUp)
        catch_up(*due);
      else
        index_changes(*due);
    }
  }

 private:
  void note_catch_up(const std::string& line, std::string_view reason) {
    diagnostic(line);
    lr::catch_up_note_event(queue_, clock_.now());
    emit_folder_catch_up(w_.app, reason);
  }

  // arrived: paths came in this round, so the files they name may have
  // changed on disk since the last count.
  void write_status(std::uint8_t hold, bool arrived = false) {
    if (arrived || queue_.pending.size() != counted_paths_) {
      changed_files_ = changed_files();
      counted_paths_ = queue_.pending.size();
    }
    w_.status->pending_files.store(changed_files_);
    w_.status->whole_folder.store(queue_.whole_folder || queue_.event);
    w_.status->held_for.store(hold);
  }

  // The pending paths that are changes to take in: a file there now, or one
  // gone that the index holds. An editor's temporary file, written and gone
  // again before the pass, is none. On a folder that does not answer in
  // whole or in part, the disk is not asked and every path counts.
  std::uint64_t changed_files() {
    if (queue_.pending.empty()) return 0;
    if (seen_ && (seen_->unavailable() || !seen_->not_answering_dirs.empty())) return queue_.pending.size();
    std::uint64_t there = 0;
    std::vector<std::string_view> gone;
    for (const auto& path : queue_.pending) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(w_.root / path, ec)))
        ++there;
      else
        gone.push_back(path);
    }
    if (gone.empty()) return there;
    auto index = w_.state->local_index.lock();
    if (!index) return there + gone.size();
    auto held = lr::store_file_hashes(**index, w_.source_id);
    if (!held) return there + gone.size();
    for (auto path : gone) {
      const auto at = std::lower_bound(held->begin(), held->end(), path,
                                       [](const auto& row, std::string_view p) { return row.first < p; });
      if (at != held->end() && at->first == path) ++there;
    }
    return there;
  }

  // A root removed or unmounted while the program runs leaves searches until
  // it is back, and so do the files of a drive unmounted below it; the index
  // stays as it is. The watcher's batches say when the root changed, the
  // clock covers a change it could not see. The disk is looked at with the
  // index unlocked and a bound, each drive by itself, so a drive that stops
  // answering costs only its own files and holds neither searches nor this
  // worker's stop. A root or drive that is back may have changed while it
  // was away: the folder is caught up.
  void note_reachable(bool changed) {
    const Instant now = clock_.now();
    if (!changed && reachable_checked_ && now - *reachable_checked_ < REACHABLE_CHECK_EVERY) return;
    reachable_checked_ = now;
    // The looks tell the reach state, which searches and the folder's card
    // read; this worker only hears whether a drive came back.
    auto reach = lr::indexer_folder_reach(w_.state->local_index, w_.source_id, w_.root, services_->run_env);
    if (!reach || seen_ == reach) return;
    if (seen_ && came_back(*seen_, *reach)) note_catch_up(fmt::format("[LW-01] {}", w_.source_id), "rescan");
    seen_ = std::move(*reach);
  }

  // The root, or a drive below it, out of reach before and reachable now.
  static bool came_back(const lr::FolderReach& before, const lr::FolderReach& now) {
    if (now.unavailable()) return false;
    if (before.unavailable()) return true;
    const auto back = [&](const std::vector<std::string>& dirs) {
      return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
        return std::find(now.away_dirs.begin(), now.away_dirs.end(), dir) == now.away_dirs.end() &&
               std::find(now.not_answering_dirs.begin(), now.not_answering_dirs.end(), dir) ==
                   now.not_answering_dirs.end();
      });
    };
    return back(before.away_dirs) || back(before.not_answering_dirs);
  }

  // An error or a revoked folder drops the work.
  bool still_kept() {
    auto index = w_.state->local_index.lock();
    if (!index) return false;
    auto revoked = lr::store_is_revoked(**index, w_.source_id);
    return revoked && !*revoked;
  }

  lr::PurgeBound purge_bound() const {
    return [state = w_.state, id = w_.source_id] { return state->pinned_version(id); };
  }

  void index_changes(const lr::CatchUpWork& work) {
    auto embedder = services_->embedder_loader(*w_.state, w_.app);
    if (!embedder) {
      lr::catch_up_add_paths(queue_, work, work.first_arrival);
      write_status(0);
      backoff_ = backoff_.count() == 0 ? services_->load_retry_first : std::min(backoff_ * 2, services_->load_retry_max);
      retry_at_ = clock_.now() + backoff_;
      return;
    }
    backoff_ = {};
    retry_at_.reset();
    const Instant start = clock_.now();
    lr::ModelChunkEmbedder chunk_embedder(**embedder);
    std::optional<std::vector<std::string>> paths;
    if (work.kind == lr::CatchUpWork::Kind::Paths) paths = work.paths;
    auto stats = lr::indexer_index_folder_with_snapshot(w_.state->local_index, chunk_embedder, w_.source_id, w_.root,
                                                        {}, purge_bound(), paths, sink_, services_->profile,
                                                        services_->run_env);
    if (!stats) {
      diagnostic(fmt::format("[LW-06] {}", stats.error().text()));
      return;
    }
    if (!stats->failed.empty()) diagnostic(fmt::format("[LW-05] {}", stats->failed.size()));
    finish_pass(*stats, start, work.first_arrival);
  }

  void catch_up(const lr::CatchUpWork& work) {
    const Instant start = clock_.now();
    const lr::EmbedderProvider embedder = [this] { return services_->embedder_loader(*w_.state, w_.app); };
    auto stats = lr::indexer_catch_up(w_.state->local_index, embedder, w_.source_id, w_.root, {}, purge_bound(), sink_,
                                      services_->run_env);
    if (!stats) {
      diagnostic(fmt::format("[LW-04] {}", stats.error().text()));
      return;
    }
    if (stats->files_indexed + stats->files_removed == 0) return;
    diagnostic(fmt::format("[LW-03] {} {} {} {}", w_.source_id, stats->files_indexed, stats->files_removed,
                           stats->failed.size()));
    finish_pass(*stats, start, work.first_arrival);
  }

  void finish_pass(const lr::IndexStats& stats, Instant start, Instant first_arrival) {
    // The pass queued scanned files: the text-recognition reader looks at once.
    if (stats.files_queued_for_ocr > 0 && services_->spawn_kept_ocr_reader) services_->spawn_kept_ocr_reader();
    emit_folder_reindex_batch(w_.app, clock_, start, first_arrival);
  }

  RescanWorker& w_;
  std::shared_ptr<FolderServices> services_;
  const Clock& clock_;
  CatchUpClock catch_up_clock_;
  FolderIndexProgressSink sink_;
  lr::CatchUpQueue queue_;
  std::chrono::nanoseconds backoff_{};
  std::optional<Instant> retry_at_;
  std::optional<Instant> reachable_checked_;
  std::uint64_t changed_files_ = 0;
  std::size_t counted_paths_ = 0;
  // As this worker's last look found it.
  std::optional<lr::FolderReach> seen_;
};

// What the launch catches kept folders up with: the model loaded once it is
// needed, the watcher, the pins, the pause, and the hand-over of a caught-up
// folder to its rescan worker. The late-root worker catches its folder up
// with the same.
struct CatchUpSetup {
  lr::EmbedderProvider embedder;
  lr::LaunchCatchUpHooks hooks;
};

CatchUpSetup launch_setup(const AppHandle& app, const std::shared_ptr<RetrievalState>& state,
                          const std::shared_ptr<FolderServices>& services) {
  CatchUpSetup setup;
  setup.embedder = lazy_embedder_slot([services, state, app] { return services->embedder_loader(*state, app); });
  lr::LaunchCatchUpHooks& hooks = setup.hooks;
  hooks.is_watched = [state](std::string_view id) {
    auto registry = state->watcher_registry.lock();
    return registry && (*registry)->contains(id);
  };
  hooks.start_watcher = [services](const fs::path& root) -> std::expected<folder_index::FolderWatch, std::string> {
    return start_folder_watcher(root, services->debounce);
  };
  hooks.pinned_version = [state](std::string_view id) { return state->pinned_version(id); };
  hooks.hand_over = [state, app](std::string id, folder_index::FolderWatch watch) {
    std::optional<std::string> root;
    if (auto index = state->local_index.lock()) {
      if (auto found = lr::store_folder_root(**index, id)) root = std::move(*found);
    }
    auto spawned = root ? spawn_folder_rescan(state, app, id, fs::path(*root), std::move(watch))
                        : Result<void>(fail("the folder has no root"));
    if (!spawned) diagnostic(fmt::format("[LI-01] {} {}", id, spawned.error()));
  };
  hooks.should_pause = [app, services] {
    return live_session_active(app) || (services->on_low_battery && services->on_low_battery());
  };
  return setup;
}

// The worker of a folder whose root was out of reach at launch, until it
// answers: looks again on the services' clock with backoff, then catches the
// folder up as the launch does and hands over to a rescan worker, which
// replaces it in the registry (and so sets its stop).
class WaitLoop {
 public:
  WaitLoop(std::shared_ptr<RetrievalState> state, AppHandle app, std::string source_id, fs::path root,
           WatcherEntry entry)
      : state_(std::move(state)),
        app_(std::move(app)),
        id_(std::move(source_id)),
        root_(std::move(root)),
        entry_(std::move(entry)),
        services_(folder_services(app_)),
        clock_(*services_->clock) {}

  void run() {
    std::chrono::nanoseconds backoff = REACH_RECHECK_FIRST;
    Instant next = clock_.now() + backoff;
    while (!entry_.stop->load()) {
      // The pace of the rounds, as the rescan worker's channel sets it; the
      // looks themselves go by the services' clock.
      system_sleeper().sleep_for(services_->receive_wait);
      if (entry_.stop->load()) return;
      if (clock_.now() < next) continue;
      auto reach = lr::indexer_folder_reach(state_->local_index, id_, root_, services_->run_env);
      if (reach && !reach->unavailable() && caught_up()) return;
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, REACH_RECHECK_MAX);
      next = clock_.now() + backoff;
    }
  }

 private:
  // The launch's catch-up of this folder; false while its root is out of
  // reach again. Otherwise this worker is done: handed over, revoked, or
  // without a watcher to be had, as the launch leaves such a folder.
  bool caught_up() {
    std::optional<lr::RescanSource> row;
    if (auto index = state_->local_index.lock()) {
      if (auto rows = lr::store_rescan_sources(**index)) {
        for (auto& r : *rows)
          if (r.id == id_) row = std::move(r);
      } else {
        return false;
      }
    } else {
      return false;
    }
    if (!row) return leave();
    CatchUpSetup setup = launch_setup(app_, state_, services_);
    lr::LaunchCatchUpHooks& hooks = setup.hooks;
    // This worker's own entry is the folder's watch until it hands over.
    hooks.is_watched = nullptr;
    bool handed_over = false;
    hooks.hand_over = [&](std::string id, folder_index::FolderWatch watch) {
      // Stopped meanwhile (revoked, or kept again with a worker of its own):
      // the watcher goes with this worker.
      if (entry_.stop->load()) return;
      auto spawned = spawn_folder_rescan(state_, app_, id, root_, std::move(watch));
      if (!spawned) diagnostic(fmt::format("[LI-01] {} {}", id, spawned.error()));
      handed_over = spawned.has_value();
    };
    lr::LaunchProgressSink sink(hooks.should_pause, services_->profile);
    auto outcome =
        lr::catch_up_kept_folder(state_->local_index, setup.embedder, hooks, *row, sink, services_->run_env);
    if (!outcome) {
      diagnostic(fmt::format("[LI-02] {}", outcome.error().text()));
      return false;
    }
    log_catch_up_outcome(*outcome);
    using Kind = lr::CatchUpOutcome::Kind;
    if (entry_.stop->load()) return true;
    if (outcome->kind == Kind::RootMissing || outcome->kind == Kind::RootNotAnswering) return false;
    if (outcome->kind == Kind::Reindexed || outcome->kind == Kind::CaughtUp) emit_folder_catch_up(app_, "rescan");
    return handed_over || leave();
  }

  // Ends this worker's entry, unless another worker took its place.
  bool leave() {
    entry_.stop->store(true);
    if (auto registry = state_->watcher_registry.lock()) {
      if (auto it = (*registry)->find(id_); it != (*registry)->end() && it->second.stop == entry_.stop)
        (*registry)->erase(it);
    }
    return true;
  }

  std::shared_ptr<RetrievalState> state_;
  AppHandle app_;
  std::string id_;
  fs::path root_;
  WatcherEntry entry_;
  std::shared_ptr<FolderServices> services_;
  const Clock& clock_;
};

}  // namespace

Result<void> spawn_folder_wait(std::shared_ptr<RetrievalState> state, const AppHandle& app, std::string source_id,
                               fs::path root) {
  WatcherEntry entry{std::make_shared<std::atomic<bool>>(false), std::make_shared<RescanStatus>()};
  try {
    std::thread([loop = WaitLoop(state, app, source_id, std::move(root), entry)]() mutable {
      (void)catch_panic("folder wait worker", [&] { loop.run(); });
    }).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
  return register_folder_worker(*state, source_id, entry);
}

void folder_rescan_worker(RescanWorker worker) { RescanLoop(worker).run(); }

void launch_catch_up_worker(const AppHandle& app, std::shared_ptr<RetrievalState> state) {
  auto services = folder_services(app);
  services->sleeper->sleep_for(services->launch_delay);
  const CatchUpSetup setup = launch_setup(app, state, services);
  auto outcomes =
      lr::launch_folder_catch_up(state->local_index, setup.embedder, setup.hooks, services->profile, services->run_env);
  if (!outcomes) {
    diagnostic(fmt::format("[LI-02] {}", outcomes.error().text()));
    return;
  }
  using Kind = lr::CatchUpOutcome::Kind;
  for (const auto& outcome : *outcomes) {
    log_catch_up_outcome(outcome);
    if (outcome.kind == Kind::Reindexed || outcome.kind == Kind::CaughtUp) {
      emit_folder_catch_up(app, "launch");
    } else if (outcome.kind == Kind::RootMissing || outcome.kind == Kind::RootNotAnswering) {
      // Out of searches (its look told the reach state so) until its root
      // answers, which its worker waits for.
      std::optional<std::string> root;
      if (auto index = state->local_index.lock()) {
        if (auto found = lr::store_folder_root(**index, outcome.source_id)) root = std::move(*found);
      }
      auto spawned = root ? spawn_folder_wait(state, app, outcome.source_id, fs::path(*root))
                          : Result<void>(fail("the folder has no root"));
      if (!spawned) diagnostic(fmt::format("[LI-01] {} {}", outcome.source_id, spawned.error()));
    }
  }
}

void mark_launch_reach(RetrievalState& state, const lr::IndexRunEnv& env) {
  std::vector<lr::RescanSource> rows;
  {
    auto index = state.local_index.lock();
    if (!index) return;
    auto listed = lr::store_rescan_sources(**index);
    if (!listed) return;
    rows = std::move(*listed);
  }
  // Said not looked at until the catch-up hands each over: told before the
  // look ends, which the folder list waits for.
  if (auto unseen = state.launch_unseen.lock()) {
    for (const auto& row : rows) (*unseen)->insert(row.id);
  }
  // All at once, so a root or drive that hangs costs the others nothing and
  // the whole look one bound. Each look at a root and at the drives the
  // index recorded below it tells the reach state, which searches and the
  // folders' cards read.
  std::vector<std::future<void>> looks;
  for (const auto& row : rows) {
    try {
      looks.push_back(std::async(std::launch::async, [&state, &env, row] {
        (void)lr::indexer_folder_reach(state.local_index, row.id, fs::path(row.root_path), env);
      }));
    } catch (const std::system_error&) {
      break;  // no thread to be had: the launch catch-up looks at the rest
    }
  }
  for (auto& look : looks) look.get();
}

void LaunchLook::begin(std::chrono::nanoseconds bound) {
  std::lock_guard lock(mutex_);
  out_ = true;
  deadline_ = std::chrono::steady_clock::now() + bound;
}

void LaunchLook::end() {
  {
    std::lock_guard lock(mutex_);
    out_ = false;
  }
  ended_.notify_all();
}

void LaunchLook::wait() {
  std::unique_lock lock(mutex_);
  if (!out_ || std::chrono::steady_clock::now() >= deadline_) return;
  if (wait_hook_) {
    auto hook = wait_hook_;
    lock.unlock();
    hook();
    lock.lock();
  }
  ended_.wait_until(lock, deadline_, [&] { return !out_; });
}

void LaunchLook::set_wait_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  wait_hook_ = std::move(hook);
}

std::thread spawn_launch_catch_up(const AppHandle& app, std::shared_ptr<RetrievalState> state) {
  // The roots and their recorded drives are looked at first, and the
  // searches and the folders' cards wait for that look: a folder or a drive
  // missing since the last run leaves them before the first search, not
  // after the launch's delay. Start-up runs on
  // the window's loop and does not wait for it.
  const auto services = folder_services(app);
  // Every root is looked at at once, each within the bound.
  state->launch_look.begin(services->run_env.root_check_timeout + std::chrono::seconds(1));
  try {
    return spawn_named("kept-folder-resume", [app, state, services] {
      // However the catch-up ends: a folder it could not look at is not
      // said to wait for it.
      struct Done {
        RetrievalState& state;
        ~Done() {
          if (auto unseen = state.launch_unseen.lock()) (*unseen)->clear();
        }
      } done{*state};
      {
        // Ended however the look ends, a throw included: a look left out
        // would hold every search and card its bound until quit.
        struct Ends {
          LaunchLook& look;
          ~Ends() { look.end(); }
        } ends{state->launch_look};
        mark_launch_reach(*state, services->run_env);
      }
      launch_catch_up_worker(app, state);
    });
  } catch (...) {
    state->launch_look.end();
    throw;
  }
}

}  // namespace bv::retrieval
