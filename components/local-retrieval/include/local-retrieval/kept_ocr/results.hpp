#pragma once
// Storing what text recognition read: the engine's page texts, joined with
// any pages a cloud model read, are chunked and embedded as the index pass
// does and written as a new version of the folder; the file's issue is set or
// cleared; and the reading itself is kept in the file's queue row, its texts
// masked as the chunks are. A result for a file that changed, or a folder that
// was revoked or deleted, while it was being read is refused as stale.
//
// The lock is taken three times: to read the stored reading, to read cached
// embeddings, and for the whole write phase. Chunking and embedding run
// without it.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-retrieval/indexer/chunk_pages.hpp"
#include "local-retrieval/indexer/index_pass.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

inline constexpr std::string_view kOcrNoTextReason = "no text was found when it was read";
// Cloud pages past both this and the engine's pages are not pages of the
// document: they are neither indexed nor stored.
inline constexpr std::uint32_t kOcrMaxCloudPage = 10'000;

// What the reader's engine read of one file.
struct OcrEngineResult {
  OcrJob file;
  std::vector<std::string> pages;  // page 1 first
  std::string engine;              // the engine's name
  std::vector<HardPage> hard_pages;
  std::uint32_t low_confidence_pages = 0;
  std::uint32_t skipped_pages = 0;
};

// What a cloud model read of some of a file's pages.
struct OcrCloudResult {
  OcrJob file;
  std::string model_id;
  std::vector<CloudPage> pages;
};

enum class OcrStoreOutcome : std::uint8_t { Indexed, NoText, Stale };
// "indexed", "no_text" or "stale".
std::string_view ocr_store_outcome_text(OcrStoreOutcome outcome);

struct JoinedPages {
  std::vector<std::string> texts;
  std::vector<HardPage> hard_pages;  // those no cloud page read
  bool operator==(const JoinedPages&) const = default;
};

// Each cloud page replaces its page of the engine's texts (extending them with
// empty pages when it lies beyond), ending with a newline.
JoinedPages ocr_join_page_texts(const std::vector<std::string>& pages, const std::vector<HardPage>& hard_pages,
                                std::span<const CloudPage> cloud_pages);

// purge_upto is asked under the lock at each write (a live session's pin).
std::expected<OcrStoreOutcome, IndexError> ocr_store_result(StoreMutex& store, const ChunkEmbedder& embedder,
                                                            const OcrEngineResult& result,
                                                            const PurgeBound& purge_upto);
std::expected<OcrStoreOutcome, IndexError> ocr_store_cloud_result(StoreMutex& store, const ChunkEmbedder& embedder,
                                                                  const OcrCloudResult& result,
                                                                  const PurgeBound& purge_upto);

}  // namespace bv::local_retrieval
