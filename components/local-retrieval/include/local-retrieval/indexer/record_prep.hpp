#pragma once
// Preparation of index records between the folder walk and the store, shared
// by the folder indexer and the text-recognition queue. Pure list operations
// that keep the order of their input; only retain_file_paths reads the file
// system.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core-algo/chunking/code_chunker.hpp"
#include "local-retrieval/indexer/walk_records.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

// One chunk as the chunking step hands it on.
struct PreparedChunk {
  std::string key;  // the chunker's own id of the chunk
  std::vector<std::string> heading_path;
  std::string text;
  std::string context_header;
  std::optional<std::uint32_t> page;
  std::optional<CodeSpan> code_span;
};

// A file the walk left out for its size, as a skipped file's issue.
struct SkippedFile {
  std::string relative_path;
  std::string reason;
  std::string category;  // "too_large"
  bool operator==(const SkippedFile&) const = default;
};

// "typescript", "python", "go", "rust" or "java".
std::string_view code_language_name(core_algo::CodeLanguage language);

// Lowercase SHA-256 hex of the concatenated parts.
std::string sha256_hex_parts(const std::vector<std::string_view>& parts);

// One SHA-256 hex per chunk text: the embedding cache key.
std::vector<std::string> collect_chunk_text_hashes(const std::vector<PreparedChunk>& chunks);
// The vector of each chunk's text hash; every hash must be in the map, else
// the error "no entry found for key".
Result<std::vector<std::vector<float>>> collect_cached_vectors(
    const std::vector<PreparedChunk>& chunks, const std::unordered_map<std::string, std::vector<float>>& vectors);
// Pairs chunk i with vector i (up to the shorter list) into the store's
// records; the id is SHA-256 hex of path, "|" and the chunk's key.
std::vector<ChunkInput> pair_chunks_with_vectors(std::string_view source_id, std::string_view relative_path,
                                                 const std::vector<PreparedChunk>& chunks,
                                                 std::vector<std::vector<float>> vectors);
// Appends the code chunks as prepared chunks of the given language; line
// numbers saturate at 4294967295.
void append_code_chunks(std::vector<core_algo::CodeChunk> code_chunks, core_algo::CodeLanguage language,
                        std::vector<PreparedChunk>& out);
// The lines (without "\n" or "\r\n") that no code chunk's line range covers.
std::vector<std::string_view> lines_outside_code_chunks(std::string_view text,
                                                        const std::vector<core_algo::CodeChunk>& code_chunks);
// Masks the secrets of each page; adds each kind found once to kinds.
std::vector<std::string> mask_page_texts(const std::vector<std::string>& pages, std::vector<std::string>& kinds);
// path below root as text (root removed component by component; the whole
// path when root is not its prefix), bytes that are not UTF-8 as U+FFFD.
std::string indexer_relative_text(const std::filesystem::path& path, const std::filesystem::path& root);
// The files skipped for their size, with paths relative to root.
std::vector<SkippedFile> indexer_collect_skipped(
    const std::vector<std::pair<SkipReason, std::filesystem::path>>& skipped, const std::filesystem::path& root);
// Drops empty paths, directories, and every path that does not stay beneath
// root: absolute paths, ".." components and symbolic links that lead out.
void retain_file_paths(std::vector<std::string>& paths, const std::filesystem::path& root);

// The page plan from first to last, both included.
std::vector<OcrPageItem> ocr_collect_pages(std::uint32_t first, std::uint32_t last,
                                           const std::vector<std::string>& page_texts,
                                           const std::vector<PageImageEntry>& entries);
std::vector<PageFigure> ocr_page_figures(const std::vector<PageImageEntry>& entries, std::uint32_t page);
std::vector<HardPage> ocr_hard_pages_not_in_cloud(const std::vector<HardPage>& hard_pages,
                                                  const std::vector<CloudPage>& cloud_pages);

}  // namespace bv::local_retrieval
