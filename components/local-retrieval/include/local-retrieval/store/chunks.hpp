#pragma once
// Chunk versions and file writes. Every source has a version counter; a file's
// new chunk set soft-removes the rows it replaces under a new version, so a
// live conversation pinned at an older version keeps seeing them until the
// purge.
//
// Visibility: without a pin a row counts when version_removed IS NULL; under a
// pin P when version_added <= P and (version_removed IS NULL or > P).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

// Replaces the file's chunk set in one transaction. pinned_version is the
// running conversation's pin of the source, absent when none runs.
DbResult<void> store_write_file_chunks(RetrievalStore& store, std::string_view source_id,
                                       std::string_view relative_path, const std::vector<ChunkInput>& items,
                                       std::optional<std::int64_t> pinned_version);
// Soft-removes a file that is gone, and forgets its masked secrets.
DbResult<void> store_remove_file(RetrievalStore& store, std::string_view source_id, std::string_view relative_path,
                                 std::optional<std::int64_t> pinned_version);

// These run inside the caller's transaction when there is one.
DbResult<void> store_insert_chunk(RetrievalStore& store, const ChunkInput& item, std::int64_t version);
DbResult<void> store_insert_quant(RetrievalStore& store, std::string_view source_id, std::string_view chunk_id,
                                  std::span<const float> vector);
DbResult<std::int64_t> store_bump_version(RetrievalStore& store, std::string_view source_id);
// Deletes the source's soft-removed rows, only those removed at or below
// bound when one is given.
DbResult<void> store_purge_removed_upto(RetrievalStore& store, std::string_view source_id,
                                        std::optional<std::int64_t> bound);
DbResult<void> store_refresh_counts(RetrievalStore& store, std::string_view source_id);

// Run when a live conversation ends: every soft-removed row goes, and each
// source that had one gets a new version.
DbResult<void> store_purge_removed_chunks(RetrievalStore& store);

// Little-endian 32-bit floats, 4 bytes per value, no header.
std::vector<std::uint8_t> embedding_to_blob(std::span<const float> vector);

}  // namespace bv::local_retrieval
