#pragma once
// File hashes of kept folders and paged chunk listings. Every read here is a
// reader without a pin: a chunk counts while version_removed IS NULL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

// (relative path, content hash) in path order.
DbResult<std::vector<std::pair<std::string, std::string>>> store_file_hashes(RetrievalStore& store,
                                                                             std::string_view source_id);
DbResult<void> store_upsert_file_hash(RetrievalStore& store, std::string_view source_id, std::string_view path,
                                      std::string_view content_hash);
DbResult<void> store_delete_file_hash(RetrievalStore& store, std::string_view source_id, std::string_view path);
// Each path with live chunks once, in no promised order.
DbResult<std::vector<std::string>> store_live_paths(RetrievalStore& store, std::string_view source_id);
// Live chunks of live sources after the cursor in (source, path, ordinal) order.
DbResult<std::vector<ChunkPageRow>> store_chunks_page(RetrievalStore& store, const std::optional<std::string>& source,
                                                      const std::optional<ChunkCursor>& after, std::uint32_t limit);
DbResult<std::vector<FileChunkRow>> store_file_chunks(RetrievalStore& store, std::string_view source_id,
                                                      std::string_view path, std::uint32_t limit);
// Whether the source's live code reads poorly (identifiers that are not words
// and little commentary), from the sums of the stored readability counts.
DbResult<bool> store_code_readability_sums(RetrievalStore& store, std::string_view source_id);

// The rule behind store_code_readability_sums over the five sums.
bool low_readability(const std::int64_t (&sums)[5]);

}  // namespace bv::local_retrieval
