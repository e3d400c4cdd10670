#pragma once
// Records that cross the store's interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::local_retrieval {

// The line range of a code chunk; language is the code chunker's name
// ("typescript", "python", "go", "rust" or "java").
struct CodeSpan {
  std::string language;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  bool operator==(const CodeSpan&) const = default;
};

// One chunk to write.
struct ChunkInput {
  std::string id;
  std::string source_id;
  std::string relative_path;
  std::string text;
  std::string context_header;
  std::string origin = "local_folder";
  std::vector<float> embedding;
  std::optional<CodeSpan> code_span{};
  std::optional<std::uint32_t> page{};
  std::int64_t ordinal = 0;
  bool read_with_cloud = false;
};

// Whether a relative path ("/"-joined) lies below the relative directory dir:
// "a/b" lies below "a", "ab/c" does not.
inline bool relative_path_below(std::string_view dir, std::string_view relative_path) {
  return relative_path.size() > dir.size() && relative_path.starts_with(dir) && relative_path[dir.size()] == '/';
}

// One row of the source lists.
struct SourceSummary {
  std::string id;
  std::string display_path;
  std::int64_t file_count = 0;
  std::int64_t chunk_count = 0;
  std::optional<std::string> cloud_read_consent_id;
  std::optional<std::string> last_scan_at;
  bool operator==(const SourceSummary&) const = default;
};

struct RescanSource {
  std::string id;
  std::string root_path;
  std::optional<std::string> pipeline_version;
  bool operator==(const RescanSource&) const = default;
};

// What a kept folder's root was when it was last indexed: its file system's
// device id, whether a file system was mounted right there, and the
// directories below it where one was (relative, joined by "/"; those whose
// drive was away then, too, until it is back).
struct RecordedRoot {
  std::uint64_t device = 0;
  bool mount_point = false;
  std::vector<std::string> mounts{};
  bool operator==(const RecordedRoot&) const = default;
};

// One file of a kept folder whose last index attempt could not use it.
struct FileIssue {
  std::string relative_path;
  std::string kind;  // "failed" or "skipped"
  std::string reason;
  std::optional<std::string> category;
  bool operator==(const FileIssue&) const = default;
};

struct MaskedFile {
  std::string relative_path;
  std::vector<std::string> kinds;
  bool operator==(const MaskedFile&) const = default;
};

struct EgressRow {
  std::string occurred_at;
  std::string destination;
  std::string direction;  // "outbound" or "inbound"
  std::int64_t byte_count = 0;
  std::string purpose;
  std::string category;  // "content", "account", "model" or "encrypted"
  std::int64_t id = 0;   // the row's place in the ledger, higher for later rows
  // An outbound request that never left: 0 it was sent, 1 no connection was
  // made, 2 one was made but no secure connection over it.
  std::int64_t not_sent = 0;
  bool operator==(const EgressRow&) const = default;
};

struct EgressTotal {
  std::string category;
  std::string direction;
  std::int64_t total_bytes = 0;
  std::int64_t rows = 0;
  bool not_sent = false;  // the outbound rows whose requests never left
  bool operator==(const EgressTotal&) const = default;
};

// A page that text recognition found hard to read, with why: "table",
// "figure", "no_text" or "unclear".
struct HardPage {
  std::uint32_t page = 0;
  std::string reason;
  bool operator==(const HardPage&) const = default;
};

struct CloudPage {
  std::uint32_t page = 0;
  std::string text;
  bool operator==(const CloudPage&) const = default;
};

// The pages of a kept file read with a cloud model.
struct CloudPages {
  std::string model_id;
  std::vector<CloudPage> pages;
  bool operator==(const CloudPages&) const = default;
};

// The key of one text-recognition reading.
struct OcrJob {
  std::string source_id;
  std::string relative_path;
  std::string content_hash;
  bool operator==(const OcrJob&) const = default;
};

struct OcrReadResult {
  std::string engine;
  std::vector<HardPage> hard_pages;
  std::vector<std::string> page_texts;
  std::uint32_t low_confidence_pages = 0;
  std::uint32_t skipped_pages = 0;
};

struct OcrStoredPages {
  std::vector<std::string> page_texts;
  std::optional<CloudPages> cloud_pages;
  std::vector<HardPage> hard_pages;
  bool operator==(const OcrStoredPages&) const = default;
};

struct HardFileRow {
  std::string relative_path;
  std::vector<HardPage> hard_pages;
  bool operator==(const HardFileRow&) const = default;
};

// The position after which a page of chunks starts.
struct ChunkCursor {
  std::string source_id;
  std::string relative_path;
  std::int64_t ordinal = 0;
};

struct ChunkPageRow {
  std::string source_id;
  std::string relative_path;
  std::int64_t ordinal = 0;
  std::string text;
  std::string context_header;
  bool is_code = false;
  bool operator==(const ChunkPageRow&) const = default;
};

// The fields of ChunkPageRow followed by the chunk's origin.
struct FileChunkRow : ChunkPageRow {
  std::string origin;
  bool operator==(const FileChunkRow&) const = default;
};

}  // namespace bv::local_retrieval
