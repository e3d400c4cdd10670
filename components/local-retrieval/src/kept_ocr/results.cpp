/*
 * Turns a finished page reading, from the engine or from the cloud, into indexed chunks and a
 * finished queue row. Both entry points lay cloud pages over the engine's pages, then fill a
 * ReadText with the joined texts and a callback that finishes the row. The shared path chunks and
 * embeds with the index lock released, taking it only to look up cached vectors and again for the
 * final write. Because the queue can change between those steps, the write starts by checking that
 * the folder is live and the file is still queued at the same hash.
 */
#include "local-retrieval/kept_ocr/results.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "core-algo/chunking/secret_mask.hpp"
#include "kept_ocr/locked_step.hpp"
#include "local-retrieval/indexer/record_prep.hpp"
#include "local-retrieval/kept_ocr/queue.hpp"
#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

using kept_ocr_detail::locked_step;

namespace {

// Page numbers start at 1, and ocr_join_page_texts relies on that when it subtracts one. The upper
// bound limits how far one cloud page can grow the joined texts; a page above kOcrMaxCloudPage
// still passes when the engine itself read that many pages.
bool cloud_page_in_range(std::uint32_t page, std::size_t engine_pages) {
  return page >= 1 && (page <= kOcrMaxCloudPage || page <= engine_pages);
}

std::vector<CloudPage> pages_in_range(std::span<const CloudPage> pages, std::size_t engine_pages) {
  std::vector<CloudPage> out;
  for (const auto& p : pages) {
    if (cloud_page_in_range(p.page, engine_pages)) out.push_back(p);
  }
  return out;
}

std::string masked(std::string_view text) { return core_algo::mask_secrets(text).text; }

// The kinds already recorded for the file, for texts joined from masked
// stored copies, whose own kinds can no longer be detected.
DbResult<std::vector<std::string>> recorded_masked_kinds(RetrievalStore& store, const OcrJob& file) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT kinds FROM masked_files WHERE source_id = ?1 AND relative_path = "
                                            "?2"));
  st.bind(1, file.source_id).bind(2, file.relative_path);
  LR_TRY_ASSIGN(bool row, st.step());
  std::vector<std::string> out;
  if (!row) return out;
  const std::string kinds = st.text(0);
  LR_TRY(st.check());
  // Splits on "; " and skips empty pieces. For "a; b" the first pass takes "a" and moves to 3, the
  // second finds no separator, takes "b" and moves to 6, past the length of 4, which ends the
  // loop.
  for (std::size_t at = 0; at <= kinds.size();) {
    std::size_t end = kinds.find("; ", at);
    if (end == std::string::npos) end = kinds.size();
    if (end > at) out.push_back(kinds.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// The text to index and how the file's queue row is finished under the lock.
struct ReadText {
  std::vector<std::string> texts;
  std::set<std::uint32_t> cloud_page_numbers;
  bool joins_stored_masked_texts = false;
  // Called by write_phase while the lock is held. The callbacks hold references to their caller's
  // locals, so they must run before that caller returns.
  std::function<DbResult<void>(RetrievalStore&)> finish_row;
};

DbResult<OcrStoreOutcome> write_phase(RetrievalStore& db, const OcrJob& file, const PagesChunked& chunked,
                                      const EmbeddingMap& cache, const CacheRows& new_rows, const ReadText& read,
                                      const PurgeBound& purge_upto) {
  // A folder revoked or deleted, or a file queued again at another hash,
  // since the reading began: nothing is written.
  LR_TRY_ASSIGN(bool live, indexer_source_is_live(db, file.source_id));
  if (!live) return OcrStoreOutcome::Stale;
  LR_TRY_ASSIGN(bool queued, store_ocr_file_exists(db, file.source_id, file.relative_path, file.content_hash));
  if (!queued) return OcrStoreOutcome::Stale;
  LR_TRY(store_cache_embeddings(db, kEmbeddingModelId, new_rows));
  // Asked at the moment of the write, under the lock; an empty callback means no bound.
  const auto bound = [&] { return purge_upto ? purge_upto() : std::optional<std::int64_t>{}; };
  OcrStoreOutcome outcome = OcrStoreOutcome::NoText;
  if (chunked.kind == PagesChunked::Kind::Chunks) {
    const auto& chunks = chunked.chunks.chunks;
    auto vectors = collect_cached_vectors(chunks, cache);
    if (!vectors) return std::unexpected(DbError{0, vectors.error()});
    auto records = chunk_records(file.source_id, file.relative_path, chunks, std::move(*vectors));
    // A chunk without a page number counts as page 1.
    for (auto& r : records) r.read_with_cloud = read.cloud_page_numbers.contains(r.page.value_or(1));
    std::vector<std::string> kinds = chunked.chunks.masked_kinds;
    if (read.joins_stored_masked_texts) {
      // Read before store_set_masked_file writes this file's kinds below. Merged without
      // duplicates: found {A} and recorded {A, B} give {A, B}.
      LR_TRY_ASSIGN(auto recorded, recorded_masked_kinds(db, file));
      for (auto& k : recorded) {
        if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(std::move(k));
      }
    }
    LR_TRY(store_write_file_chunks(db, file.source_id, file.relative_path, records, bound()));
    LR_TRY(store_set_masked_file(db, file.source_id, file.relative_path, kinds));
    LR_TRY(store_clear_file_issue(db, file.source_id, file.relative_path));
    outcome = OcrStoreOutcome::Indexed;
  } else {
    // With nothing to index, chunks from an earlier reading must not stay searchable, so the file
    // is removed and the reason recorded as its issue.
    LR_TRY(store_remove_file(db, file.source_id, file.relative_path, bound()));
    const FileIssue issue = chunked.kind == PagesChunked::Kind::NotEnglish
                                ? not_english_issue(file.relative_path)
                                : FileIssue{file.relative_path, "skipped", std::string(kOcrNoTextReason), "no_text"};
    LR_TRY(store_set_file_issue(db, file.source_id, issue));
  }
  // Runs for indexed and textless files alike, so a file without usable text is finished too. A
  // stale file returned earlier and its row is left alone.
  LR_TRY(read.finish_row(db));
  return outcome;
}

// Embedding may be slow, so it runs between two locked steps rather than inside one. A failure
// there returns before anything is written, leaving the queue row as it was.
std::expected<OcrStoreOutcome, IndexError> index_read_text(StoreMutex& store, const ChunkEmbedder& embedder,
                                                           const OcrJob& file, const ReadText& read,
                                                           const PurgeBound& purge_upto) {
  const PagesChunked chunked = chunk_ocr_pages(file.relative_path, read.texts);
  EmbeddingMap cache;
  CacheRows new_rows;
  if (chunked.kind == PagesChunked::Kind::Chunks) {
    const auto hashes = collect_chunk_text_hashes(chunked.chunks.chunks);
    auto cached = locked_step(store, [&](RetrievalStore& db) {
      return store_cached_embeddings(db, kEmbeddingModelId, hashes);
    });
    if (!cached) return std::unexpected(std::move(cached.error()));
    cache = std::move(*cached);
    EmbedCounters counters;
    auto embedded = embed_chunks_with_cache(embedder, chunked.chunks.chunks, cache, new_rows, counters);
    if (!embedded) return std::unexpected(IndexError::embed(embedded.error()));
  }
  return locked_step(store, [&](RetrievalStore& db) {
    return write_phase(db, file, chunked, cache, new_rows, read, purge_upto);
  });
}

}  // namespace

std::string_view ocr_store_outcome_text(OcrStoreOutcome outcome) {
  switch (outcome) {
    case OcrStoreOutcome::Indexed: return "indexed";
    case OcrStoreOutcome::NoText: return "no_text";
    case OcrStoreOutcome::Stale: return "stale";
  }
  return "stale";
}

// Cloud text replaces the engine's text for the same page, and the last entry wins if a page
// appears twice. With 2 engine pages and a cloud page 4, the list grows to 4 and page 3 stays
// empty. Each cloud text is made to end in a newline.
JoinedPages ocr_join_page_texts(const std::vector<std::string>& pages, const std::vector<HardPage>& hard_pages,
                                std::span<const CloudPage> cloud_pages) {
  JoinedPages out{pages, {}};
  const auto cloud = pages_in_range(cloud_pages, pages.size());
  for (const auto& c : cloud) {
    if (out.texts.size() < c.page) out.texts.resize(c.page);
    out.texts[c.page - 1] = !c.text.empty() && c.text.back() == '\n' ? c.text : c.text + "\n";
  }
  out.hard_pages = ocr_hard_pages_not_in_cloud(hard_pages, cloud);
  return out;
}

// Cloud pages already stored for this file at this hash are laid over the new engine reading, so
// reading it again with the engine does not lose them.
std::expected<OcrStoreOutcome, IndexError> ocr_store_result(StoreMutex& store, const ChunkEmbedder& embedder,
                                                            const OcrEngineResult& result,
                                                            const PurgeBound& purge_upto) {
  const OcrJob& file = result.file;
  auto stored_cloud = locked_step(store, [&](RetrievalStore& db) { return store_ocr_cloud_pages(db, file); });
  if (!stored_cloud) return std::unexpected(std::move(stored_cloud.error()));
  std::vector<CloudPage> cloud;
  if (*stored_cloud) cloud = std::move((*stored_cloud)->pages);
  JoinedPages joined = ocr_join_page_texts(result.pages, result.hard_pages, cloud);

  ReadText read;
  read.texts = std::move(joined.texts);
  for (const auto& c : cloud) read.cloud_page_numbers.insert(c.page);
  // Stored cloud pages were masked when saved, so chunking can't find their kinds again.
  read.joins_stored_masked_texts = !cloud.empty();
  read.finish_row = [&, hard = std::move(joined.hard_pages)](RetrievalStore& db) -> DbResult<void> {
    OcrReadResult reading;
    reading.engine = ocr_engine_label(result.engine);
    reading.hard_pages = hard;
    reading.low_confidence_pages = result.low_confidence_pages;
    reading.skipped_pages = result.skipped_pages;
    // Kept as the chunks are: no secret is stored in the clear.
    reading.page_texts.reserve(result.pages.size());
    // These are the engine's own pages, not the joined ones, so ocr_store_cloud_result can later
    // join cloud pages onto them afresh.
    for (const auto& page : result.pages) reading.page_texts.push_back(masked(page));
    LR_TRY(store_finish_ocr(db, file, reading));
    return {};
  };
  return index_read_text(store, embedder, file, read, purge_upto);
}

std::expected<OcrStoreOutcome, IndexError> ocr_store_cloud_result(StoreMutex& store, const ChunkEmbedder& embedder,
                                                                  const OcrCloudResult& result,
                                                                  const PurgeBound& purge_upto) {
  const OcrJob& file = result.file;
  auto stored = locked_step(store, [&](RetrievalStore& db) { return store_ocr_result(db, file); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  // No row at this hash, or the engine has not read the file yet.
  if (!*stored || (*stored)->page_texts.empty()) return OcrStoreOutcome::Stale;

  CloudPages merged;
  merged.model_id = result.model_id;
  if ((*stored)->cloud_pages) merged.pages = std::move((*stored)->cloud_pages->pages);
  // New pages replace stored ones of the same number and the rest are kept. Stored 2 and 5 with
  // new 5 and 3 become 2, 3, 5 after the sort, with 5 holding the new text.
  for (const auto& page : pages_in_range(result.pages, (*stored)->page_texts.size())) {
    std::erase_if(merged.pages, [&](const CloudPage& p) { return p.page == page.page; });
    merged.pages.push_back(CloudPage{page.page, page.text});
  }
  std::stable_sort(merged.pages.begin(), merged.pages.end(),
                   [](const CloudPage& a, const CloudPage& b) { return a.page < b.page; });
  JoinedPages joined = ocr_join_page_texts((*stored)->page_texts, (*stored)->hard_pages, merged.pages);

  ReadText read;
  read.texts = std::move(joined.texts);
  for (const auto& c : merged.pages) read.cloud_page_numbers.insert(c.page);
  // Set even without earlier cloud pages, because the engine's page texts were themselves masked
  // when stored.
  read.joins_stored_masked_texts = true;
  // Must follow the join: the texts to index were copied before this, so chunking still sees the
  // new cloud pages as read and can detect their kinds. Only the copy that finish_row saves is
  // masked here.
  for (auto& page : merged.pages) page.text = masked(page.text);
  read.finish_row = [&, hard = std::move(joined.hard_pages)](RetrievalStore& db) -> DbResult<void> {
    LR_TRY(store_save_cloud_pages(db, file, merged, hard));
    return {};
  };
  return index_read_text(store, embedder, file, read, purge_upto);
}

}  // namespace bv::local_retrieval
