/*
 * Turns a batch of relative paths into index rows: it reads and hashes the files, extracts and
 * chunks their text, finds or makes the vectors, and writes the results to the store. index_pass
 * drives this in four stages. A file that was read, or found gone, travels as a Prepared record
 * whose disposition decides what write_phase does with it. The store lock is held only for the
 * cache lookup and the final writes, not while files are read or chunks embedded. Trouble with one
 * file becomes an entry in the stats, while store, lock and revocation errors end the pass.
 */
#include "local-retrieval/indexer/index_pass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/sha256.hpp"
#include "base/thread.hpp"
#include "folder-index/reach.hpp"
#include "doc-extract/pdf_scan.hpp"
#include "doc-extract/text.hpp"
#include "core-algo/text/unicode.hpp"
#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "store/sqlite.hpp"
#include "base/unique_fd.hpp"

namespace bv::local_retrieval {

namespace fs = std::filesystem;
namespace dx = doc_extract;

IndexError IndexError::store(const DbError& e) { return {Kind::Store, to_string(e), {}}; }
IndexError IndexError::embed(const inference::EmbedError& e) { return {Kind::Embed, e.text(), {}}; }
IndexError IndexError::lock_poisoned() { return {Kind::LockPoisoned, {}, {}}; }
// Of these makers only this one fills in the path, which text() puts in front of the detail.
IndexError IndexError::read(fs::path path, std::string message) { return {Kind::Read, std::move(message), std::move(path)}; }
IndexError IndexError::revoked() { return {Kind::Revoked, {}, {}}; }
IndexError IndexError::model_unavailable(std::string message) { return {Kind::ModelUnavailable, std::move(message), {}}; }

std::string IndexError::text() const {
  switch (kind) {
    case Kind::Store:
    case Kind::Embed: return detail;
    case Kind::LockPoisoned: return "local index lock poisoned by a prior panic";
    case Kind::Read: return fmt::format("could not read {}: {}", path.string(), detail);
    case Kind::Revoked: return "the folder was revoked while it was being indexed";
    case Kind::ModelUnavailable: return fmt::format("the embedding model is not available: {}", detail);
  }
  // Reached only if kind holds a value outside the enumerators.
  return detail;
}

IndexStats& IndexStats::operator+=(const IndexStats& other) {
  failed.insert(failed.end(), other.failed.begin(), other.failed.end());
  skipped.insert(skipped.end(), other.skipped.begin(), other.skipped.end());
  files_indexed += other.files_indexed;
  files_without_chunks += other.files_without_chunks;
  files_removed += other.files_removed;
  chunks_written += other.chunks_written;
  chunks_embedded += other.chunks_embedded;
  chunks_reused += other.chunks_reused;
  files_queued_for_ocr += other.files_queued_for_ocr;
  return *this;
}

// The word returned is more than a label: index_pass compares it with kTimedOutReason to choose
// the TimedOut disposition, and timed_out_before looks for the same word in the stored issue. The
// timeout case must therefore keep using that constant.
std::string_view extract_error_reason(const dx::ExtractError& error) {
  switch (error.kind) {
    case dx::ExtractError::Kind::TooLarge: return "too_large";
    case dx::ExtractError::Kind::Timeout: return kTimedOutReason;
    case dx::ExtractError::Kind::NoTextLayer: return "no_text";
    case dx::ExtractError::Kind::Encrypted: return "encrypted";
    case dx::ExtractError::Kind::Parse: return "corrupt";
    case dx::ExtractError::Kind::Unsupported: return "unsupported_type";
    case dx::ExtractError::Kind::MemoryLimit: return "too_large_to_read";
  }
  return "corrupt";
}

// The caller must keep the returned guard for as long as it uses the store.
std::expected<StoreMutex::Guard, IndexError> lock_index_mutex(StoreMutex& mutex) {
  auto guard = mutex.lock();
  if (!guard) return std::unexpected(IndexError::lock_poisoned());
  return std::move(*guard);
}

FileIssue failed_issue(std::string_view relative_path, std::string_view message) {
  return FileIssue{std::string(relative_path), "failed", std::string(message), std::nullopt};
}

// Message and category match the entry index_pass adds to stats.skipped for such a file, so both
// ways give the same issue row.
FileIssue not_english_issue(std::string_view relative_path) {
  return FileIssue{std::string(relative_path), "skipped", std::string(kNotEnglishReason), "not_english"};
}

// An unknown id, a revoked source and one in 'full' sync mode all give no row and so false;
// index_pass reports each of them as revoked.
DbResult<bool> indexer_source_is_live(RetrievalStore& store, std::string_view source_id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT 1 FROM sources WHERE id = ?1 AND revoked_at IS NULL AND "
                                            "sync_mode <> 'full'"));
  st.bind(1, source_id);
  LR_TRY_ASSIGN(bool row, st.step());
  LR_TRY(st.check());
  return row;
}

namespace {

// One read of a file: its hash over every byte, and the bytes themselves up
// to the limit + 1 when they are wanted.
struct LoadedFile {
  std::string hash;
  // Empty when the bytes were not wanted, and also once the file went over the limit.
  std::vector<std::uint8_t> bytes;
  // Counts every byte read, including those no longer kept, so a too-large message can give the
  // full size.
  std::uint64_t size = 0;
  // Set only while bytes are being kept: a file read for its hash alone never goes over the limit.
  bool over_limit = false;
};

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// ENOTDIR means that a parent in the path is not a directory, so no file can exist there either.
bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

using Fd = UniqueFd;

// Nothing when the file is gone. Only a missing path counts as gone; any
// other failure is a read error, so the file keeps what it had in the index.
std::expected<std::optional<LoadedFile>, IndexError> load_file(const fs::path& full, std::uint64_t max_bytes,
                                                               bool keep_bytes,
                                                               const std::function<void()>& moved = {},
                                                               const KeptFileReadCall& read_call = {}) {
  struct stat st {};
  // Settles only whether the path exists. What it finds is overwritten by the fstat below, which
  // judges the file actually opened, even if the path was replaced in between.
  if (::lstat(full.c_str(), &st) != 0) {
    const int e = errno;
    if (is_missing(e)) return std::optional<LoadedFile>{};
    return std::unexpected(IndexError::read(full, system_text(e)));
  }
  // No final link is followed, and a FIFO put in the file's place does not
  // block the open.
  Fd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int e = errno;
    // The file may vanish between the lstat and the open; that is still "gone", not a failure.
    if (is_missing(e)) return std::optional<LoadedFile>{};
    // With O_NOFOLLOW, a symbolic link as the last component makes the open fail with ELOOP.
    if (e == ELOOP) return std::unexpected(IndexError::read(full, "not a regular file"));
    return std::unexpected(IndexError::read(full, system_text(e)));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IndexError::read(full, system_text(errno)));
  // Directories, FIFOs and devices can be opened read-only too, so the type has to be tested on
  // the descriptor.
  if (!S_ISREG(st.st_mode)) return std::unexpected(IndexError::read(full, "not a regular file"));

  LoadedFile out;
  // One byte past the limit is enough to tell that a file is too large: with a limit of 100, a
  // file of 5000 bytes reserves 101. It is only a first guess, as the file may grow while it is
  // read.
  if (keep_bytes) out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, max_bytes + 1)));
  Sha256 hash;
  std::array<std::uint8_t, 8192> buffer{};
  for (;;) {
    const ssize_t n = read_call ? read_call(fd.get(), buffer.data(), buffer.size())
                                : ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before it gave anything; trying again loses no bytes. Any
      // other error discards the partial hash.
      if (errno == EINTR) continue;
      return std::unexpected(IndexError::read(full, system_text(errno)));
    }
    // Told after each read that came back, the one that reports the end included, so the waiting
    // thread measures silence and not total time.
    if (moved) moved();
    if (n == 0) break;
    const std::span<const std::uint8_t> got(buffer.data(), static_cast<std::size_t>(n));
    hash.update(got);
    out.size += got.size();
    if (keep_bytes && !out.over_limit) {
      out.bytes.insert(out.bytes.end(), got.begin(), got.end());
      // A file of exactly max_bytes is kept. With a limit of 10000 and full reads of 8192, the
      // first read is kept, the second makes 16384, and the buffer is released while the loop goes
      // on for the hash and the size.
      if (out.bytes.size() > max_bytes) {
        // Past the limit the rest is only hashed.
        out.over_limit = true;
        out.bytes.clear();
        out.bytes.shrink_to_fit();
      }
    }
  }
  out.hash = hash.finish_hex();
  return std::optional<LoadedFile>(std::move(out));
}

using Loaded = std::expected<std::optional<LoadedFile>, IndexError>;

}  // namespace

// Picks the longest of the drives that hold the path, so a drive mounted inside another wins
// whatever their order: with "a" and "a/b", the file "a/b/c.txt" belongs to root/a/b. A path below
// none of them belongs to the root.
fs::path indexer_drive_path(const fs::path& root, std::string_view relative_path, std::span<const std::string> drives) {
  std::string_view drive;
  for (const std::string& dir : drives)
    if (relative_path_below(dir, relative_path) && dir.size() > drive.size()) drive = dir;
  return drive.empty() ? root : root / drive;
}

namespace {

// load_file on a thread of its own, given up once the file system has given
// nothing for the bound (the open, then each piece), as the folder's other
// bounded reads are: a read that hangs holds its drive in the reach state
// and costs this pass one bound, not the folder's indexing. A drive held
// so, and a file whose last read is still out, fail the file at once: its
// hash is forgotten and the next catch-up reads it again.
Loaded load_file_within(const fs::path& root, const std::string& rel, std::uint64_t max_bytes, bool keep_bytes,
                        const FileReadBound& bound) {
  const fs::path full = root / rel;
  // No bound is set: the file is read on this thread and the reach state is neither asked nor
  // told.
  if (bound.timeout <= std::chrono::nanoseconds::zero()) return load_file(full, max_bytes, keep_bytes);
  const fs::path at = indexer_drive_path(root, rel, bound.drives);
  const auto not_answering = [&] { return std::unexpected(IndexError::read(full, std::string(kDriveNotAnsweringMessage))); };
  // Asked before a thread is started, so a file whose read still hangs does not tie up one more
  // thread at each pass.
  if (!folder_index::reach_may_try(at) || folder_index::reach_item_stuck(at, rel)) return not_answering();
  // Shared by the waiting and the reading thread, and owned by both through the shared_ptr,
  // because the reader may outlive this call. The mutex guards result; last is atomic because the
  // reader updates it without the lock.
  struct Load {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<Loaded> result;
    std::atomic<Instant::rep> last{0};
  };
  const Clock& clock = system_clock();
  auto load = std::make_shared<Load>();
  // Set before the thread starts. Left at zero, the first look would see an enormous silence and
  // give up at once.
  load->last = clock.now().time_since_epoch().count();
  const folder_index::ReachWorkHandle work = folder_index::reach_work_begin(at, folder_index::WorkKind::Read, rel);
  try {
    // Paths, limits and handle are captured by value: after a timeout this function returns while
    // the thread may still be blocked in the read.
    spawn_named("index-read", [load, full, max_bytes, keep_bytes, at, work, &clock, read_call = bound.read_call] {
      Loaded result = std::unexpected(IndexError::read(full, "the read failed"));
      try {
        const auto moved = [&] { load->last = clock.now().time_since_epoch().count(); };
        result = load_file(full, max_bytes, keep_bytes, moved, read_call);
      } catch (const std::exception& e) {
        result = std::unexpected(IndexError::read(full, e.what()));
      }
      {
        std::lock_guard lock(load->mutex);
        load->result = std::move(result);
      }
      load->done_cv.notify_all();
      // Also runs for a read that was given up, whenever it finally comes back, and so ends the
      // work marked as hung below.
      folder_index::reach_work_end(at, work);
    }).detach();
  } catch (const std::system_error&) {
    // The thread never ran, so nobody else would end the work begun above. The read then happens
    // here, without a bound.
    folder_index::reach_work_end(at, work);
    return load_file(full, max_bytes, keep_bytes);
  }
  std::unique_lock lock(load->mutex);
  for (;;) {
    // Tested before the time, so a read that finished is taken even when the bound has just
    // passed.
    if (load->result) return std::move(*load->result);
    // Silence is counted from the last piece, not from the start, so a large file may take far
    // longer than the bound. With a bound of 5 seconds and a last piece 2 seconds ago, the wait
    // below lasts at most 3 seconds; if another piece came meanwhile, the next round finds a
    // shorter silence and waits on.
    const auto quiet = clock.now() - Instant(Instant::duration(load->last.load()));
    if (quiet >= bound.timeout) {
      // The detached thread is left to itself; the work stays marked as hung until that thread
      // ends it.
      folder_index::reach_work_hung(at, work);
      return not_answering();
    }
    load->done_cv.wait_for(lock, bound.timeout - quiet, [&] { return load->result.has_value(); });
  }
}

// Gives the extension without its dot, with only ASCII letters lowered: "Report.PDF" gives "pdf".
// A name without an extension, one such as ".profile", and an extension that is not valid UTF-8
// give an empty string, which extract_loaded treats like any other unknown type.
std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return {};
  ext.erase(0, 1);
  if (!dx::is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

ExtractOutcome skipped(std::string message, std::string_view reason) {
  ExtractOutcome o;
  o.kind = ExtractOutcome::Kind::Skipped;
  o.message = std::move(message);
  o.reason = std::string(reason);
  return o;
}

ExtractOutcome skipped(const dx::ExtractError& error) { return skipped(error.display(), extract_error_reason(error)); }

std::vector<std::string> page_strings(const dx::ExtractedText& text) {
  std::vector<std::string> pages;
  for (auto page : dx::pages_from_breaks(text)) pages.emplace_back(page);
  return pages;
}

// Looks at the bytes twice: first for the text layer, then for the pictures that need reading. One
// picture to read is enough for NeedsOcr, and any text found goes along with it. Without such
// pictures the text stands alone, and with neither the file is skipped.
ExtractOutcome extract_pdf(std::vector<std::uint8_t> bytes, const IndexLimits& limits) {
  std::optional<std::vector<std::string>> pages;
  auto text = dx::extract_bytes_with_limits(bytes, "pdf", limits.extract);
  if (text) {
    pages = page_strings(*text);
  } else if (text.error().kind != dx::ExtractError::Kind::NoTextLayer) {
    return skipped(text.error());
  }
  // One flag for each page of the text layer, true where the page has text: text, blank, text
  // gives true, false, true. Without a text layer the list stays empty.
  std::vector<bool> flags;
  if (pages) {
    for (const auto& p : *pages) flags.push_back(!core_algo::is_blank(p));
  }
  // The last use of the bytes, so they are moved only here.
  auto plan = dx::extract_pdf_with_limits(std::move(bytes), limits.extract, flags, limits.scan);
  // A plan that failed is not "no pictures": a file with no text of its own
  // is filed with what kept its pictures from being listed.
  if (!plan && !pages) return skipped(plan.error());
  const bool to_read = plan && std::any_of(plan->begin(), plan->end(),
                                           [](const dx::PdfScanItem& item) { return !item.skip_reason; });
  ExtractOutcome out;
  if (to_read) {
    out.kind = ExtractOutcome::Kind::NeedsOcr;
    if (pages) out.pages = std::move(*pages);
    return out;
  }
  // Also reached when the plan failed but the text was read: the text is then indexed without its
  // pictures.
  if (pages) {
    out.pages = std::move(*pages);
    return out;
  }
  return skipped(std::string(kNoTextLayerMessage), "no_text");
}

ExtractOutcome extract_loaded(std::string_view ext, LoadedFile file, const IndexLimits& limits) {
  const std::uint64_t max = limits.extract.max_bytes;
  const bool document = ext == "pdf" || dx::is_extractable_extension(ext);
  // Must come first: the bytes of such a file were released, and extracting them would see an
  // empty file. Both branches file it as too large and differ only in the message.
  if (file.over_limit) {
    if (document) return skipped(dx::ExtractError::too_large(file.size, max));
    return skipped(SkipReason{SkipReason::Kind::TooLarge, file.size, {}}.fmt(), "too_large");
  }
  if (ext == "pdf") return extract_pdf(std::move(file.bytes), limits);
  if (document) {
    auto text = dx::extract_bytes_with_limits(std::move(file.bytes), ext, limits.extract);
    if (!text) return skipped(text.error());
    ExtractOutcome out;
    out.pages = page_strings(*text);
    return out;
  }
  // Every other extension is tried as plain text and becomes a single page. Bytes that are not
  // valid UTF-8 make the file NotText.
  ExtractOutcome out;
  std::string text(file.bytes.begin(), file.bytes.end());
  if (!dx::is_valid_utf8(text)) {
    out.kind = ExtractOutcome::Kind::NotText;
    return out;
  }
  out.pages.push_back(std::move(text));
  return out;
}

ExtractOutcome needs_ocr_without_pages() {
  ExtractOutcome o;
  o.kind = ExtractOutcome::Kind::NeedsOcr;
  return o;
}

// TimedOut keeps no hash, so the next pass reads the file again, unless this
// pass was that retry.
enum class Disposition : std::uint8_t { Remove, HashOnly, NotEnglish, Chunks, Ocr, Dropped, TimedOut };

// What one file comes to, carried from the reading stage to write_phase. hash is missing only when
// the file was gone at its read, and chunks are set for Chunks and, where a text layer gave some,
// for Ocr. write_phase relies on this when it takes the hash without testing it.
struct Prepared {
  std::string path;
  std::optional<std::string> hash;
  Disposition disposition = Disposition::HashOnly;
  std::optional<FileChunks> chunks;
};

// Needs record.chunks to be set and the vector of each chunk to be in cache already; a missing one
// is returned as a store error and ends the pass.
DbResult<void> write_chunks(RetrievalStore& store, std::string_view source_id, const Prepared& record,
                            const EmbeddingMap& cache, std::optional<std::int64_t> purge_upto, IndexStats& stats) {
  const auto& chunks = record.chunks->chunks;
  auto vectors = collect_cached_vectors(chunks, cache);
  if (!vectors) return std::unexpected(DbError{0, vectors.error()});
  auto records = chunk_records(source_id, record.path, chunks, std::move(*vectors));
  stats.chunks_written += records.size();
  LR_TRY(store_write_file_chunks(store, source_id, record.path, records, purge_upto));
  return store_set_masked_file(store, source_id, record.path, record.chunks->masked_kinds);
}

// Whether the file ran out of time at the pass before and was left without a
// hash for this one to read it again.
DbResult<bool> timed_out_before(RetrievalStore& store, std::string_view source_id, std::string_view path) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT EXISTS(SELECT 1 FROM file_issues WHERE source_id = ?1 AND "
                                            "relative_path = ?2 AND kind = 'skipped' AND category = ?3) AND NOT "
                                            "EXISTS(SELECT 1 FROM file_hashes WHERE source_id = ?1 AND "
                                            "relative_path = ?2)"));
  st.bind(1, source_id).bind(2, path).bind(3, kTimedOutReason);
  LR_TRY_ASSIGN(std::int64_t retried, sql::single_integer(st));
  return retried != 0;
}

DbResult<void> write_phase(RetrievalStore& store, std::string_view source_id, const std::vector<std::string>& batch,
                           const std::vector<Prepared>& records, const std::vector<std::string>& failed_paths,
                           const CacheRows& new_rows, const EmbeddingMap& cache, const PurgeBound& purge_upto,
                           IndexStats& stats) {
  // A file that runs out of time is read once more at the next pass; out of
  // time again, it keeps its issue and its hash until it changes.
  std::set<std::string> retried;
  // Has to run before the issues are cleared and written below, because the answer rests on the
  // issue row the earlier pass left.
  for (const auto& r : records) {
    if (r.disposition != Disposition::TimedOut) continue;
    LR_TRY_ASSIGN(bool again, timed_out_before(store, source_id, r.path));
    if (again) retried.insert(r.path);
  }
  LR_TRY(store_cache_embeddings(store, kEmbeddingModelId, new_rows));
  std::set<std::string> needs_ocr, queued;
  for (const auto& r : records) {
    if (r.disposition != Disposition::Ocr) continue;
    needs_ocr.insert(r.path);
    // An OCR row with this same hash means the content was queued before. Its issue, chunks and
    // row are then left alone, and only the file hash is written again.
    LR_TRY_ASSIGN(bool exists, store_ocr_file_exists(store, source_id, r.path, r.hash.value_or("")));
    if (exists) queued.insert(r.path);
  }
  // Old issues go before the new ones are written, or the new ones would be cleared with them. A
  // file that no longer needs OCR loses its row here as well.
  for (const auto& path : batch) {
    if (!queued.contains(path)) LR_TRY(store_clear_file_issue(store, source_id, path));
    if (!needs_ocr.contains(path)) LR_TRY(store_delete_ocr_file(store, source_id, path));
  }
  for (const auto& f : stats.failed) LR_TRY(store_set_file_issue(store, source_id, failed_issue(f.relative_path, f.message)));
  for (const auto& s : stats.skipped) {
    LR_TRY(store_set_file_issue(store, source_id, FileIssue{s.relative_path, "skipped", s.message, s.reason}));
  }
  // Asked anew for each record that removes or replaces chunks; without a callback there is no
  // bound.
  auto bound = [&] { return purge_upto ? purge_upto() : std::optional<std::int64_t>{}; };
  for (const auto& r : records) {
    switch (r.disposition) {
      case Disposition::Remove:
        LR_TRY(store_remove_file(store, source_id, r.path, bound()));
        // With a hash, the file is there but held no text: the hash stays, so the unchanged file
        // is not taken for new. Without one, the file is gone and its hash goes too.
        if (r.hash) {
          LR_TRY(store_upsert_file_hash(store, source_id, r.path, *r.hash));
        } else {
          LR_TRY(store_delete_file_hash(store, source_id, r.path));
        }
        ++stats.files_removed;
        break;
      case Disposition::NotEnglish:
        LR_TRY(store_remove_file(store, source_id, r.path, bound()));
        LR_TRY(store_upsert_file_hash(store, source_id, r.path, *r.hash));
        break;
      case Disposition::Chunks:
        LR_TRY(write_chunks(store, source_id, r, cache, bound(), stats));
        // Written only after the chunks: if they fail, the early return leaves no new hash
        // claiming that this content is indexed.
        LR_TRY(store_upsert_file_hash(store, source_id, r.path, *r.hash));
        ++stats.files_indexed;
        break;
      case Disposition::Ocr:
        if (!queued.contains(r.path)) {
          // Text from the file's own layer is indexed now, ahead of the OCR. Without any, the
          // chunks of the former content are removed.
          if (r.chunks) {
            LR_TRY(write_chunks(store, source_id, r, cache, bound(), stats));
          } else {
            LR_TRY(store_remove_file(store, source_id, r.path, bound()));
          }
        }
        LR_TRY(store_upsert_file_hash(store, source_id, r.path, *r.hash));
        if (!queued.contains(r.path)) {
          LR_TRY(store_queue_ocr(store, source_id, r.path, *r.hash));
          ++stats.files_queued_for_ocr;
        }
        break;
      case Disposition::TimedOut:
        if (!retried.contains(r.path)) LR_TRY(store_delete_file_hash(store, source_id, r.path));
        break;
      // HashOnly gets its hash in the loop below. Dropped is also in failed_paths, so it loses its
      // hash there while its old chunks stay.
      case Disposition::HashOnly:
      case Disposition::Dropped: break;
    }
  }
  for (const auto& r : records) {
    // Traced for a file that keeps timing out: the first pass records the issue and deletes the
    // hash; the second finds the issue without a hash, so the path is in retried and the hash is
    // written. If the file later changes and times out again, a hash is present, and it gets a new
    // retry.
    const bool keeps_hash =
        r.disposition == Disposition::HashOnly || (r.disposition == Disposition::TimedOut && retried.contains(r.path));
    if (keeps_hash) LR_TRY(store_upsert_file_hash(store, source_id, r.path, *r.hash));
  }
  // Without a hash the next catch-up reads the file again; the chunks it had are not touched.
  for (const auto& path : failed_paths) LR_TRY(store_delete_file_hash(store, source_id, path));
  return {};
}

}  // namespace

// Reads without a time bound and without the store. An image is reported as needing OCR without
// being opened, and a missing file is an error here, where index_pass takes it as a removal.
std::expected<ExtractOutcome, IndexError> extract_file(const fs::path& full_path, const IndexLimits& limits) {
  const std::string ext = lower_extension(full_path);
  if (dx::is_image_extension(ext)) return needs_ocr_without_pages();
  auto loaded = load_file(full_path, limits.extract.max_bytes, true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(IndexError::read(full_path, system_text(ENOENT)));
  return extract_loaded(ext, std::move(**loaded), limits);
}

// The caller must not hold the store lock, as the pass takes it itself. A returned error means
// that the pass ended early; files that failed on their own are listed in the stats of a
// successful result.
std::expected<IndexStats, IndexError> index_pass(StoreMutex& store, const ChunkEmbedder& embedder,
                                                 std::string_view source_id, const fs::path& root,
                                                 const std::vector<std::string>& batch, const PurgeBound& purge_upto,
                                                 const IndexLimits& limits, const RootCheck& root_check,
                                                 const FileReadBound& read_bound) {
  IndexStats stats;
  std::vector<Prepared> records;
  std::vector<std::string> failed_paths;
  // Both lists are needed: stats.failed becomes the issue row, failed_paths has the hash deleted.
  auto fail = [&](const std::string& path, std::string message) {
    stats.failed.push_back({path, std::move(message)});
    failed_paths.push_back(path);
  };

  // Stage 1: read, extract, test and chunk each file, without the lock.
  for (const auto& rel : batch) {
    const fs::path full = root / rel;
    const std::string ext = lower_extension(rel);
    const bool image = dx::is_image_extension(ext);
    // An image is read for its hash alone, so its bytes are not held and the size limit does not
    // apply.
    auto loaded = load_file_within(root, rel, limits.extract.max_bytes, !image, read_bound);
    if (!loaded) {
      fail(rel, loaded.error().text());
      continue;
    }
    if (!*loaded) {
      records.push_back({rel, std::nullopt, Disposition::Remove, std::nullopt});
      continue;
    }
    // Copies the hash before the next statement moves the loaded file away. HashOnly stands unless
    // a case below changes it, as for files that are not text or gave no chunks.
    Prepared record{rel, (*loaded)->hash, Disposition::HashOnly, std::nullopt};
    ExtractOutcome outcome = image ? needs_ocr_without_pages() : extract_loaded(ext, std::move(**loaded), limits);
    switch (outcome.kind) {
      case ExtractOutcome::Kind::Pages: {
        auto chunked = chunk_ocr_pages(rel, outcome.pages, limits.code);
        switch (chunked.kind) {
          case PagesChunked::Kind::NoText: record.disposition = Disposition::Remove; break;
          case PagesChunked::Kind::NoChunks: ++stats.files_without_chunks; break;
          case PagesChunked::Kind::NotEnglish:
            stats.skipped.push_back({rel, std::string(kNotEnglishReason), "not_english"});
            record.disposition = Disposition::NotEnglish;
            break;
          case PagesChunked::Kind::Chunks:
            record.disposition = Disposition::Chunks;
            record.chunks = std::move(chunked.chunks);
            break;
        }
        break;
      }
      case ExtractOutcome::Kind::Skipped:
        // Tested before the next line moves the reason out.
        if (outcome.reason == kTimedOutReason) record.disposition = Disposition::TimedOut;
        stats.skipped.push_back({rel, std::move(outcome.message), std::move(outcome.reason)});
        break;
      case ExtractOutcome::Kind::NotText: ++stats.files_without_chunks; break;
      case ExtractOutcome::Kind::NeedsOcr: {
        record.disposition = Disposition::Ocr;
        auto chunked = chunk_ocr_pages(rel, outcome.pages, limits.code);
        // Any other result leaves the chunks unset and the file is still queued, so text too poor
        // to index does not keep its pictures from being read.
        if (chunked.kind == PagesChunked::Kind::Chunks) record.chunks = std::move(chunked.chunks);
        break;
      }
    }
    records.push_back(std::move(record));
  }

  // Stage 2: the cached vectors of every chunk text, under the lock briefly.
  EmbeddingMap cache;
  {
    std::vector<std::string> hashes;
    std::unordered_set<std::string> seen;
    for (const auto& r : records) {
      if (!r.chunks) continue;
      for (auto& h : collect_chunk_text_hashes(r.chunks->chunks)) {
        // A text that occurs in several chunks or files is looked up once, in the order first met.
        if (seen.insert(h).second) hashes.push_back(std::move(h));
      }
    }
    if (!hashes.empty()) {
      // The guard ends with this block, so the lock is free again before the slow embedding
      // starts. A batch without chunks does not lock here at all.
      auto guard = lock_index_mutex(store);
      if (!guard) return std::unexpected(std::move(guard.error()));
      auto cached = store_cached_embeddings(guard->get(), kEmbeddingModelId, hashes);
      if (!cached) return std::unexpected(IndexError::store(cached.error()));
      cache = std::move(*cached);
    }
  }

  // Stage 3: embed what the cache lacks, without the lock.
  CacheRows new_rows;
  EmbedCounters counters;
  for (auto& r : records) {
    if (!r.chunks || (r.disposition != Disposition::Chunks && r.disposition != Disposition::Ocr)) continue;
    // The same cache is passed for each file and then to write_phase, which looks for the vectors
    // nowhere else.
    auto embedded = embed_chunks_with_cache(embedder, r.chunks->chunks, cache, new_rows, counters);
    if (!embedded) {
      // One file that cannot be embedded does not stop the batch: its record is dropped and the
      // others go on.
      fail(r.path, embedded.error().text());
      r.disposition = Disposition::Dropped;
    }
  }
  stats.chunks_embedded = counters.embedded;
  stats.chunks_reused = counters.reused;

  // A file missing at its read may only be missing because its drive went.
  const bool removes_missing = std::any_of(records.begin(), records.end(), [](const Prepared& r) {
    // A Remove with a hash was read and found without text, so only records without one speak for
    // a missing file.
    return r.disposition == Disposition::Remove && !r.hash;
  });
  if (removes_missing && root_check) {
    // Ends the pass before anything is deleted, so an unmounted drive does not empty the index. It
    // has to run before stage 4, since the check passed by indexer_run_batches locks the store
    // itself.
    if (auto available = root_check(); !available) return std::unexpected(std::move(available.error()));
  }

  // Stage 4: every outcome, under the lock for the whole phase.
  auto guard = lock_index_mutex(store);
  if (!guard) return std::unexpected(std::move(guard.error()));
  RetrievalStore& db = guard->get();
  // The source may have been revoked while files were read and embedded. Asked under the same lock
  // as the writes, the answer still holds when they are made.
  auto live = indexer_source_is_live(db, source_id);
  if (!live) return std::unexpected(IndexError::store(live.error()));
  if (!*live) return std::unexpected(IndexError::revoked());
  auto written = write_phase(db, source_id, batch, records, failed_paths, new_rows, cache, purge_upto, stats);
  if (!written) return std::unexpected(IndexError::store(written.error()));
  return stats;
}

}  // namespace bv::local_retrieval
