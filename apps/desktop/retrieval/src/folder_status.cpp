// The folder list, its pages and reading a kept file.
#include "retrieval/folder_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "local-retrieval/indexer/root_probe.hpp"
#include "local-retrieval/kept_file/kept_file.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "local-retrieval/store/sources.hpp"
#include "folder_try.hpp"

namespace bv::retrieval {

namespace lr = local_retrieval;

namespace {

void write_group(records::JsonWriter& w, const IssueGroup& g) {
  w.begin_object();
  records::field(w, "reason", g.reason);
  records::field(w, "description", g.description);
  records::field(w, "files", g.files);
  records::field(w, "count", g.count);
  w.end_object();
}

std::uint64_t unsigned_count(std::int64_t n) { return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)); }

Result<void> check_page_limit(std::uint32_t limit) {
  if (limit < 1 || limit > PAGE_ROWS_MAX) return fail(fmt::format("a page holds 1 to {} rows", PAGE_ROWS_MAX));
  return {};
}

// The ten groups the store gives; any other name is shown as "other".
std::string_view known_group(std::string_view group) {
  static constexpr std::array<std::string_view, 10> kGroups{
      "corrupt", "encrypted", "failed", "no_text", "not_english",
      "other", "timed_out", "too_large", "too_large_to_read", "unsupported_type"};
  for (auto known : kGroups)
    if (known == group) return known;
  return "other";
}

// Steps a to h of one folder, under the held index lock.
Result<FolderStatus> folder_status(lr::RetrievalStore& store, lr::SourceSummary& row,
                                   const lr::Unreachable& unreachable,
                                   const std::map<std::string, records::WaitingFiles, std::less<>>& waiting,
                                   const WorkHolds& holds) {
  FolderStatus out;
  records::FolderGrantStatus& s = out.status;
  s.source_id = row.id;
  s.display_path = std::move(row.display_path);
  s.file_count = unsigned_count(row.file_count);
  s.chunk_count = unsigned_count(row.chunk_count);
  s.cloud_read_grant_id = std::move(row.cloud_read_consent_id);

  auto counts = lr::store_file_issue_counts(store, row.id);
  if (!counts) return fail(store_error_text(counts.error()));
  for (const auto& [group, count] : *counts) {
    auto paths = lr::store_file_issues_in_group(store, row.id, group, std::nullopt, PREVIEW_ROWS);
    if (!paths) return fail(store_error_text(paths.error()));
    if (group == "failed") {
      s.failed_file_count = unsigned_count(count);
      s.failed_files = std::move(*paths);
      continue;
    }
    const std::string reason(known_group(group));
    out.skipped_groups.push_back({reason, std::string(issue_reason_text(reason)), std::move(*paths), unsigned_count(count)});
  }

  BV_TRY_ASSIGN(OcrQueueStatus ocr, ocr_queue_status(store, row.id, holds));
  s.reading = std::move(ocr.reading);
  s.hard_pages = std::move(ocr.hard_files);
  s.hard_file_count = ocr.hard_file_count;

  BV_TRY_ASSIGN(auto masked, masked_files_preview(store, row.id));
  s.masked_files = std::move(masked.first);
  s.masked_file_count = masked.second;

  auto low = lr::store_code_readability_sums(store, row.id);
  if (!low) return fail(store_error_text(low.error()));
  s.code_reads_low = *low;
  s.unreachable = unreachable.sources.contains(row.id);
  out.not_answering = unreachable.not_answering.contains(row.id);
  if (auto silent = unreachable.not_answering_dirs.find(row.id); silent != unreachable.not_answering_dirs.end())
    out.not_answering_dirs = silent->second;
  if (auto away = unreachable.dirs.find(row.id); away != unreachable.dirs.end()) {
    for (const auto& dir : away->second) {
      if (std::find(out.not_answering_dirs.begin(), out.not_answering_dirs.end(), dir) == out.not_answering_dirs.end())
        out.unmounted_dirs.push_back(dir);
    }
  }

  auto cloud = lr::store_cloud_reading_enabled(store, row.id);
  if (!cloud) return fail(store_error_text(cloud.error()));
  s.cloud_reading = *cloud;
  auto cloud_pages = lr::store_cloud_pages_of_source(store, row.id);
  if (!cloud_pages) return fail(store_error_text(cloud_pages.error()));
  for (const auto& pages : *cloud_pages) s.cloud_read_pages += pages.pages.size();

  // A folder out of reach waits for its root, which its card says instead.
  if (auto it = waiting.find(row.id); it != waiting.end() && !(it->second.since_last_run && s.unreachable))
    s.waiting = it->second;
  if (row.last_scan_at) s.last_indexed_at = iso_utc_time(*row.last_scan_at);
  return out;
}

// What the folder's card says of a root or a drive out of reach, for a file
// on it; none while both are in reach.
std::optional<std::string_view> out_of_reach_text(const lr::FileReach& reach) {
  if (reach.not_answering()) return kKeptFileNotAnsweringText;
  switch (reach.root.reach) {
    case folder_index::Reach::Away: return kKeptFileDriveAwayText;
    case folder_index::Reach::Missing: return kKeptFolderMissingText;
    default: break;
  }
  if (!reach.drive.in_reach()) return kKeptFileDriveAwayText;
  return std::nullopt;
}

}  // namespace

void write_json(records::JsonWriter& w, const FolderStatus& r) {
  const records::FolderGrantStatus& s = r.status;
  using records::field;
  w.begin_object();
  field(w, "source_id", s.source_id);
  field(w, "display_path", s.display_path);
  field(w, "file_count", s.file_count);
  field(w, "chunk_count", s.chunk_count);
  field(w, "failed_file_count", s.failed_file_count);
  field(w, "scan_duration_ms", s.scan_duration_ms);
  field(w, "cloud_read_grant_id", s.cloud_read_grant_id);
  w.key("skipped_files");
  w.begin_array();
  for (const auto& group : r.skipped_groups) write_group(w, group);
  w.end_array();
  field(w, "failed_files", s.failed_files);
  field(w, "last_indexed_at", s.last_indexed_at);
  field(w, "waiting", s.waiting);
  field(w, "reading", s.reading);
  field(w, "hard_pages", s.hard_pages);
  field(w, "hard_file_count", s.hard_file_count);
  field(w, "cloud_reading", s.cloud_reading);
  field(w, "cloud_read_pages", s.cloud_read_pages);
  field(w, "masked_files", s.masked_files);
  field(w, "masked_file_count", s.masked_file_count);
  field(w, "code_reads_low", s.code_reads_low);
  field(w, "unreachable", s.unreachable);
  field(w, "unmounted_dirs", r.unmounted_dirs);
  field(w, "not_answering", r.not_answering);
  field(w, "not_answering_dirs", r.not_answering_dirs);
  w.end_object();
}

std::map<std::string, records::WaitingFiles, std::less<>> collect_waiting_statuses(const WatcherRegistry& registry) {
  std::map<std::string, records::WaitingFiles, std::less<>> out;
  for (const auto& [id, entry] : registry) {
    if (!entry.status) continue;
    // Read without a lock while the worker writes: fields of two rounds may mix.
    const std::uint64_t files = entry.status->pending_files.load();
    const bool whole = entry.status->whole_folder.load();
    if (files == 0 && !whole) continue;
    records::WaitingFiles waiting{files, whole, std::nullopt};
    switch (entry.status->held_for.load()) {
      case 1: waiting.held_for = "live_session"; break;
      case 2: waiting.held_for = "low_battery"; break;
      default: break;
    }
    out.emplace(id, std::move(waiting));
  }
  return out;
}

std::string iso_utc_time(std::string_view store_time) {
  std::string text(store_time);
  if (auto space = text.find(' '); space != std::string::npos) text[space] = 'T';
  return text + "Z";
}

// A folder the launch catch-up has not looked at yet: whatever changed while
// the program was closed waits for it, held as the catch-up is held.
records::WaitingFiles not_looked_at(const WorkHolds& holds) {
  records::WaitingFiles waiting;
  waiting.since_last_run = true;
  if (holds.live_session && holds.live_session())
    waiting.held_for = "live_session";
  else if (holds.low_battery && holds.low_battery())
    waiting.held_for = "low_battery";
  return waiting;
}

Result<std::set<std::string, std::less<>>> folders_not_looked_at_since_start(RetrievalState& state) {
  // Read before the registry: a folder handed over meanwhile is found
  // registered, never missed by both.
  std::set<std::string, std::less<>> unseen;
  {
    BV_TRY_ASSIGN(auto launch, lock_part(state.launch_unseen));
    unseen = *launch;
  }
  if (unseen.empty()) return unseen;
  BV_TRY_ASSIGN(auto registry, lock_part(state.watcher_registry));
  for (const auto& [id, entry] : *registry) unseen.erase(id);
  return unseen;
}

Result<std::vector<FolderStatus>> list_folder_grants(RetrievalState& state, const WorkHolds& holds) {
  // A folder missing since the last run is shown so from the first list.
  state.launch_look.wait();
  // Read before the waiting work: a folder handed over meanwhile has its
  // worker's record there.
  BV_TRY_ASSIGN(auto unseen, folders_not_looked_at_since_start(state));
  std::map<std::string, records::WaitingFiles, std::less<>> waiting;
  {
    BV_TRY_ASSIGN(auto registry, lock_part(state.watcher_registry));
    waiting = collect_waiting_statuses(*registry);
  }
  BV_TRY_ASSIGN(auto index, lock_part(state.local_index));
  auto folders = lr::store_list_folders(*index);
  if (!folders) return fail(store_error_text(folders.error()));
  auto unreachable = lr::unreachable_now(*index);
  if (!unreachable) return fail(store_error_text(unreachable.error()));
  std::vector<FolderStatus> out;
  out.reserve(folders->size());
  for (auto& row : *folders) {
    if (unseen.contains(row.id)) waiting.emplace(row.id, not_looked_at(holds));
    BV_TRY_ASSIGN(FolderStatus status, folder_status(*index, row, *unreachable, waiting, holds));
    out.push_back(std::move(status));
  }
  return out;
}

Result<std::vector<FolderStatus>> list_folder_grants(const AppHandle& app, RetrievalState& state) {
  return list_folder_grants(state, work_holds(app));
}

Result<std::vector<std::string>> list_file_issues(RetrievalState& state, std::string_view source_id,
                                                  std::string_view group, const std::optional<std::string>& after,
                                                  std::uint32_t limit) {
  BV_TRY(check_page_limit(limit));
  BV_TRY_ASSIGN(auto index, lock_part(state.local_index));
  auto rows = lr::store_file_issues_in_group(*index, source_id, group, after, limit);
  if (!rows) return fail(store_error_text(rows.error()));
  return std::move(*rows);
}

Result<std::vector<records::MaskedFile>> list_masked_files(RetrievalState& state, std::string_view source_id,
                                                           const std::optional<std::string>& after,
                                                           std::uint32_t limit) {
  BV_TRY(check_page_limit(limit));
  BV_TRY_ASSIGN(auto index, lock_part(state.local_index));
  auto rows = lr::store_masked_files_page(*index, source_id, after, limit);
  if (!rows) return fail(store_error_text(rows.error()));
  std::vector<records::MaskedFile> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back({std::move(row.relative_path), std::move(row.kinds)});
  return out;
}

Result<std::vector<records::HardFile>> list_hard_files(RetrievalState& state, std::string_view source_id,
                                                       const std::optional<std::string>& after, std::uint32_t limit) {
  BV_TRY(check_page_limit(limit));
  BV_TRY_ASSIGN(auto index, lock_part(state.local_index));
  auto rows = lr::store_hard_files_page(*index, source_id, after, limit);
  if (!rows) return fail(store_error_text(rows.error()));
  std::vector<records::HardFile> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    records::HardFile file{std::move(row.relative_path), {}};
    for (const auto& page : row.hard_pages) file.pages.push_back({page.page, page.reason});
    out.push_back(std::move(file));
  }
  return out;
}

Result<webview_shell::Bytes> read_kept_file(RetrievalState& state, std::string_view source_id,
                                            std::string_view relative_path, const lr::IndexRunEnv& env) {
  std::string root;
  {
    BV_TRY_ASSIGN(auto index, lock_part(state.local_index));
    auto opened = lr::open_kept_file(*index, source_id, relative_path);
    if (!opened) return fail(opened.error().text());
    root = std::move(*opened);
  }
  // The root and the drive the file is on, looked at with the bound before
  // anything reads the file; said in the folder card's words when either is
  // out of reach.
  const std::filesystem::path at(root);
  lr::FileReach reach = lr::indexer_file_reach(state.local_index, source_id, at, relative_path, env);
  if (auto out = out_of_reach_text(reach)) return fail(std::string(*out));
  // Resolved and read through one descriptor beneath the root, so a link
  // swapped in after the check or a file that grew is refused. A read that
  // hangs holds its own drive, not the folder's other ones.
  auto bytes = lr::read_kept_file_within(at, relative_path, env.root_check_timeout, env.kept_file_read,
                                         reach.drive_path);
  if (!bytes) {
    if (bytes.error().kind == lr::KeptFileReadError::Kind::NotAnswering)
      return fail(std::string(kKeptFileNotAnsweringText));
    if (bytes.error().kind != lr::KeptFileReadError::Kind::Refused) {
      // A drive that goes during the read fails it with an I/O error.
      reach = lr::indexer_file_reach(state.local_index, source_id, at, relative_path, env);
      if (auto out = out_of_reach_text(reach)) return fail(std::string(*out));
      return fail(std::string(kKeptFileReadText));
    }
    const auto refused = bytes.error().refused.kind;
    if (refused == lr::KeptFileError::Kind::Missing || refused == lr::KeptFileError::Kind::FolderGone) {
      // The drive may have gone since it was looked at.
      reach = lr::indexer_file_reach(state.local_index, source_id, at, relative_path, env);
      if (auto out = out_of_reach_text(reach)) return fail(std::string(*out));
      // The folder is still kept, and its root here: only the file went.
      if (refused == lr::KeptFileError::Kind::FolderGone)
        return fail(lr::KeptFileError{lr::KeptFileError::Kind::Missing, {}}.text());
    }
    return fail(bytes.error().refused.text());
  }
  return std::move(*bytes);
}

}  // namespace bv::retrieval
