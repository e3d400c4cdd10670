#pragma once
// Text-recognition state of scanned files in kept folders: the queue rows,
// what was read on the device and in the cloud, and the hard pages.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

// "3:table,7:no_text"; pages whose reason is not one of "table", "figure",
// "no_text" or "unclear" are left out.
std::string join_comma_list(const std::vector<HardPage>& pages);
// Reads the stored list; items that do not read are dropped.
std::vector<HardPage> split_comma_list(std::string_view text);

// The two JSON columns. Readers fail on anything but the exact record shape
// (unknown keys are skipped); writers are compact.
std::optional<std::vector<std::string>> parse_page_texts(std::string_view text);
std::optional<CloudPages> parse_cloud_pages_text(std::string_view text);
std::string page_texts_json(const std::vector<std::string>& pages);
std::string cloud_pages_json(const CloudPages& pages);

// Queues the file at hash; false when it is already queued or read at it.
DbResult<bool> store_queue_ocr(RetrievalStore& store, std::string_view source_id, std::string_view path,
                               std::string_view content_hash);
// The first waiting row after `after` in queue order, with its place.
struct QueuedOcrJob {
  std::int64_t place = 0;
  OcrJob job;
};
DbResult<std::optional<QueuedOcrJob>> store_next_ocr_waiting_after(RetrievalStore& store, std::int64_t after);
// What the waiting rows are now: equal keys mean no row was queued, read or
// taken off between them.
DbResult<std::string> store_ocr_queue_key(RetrievalStore& store);
// The places the reader's last pass found out of reach at the file itself
// (not where it was, not answering), each at its key: the queue's key of
// that pass with the reach of the file's root and drive then.
DbResult<void> store_set_ocr_passed_over(RetrievalStore& store,
                                         const std::vector<std::pair<std::int64_t, std::string>>& passed);
DbResult<bool> store_ocr_passed_over(RetrievalStore& store, std::int64_t place, std::string_view key);
DbResult<bool> store_finish_ocr(RetrievalStore& store, const OcrJob& job, const OcrReadResult& result);
DbResult<bool> store_save_cloud_pages(RetrievalStore& store, const OcrJob& job, const CloudPages& cloud_pages,
                                      const std::vector<HardPage>& hard_pages);
DbResult<std::optional<OcrStoredPages>> store_ocr_result(RetrievalStore& store, const OcrJob& job);
DbResult<std::optional<CloudPages>> store_ocr_cloud_pages(RetrievalStore& store, const OcrJob& job);
DbResult<std::vector<CloudPages>> store_cloud_pages_of_source(RetrievalStore& store, std::string_view source_id);
DbResult<bool> store_requeue_ocr(RetrievalStore& store, const OcrJob& job);
DbResult<void> store_delete_ocr_file(RetrievalStore& store, std::string_view source_id, std::string_view path);
// Deletes the rows of paths not in keep (all of them when it is empty).
DbResult<std::uint64_t> store_prune_ocr_files(RetrievalStore& store, std::string_view source_id,
                                              const std::set<std::string>& keep);
DbResult<bool> store_ocr_file_exists(RetrievalStore& store, std::string_view source_id, std::string_view path,
                                     std::string_view content_hash);
DbResult<std::optional<std::string>> store_ocr_content_hash(RetrievalStore& store, std::string_view source_id,
                                                            std::string_view path);
DbResult<bool> store_any_ocr_read(RetrievalStore& store);
// Read files with hard pages after the given path, at most 50.
DbResult<std::vector<HardFileRow>> store_hard_files_page(RetrievalStore& store, std::string_view source_id,
                                                         const std::optional<std::string>& after, std::uint32_t limit);

}  // namespace bv::local_retrieval
