#pragma once
// One index pass over a batch of a kept folder's files: each file is read
// once, extracted, masked, chunked and embedded through the cache without the
// store lock, then every outcome is written in one phase under the lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "core-algo/chunking/code_chunker.hpp"
#include "doc-extract/extract.hpp"
#include "doc-extract/pdf_images.hpp"
#include "local-retrieval/indexer/chunk_pages.hpp"
#include "local-retrieval/kept_file/kept_file.hpp"
#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

struct IndexError {
  enum class Kind : std::uint8_t { Store, Embed, LockPoisoned, Read, Revoked, ModelUnavailable };
  Kind kind = Kind::Store;
  std::string detail;          // Store, Embed, ModelUnavailable: their text; Read: the system's text
  std::filesystem::path path;  // Read: the full path

  static IndexError store(const DbError& e);
  static IndexError embed(const inference::EmbedError& e);
  static IndexError lock_poisoned();
  static IndexError read(std::filesystem::path path, std::string message);
  static IndexError revoked();
  static IndexError model_unavailable(std::string message);

  std::string text() const;
  bool operator==(const IndexError&) const = default;
};

struct SkippedEntry {
  std::string relative_path;
  std::string message;
  // "too_large", "too_large_to_read", "no_text", "encrypted", "corrupt", "unsupported_type", "not_english",
  // "timed_out"
  std::string reason;
  bool operator==(const SkippedEntry&) const = default;
};

struct FailedEntry {
  std::string relative_path;
  std::string message;
  bool operator==(const FailedEntry&) const = default;
};

struct IndexStats {
  std::vector<FailedEntry> failed;
  std::vector<SkippedEntry> skipped;
  std::uint64_t files_indexed = 0;
  std::uint64_t files_without_chunks = 0;
  std::uint64_t files_removed = 0;
  std::uint64_t chunks_written = 0;
  std::uint64_t chunks_embedded = 0;
  std::uint64_t chunks_reused = 0;
  std::uint64_t files_queued_for_ocr = 0;
  IndexStats& operator+=(const IndexStats& other);
};

struct ExtractOutcome {
  enum class Kind : std::uint8_t { Pages, Skipped, NotText, NeedsOcr };
  Kind kind = Kind::Pages;
  std::vector<std::string> pages;  // Pages; NeedsOcr: the text pages, possibly none
  std::string message;             // Skipped
  std::string reason;              // Skipped
};

// The bounds of one pass. The defaults are the product's; tests shorten them.
struct IndexLimits {
  doc_extract::ExtractLimits extract{doc_extract::kIndexMaxBytes, doc_extract::kIndexTimeout};
  doc_extract::ScanOptions scan{};
  core_algo::CodeParseLimits code{};
};

inline constexpr std::string_view kNotEnglishReason =
    "Can't be searched yet: documents are searched in English only for now";
inline constexpr std::string_view kNoTextLayerMessage = "no text layer found (scanned or image-only)";

// The reason of an extraction that ran out of time: the file is read again at
// the next pass, once.
inline constexpr std::string_view kTimedOutReason = "timed_out";

// The skipped reason code of an extraction error.
std::string_view extract_error_reason(const doc_extract::ExtractError& error);

// Reads the file once (never following a final link, never past the limit)
// and extracts it.
std::expected<ExtractOutcome, IndexError> extract_file(const std::filesystem::path& full_path,
                                                      const IndexLimits& limits = {});

using StoreMutex = Guarded<RetrievalStore>;
std::expected<StoreMutex::Guard, IndexError> lock_index_mutex(StoreMutex& mutex);

FileIssue failed_issue(std::string_view relative_path, std::string_view message);
FileIssue not_english_issue(std::string_view relative_path);

// A live source: present, not revoked and not a synced base. A source wiped
// or deleted since a run began has no row and counts as revoked.
DbResult<bool> indexer_source_is_live(RetrievalStore& store, std::string_view source_id);

// Asked under the local index lock at each write: the version up to which the
// source's soft-removed rows may be purged (a live session's pin), or nothing
// to purge them all.
using PurgeBound = std::function<std::optional<std::int64_t>()>;

// Asked before a pass removes files it found missing, without the lock: an
// error (the folder's drive went meanwhile) ends the pass with nothing written.
using RootCheck = std::function<std::expected<void, IndexError>()>;

// How long a pass's read of one file may give nothing before it is given up
// (none: unbounded), the directories below the root where drives are
// mounted (relative), each held on its own when a read there hangs, and how
// the bytes are read (a test's held drive; ::read when none).
struct FileReadBound {
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> drives;
  KeptFileReadCall read_call;
};
inline constexpr std::string_view kDriveNotAnsweringMessage = "its drive isn't answering";

// The path whose reach a file below the root answers to: the innermost of
// the drives (relative) that holds it, else the root.
std::filesystem::path indexer_drive_path(const std::filesystem::path& root, std::string_view relative_path,
                                         std::span<const std::string> drives);

std::expected<IndexStats, IndexError> index_pass(StoreMutex& store, const ChunkEmbedder& embedder,
                                                 std::string_view source_id, const std::filesystem::path& root,
                                                 const std::vector<std::string>& batch, const PurgeBound& purge_upto,
                                                 const IndexLimits& limits = {}, const RootCheck& root_check = {},
                                                 const FileReadBound& read_bound = {});

}  // namespace bv::local_retrieval
