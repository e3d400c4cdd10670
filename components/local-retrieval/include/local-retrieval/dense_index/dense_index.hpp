#pragma once
// The resident dense index: the binary codes of every quantised chunk kept in
// memory on a large index, refreshed per changed source, and the dense
// candidate search over it (sign-table scan, int8 rescoring of the shortlist,
// exact cosine of the best few hundred).
//
// Lock order: the caller's store lock, then the cache's index mutex, then its
// last-use mutex. A published QuantIndex never changes and is read without a
// lock; searches keep their own reference while they scan.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "local-retrieval/search/hits.hpp"
#include "local-retrieval/store/store.hpp"

namespace bv::local_retrieval {

inline constexpr std::int64_t RESIDENT_THRESHOLD = 25000;
inline constexpr std::size_t CODE_BYTES = 48;
inline constexpr std::size_t SHORTLIST_DIVISOR = 150;
inline constexpr std::size_t SHORTLIST_MIN = 2000;
inline constexpr std::size_t SHORTLIST_MAX = 6000;
inline constexpr std::size_t RESCORE_DIVISOR = 10;
inline constexpr std::size_t ROWID_BATCH = 500;
inline constexpr std::int64_t REMOVED_NEVER = std::numeric_limits<std::int64_t>::max();
// Slots are 16-bit.
inline constexpr std::size_t MAX_SOURCE_SLOTS = 65536;

class DenseCache;

using SourceVersions = std::map<std::string, std::int64_t, std::less<>>;

struct QuantIndex {
  std::vector<std::uint8_t> codes;  // CODE_BYTES per entry, back to back
  std::vector<std::int64_t> qids;
  std::vector<std::uint16_t> slots;  // positions in source_ids
  std::vector<std::string> source_ids;  // never renumbered while the index lives
  std::vector<std::int64_t> version_added;
  std::vector<std::int64_t> version_removed;  // REMOVED_NEVER while live
  SourceVersions source_versions;  // every row of `sources` as last read

  std::size_t size() const { return qids.size(); }
  // Resident bytes of the per-entry columns (74 per entry).
  std::size_t entry_bytes() const;

  // Drops the cache's reference; searches holding one finish on it.
  static void clear(DenseCache& cache);
  // Clears when the cache was used and at least `idle` has passed since.
  static void drop_if_idle(DenseCache& cache, std::chrono::nanoseconds idle);
};

struct DenseSnapshot {
  std::shared_ptr<const QuantIndex> index;  // none: the search scans vectors exactly
  std::size_t shortlist = 0;
  std::size_t rescore = 0;
  unsigned scan_threads = 1;
};

struct DenseCacheOptions {
  // Threads the scan may use (capped at 8); the machine profile's cores.
  unsigned scan_threads = 1;
};

class DenseCache {
 public:
  explicit DenseCache(const Clock& clock = system_clock(), DenseCacheOptions options = {});
  DenseCache(const DenseCache&) = delete;
  DenseCache& operator=(const DenseCache&) = delete;

  // The held index, for inspection; none when empty.
  std::shared_ptr<const QuantIndex> current();
  std::optional<Instant> last_used();

 private:
  friend struct QuantIndex;
  friend DbResult<DenseSnapshot> dense_refresh(DenseCache& cache, RetrievalStore& store);
  struct Held {
    std::shared_ptr<QuantIndex> index;
    // Source versions at which a build needed more slots than exist; no
    // build is tried again until they change.
    std::optional<SourceVersions> refused_at;
  };
  Guarded<Held>::Guard lock_index();
  Guarded<std::optional<Instant>>::Guard lock_last_used();

  const Clock& clock_;
  DenseCacheOptions options_;
  Guarded<Held> held_;
  Guarded<std::optional<Instant>> last_used_;
};

// min(max(total / 150, 2000), 6000) and a tenth of it.
std::size_t dense_shortlist_size(std::int64_t total);
std::size_t dense_rescore_size(std::size_t shortlist);

// Decides whether the resident index serves this search and brings it up to
// date; writes missing chunk_quant rows on a full build. Store errors of the
// total, the versions and the full build come back unchanged.
DbResult<DenseSnapshot> dense_refresh(DenseCache& cache, RetrievalStore& store);

// "?,?,?" for 3; count from 1 to ROWID_BATCH.
std::string dense_placeholders(std::size_t count);

// One table of 256 partial sums per group of 8 query values.
std::vector<float> dense_sign_tables(std::span<const float> query);

// The order key of a float: grows with the value as an unsigned number.
std::uint32_t dense_order_key(float score);

// The scan: positions of the `shortlist` visible entries with the highest
// approximate score, an earlier entry winning a tie, best first. threads
// above 1 split it only on large indexes; the result is the same.
std::vector<std::uint64_t> dense_scan(const QuantIndex& index, std::span<const float> query, const Pins& pins,
                                      std::size_t shortlist, unsigned threads = 1);

// The dense arm on the resident index: at most `limit` hits in descending
// cosine order, or the first store error (never a partial list).
DbResult<std::vector<SearchHit>> dense_rescore(RetrievalStore& store, const QuantIndex& index,
                                               std::span<const float> query, std::size_t limit, const Pins& pins,
                                               std::size_t shortlist, std::size_t rescore, unsigned threads = 1);

// The int8 and float stages of dense_rescore over a shortlist that
// dense_scan gave for the same query and index.
DbResult<std::vector<SearchHit>> dense_rescore_shortlist(RetrievalStore& store, const QuantIndex& index,
                                                         std::span<const float> query, std::size_t limit,
                                                         std::span<const std::uint64_t> positions,
                                                         std::size_t rescore);

}  // namespace bv::local_retrieval
