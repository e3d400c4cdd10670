#include "local-retrieval/kept_ocr/queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "base/sha256.hpp"
#include "core-algo/text/unicode.hpp"
#include "doc-extract/page_image.hpp"
#include "doc-extract/pdf_scan.hpp"
#include "kept_ocr/locked_step.hpp"
#include "local-retrieval/indexer/index_runs.hpp"
#include "local-retrieval/indexer/record_prep.hpp"
#include "local-retrieval/kept_file/kept_file.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

namespace dx = doc_extract;
using kept_ocr_detail::locked_step;

namespace {

std::string lower_extension(std::string_view relative_path) {
  std::string ext = std::filesystem::path(relative_path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_photo(std::string_view relative_path) { return dx::is_image_extension(lower_extension(relative_path)); }

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::expected<OcrNextFile, OcrPrepareFailure> prepare_photo(OcrNextFile file, std::span<const std::uint8_t> bytes) {
  auto size = dx::read_image_dimensions(bytes);
  if (!size) return std::unexpected(OcrPrepareFailure{fmt::format("this image couldn't be read: {}", size.error()), "corrupt"});
  if (size->width == 0 || size->height == 0) {
    return std::unexpected(OcrPrepareFailure{"this image couldn't be read", "corrupt"});
  }
  if (std::uint64_t{size->width} * size->height > kOcrMaxPixels) {
    return std::unexpected(OcrPrepareFailure{
        fmt::format("this image is too large to read ({} × {})", size->width, size->height), "too_large"});
  }
  file.image_file = true;
  OcrPageItem item;
  item.kind = OcrPageItem::Kind::Image;
  item.page = 1;
  item.image = ImageRef{false, 0};
  file.pages.push_back(std::move(item));
  return file;
}

std::expected<OcrNextFile, OcrPrepareFailure> prepare_pdf(OcrNextFile file, std::span<const std::uint8_t> bytes) {
  std::vector<std::string> page_texts;
  auto text = dx::extract_bytes_with_limits({bytes.begin(), bytes.end()}, "pdf", kOcrExtractLimits);
  if (text) {
    for (auto page : dx::pages_from_breaks(*text)) page_texts.emplace_back(page);
    for (const auto& page : page_texts) file.has_text.push_back(!core_algo::is_blank(page));
  } else if (text.error().kind != dx::ExtractError::Kind::NoTextLayer) {
    return std::unexpected(
        OcrPrepareFailure{text.error().display(), std::string(extract_error_reason(text.error()))});
  }
  // A plan that cannot be made counts as empty: the text pages are still read.
  auto plan = dx::extract_pdf_with_limits({bytes.begin(), bytes.end()}, kOcrExtractLimits, file.has_text,
                                          dx::ScanOptions{});
  std::vector<PageImageEntry> entries;
  std::uint32_t last = static_cast<std::uint32_t>(std::min<std::size_t>(page_texts.size(), UINT32_MAX));
  if (plan) {
    for (auto& item : *plan) {
      last = std::max(last, item.page);
      entries.push_back(PageImageEntry{std::move(item.skip_reason), item.index, item.page, item.figure});
    }
  }
  if (page_texts.empty() && entries.empty()) {
    if (!plan) {
      return std::unexpected(
          OcrPrepareFailure{plan.error().display(), std::string(extract_error_reason(plan.error()))});
    }
    return std::unexpected(OcrPrepareFailure{std::string(kNoTextLayerMessage), "no_text"});
  }
  file.pages = ocr_collect_pages(1, last, page_texts, entries);
  return file;
}

}  // namespace

std::string ocr_engine_label(std::string_view engine) { return fmt::format("{}+{}", engine, kOcrPipelineText); }

namespace {

// Where each folder's root and drives can be reached, looked at once per
// drive in one pass over the queue: a drive away with thousands of scans
// on it costs one look.
class ReachMemo {
 public:
  ReachMemo(StoreMutex& store, const IndexRunEnv& env) : store_(store), env_(env) {}

  // The drive the file is on, as the reach state has it without a look.
  std::expected<std::filesystem::path, IndexError> drive(const OcrJob& job, const std::filesystem::path& root) {
    auto recorded = recorded_of(job);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    const std::string dir = indexer_file_drive(**recorded, job.relative_path);
    return dir.empty() ? root : root / dir;
  }

  // The root and the drive the file is on, looked at with the bound (again
  // when `again`, for a drive that may have gone since its look).
  std::expected<FileReach, IndexError> reach(const OcrJob& job, const std::filesystem::path& root,
                                             bool again = false) {
    auto recorded = recorded_of(job);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    std::pair<std::string, std::string> key{job.source_id, indexer_file_drive(**recorded, job.relative_path)};
    auto known = reach_.find(key);
    if (known == reach_.end() || again)
      known = reach_.insert_or_assign(std::move(key), indexer_file_reach(**recorded, root, job.relative_path, env_))
                  .first;
    return known->second;
  }

 private:
  std::expected<const std::optional<RecordedRoot>*, IndexError> recorded_of(const OcrJob& job) {
    auto recorded = recorded_.find(job.source_id);
    if (recorded == recorded_.end()) {
      auto read = locked_step(store_, [&](RetrievalStore& db) { return store_recorded_root(db, job.source_id); });
      if (!read) return std::unexpected(std::move(read.error()));
      recorded = recorded_.emplace(job.source_id, std::move(*read)).first;
    }
    return &recorded->second;
  }

  StoreMutex& store_;
  const IndexRunEnv& env_;
  std::map<std::string, std::optional<RecordedRoot>, std::less<>> recorded_;
  std::map<std::pair<std::string, std::string>, FileReach> reach_;
};

// A queued file passed over by a pass of the queue is tried again once the
// waiting rows change, or the reach of its root or its drive: a scan whose
// read stalled is read again once its drive answers. The reach is the one
// the file was passed over at, so a drive that answers again before the
// pass ends still has the file tried again.
std::string reach_key(const std::filesystem::path& root, const std::filesystem::path& drive) {
  return fmt::format("{}:{}", folder_index::reach_of(root).epoch, folder_index::reach_of(drive).epoch);
}
std::string passed_over_key(std::string_view rows_key, std::string_view reach) {
  return fmt::format("{}|{}", rows_key, reach);
}

// The queued file's folder root; none when the row or the folder is gone.
std::expected<std::optional<std::string>, IndexError> queued_root(StoreMutex& store, const OcrJob& job) {
  return locked_step(store, [&](RetrievalStore& db) -> DbResult<std::optional<std::string>> {
    LR_TRY_ASSIGN(bool queued, store_ocr_file_exists(db, job.source_id, job.relative_path, job.content_hash));
    if (!queued) return std::optional<std::string>{};
    return store_folder_root(db, job.source_id);
  });
}

// What a queued file's read found.
struct Opened {
  enum class Kind : std::uint8_t {
    Read,        // the queued bytes
    Gone,        // its row, its folder, or a file that is no longer the queued one
    OutOfReach,  // its root or drive is away, missing or not answering
    Behind,      // its last read was given up and is still out: tried after the rest
    NotHere,     // the file is not where it was or did not answer: the
                 // folder's own run says whether it is gone
    Unreadable,  // the system failed the read (an I/O error): `error` is its text
  };
  Kind kind = Kind::Gone;
  std::vector<std::uint8_t> bytes;
  std::string error;
  std::filesystem::path root;
  std::filesystem::path drive;
};

std::expected<Opened, IndexError> open_queued(StoreMutex& store, const OcrJob& job, const IndexRunEnv& env,
                                             ReachMemo& memo, bool stuck_behind = false) {
  auto root = queued_root(store, job);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!*root) return Opened{};
  const std::filesystem::path at(**root);
  // Looked at with the bound first, then read with it: a drive that hangs
  // costs the reader one bound, not its queue.
  auto reach = memo.reach(job, at);
  if (!reach) return std::unexpected(std::move(reach.error()));
  Opened out;
  out.root = at;
  out.drive = reach->drive_path;
  if (!reach->reachable()) {
    out.kind = Opened::Kind::OutOfReach;
    return out;
  }
  if (stuck_behind && folder_index::reach_item_out(reach->drive_path, job.relative_path)) {
    out.kind = Opened::Kind::Behind;
    return out;
  }
  auto bytes = read_kept_file_within(at, job.relative_path, env.root_check_timeout, env.kept_file_read,
                                     reach->drive_path);
  if (!bytes) {
    switch (bytes.error().kind) {
      case KeptFileReadError::Kind::NotAnswering: out.kind = Opened::Kind::NotHere; return out;
      case KeptFileReadError::Kind::Refused: {
        const auto kind = bytes.error().refused.kind;
        // A drive may go between the look and the read.
        if (kind == KeptFileError::Kind::Missing || kind == KeptFileError::Kind::FolderGone) {
          out.kind = Opened::Kind::NotHere;
        }
        return out;
      }
      case KeptFileReadError::Kind::Io: break;
    }
    // A drive that goes during the read fails it with an I/O error: its
    // files keep their place until it is back.
    auto again = memo.reach(job, at, true);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!again->reachable()) {
      out.kind = Opened::Kind::OutOfReach;
      return out;
    }
    out.kind = Opened::Kind::Unreadable;
    out.error = std::move(bytes.error().io);
    return out;
  }
  if (sha256_hex(*bytes) != job.content_hash) return out;
  out.kind = Opened::Kind::Read;
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, IndexError> ocr_open_kept_file(StoreMutex& store,
                                                                                       const OcrJob& job,
                                                                                       const IndexRunEnv& env) {
  using Bytes = std::optional<std::vector<std::uint8_t>>;
  ReachMemo memo(store, env);
  auto opened = open_queued(store, job, env, memo);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (opened->kind == Opened::Kind::Unreadable) return std::unexpected(IndexError::read(job.relative_path, opened->error));
  if (opened->kind != Opened::Kind::Read) return Bytes{};
  return Bytes(std::move(opened->bytes));
}

std::expected<bool, IndexError> ocr_waiting_in_reach(StoreMutex& store, const IndexRunEnv& env) {
  auto key = locked_step(store, [](RetrievalStore& db) { return store_ocr_queue_key(db); });
  if (!key) return std::unexpected(std::move(key.error()));
  ReachMemo memo(store, env);
  std::int64_t after = 0;
  for (;;) {
    auto queued = locked_step(store, [&](RetrievalStore& db) { return store_next_ocr_waiting_after(db, after); });
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (!*queued) return false;
    after = (*queued)->place;
    auto root = queued_root(store, (*queued)->job);
    if (!root) return std::unexpected(std::move(root.error()));
    // A row whose folder went is for the reader to take off.
    if (!*root) return true;
    const std::filesystem::path at(**root);
    // A file the last pass could not read where it was waits for its
    // folder's run, or a change of its drive's reach: asking again at once
    // would only read it again, in a loop.
    auto drive = memo.drive((*queued)->job, at);
    if (!drive) return std::unexpected(std::move(drive.error()));
    const std::string at_key = passed_over_key(*key, reach_key(at, *drive));
    auto passed = locked_step(store, [&](RetrievalStore& db) { return store_ocr_passed_over(db, after, at_key); });
    if (!passed) return std::unexpected(std::move(passed.error()));
    if (*passed) continue;
    auto reach = memo.reach((*queued)->job, at);
    if (!reach) return std::unexpected(std::move(reach.error()));
    if (reach->reachable()) return true;
  }
}

std::expected<OcrNextFile, OcrPrepareFailure> ocr_prepare_file(const OcrJob& job, std::span<const std::uint8_t> bytes) {
  OcrNextFile file;
  file.source_id = job.source_id;
  file.relative_path = job.relative_path;
  file.content_hash = job.content_hash;
  if (is_photo(job.relative_path)) return prepare_photo(std::move(file), bytes);
  return prepare_pdf(std::move(file), bytes);
}

std::expected<std::optional<OcrNextFile>, IndexError> ocr_take_next_file(StoreMutex& store, std::string_view engine,
                                                                         const IndexRunEnv& env) {
  const std::string label = ocr_engine_label(engine);
  auto requeued = locked_step(store, [&](RetrievalStore& db) {
    return sql::run(db, "UPDATE ocr_files SET state = 'waiting' WHERE state = 'read' AND engine IS NOT ?1", label);
  });
  if (!requeued) return std::unexpected(std::move(requeued.error()));
  auto start_key = locked_step(store, [](RetrievalStore& db) { return store_ocr_queue_key(db); });
  if (!start_key) return std::unexpected(std::move(start_key.error()));
  // In queue order; a file out of reach keeps its place and the next is tried.
  ReachMemo memo(store, env);
  struct NotHere {
    std::int64_t place;
    std::string reach;  // reach_key when it was passed over
  };
  std::vector<NotHere> not_here;
  // Scans whose last read is still out, tried once the rest of the queue
  // has been, so that one stuck scan costs the others nothing.
  std::vector<std::pair<std::int64_t, OcrJob>> behind;
  std::size_t next_behind = 0;
  std::int64_t after = 0;
  bool queue_done = false;
  for (;;) {
    std::optional<std::pair<std::int64_t, OcrJob>> next;
    if (!queue_done) {
      auto queued = locked_step(store, [&](RetrievalStore& db) { return store_next_ocr_waiting_after(db, after); });
      if (!queued) return std::unexpected(std::move(queued.error()));
      if (*queued) {
        after = (*queued)->place;
        next.emplace((*queued)->place, (*queued)->job);
      } else {
        queue_done = true;
      }
    }
    if (!next && next_behind < behind.size()) next = behind[next_behind++];
    if (!next) {
      // Recorded only when nothing changed during the pass: a change it may
      // have passed by has the reader asked again.
      auto recorded = locked_step(store, [&](RetrievalStore& db) -> DbResult<void> {
        LR_TRY_ASSIGN(auto end_key, store_ocr_queue_key(db));
        if (end_key != *start_key) not_here.clear();
        // Each at its drive's reach when it was passed over (a read given up
        // holds its drive not answering until that read ends).
        std::vector<std::pair<std::int64_t, std::string>> passed;
        for (const auto& file : not_here) passed.emplace_back(file.place, passed_over_key(end_key, file.reach));
        return store_set_ocr_passed_over(db, passed);
      });
      if (!recorded) return std::unexpected(std::move(recorded.error()));
      return std::optional<OcrNextFile>{};
    }
    const std::int64_t place = next->first;
    const OcrJob& job = next->second;
    auto opened = open_queued(store, job, env, memo, !queue_done);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (opened->kind == Opened::Kind::OutOfReach) continue;
    if (opened->kind == Opened::Kind::Behind) {
      behind.push_back(std::move(*next));
      continue;
    }
    if (opened->kind == Opened::Kind::NotHere) {
      not_here.push_back(NotHere{place, reach_key(opened->root, opened->drive)});
      continue;
    }
    if (opened->kind == Opened::Kind::Unreadable) {
      // One scan the system fails to read stops no other: it leaves the
      // queue with its reason among the folder's unreadable files, as a
      // file the index pass cannot read does, and its hash is forgotten as
      // that file's is, so the next catch-up (after a restart too) reads it
      // again, queues it again and drops the line once it reads.
      auto marked = locked_step(store, [&](RetrievalStore& db) -> DbResult<void> {
        LR_TRY_ASSIGN(bool queued, store_ocr_file_exists(db, job.source_id, job.relative_path, job.content_hash));
        if (!queued) return {};
        LR_TRY(sql::run(db, "DELETE FROM ocr_files WHERE source_id = ?1 AND relative_path = ?2 AND content_hash = ?3",
                        job.source_id, job.relative_path, job.content_hash));
        LR_TRY(store_delete_file_hash(db, job.source_id, job.relative_path));
        return store_set_file_issue(db, job.source_id, failed_issue(job.relative_path, opened->error));
      });
      if (!marked) return std::unexpected(std::move(marked.error()));
      continue;
    }
    if (opened->kind == Opened::Kind::Gone) {
      // Only the row at the hash that was tried: the index pass may have
      // queued the file again at its new hash meanwhile.
      auto deleted = locked_step(store, [&](RetrievalStore& db) {
        return sql::run(db, "DELETE FROM ocr_files WHERE source_id = ?1 AND relative_path = ?2 AND content_hash = ?3",
                        job.source_id, job.relative_path, job.content_hash);
      });
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      continue;
    }
    auto prepared = ocr_prepare_file(job, opened->bytes);
    // Handing a file out changes nothing: a file whose result never arrives
    // is offered again.
    if (prepared) return std::optional<OcrNextFile>(std::move(*prepared));
    auto marked = locked_step(store, [&](RetrievalStore& db) -> DbResult<void> {
      OcrReadResult unread;
      unread.engine = label;
      unread.skipped_pages = 1;
      LR_TRY_ASSIGN(bool changed, store_finish_ocr(db, job, unread));
      if (!changed) return {};
      return store_set_file_issue(
          db, job.source_id,
          FileIssue{job.relative_path, "skipped", prepared.error().message, prepared.error().category});
    });
    if (!marked) return std::unexpected(std::move(marked.error()));
  }
}

std::expected<OcrPageImage, IndexError> ocr_page_image(StoreMutex& store, const OcrJob& job,
                                                       const std::vector<bool>& has_text, std::uint64_t index,
                                                       bool figure) {
  auto bytes = ocr_open_kept_file(store, job);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  OcrPageImage out;
  if (!*bytes) return out;
  if (is_photo(job.relative_path)) {
    if (index == 0 && !figure) {
      out.kind = OcrPageImage::Kind::Image;
      out.bytes = std::move(**bytes);
    }
    return out;
  }
  auto entry = dx::read_image_with_limits(std::move(**bytes), kOcrExtractLimits, dx::ScanOptions{}, has_text, figure,
                                          index);
  if (!entry) {
    out.kind = OcrPageImage::Kind::Skipped;
    out.reason = entry.error().display();
    return out;
  }
  if (!*entry) return out;
  switch ((*entry)->kind) {
    case dx::ScanEntry::Kind::Decoded:
      out.kind = OcrPageImage::Kind::Image;
      out.bytes = to_bytes((*entry)->image.bytes);
      break;
    case dx::ScanEntry::Kind::Skipped:
      out.kind = OcrPageImage::Kind::Skipped;
      out.reason = std::move((*entry)->reason);
      break;
    case dx::ScanEntry::Kind::ToRead: break;  // not decoded: the reference no longer fits
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> ocr_prepared_page(std::vector<std::uint8_t> bytes, bool strip_lines,
                                                           std::uint32_t quarter_turns) {
  auto page = dx::prepare_ocr_image_with_limits(std::move(bytes), kOcrExtractLimits, kOcrMaxPixels, strip_lines,
                                                quarter_turns);
  if (!page) return std::nullopt;
  return to_bytes(*page);
}

bool ocr_page_layout(std::vector<std::uint8_t> bytes) {
  return dx::analyse_page_layout_with_limits(std::move(bytes), kOcrExtractLimits, kOcrMaxPixels).value_or(false);
}

std::optional<SniffedImage> sniff_image_mime(std::vector<std::uint8_t> bytes) {
  const auto starts = [&](std::initializer_list<std::uint8_t> lead) {
    return bytes.size() >= lead.size() && std::equal(lead.begin(), lead.end(), bytes.begin());
  };
  if (starts({0x89, 0x50, 0x4E, 0x47})) return SniffedImage{std::move(bytes), "image/png"};
  if (starts({0xFF, 0xD8, 0xFF})) return SniffedImage{std::move(bytes), "image/jpeg"};
  auto png = dx::load_image_checked_with_limits(std::move(bytes), kOcrExtractLimits, kOcrMaxPixels);
  if (!png) return std::nullopt;
  return SniffedImage{to_bytes(*png), "image/png"};
}

std::expected<std::optional<OcrPlan>, IndexError> ocr_plan_cloud_reading(StoreMutex& store, const OcrJob& job) {
  using Plan = std::optional<OcrPlan>;
  auto stored = locked_step(store, [&](RetrievalStore& db) { return store_ocr_result(db, job); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || (*stored)->hard_pages.empty()) return Plan{};
  if ((*stored)->page_texts.empty()) {
    // A reading stored before page texts were kept: the engine reads it again.
    auto requeued = locked_step(store, [&](RetrievalStore& db) { return store_requeue_ocr(db, job); });
    if (!requeued) return std::unexpected(std::move(requeued.error()));
    return Plan{};
  }
  auto bytes = ocr_open_kept_file(store, job);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return Plan{};
  auto prepared = ocr_prepare_file(job, **bytes);
  if (!prepared) return Plan{};
  OcrPlan plan;
  plan.plan = std::move(*prepared);
  plan.page_texts = std::move((*stored)->page_texts);
  plan.hard_pages = std::move((*stored)->hard_pages);
  plan.pdf = lower_extension(job.relative_path) == "pdf";
  plan.bytes = (*bytes)->size();
  return Plan(std::move(plan));
}

DbResult<OcrQueueCounts> ocr_queue_counts(RetrievalStore& store, std::string_view source_id) {
  OcrQueueCounts counts;
  {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                              "SELECT COUNT(*) FROM ocr_files WHERE source_id = ?1 AND state = "
                                              "'waiting'"));
    st.bind(1, source_id);
    LR_TRY_ASSIGN(counts.waiting, sql::single_integer(st));
  }
  LR_TRY_ASSIGN(counts.hard_files, store_hard_files_page(store, source_id, std::nullopt, kOcrHardFilesShown));
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT COUNT(*) FROM ocr_files WHERE source_id = ?1 AND state = 'read' "
                                            "AND hard_pages <> ''"));
  st.bind(1, source_id);
  LR_TRY_ASSIGN(counts.hard_file_count, sql::single_integer(st));
  return counts;
}

}  // namespace bv::local_retrieval
