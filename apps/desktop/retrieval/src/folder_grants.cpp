// Kept folders: picks, the estimate, keeping and dropping, and the status
// pieces that the folder list shares with keeping.
#include "retrieval/folder_grants.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <future>
#include <system_error>

#include "base/diagnostics.hpp"
#include "base/panic.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "folder-index/estimate.hpp"
#include "folder-index/walk.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "local-retrieval/store/sources.hpp"
#include "retrieval/folder_index_events.hpp"
#include "retrieval/models.hpp"
#include "steps/retrieval.hpp"
#include "folder_try.hpp"

namespace bv::retrieval {

namespace fs = std::filesystem;
namespace lr = local_retrieval;

namespace {
// Kept as a plain count of nanoseconds in an atomic, so it can be read and set from different
// threads without a lock.
std::atomic<std::int64_t> g_launch_delay_ns{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};
}  // namespace

std::chrono::nanoseconds launch_catch_up_delay() { return std::chrono::nanoseconds(g_launch_delay_ns.load()); }

void set_launch_catch_up_delay(std::chrono::nanoseconds delay) { g_launch_delay_ns.store(delay.count()); }

// Registered services win. Otherwise every caller shares one default object, made on the first
// call that needs it.
std::shared_ptr<FolderServices> folder_services(const AppHandle& app) {
  if (auto registered = app.state().try_state<FolderServices>()) return registered;
  static const auto defaults = std::make_shared<FolderServices>();
  return defaults;
}

// The handle is captured by copy and the session is asked about at each call, so a session that
// starts later is still noticed. The battery check may be empty; ocr_queue_status tests for that
// before calling it.
WorkHolds work_holds(const AppHandle& app) {
  return {[app] { return live_session_active(app); }, folder_services(app)->on_low_battery};
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// The id is the hash of the path's text, so it is stable only for the canonical form: a link to
// the same folder would hash differently. create_folder_grant computes the same value from its
// root text.
std::string folder_source_id(const fs::path& canonical) { return folder_index::sha256_hex(path_text(canonical)); }

namespace {

Result<fs::path> canonical_folder(const fs::path& path) {
  // An empty text or one holding a NUL names nothing the system can resolve.
  if (path.empty() || path.native().find('\0') != std::string::npos)
    return fail(fmt::format("could not resolve folder path: {}", std::make_error_code(std::errc::no_such_file_or_directory).message()));
  std::error_code ec;
  // Resolves links, "." and "..", and needs the path to exist. The picks are stored and looked up
  // in this form, so two spellings of one folder match.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(fmt::format("could not resolve folder path: {}", ec.message()));
  return canonical;
}

}  // namespace

// Resolves the path, checks that it is a folder and remembers the canonical form, which is what
// require_picked_folder later looks up. The returned text is the canonical path, not the one
// given.
Result<std::string> record_folder_pick(FolderPicks& picks, const fs::path& path) {
  BV_TRY_ASSIGN(fs::path canonical, canonical_folder(path));
  std::error_code ec;
  // The path may resolve to a plain file. When the check itself fails it answers false, so that
  // case is refused with the same text.
  if (!fs::is_directory(canonical, ec)) return fail(std::string(kNotAFolderText));
  BV_TRY_ASSIGN(auto held, lock_part(picks.picks));
  held->insert(canonical);
  return path_text(canonical);
}

Result<fs::path> require_picked_folder(FolderPicks& picks, std::string_view root_path) {
  // A relative path would resolve against whatever the working folder is.
  const fs::path given{std::string(root_path)};
  // An empty text, or one holding a NUL, passes this test on purpose and gets the resolution error
  // from canonical_folder instead; "docs" is refused here as not picked.
  if (!given.empty() && given.is_relative() && root_path.find('\0') == std::string_view::npos)
    return fail(std::string(kNotPickedText));
  BV_TRY_ASSIGN(fs::path canonical, canonical_folder(given));
  BV_TRY_ASSIGN(auto held, lock_part(picks.picks));
  if (!held->contains(canonical)) return fail(std::string(kNotPickedText));
  return canonical;
}

Result<std::optional<std::string>> folder_pick(FolderChooser& chooser, FolderPicks& picks) {
  // A promise cannot be copied, so the callback shares ownership of it, which also keeps it alive
  // until the chooser has answered.
  auto promise = std::make_shared<std::promise<FolderChoice>>();
  auto answer = promise->get_future();
  chooser.ask([promise](FolderChoice choice) { promise->set_value(std::move(choice)); });
  // Blocks until the chooser answers, so this must not run on a thread the chooser needs for its
  // answer. The chooser has to answer exactly once: a second set_value throws, and a callback
  // dropped unanswered makes get() throw.
  BV_TRY_ASSIGN(std::optional<std::string> chosen, answer.get());
  // No choice is a normal outcome, not an error, and leaves the picks unchanged.
  if (!chosen) return std::optional<std::string>();
  BV_TRY_ASSIGN(std::string canonical, record_folder_pick(picks, fs::path(*chosen)));
  return std::optional<std::string>(std::move(canonical));
}

// ---- status pieces ----

std::string_view issue_reason_text(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"no_text", "no text layer (scanned or image-only)"},
      {"corrupt", "could not be parsed"},
      {"too_large", "too large to extract"},
      {"too_large_to_read", "too large to read safely"},
      {"encrypted", "password-protected"},
      {"not_english", "Can't be searched yet: documents are searched in English only for now"},
      {"unsupported_type", "an unsupported file type"},
      {"timed_out", "did not finish in time"},
  };
  for (const auto& [key, text] : kTexts)
    if (key == code) return text;
  // A code missing from the table still gets a readable, general text.
  return "could not be indexed";
}

namespace {

// Sorted groups of at most PREVIEW_ROWS sorted paths, each with its full count.
template <typename Group>
std::vector<Group> preview_groups(std::map<std::string, std::vector<std::string>> by_reason,
                                  const std::function<Group(const std::string&)>& make) {
  // The map hands over the reasons in sorted order, so the groups need no sort of their own.
  std::vector<Group> out;
  for (auto& [reason, paths] : by_reason) {
    Group group = make(reason);
    // Taken before the list is cut, so the count covers the files the preview leaves out.
    group.count = paths.size();
    // Sorting before the cut makes the preview the first paths in order, whatever order they were
    // found in.
    std::sort(paths.begin(), paths.end());
    if (paths.size() > PREVIEW_ROWS) paths.resize(PREVIEW_ROWS);
    group.files = std::move(paths);
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace

std::vector<IssueGroup> group_skipped_files(std::span<const lr::SkippedEntry> skipped) {
  std::map<std::string, std::vector<std::string>> by_reason;
  for (const auto& entry : skipped) by_reason[entry.reason].push_back(entry.relative_path);
  return preview_groups<IssueGroup>(std::move(by_reason), [](const std::string& reason) {
    return IssueGroup{reason, std::string(issue_reason_text(reason)), {}, 0};
  });
}

// Gives only the preview; create_folder_grant reports the full number separately from the run's
// statistics.
std::vector<std::string> collect_failed_files(std::span<const lr::FailedEntry> failed) {
  std::vector<std::string> paths;
  for (const auto& entry : failed) paths.push_back(entry.relative_path);
  std::sort(paths.begin(), paths.end());
  if (paths.size() > PREVIEW_ROWS) paths.resize(PREVIEW_ROWS);
  return paths;
}

namespace {

// Uses the position of the code in the wire names as the enum's value, so the names must stand in
// the order of the enum's values. An unknown code gives none.
std::optional<records::SkipReason> skip_reason_of_code(std::string_view code) {
  const auto& names = records::WireNames<records::SkipReason>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == code) return static_cast<records::SkipReason>(i);
  return std::nullopt;
}

}  // namespace

// A group whose code has no matching SkipReason is left out here, although it stays in the groups
// that create_folder_grant returns beside the status.
std::vector<records::SkippedFileGroup> status_skipped_groups(const std::vector<IssueGroup>& groups) {
  std::vector<records::SkippedFileGroup> out;
  for (const auto& group : groups)
    if (auto reason = skip_reason_of_code(group.reason)) out.push_back({*reason, group.files, group.count});
  return out;
}

// Two reads make up the answer: the first page of rows and a separate count of them. The caller
// passes the store itself, so it has to hold the index lock across both for them to agree.
Result<std::pair<std::vector<records::MaskedFile>, std::uint64_t>> masked_files_preview(lr::RetrievalStore& store,
                                                                                      std::string_view source_id) {
  auto page = lr::store_masked_files_page(store, source_id, std::nullopt, PREVIEW_ROWS);
  if (!page) return fail(store_error_text(page.error()));
  auto count = lr::store_masked_file_count(store, source_id);
  if (!count) return fail(store_error_text(count.error()));
  std::vector<records::MaskedFile> files;
  for (auto& row : *page) files.push_back({std::move(row.relative_path), std::move(row.kinds)});
  // A negative count would turn into a huge number when made unsigned, so it is raised to 0 first.
  return std::pair{std::move(files), static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0))};
}

namespace {

Result<std::uint64_t> waiting_ocr_files(lr::RetrievalStore& store, std::string_view source_id) {
  sqlite3_stmt* st = nullptr;
  // On failure SQLite leaves the statement null, so this early return has nothing to finalize.
  if (sqlite3_prepare_v2(store.db(), "SELECT COUNT(*) FROM ocr_files WHERE source_id = ?1 AND state = 'waiting'", -1,
                         &st, nullptr) != SQLITE_OK)
    return fail(std::string(sqlite3_errmsg(store.db())));
  // The length is passed because a string_view need not end in a NUL, and SQLITE_TRANSIENT makes
  // SQLite take its own copy of the text.
  sqlite3_bind_text(st, 1, source_id.data(), static_cast<int>(source_id.size()), SQLITE_TRANSIENT);
  std::uint64_t count = 0;
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) count = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
  // COUNT(*) gives one row even when nothing matches, so any other step result is a failure. The
  // text is copied before the finalize, since later calls on the connection may replace it.
  std::string error = rc == SQLITE_ROW ? std::string() : std::string(sqlite3_errmsg(store.db()));
  sqlite3_finalize(st);
  if (!error.empty()) return fail(std::move(error));
  return count;
}

}  // namespace

// Counts the files still waiting for text recognition and says what holds them up, then pages
// through the hard files for a preview and a full count. Runs on the caller's locked store.
Result<OcrQueueStatus> ocr_queue_status(lr::RetrievalStore& store, std::string_view source_id, const WorkHolds& holds) {
  OcrQueueStatus status;
  BV_TRY_ASSIGN(std::uint64_t waiting, waiting_ocr_files(store, source_id));
  if (waiting > 0) {
    records::ReadingFiles reading{waiting, std::nullopt};
    // The holds are asked only when something waits, and a live session is named before a low
    // battery when both apply.
    if (holds.live_session && holds.live_session())
      reading.held_for = "live_session";
    else if (holds.low_battery && holds.low_battery())
      reading.held_for = "low_battery";
    status.reading = std::move(reading);
  }
  std::optional<std::string> after;
  // Each page starts after the last path of the one before. A page of fewer than 50 rows ends the
  // loop: 120 files take pages of 50, 50 and 20, while exactly 100 take a third, empty page.
  for (;;) {
    auto page = lr::store_hard_files_page(store, source_id, after, 50);
    if (!page) return fail(store_error_text(page.error()));
    for (auto& row : *page) {
      // Rows past the preview are still counted below, so the loop goes on to the last page.
      if (status.hard_files.size() < PREVIEW_ROWS) {
        records::HardFile file{row.relative_path, {}};
        for (const auto& p : row.hard_pages) file.pages.push_back({p.page, p.reason});
        status.hard_files.push_back(std::move(file));
      }
      ++status.hard_file_count;
    }
    if (page->size() < 50) break;
    after = page->back().relative_path;
  }
  return status;
}

// ---- the estimate ----

namespace {

// Seconds to embed one chunk, or none: never downloads, the first stored value wins.
std::optional<double> measure_chunk_seconds(const AppHandle& app, RetrievalState& state) {
  {
    // The lock is held just for this look, not while the model is loaded and timed below. A failed
    // lock counts as nothing stored.
    auto held = state.measured_chunk_seconds.lock();
    if (held && **held) return **held;
  }
  auto services = model_services(app);
  // A model that is neither loaded nor installed ends the measurement before load_embedder is
  // called; the estimate then uses its default speeds.
  if (!embedder_is_loaded(state.embedder) &&
      !installed_model_files(app, services->catalogue[static_cast<std::size_t>(ModelId::Embedder)]))
    return std::nullopt;
  auto embedder = load_embedder(state, app);
  if (!embedder) return std::nullopt;
  // One embedding outside the timing, so the costs of a first run do not inflate the measured
  // speed.
  if (!(*embedder)->embed("warm up")) return std::nullopt;
  const auto texts = steps::synthetic_estimate_texts(0, 8);
  const Clock& clock = *folder_services(app)->clock;
  const Instant start = clock.now();
  for (const auto& text : texts)
    if (!(*embedder)->embed(text)) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(clock.now() - start).count();
  if (elapsed <= 0) return std::nullopt;
  // 0.125 is one eighth, the share of one text out of the eight: 2 s for all of them gives 0.25 s
  // per chunk.
  const double seconds = elapsed * 0.125;
  // Another caller may have measured meanwhile, as no lock was held. Its value then stays stored,
  // and this call still returns its own.
  if (auto held = state.measured_chunk_seconds.lock(); held && !**held) **held = seconds;
  if (diagnostics_enabled()) std::fputs(fmt::format("[LI-08] {:.4}\n", seconds).c_str(), stderr);
  return seconds;
}

// The runs the estimate goes by; none when the store cannot say.
std::vector<lr::IndexRunTiming> recorded_index_runs(RetrievalState& state) {
  auto index = state.local_index.lock();
  if (!index) return {};
  auto runs = lr::store_index_runs(**index);
  return runs ? std::move(*runs) : std::vector<lr::IndexRunTiming>{};
}

std::string estimate_path_text(const fs::path& path, const fs::path& root) {
  fs::path relative = path.lexically_relative(root);
  // A path that is not below the root has no useful relative form, so it is shown whole.
  std::string text = (relative.empty() || *relative.begin() == "..") ? path_text(path) : path_text(relative);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

// Compares the time past runs took with the time the given speeds predict for them. At 0.5 s per
// file and 0.1 s per chunk, a run of 10 files and 100 chunks predicts 15 s; if it took 30 s, the
// pace is 2. Summing before dividing gives long runs more weight.
double measured_index_pace(std::span<const lr::IndexRunTiming> runs, double seconds_per_file,
                           double seconds_per_chunk) {
  double took = 0;
  double said = 0;
  for (const auto& run : runs) {
    // Written as a negation so that a NaN is skipped along with zero and negative times.
    if (!(run.seconds > 0)) continue;
    took += run.seconds;
    said += static_cast<double>(run.files) * seconds_per_file + static_cast<double>(run.chunks) * seconds_per_chunk;
  }
  return took > 0 && said > 0 ? took / said : 1.0;
}

Result<records::FolderGrantEstimate> dry_run_folder_grant(const AppHandle& app, RetrievalState& state,
                                                          FolderPicks& picks, std::string_view root_path) {
  // Only a picked folder is walked, so the estimate cannot be used to look into other paths.
  BV_TRY_ASSIGN(fs::path root, require_picked_folder(picks, root_path));
  const std::optional<double> measured = measure_chunk_seconds(app, state);
  const folder_index::FolderSnapshot snapshot = folder_index::walk_folder_root(root, {});
  // Both speeds come from the one measurement or both from the defaults, never a mix.
  const double chunk_seconds = measured ? *measured : CHUNK_SECONDS_DEFAULT;
  const double image_seconds = measured ? *measured * IMAGE_PER_CHUNK_MEASURED : IMAGE_SECONDS_DEFAULT;
  const folder_index::IndexEstimate estimate =
      folder_index::estimate_folder_index(snapshot, chunk_seconds, image_seconds);
  // The model's speed alone leaves out what every file costs besides; how
  // long this computer's last first indexes took puts both right.
  const double pace = measured_index_pace(recorded_index_runs(state), FILE_SECONDS_DEFAULT, chunk_seconds);

  records::FolderGrantEstimate out;
  // The walk's tier is capped at 3 before the cast, so a larger number cannot become a value
  // beyond that one.
  out.tier = static_cast<records::FolderSizeTier>(std::min<std::uint8_t>(estimate.tier, 3));
  out.file_count = estimate.file_count;
  out.estimated_chunks = estimate.estimated_chunks;
  out.estimated_text_bytes = estimate.estimated_text_bytes;
  // The sum has the per-file part that measured_index_pace also counts in its prediction, so the
  // ratio is applied to the same kind of total it was taken from.
  out.estimated_seconds =
      (estimate.estimated_seconds + FILE_SECONDS_DEFAULT * static_cast<double>(estimate.file_count)) * pace;
  out.skipped_count = snapshot.skipped.size();
  std::map<std::uint8_t, std::vector<std::string>> by_kind;
  for (const auto& entry : snapshot.skipped) {
    ++out.skipped_by_reason[std::string(entry.reason.code())];
    by_kind[static_cast<std::uint8_t>(entry.reason.kind)].push_back(estimate_path_text(entry.path, root));
  }
  for (auto& [kind, paths] : by_kind) {
    // The full count is read here, before the paths are cut to the preview.
    records::SkippedFileGroup group{static_cast<records::SkipReason>(kind), {}, paths.size()};
    std::sort(paths.begin(), paths.end());
    if (paths.size() > PREVIEW_ROWS) paths.resize(PREVIEW_ROWS);
    group.files = std::move(paths);
    out.skipped_files.push_back(std::move(group));
  }
  const auto& names = records::WireNames<records::SkipReason>::names;
  // The map ordered the groups by the enum's numbers; this puts them in the order of their wire
  // names, as group_skipped_files orders its groups by code.
  std::sort(out.skipped_files.begin(), out.skipped_files.end(), [&](const auto& a, const auto& b) {
    return names[static_cast<std::size_t>(a.reason)] < names[static_cast<std::size_t>(b.reason)];
  });
  return out;
}

// ---- keeping and dropping ----

Result<FolderGrantCreated> create_folder_grant(const AppHandle& app, std::shared_ptr<RetrievalState> state,
                                               FolderPicks& picks, std::string_view root_path,
                                               std::string_view display_path) {
  // Keeps a folder in a fixed order: store its row, start the watch, index it, then read back the
  // status pieces and start the rescan worker. The index lock is taken anew for each short store
  // step and is not held by this method during the long run. A step that fails returns at once and
  // does not undo the earlier ones.
  BV_TRY_ASSIGN(fs::path root, require_picked_or_later_folder(picks, root_path));
  const std::string root_text = path_text(root);
  const std::string source_id = folder_index::sha256_hex(root_text);
  auto services = folder_services(app);
  // Loaded before the first store write, so a model that cannot be loaded leaves no row behind.
  BV_TRY_ASSIGN(EmbedderHandle embedder, services->embedder_loader(*state, app));

  FolderGrantCreated created;
  records::FolderGrantStatus& status = created.status;
  {
    BV_TRY_ASSIGN(auto index, lock_part(state->local_index));
    auto store_step = [](const lr::DbResult<void>& r) -> Result<void> {
      if (!r) return fail(store_error_text(r.error()));
      return {};
    };
    BV_TRY(store_step(lr::store_upsert_source(*index, source_id, display_path, "local_only")));
    // A folder dropped earlier has the same id, as that comes from its path, so its revoked mark
    // has to be lifted for it to be kept again.
    BV_TRY(store_step(lr::store_unrevoke_source(*index, source_id)));
    BV_TRY(store_step(lr::store_set_root_path(*index, source_id, root_text)));
    auto grants = lr::store_cloud_read_grants(*index);
    if (!grants) return fail(store_error_text(grants.error()));
    if (auto it = grants->find(source_id); it != grants->end()) status.cloud_read_grant_id = it->second;
  }
  // Started before the run and handed to the worker at the end, so it also covers the time in
  // which the files are being indexed.
  BV_TRY_ASSIGN(folder_index::FolderWatch watch, start_folder_watcher(root, services->debounce));

  const Instant started = services->clock->now();
  FolderIndexProgressSink sink(app, source_id, state, services->profile);
  lr::ModelChunkEmbedder chunk_embedder(*embedder);
  auto stats = lr::indexer_index_new_folder(state->local_index, chunk_embedder, source_id, root, {}, sink,
                                            services->run_env);
  if (!stats) return fail(stats.error().text());
  {
    BV_TRY_ASSIGN(auto index, lock_part(state->local_index));
    // Written only after the run succeeded, so a failed run does not mark the folder as indexed by
    // this pipeline version.
    if (auto set = lr::store_set_pipeline_version(*index, source_id, lr::indexer_pipeline_version()); !set)
      return fail(store_error_text(set.error()));
  }
  const auto elapsed = services->clock->now() - started;
  status.scan_duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0));
  // The next estimate goes by this run, unless it waited for a live session;
  // the folder is kept whether or not its timing could be written.
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // A run without indexed files or measurable time says nothing about the pace, so it is not
  // recorded either.
  if (!sink.paused_once() && stats->files_indexed > 0 && seconds > 0) {
    BV_TRY_ASSIGN(auto index, lock_part(state->local_index));
    (void)lr::store_record_index_run(*index, {stats->files_indexed, stats->chunks_embedded, seconds});
  }
  created.skipped_groups = group_skipped_files(stats->skipped);

  OcrQueueStatus ocr;
  {
    // One lock covers all these reads, so the status pieces describe the same state of the index.
    // The checks from work_holds are also called while it is held.
    BV_TRY_ASSIGN(auto index, lock_part(state->local_index));
    BV_TRY_ASSIGN(ocr, ocr_queue_status(*index, source_id, work_holds(app)));
    BV_TRY_ASSIGN(auto masked, masked_files_preview(*index, source_id));
    status.masked_files = std::move(masked.first);
    status.masked_file_count = masked.second;
    auto low = lr::store_code_readability_sums(*index, source_id);
    if (!low) return fail(store_error_text(low.error()));
    status.code_reads_low = *low;
  }
  // Scanned files were queued: the text-recognition reader looks at once.
  if (ocr.reading && services->spawn_kept_ocr_reader) services->spawn_kept_ocr_reader();
  // The worker starts only now, after the first index and the status reads, so it does not rescan
  // the folder alongside them. It takes over the watch.
  BV_TRY(spawn_folder_rescan(state, app, source_id, root, std::move(watch)));

  status.source_id = source_id;
  status.display_path = std::string(display_path);
  status.file_count = stats->files_indexed;
  status.chunk_count = stats->chunks_written;
  status.failed_file_count = stats->failed.size();
  status.skipped_files = status_skipped_groups(created.skipped_groups);
  status.failed_files = collect_failed_files(stats->failed);
  status.reading = std::move(ocr.reading);
  status.hard_pages = std::move(ocr.hard_files);
  status.hard_file_count = ocr.hard_file_count;
  // Kept now: it waits no longer. A write that fails leaves it held, and
  // keeping it again at the next start only finds it kept.
  (void)cancel_folder_for_later(picks, root_text);
  return created;
}

// Works in three steps: stop the worker, revoke the folder in the store, remove its practice
// attempts. The registry lock is released before the index lock is taken.
Result<void> revoke_folder_grant(RetrievalState& state, const PracticeAttemptsRemover& remove_practice,
                                 std::string_view source_id) {
  {
    BV_TRY_ASSIGN(auto registry, lock_part(state.watcher_registry));
    if (auto it = registry->find(source_id); it != registry->end()) {
      // The flag only asks the worker to stop; nothing waits for it here. The worker shares
      // ownership of the flag, so erasing the entry does not take it away.
      it->second.stop->store(true);
      registry->erase(it);
    }
  }
  {
    BV_TRY_ASSIGN(auto index, lock_part(state.local_index));
    auto revoked = lr::store_revoke_folder(*index, source_id);
    if (!revoked) return fail(store_error_text(revoked.error()));
    // The store did not revoke this id. The method returns before the practice attempts are
    // touched.
    if (!*revoked) return fail(std::string(kRevokeRefusedText));
  }
  // An empty remover means there is nothing to remove, and the revocation counts as complete.
  if (remove_practice) BV_TRY(remove_practice(source_id));
  return {};
}

Result<void> revoke_folder_grant(const AppHandle& app, RetrievalState& state, std::string_view source_id) {
  return revoke_folder_grant(state, folder_services(app)->remove_practice_attempts, source_id);
}

Result<folder_index::FolderWatch> start_folder_watcher(const fs::path& root, std::chrono::nanoseconds debounce) {
  auto watch = folder_index::watch_folder(root, debounce);
  if (!watch) return fail(watch.error().message);
  return std::move(*watch);
}

Result<void> spawn_folder_rescan(std::shared_ptr<RetrievalState> state, const AppHandle& app, std::string source_id,
                                 fs::path root, folder_index::FolderWatch watch) {
  // The entry and the worker share the stop flag and the status, which is how the registry can
  // reach the thread after it is detached.
  WatcherEntry entry{std::make_shared<std::atomic<bool>>(false), std::make_shared<RescanStatus>()};
  const Clock& clock = *folder_services(app)->clock;
  RescanWorker worker{state,        app,          source_id, std::move(root), std::move(watch), entry.stop,
                      entry.status, catch_up_clock_start(clock.now(), clock.wall_now())};
  try {
    // The lambda is mutable because the worker is moved out of it. An exception that leaves a
    // thread's body ends the whole program, so the body runs inside catch_panic.
    std::thread([worker = std::move(worker)]() mutable {
      (void)catch_panic("folder rescan worker", [&] { folder_rescan_worker(std::move(worker)); });
    }).detach();
  } catch (const std::system_error&) {
    // A thread that cannot be started is raised as a panic, not returned as an error like the
    // other failures here.
    panic("failed to spawn thread");
  }
  return register_folder_worker(*state, source_id, entry);
}

// Keeps one registered worker per source id and stops the new one again if the folder has been
// revoked.
Result<void> register_folder_worker(RetrievalState& state, const std::string& source_id, const WatcherEntry& entry) {
  BV_TRY_ASSIGN(auto registry, lock_part(state.watcher_registry));
  // try_emplace leaves an existing entry untouched, so the old worker's flag is still there to set
  // before the new entry replaces it.
  if (auto [it, inserted] = registry->try_emplace(source_id, entry); !inserted) {
    it->second.stop->store(true);
    it->second = entry;
  }
  bool revoked = false;
  {
    // The index lock is taken while the registry lock is held. Code that needs both together must
    // keep this order, or two threads can block each other.
    BV_TRY_ASSIGN(auto index, lock_part(state.local_index));
    auto is_revoked = lr::store_is_revoked(*index, source_id);
    if (!is_revoked) return fail(store_error_text(is_revoked.error()));
    revoked = *is_revoked;
  }
  // A folder revoked before its worker was registered had no entry to stop at that time, so the
  // worker is stopped and taken out here. This still counts as success.
  if (revoked) {
    entry.stop->store(true);
    registry->erase(source_id);
  }
  return {};
}

}  // namespace bv::retrieval
