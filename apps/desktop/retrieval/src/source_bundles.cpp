// Synced knowledge bases: the commands' bodies over the store's bundle routines.
#include "retrieval/source_bundles.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/utf8.hpp"
#include "local-retrieval/bundle_parts/sync.hpp"
#include "local-retrieval/store/bundles.hpp"
#include "local-retrieval/store/sources.hpp"
#include "retrieval/folder_status.hpp"

#ifndef BV_INDEX_BUNDLE_PUBLIC_KEY_HEX
#error "the build sets the bundle verification key"
#endif

namespace bv::retrieval {

namespace fs = std::filesystem;
namespace lr = local_retrieval;

namespace {

// Caps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t as_count(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Negative counts become 0; a plain cast would turn -1 into 18446744073709551615.
std::uint64_t as_unsigned(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

// The row of the base just swapped in, as the folder list shows a source.
records::FolderGrantStatus synced_base_status(const lr::SourceSummary& row, std::string_view display_path) {
  records::FolderGrantStatus status;
  status.source_id = row.id;
  status.display_path = std::string(display_path);
  status.file_count = as_unsigned(row.file_count);
  status.chunk_count = as_unsigned(row.chunk_count);
  // A base without a scan time leaves the field at its default.
  if (row.last_scan_at) status.last_indexed_at = iso_utc_time(*row.last_scan_at);
  return status;
}

// A missing copy is no error; without a data folder nothing is removed.
Result<void> remove_cached_bundle(const AppHandle& app, std::string_view knowledge_base_id) {
  // Knowing no data folder counts as having no copy, so forgetting a base still succeeds.
  auto environment = app_environment(app);
  if (!environment || !environment->data_dir) return {};
  // The id becomes part of a file name, so it must have passed is_plain_id, which lets through no
  // slash or dot; forget_bundle checks it first.
  const fs::path copy = *environment->data_dir / kCachedBundlesFolder / (std::string(knowledge_base_id) + ".json");
  std::error_code ec;
  // The error code form does not throw, so a failure comes back as a result like the others.
  fs::remove(copy, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(std::string(kCachedBundleRemoveFailure) + ec.message());
  return {};
}

}  // namespace

// Accepts 1 to 64 characters: "base_2-a" passes, while "base.2", "a/b" and an empty id do not.
bool is_plain_id(std::string_view id) {
  // Bytes of a multi-byte character are never ASCII, so counting bytes of an
  // all-ASCII text counts its characters.
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    // Spelled out because isalnum depends on the locale and is undefined for negative char values,
    // which bytes above 127 can be.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string_view built_in_bundle_key_hex() { return BV_INDEX_BUNDLE_PUBLIC_KEY_HEX; }

// The environment variable takes precedence over the built-in key; a value that is not UTF-8 is
// passed over. It is read anew at each begin_bundle_sync.
std::string bundle_verification_key_hex() {
  const char* value = std::getenv(kBundleKeyVariable);
  if (value != nullptr && is_valid_utf8(value)) return value;
  return std::string(built_in_bundle_key_hex());
}

// The first of three steps: begin gives the number of parts, stage_bundle_part is called for them,
// and finish_bundle_sync swaps the base in. Each call takes the index lock for itself, so searches
// can run between the steps.
Result<std::uint32_t> begin_bundle_sync(RetrievalState& state, std::string_view knowledge_base_id,
                                        std::string_view manifest_json) {
  if (!is_plain_id(knowledge_base_id)) return fail(std::string(kNotAKnowledgeBaseIdText));
  auto index = lock_part(state.local_index);
  if (!index) return fail(index.error());
  auto manifest = lr::bundle_begin(**index, knowledge_base_id, manifest_json, bundle_verification_key_hex());
  if (!manifest) return fail(manifest.error().message());
  // The manifest's number of parts, capped by as_count.
  return as_count(manifest->parts.size());
}

Result<std::uint32_t> stage_bundle_part(RetrievalState& state, std::string_view knowledge_base_id,
                                        std::uint32_t ordinal, std::string_view part_json) {
  auto index = lock_part(state.local_index);
  if (!index) return fail(index.error());
  auto staged = lr::bundle_stage_part(**index, knowledge_base_id, ordinal, part_json);
  if (!staged) return fail(staged.error().message());
  return as_count(*staged);
}

Result<records::FolderGrantStatus> finish_bundle_sync(RetrievalState& state, std::string_view knowledge_base_id,
                                                      std::string_view display_path) {
  // The lock is held from the swap until the row is read back, so a forget
  // comes either before the swap or after the answer.
  auto index = lock_part(state.local_index);
  if (!index) return fail(index.error());
  // The version pinned for this base goes along with the swap.
  auto finished = lr::bundle_finish(**index, knowledge_base_id, display_path, state.pinned_version(knowledge_base_id));
  if (!finished) return fail(finished.error().message());
  auto sources = lr::store_list_sources(**index);
  if (!sources) return fail(store_error_text(sources.error()));
  // The store's list is searched for the id so that the answer shows the row as stored after the
  // swap. Finding no row is an error even though the finish itself succeeded.
  auto row = std::ranges::find(*sources, knowledge_base_id, &lr::SourceSummary::id);
  if (row == sources->end()) return fail(std::string(kSourceRowVanishedText));
  return synced_base_status(*row, display_path);
}

// Removes the base from the store first, then what was derived from it, and the copy on disk last.
// True means the store held it; forgetting it a second time gives false and is no error.
Result<bool> forget_bundle(const AppHandle& app, RetrievalState& state, const PracticeAttemptsRemover& remove_practice,
                           std::string_view knowledge_base_id) {
  if (!is_plain_id(knowledge_base_id)) return fail(std::string(kNotAKnowledgeBaseIdText));
  // Carried out of the block so that the index lock is let go before the remover and the file
  // removal run.
  bool removed = false;
  {
    auto index = lock_part(state.local_index);
    if (!index) return fail(index.error());
    auto forgotten = lr::store_forget_bundle(**index, knowledge_base_id);
    if (!forgotten) return fail(store_error_text(forgotten.error()));
    removed = *forgotten;
  }
  // A kept folder's id reaches here too; its vectors and practice attempts
  // are its own.
  if (removed) {
    // Empties the cache as a whole, not just this base's vectors, so that the next search can't
    // score rows that are gone.
    lr::QuantIndex::clear(state.dense_cache);
    // The remover may be empty, in which case there is nothing to call.
    if (remove_practice) {
      if (auto gone = remove_practice(knowledge_base_id); !gone) return fail(gone.error());
    }
  }
  // Runs even when the store held nothing, so a copy left over from an earlier attempt goes too.
  if (auto gone = remove_cached_bundle(app, knowledge_base_id); !gone) return fail(gone.error());
  return removed;
}

// Changes nothing in the store. A malformed id is refused before the lock is taken, so it never
// waits on a running sync.
Result<std::vector<std::string>> list_synced_bundle_files(RetrievalState& state, std::string_view knowledge_base_id) {
  if (!is_plain_id(knowledge_base_id)) return fail(std::string(kNotAKnowledgeBaseIdText));
  auto index = lock_part(state.local_index);
  if (!index) return fail(index.error());
  auto paths = lr::store_bundle_paths(**index, knowledge_base_id);
  if (!paths) return fail(store_error_text(paths.error()));
  return std::move(*paths);
}

}  // namespace bv::retrieval
