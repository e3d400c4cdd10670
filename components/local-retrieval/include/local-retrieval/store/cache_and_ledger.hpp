#pragma once
// The content-keyed embedding cache, the egress ledger rows and the wipe of
// the whole local index.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

inline constexpr std::int64_t EMBEDDING_CACHE_MAX_ROWS = 10000;
// The most egress rows one read answers: a page of the record and more.
inline constexpr std::uint32_t EGRESS_READ_MAX_ROWS = 500;
// Hashes looked up per query.
inline constexpr std::size_t EMBEDDING_CACHE_BATCH = 500;

// Vectors of the hashes found; every row found becomes the most recently used.
DbResult<std::unordered_map<std::string, std::vector<float>>> store_cached_embeddings(
    RetrievalStore& store, std::string_view model, const std::vector<std::string>& content_hashes);
// Stores new vectors (a cached entry keeps its vector) and trims the cache to
// EMBEDDING_CACHE_MAX_ROWS, least recently used first. All or nothing.
DbResult<void> store_cache_embeddings(RetrievalStore& store, std::string_view model,
                                      const std::vector<std::pair<std::string, std::vector<float>>>& entries);

// Answers the new row's id.
DbResult<std::int64_t> store_record_egress(RetrievalStore& store, std::string_view destination,
                                           std::string_view direction, std::int64_t byte_count,
                                           std::string_view purpose, std::string_view category);
// Marks the outbound row `id` as never sent, `why` its reason's number (see
// EgressRow::not_sent). No such row: nothing changes.
DbResult<void> store_mark_egress_not_sent(RetrievalStore& store, std::int64_t id, std::int64_t why);
// Newest first, at most limit and never more than EGRESS_READ_MAX_ROWS: the
// rows with an id below `before` (none: from the newest), the `offset` first
// of them left out. Read page by page, each from the last id of the page
// before it, every row can be reached once, also while rows are recorded.
DbResult<std::vector<EgressRow>> store_recent_egress(RetrievalStore& store, std::uint32_t limit,
                                                     std::uint32_t offset = 0,
                                                     std::optional<std::int64_t> before = std::nullopt);
// Totals per (category, direction, not sent) of the rows stamped between from and to
// (seconds since 1970 UTC, both included), and with through_id, of the rows
// up to that id only: the rows a page of the newest rows showed.
DbResult<std::vector<EgressTotal>> store_egress_summary(RetrievalStore& store, std::int64_t from, std::int64_t to,
                                                        std::optional<std::int64_t> through_id = std::nullopt);

// Empties every table of the index but those named in keep, both full-text
// indexes included, then compacts the file. AUTOINCREMENT counters survive.
DbResult<void> store_wipe_all(RetrievalStore& store, const std::vector<std::string>& keep);

}  // namespace bv::local_retrieval
