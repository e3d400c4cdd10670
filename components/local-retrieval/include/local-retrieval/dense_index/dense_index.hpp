#pragma once
// The resident dense index: the binary codes of every quantised chunk kept in
// memory on a large index, refreshed per changed source, and the dense
// candidate search over it (sign-table scan, int8 rescoring of the shortlist,
// exact cosine of the best few hundred).
//
// Lock order: the caller's store lock, then the cache's index mutex, then its
// last-use mutex. A published QuantIndex never changes and is read without a
// lock; searches keep their own reference while they scan.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "local-retrieval/search/hits.hpp"
#include "local-retrieval/store/sources.hpp"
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
struct VectorCopy;

using SourceVersions = std::map<std::string, std::int64_t, std::less<>>;

// The entries' binary codes, CODE_BYTES each, in groups of CODE_GROUP
// entries with byte k of every entry of a group side by side: a scan reads
// one byte position of a whole group with one load. The last group is
// filled up with zero codes.
class CodeTable {
 public:
  static constexpr std::size_t GROUP = 32;
  static constexpr std::size_t GROUP_BYTES = GROUP * CODE_BYTES;

  std::size_t size() const { return size_; }
  // Appends a code of CODE_BYTES.
  void push_back(std::span<const std::uint8_t> code);
  void set(std::size_t i, std::span<const std::uint8_t> code);
  std::uint8_t byte(std::size_t i, std::size_t k) const {
    return data_[(i / GROUP) * GROUP_BYTES + k * GROUP + i % GROUP];
  }
  std::array<std::uint8_t, CODE_BYTES> code(std::size_t i) const;
  // Entry `from`'s code into entry `to`.
  void copy_entry(std::size_t from, std::size_t to);
  // New entries have zero codes.
  void resize(std::size_t n);
  void reserve(std::size_t n) { data_.reserve(groups_for(n) * GROUP_BYTES); }
  void shrink_to_fit() { data_.shrink_to_fit(); }
  const std::uint8_t* group(std::size_t g) const { return data_.data() + g * GROUP_BYTES; }
  std::size_t bytes() const { return data_.size(); }

 private:
  static std::size_t groups_for(std::size_t n) { return (n + GROUP - 1) / GROUP; }
  std::vector<std::uint8_t> data_;
  std::size_t size_ = 0;
};

struct QuantIndex {
  CodeTable codes;
  std::vector<std::int64_t> qids;
  std::vector<std::uint16_t> slots;  // positions in source_ids
  std::vector<std::string> source_ids;  // never renumbered while the index lives
  std::vector<std::int64_t> version_added;
  std::vector<std::int64_t> version_removed;  // REMOVED_NEVER while live
  SourceVersions source_versions;  // every row of `sources` as last read

  std::size_t size() const { return qids.size(); }
  // Resident bytes of the per-entry columns (74 per entry; the zero codes
  // filling the last group, under 1.5 KiB, are not counted).
  std::size_t entry_bytes() const;

  // Drops the cache's reference; searches holding one finish on it.
  static void clear(DenseCache& cache);
  // Clears when the cache was used and at least `idle` has passed since;
  // drops the exact arm's copy likewise after `idle` without a search.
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

  // The exact vector arm's resident copy of every stored vector, for
  // inspection; none before its first use and after it is dropped.
  std::shared_ptr<const VectorCopy> vector_copy();
  // Its resident bytes; 0 when none is held.
  std::size_t vector_copy_bytes();
  // Drops the copy; a search holding it finishes on it.
  void drop_vector_copy();
  // Whether the exact arm reads from the copy (the default) or runs its
  // statement every time, for the benchmarks that compare the two.
  void set_resident_vectors(bool on) { resident_vectors_.store(on); }
  bool resident_vectors() const { return resident_vectors_.load(); }

 private:
  friend struct QuantIndex;
  friend DbResult<DenseSnapshot> dense_refresh(DenseCache& cache, RetrievalStore& store);
  friend DbResult<std::vector<SearchHit>> search_resident_vector_hits(RetrievalStore& store, DenseCache& cache,
                                                                      std::span<const float> query_vector,
                                                                      std::size_t limit, const Pins& pins,
                                                                      const Unreachable& away);
  struct Held {
    std::shared_ptr<QuantIndex> index;
    // Source versions at which a build needed more slots than exist; no
    // build is tried again until they change.
    std::optional<SourceVersions> refused_at;
  };
  Guarded<Held>::Guard lock_index();
  Guarded<std::optional<Instant>>::Guard lock_last_used();
  struct HeldCopy {
    std::shared_ptr<const VectorCopy> copy;
    std::optional<Instant> last_used;  // when a search last read the copy
  };
  Guarded<HeldCopy>::Guard lock_copy();

  const Clock& clock_;
  DenseCacheOptions options_;
  Guarded<Held> held_;
  Guarded<std::optional<Instant>> last_used_;
  // Lock order: the caller's store lock, then this one; never together with
  // the index mutexes.
  Guarded<HeldCopy> copy_;
  std::atomic<bool> resident_vectors_{true};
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
// How the scan finds its entries: by default a bound on a vector table
// lookup skips the entries that cannot be kept where the processor has the
// instructions; every entry scored exactly otherwise. The result is the same.
enum class DenseScanWay { Fastest, ScoreEveryEntry };

// What is away, read once per change of the reach of the kept folders and of the
// chunk rows and shared by every search until then: the sources away whole
// and, below the away directories of the others, their chunk rows by
// chunk_quant row (the dense index) and by chunk id (the exact arm's copy).
struct AwayRows;

// What is away as one resident structure sees it, by the slots of its
// sources: whole, some rows below away directories, or nothing; the dense
// scan and the exact arm's copy leave those rows out, so that they take no
// place in the shortlist or among the winners.
struct DenseAway {
  enum Slot : std::uint8_t { Shown = 0, Whole = 1, Below = 2 };
  std::vector<std::uint8_t> slots;  // per slot; empty: nothing away
  std::shared_ptr<const AwayRows> rows;
  // By the dense index's chunk_quant row.
  bool hides(std::uint16_t slot, std::int64_t qid) const {
    if (slot >= slots.size() || slots[slot] == Shown) return false;
    return slots[slot] == Whole || below_qid(qid);
  }
  // By the copy's source slot and chunk id.
  bool hides_chunk(std::size_t slot, std::string_view source_id, std::string_view chunk_id) const {
    if (slot >= slots.size() || slots[slot] == Shown) return false;
    return slots[slot] == Whole || below_chunk(source_id, chunk_id);
  }

 private:
  bool below_qid(std::int64_t qid) const;
  bool below_chunk(std::string_view source_id, std::string_view chunk_id) const;
};
// Empty when nothing is away; the rows below away directories are read
// only when what is away or the chunk rows changed since the last search. Only
// with `by_chunk_id` (the exact arm's copy) does it answer hides_chunk: the
// ids are read only for the copy, which is not kept while the dense index
// serves.
DbResult<DenseAway> dense_away(RetrievalStore& store, std::span<const std::string> source_ids,
                               const Unreachable& away, bool by_chunk_id = false);

std::vector<std::uint64_t> dense_scan(const QuantIndex& index, std::span<const float> query, const Pins& pins,
                                      std::size_t shortlist, unsigned threads = 1,
                                      DenseScanWay way = DenseScanWay::Fastest, const DenseAway* away = nullptr);

// The dense arm on the resident index: at most `limit` hits in descending
// cosine order, or the first store error (never a partial list). What is
// away takes no place in the shortlist.
DbResult<std::vector<SearchHit>> dense_rescore(RetrievalStore& store, const QuantIndex& index,
                                               std::span<const float> query, std::size_t limit, const Pins& pins,
                                               std::size_t shortlist, std::size_t rescore, unsigned threads = 1,
                                               const Unreachable& away = nothing_away());

// The int8 and float stages of dense_rescore over a shortlist that
// dense_scan gave for the same query and index.
DbResult<std::vector<SearchHit>> dense_rescore_shortlist(RetrievalStore& store, const QuantIndex& index,
                                                         std::span<const float> query, std::size_t limit,
                                                         std::span<const std::uint64_t> positions,
                                                         std::size_t rescore);

}  // namespace bv::local_retrieval
