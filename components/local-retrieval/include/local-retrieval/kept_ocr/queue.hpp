#pragma once
// The text-recognition queue of kept folders: files that need recognition
// (photos and scans, PDFs with scanned pages or figures) are handed out one at
// a time in the order they were queued, each checked to be still the file
// that was queued; their page images are served, prepared and analysed for
// the reader's engine; hard pages are planned for a cloud reading; and the
// folder view's counts are read.
//
// The queue has no thread of its own. Each operation takes the local index
// lock around each store step and never holds it while a file is read,
// hashed, extracted or decoded. Extraction, page images and layout run in
// the extraction worker under the 50 MiB and 10 s limits.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"
#include "doc-extract/pdf_images.hpp"
#include "local-retrieval/indexer/index_pass.hpp"
#include "local-retrieval/indexer/index_runs.hpp"
#include "local-retrieval/indexer/walk_records.hpp"
#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

// The pipeline half of the engine label: any change of it makes every earlier
// reading stale.
inline constexpr std::string_view kOcrPipelineText = "chunker-11+extract-6+ocr-1";
// Photos, prepared pages and layout analysis.
inline constexpr std::uint64_t kOcrMaxPixels = 40'000'000;
inline constexpr doc_extract::ExtractLimits kOcrExtractLimits{doc_extract::kIndexMaxBytes, doc_extract::kIndexTimeout};
// The folder view shows this many files with hard pages.
inline constexpr std::uint32_t kOcrHardFilesShown = 20;

// "{engine}+chunker-11+extract-6+ocr-1".
std::string ocr_engine_label(std::string_view engine);

// What the reader receives for one file.
struct OcrNextFile {
  std::string source_id;
  std::string relative_path;
  std::string content_hash;
  std::vector<bool> has_text;  // per page of a PDF's text layer; empty for a photo
  std::vector<OcrPageItem> pages;
  bool image_file = false;
  bool operator==(const OcrNextFile&) const = default;
};

// The material for reading a file's hard pages with a cloud model.
struct OcrPlan {
  OcrNextFile plan;
  std::vector<std::string> page_texts;  // as the engine's reading stored them
  std::vector<HardPage> hard_pages;
  bool pdf = false;
  std::uint64_t bytes = 0;
  bool operator==(const OcrPlan&) const = default;
};

// Why a file cannot be read: the text and its category ("too_large",
// "no_text", "encrypted", "corrupt" or "unsupported_type").
struct OcrPrepareFailure {
  std::string message;
  std::string category;
  bool operator==(const OcrPrepareFailure&) const = default;
};

// One page image: its bytes, a skip reason, or "changed" (the file or the
// reference no longer fits).
struct OcrPageImage {
  enum class Kind : std::uint8_t { Image, Skipped, Changed };
  Kind kind = Kind::Changed;
  std::vector<std::uint8_t> bytes;  // Image
  std::string reason;               // Skipped
  bool operator==(const OcrPageImage&) const = default;
};

struct SniffedImage {
  std::vector<std::uint8_t> bytes;
  std::string_view mime;  // "image/png" or "image/jpeg"
};

struct OcrQueueCounts {
  std::int64_t waiting = 0;
  std::vector<HardFileRow> hard_files;  // the first kOcrHardFilesShown, by path
  std::int64_t hard_file_count = 0;
  bool operator==(const OcrQueueCounts&) const = default;
};

// The next file to read, or nothing when no queued file can be read now.
// Readings of another engine label go back to the queue first; files that
// changed or are no longer the folder's leave it, files that cannot be
// prepared are marked read with a skipped issue, and files the system fails
// to read (an I/O error) are marked read with a failed issue in the
// system's words, so one such file stops no other. A file whose root or
// drive is away, missing or not answering, or that is not where it was or
// whose read stalled, keeps its place (the folder's own run removes a file
// that is gone), so it is read once its drive is back or answers; each is
// looked at and read within env's bound, keyed by the drive it is on.
std::expected<std::optional<OcrNextFile>, IndexError> ocr_take_next_file(StoreMutex& store, std::string_view engine,
                                                                         const IndexRunEnv& env = {});
// Whether a waiting file's root and drive are in reach now, so that the
// reader has something to read; each drive looked at once, with env's bound.
// A file the last take passed over where it was waits for a change of the
// queue or of its root's or drive's reach.
std::expected<bool, IndexError> ocr_waiting_in_reach(StoreMutex& store, const IndexRunEnv& env = {});

// The file's bytes, or nothing when it no longer matches its queue row (row
// gone, folder gone, file moved out, replaced, changed or over 50 MiB) or
// cannot be reached now (its drive away or not answering). A failed read is
// IndexError::Read with the relative path.
std::expected<std::optional<std::vector<std::uint8_t>>, IndexError> ocr_open_kept_file(StoreMutex& store,
                                                                                       const OcrJob& job,
                                                                                       const IndexRunEnv& env = {});

// Photos by their header, PDFs by their text layer and scan plan. No store access.
std::expected<OcrNextFile, OcrPrepareFailure> ocr_prepare_file(const OcrJob& job, std::span<const std::uint8_t> bytes);

std::expected<OcrPageImage, IndexError> ocr_page_image(StoreMutex& store, const OcrJob& job,
                                                       const std::vector<bool>& has_text, std::uint64_t index,
                                                       bool figure);

// The page as a binary gray PGM for the engine, or nothing on any failure
// (the time limit included).
std::optional<std::vector<std::uint8_t>> ocr_prepared_page(std::vector<std::uint8_t> bytes, bool strip_lines,
                                                           std::uint32_t quarter_turns);
// Whether the page holds a ruled table; false on any failure.
bool ocr_page_layout(std::vector<std::uint8_t> bytes);

// PNG and JPEG as they are; anything else re-encoded as PNG when it decodes
// (the PGM and PPM page images of PDFs), else nothing.
std::optional<SniffedImage> sniff_image_mime(std::vector<std::uint8_t> bytes);

// The plan for a read file with hard pages, or nothing. A reading with hard
// pages but no stored page texts goes back to the queue instead.
std::expected<std::optional<OcrPlan>, IndexError> ocr_plan_cloud_reading(StoreMutex& store, const OcrJob& job);

// Runs on a connection the caller has locked.
DbResult<OcrQueueCounts> ocr_queue_counts(RetrievalStore& store, std::string_view source_id);

}  // namespace bv::local_retrieval
