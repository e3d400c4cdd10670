/*
 * Brings a signed bundle into the store in three steps: bundle_begin checks and records the
 * manifest, bundle_stage_part takes the parts one at a time in order, and bundle_finish commits
 * them once the last is staged. Progress lives in the store and not in memory, so the later steps
 * reload the manifest and the next expected part through bundle_load_staging. Database failures
 * and bundle failures both reach the caller as a BundleError.
 */
#include "local-retrieval/bundle_parts/sync.hpp"

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "local-retrieval/store/bundles.hpp"

namespace bv::local_retrieval {

namespace {

std::unexpected<BundleError> store_failure(DbError error) { return std::unexpected(BundleError::store(std::move(error))); }

std::uint32_t part_count(const PartsManifest& manifest) { return static_cast<std::uint32_t>(manifest.parts.size()); }

// Takes the part by value because its strings are moved into the result. One malformed embedding
// fails the whole part, and bundle_stage_part calls this before it writes, so nothing of such a
// part is staged.
BundleResult<std::vector<ChunkInput>> chunk_inputs(std::string_view knowledge_base_id, BundlePart part) {
  std::vector<ChunkInput> out;
  out.reserve(part.chunks.size());
  for (auto& c : part.chunks) {
    auto vector = decode_embedding_base64(c.embedding_base64);
    if (!vector) return std::unexpected(BundleError::bad_embedding(std::move(c.id)));
    ChunkInput in;
    in.id = std::move(c.id);
    // The knowledge base's id serves as the source id of its chunks.
    in.source_id = std::string(knowledge_base_id);
    in.relative_path = std::move(c.relative_path);
    in.text = std::move(c.text);
    in.context_header = std::move(c.context_header);
    in.origin = std::string(BUNDLE_ORIGIN);
    in.embedding = std::move(*vector);
    if (c.code) in.code_span = CodeSpan{std::move(c.code->language), c.code->line_start, c.code->line_end};
    in.page = c.page;
    in.ordinal = c.ordinal;
    in.read_with_cloud = c.read_with_cloud;
    out.push_back(std::move(in));
  }
  return out;
}

}  // namespace

// Nothing is written until the signature, the manifest's own consistency and the base id have been
// checked.
BundleResult<PartsManifest> bundle_begin(RetrievalStore& store, std::string_view knowledge_base_id,
                                         std::string_view signed_manifest, std::string_view key_hex) {
  auto manifest = bundle_verify_manifest(signed_manifest, key_hex);
  if (!manifest) return manifest;
  // A valid signature does not say which base the caller meant, so a properly signed manifest of
  // another base is turned away here.
  if (manifest->knowledge_base_id != knowledge_base_id) {
    return std::unexpected(BundleError::invalid_manifest(std::string(OTHER_BASE_TEXT)));
  }
  if (auto r = store_begin_bundle(store, knowledge_base_id, stored_manifest_json(*manifest)); !r) {
    return store_failure(std::move(r.error()));
  }
  return manifest;
}

// Tells three cases apart: the store failed, no sync is under way (an empty row), or a row exists
// whose manifest text is parsed again.
BundleResult<BundleStaging> bundle_load_staging(RetrievalStore& store, std::string_view knowledge_base_id) {
  auto row = store_bundle_staging_state(store, knowledge_base_id);
  if (!row) return store_failure(std::move(row.error()));
  if (!*row) return std::unexpected(BundleError::of(BundleError::NotSyncing));
  auto manifest = parse_staged_manifest((*row)->manifest_json);
  if (!manifest) return std::unexpected(bundle_error_from_display(manifest.error()));
  return BundleStaging{std::move(*manifest), (*row)->next_part};
}

// Checks run from cheap to costly, and the store is touched last: order, length and hash, parse,
// chunk count, embeddings.
BundleResult<std::uint64_t> bundle_stage_part(RetrievalStore& store, std::string_view knowledge_base_id,
                                              std::uint32_t ordinal, std::string_view part_text) {
  auto staging = bundle_load_staging(store, knowledge_base_id);
  if (!staging) return std::unexpected(std::move(staging.error()));
  // Both tests are needed. With 3 parts, all staged, next_part is 3 and ordinal 3 would equal it,
  // yet parts[3] does not exist. A part sent a second time fails the other test.
  if (ordinal >= part_count(staging->manifest) || ordinal != staging->next_part) {
    return std::unexpected(BundleError::part_out_of_order(ordinal, staging->next_part));
  }
  const PartEntry& entry = staging->manifest.parts[ordinal];
  // The length is checked before anything reads the text, so an oversized
  // part costs no hashing.
  if (part_text.size() != entry.bytes || sha256_hex(part_text) != entry.sha256) {
    return std::unexpected(BundleError::part_hash_mismatch(ordinal));
  }
  auto part = parse_bundle_part(part_text);
  if (!part) return std::unexpected(bundle_error_from_display(part.error()));
  // The manifest's entries add up to its total chunk count, so holding each part to its entry
  // keeps the staged sum in line with what bundle_finish passes to the commit.
  if (part->chunks.size() != entry.chunk_count) {
    return std::unexpected(BundleError::invalid_manifest(
        fmt::format("part {} holds {} chunks, its manifest entry {}", ordinal, part->chunks.size(), entry.chunk_count)));
  }
  // Read before the part is moved into chunk_inputs.
  std::uint64_t count = part->chunks.size();
  auto chunks = chunk_inputs(knowledge_base_id, std::move(*part));
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  auto staged = store_stage_bundle_part(store, knowledge_base_id, ordinal, *chunks);
  if (!staged) return store_failure(std::move(staged.error()));
  // A false result means the store did not take the part. The error carries the same ordinal
  // twice, as no newer expected number has been read here.
  if (!*staged) return std::unexpected(BundleError::part_out_of_order(ordinal, ordinal));
  return count;
}

// Commits the staged parts and reports version, chunk count and number of paths. An empty
// pinned_version is handed on to the store as it is.
BundleResult<BundleSyncSummary> bundle_finish(RetrievalStore& store, std::string_view knowledge_base_id,
                                              std::string_view display_path,
                                              std::optional<std::int64_t> pinned_version) {
  auto staging = bundle_load_staging(store, knowledge_base_id);
  if (!staging) return std::unexpected(std::move(staging.error()));
  const auto& manifest = staging->manifest;
  // Built ahead of the test because the count_differs case below returns it too; there its two
  // numbers are equal.
  auto missing = BundleError::missing_parts(staging->next_part, part_count(manifest));
  if (staging->next_part != part_count(manifest)) return std::unexpected(missing);
  auto committed = store_commit_bundle(store, knowledge_base_id, display_path, manifest.chunk_count, pinned_version);
  if (!committed) return store_failure(std::move(committed.error()));
  // Only a real commit goes on to the summary; the other outcomes become errors.
  switch (*committed) {
    case BundleCommit::committed: break;
    case BundleCommit::count_differs: return std::unexpected(missing);
    case BundleCommit::held_by_folder:
      return std::unexpected(BundleError::invalid_manifest(std::string(OTHER_BASE_TEXT)));
  }
  // Read after the commit so that it counts the paths now stored. If this read fails, the caller
  // gets an error although the commit has gone through.
  auto paths = store_bundle_paths(store, knowledge_base_id);
  if (!paths) return store_failure(std::move(paths.error()));
  return BundleSyncSummary{manifest.index_version, manifest.chunk_count, paths->size()};
}

}  // namespace bv::local_retrieval
