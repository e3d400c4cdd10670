#pragma once
// The three calls that sync a knowledge base into the store: begin with the
// signed manifest, stage each part in order, finish by swapping the whole base
// in. Between calls the store keeps what has arrived in its staging tables;
// the earlier version of the base stays searchable until the finish, and
// survives any failure. The caller holds the store's lock for each call.
#include <cstdint>
#include <optional>
#include <string_view>

#include "local-retrieval/bundle_parts/records.hpp"
#include "local-retrieval/bundle_parts/verify.hpp"
#include "local-retrieval/store/store.hpp"

namespace bv::local_retrieval {

struct BundleStaging {
  PartsManifest manifest;
  std::uint32_t next_part = 0;
  bool operator==(const BundleStaging&) const = default;
};

struct BundleSyncSummary {
  std::uint64_t index_version = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t file_count = 0;  // distinct paths of the committed base
  bool operator==(const BundleSyncSummary&) const = default;
};

// Verifies the manifest with the key and starts the sync over; nothing is
// written when the manifest is refused, so an earlier staging stays.
BundleResult<PartsManifest> bundle_begin(RetrievalStore& store, std::string_view knowledge_base_id,
                                         std::string_view signed_manifest, std::string_view key_hex);

// The staging of a base, or NotSyncing.
BundleResult<BundleStaging> bundle_load_staging(RetrievalStore& store, std::string_view knowledge_base_id);

// Checks one part's text (order, length, hash, reading, count, vectors) and
// stages its chunks; gives their number. Any failure stages nothing.
BundleResult<std::uint64_t> bundle_stage_part(RetrievalStore& store, std::string_view knowledge_base_id,
                                              std::uint32_t ordinal, std::string_view part_text);

// Commits the staged base in place of the earlier one. pinned_version is a
// running conversation's pin of the base, absent when none runs; with one the
// earlier rows stay visible to the conversation until its purge.
BundleResult<BundleSyncSummary> bundle_finish(RetrievalStore& store, std::string_view knowledge_base_id,
                                              std::string_view display_path,
                                              std::optional<std::int64_t> pinned_version = std::nullopt);

}  // namespace bv::local_retrieval
