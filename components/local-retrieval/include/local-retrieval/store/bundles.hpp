#pragma once
// Synced knowledge bases in the store: the staging area a sync fills part by
// part, the commit that swaps the whole base into the searchable tables, the
// listings of committed bases and their removal.
//
// A synced base is a sources row with sync_mode 'full' whose chunks carry the
// origin "synced_bundle". Each multi-statement operation runs in one deferred
// transaction and rolls back on any failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

inline constexpr std::string_view BUNDLE_ORIGIN = "synced_bundle";

struct BundleStagingRow {
  std::string manifest_json;
  std::uint32_t next_part = 0;
  bool operator==(const BundleStagingRow&) const = default;
};

// What a commit did. The last two leave the database as it was.
enum class BundleCommit {
  committed,
  count_differs,  // the staged chunks are not the expected number
  held_by_folder, // the id names a kept folder, whose chunks a base must never replace
};

// Starts (or starts over) the staging of a base: any earlier staging of the id
// and its staged chunks go, and next_part is 0.
DbResult<void> store_begin_bundle(RetrievalStore& store, std::string_view source_id, std::string_view manifest_json);

// The stored manifest text and next_part, or none when the id is not syncing.
DbResult<std::optional<BundleStagingRow>> store_bundle_staging_state(RetrievalStore& store, std::string_view source_id);

// Stages one part's chunks after those already staged. False, with nothing
// staged, when next_part is not the ordinal.
DbResult<bool> store_stage_bundle_part(RetrievalStore& store, std::string_view source_id, std::uint32_t ordinal,
                                       const std::vector<ChunkInput>& chunks);

// Swaps the staged chunks in as the base's chunks at a new version and drops
// the staging. pinned_version is a running conversation's pin of the base:
// with one, the old rows are soft-removed at the new version (an old row whose
// id comes again takes its superseded id) and purged only up to the pin, so
// the conversation keeps seeing the base it started with; without one, the
// old rows are deleted outright.
DbResult<BundleCommit> store_commit_bundle(RetrievalStore& store, std::string_view source_id,
                                           std::string_view display_path, std::uint64_t expected_chunks,
                                           std::optional<std::int64_t> pinned_version = std::nullopt);

// The distinct relative paths of a committed, unrevoked synced base's live
// chunks, sorted.
DbResult<std::vector<std::string>> store_bundle_paths(RetrievalStore& store, std::string_view source_id);

// The ids of the committed, unrevoked synced bases, sorted.
DbResult<std::vector<std::string>> store_bundle_source_ids(RetrievalStore& store);

// Removes the id's staging, and when the id names a synced base, every row of
// the base and the whole embedding cache, with secure_delete on. False when
// the id names no synced base (its staging is removed all the same).
DbResult<bool> store_forget_bundle(RetrievalStore& store, std::string_view source_id);

// Forgets every synced base, revoked or not, then empties the staging area.
// Gives the number of bases forgotten; the first failure ends it, and the
// bases forgotten before it stay forgotten.
DbResult<std::uint64_t> store_forget_all_bundles(RetrievalStore& store);

}  // namespace bv::local_retrieval
