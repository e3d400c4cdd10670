/*
 * Keeps an in-memory index of quantized vector codes in step with the SQLite store. dense_refresh
 * compares the source versions the index was built from with the stored ones; when they differ it
 * updates the old index in place or on a copy, and falls back to a full build if that fails.
 * Searches get the index as a shared pointer in a snapshot, so they can go on with it while the
 * cache replaces or drops its own. The rest is the grouped code table, the dropping of idle data
 * under locks, and the sizes for a search.
 */
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <variant>
#include <unordered_map>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/panic.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {
namespace {

constexpr const char* LOCK_POISONED = "dense cache lock poisoned";

// SUM over no rows is NULL, and COALESCE turns that into 0. Revoked sources do not count towards
// the total.
constexpr const char* TOTAL_SQL = "SELECT COALESCE(SUM(chunk_count), 0) FROM sources WHERE revoked_at IS NULL";
// Takes revoked sources too, unlike the total above.
constexpr const char* VERSIONS_SQL = "SELECT id, current_version FROM sources";
constexpr const char* STORED_ROWS_SQL = "SELECT rowid FROM chunk_quant WHERE source_id = ?1";
// Reads only chunks with a removal version; refresh_copy uses them to mark entries it already
// holds.
constexpr const char* REMOVALS_SQL =
    "SELECT q.rowid, c.version_removed FROM chunks c JOIN chunk_quant q ON q.source_id = c.source_id AND q.chunk_id "
    "= c.id WHERE c.source_id = ?1 AND c.version_removed IS NOT NULL";
// The braces are filled with one placeholder for each rowid of a batch.
constexpr const char* NEW_ROWS_SQL =
    "SELECT q.rowid, q.binary, c.version_added, c.version_removed FROM chunk_quant q JOIN chunks c ON c.source_id = "
    "q.source_id AND c.id = q.chunk_id WHERE q.rowid IN ({})";
// The LEFT JOIN with the NULL test picks the vectors that have no quantized row yet.
constexpr const char* BACKFILL_SQL =
    "SELECT v.source_id, v.chunk_id, v.embedding FROM chunk_vectors v LEFT JOIN chunk_quant q ON q.source_id = "
    "v.source_id AND q.chunk_id = v.chunk_id WHERE q.chunk_id IS NULL";
constexpr const char* BUILD_SQL =
    "SELECT q.rowid, q.source_id, q.binary, c.version_added, c.version_removed FROM chunk_quant q JOIN chunks c ON "
    "c.source_id = q.source_id AND c.id = q.chunk_id";

// A build that would need more source slots than 16 bits hold.
struct SlotsExhausted {};

// Two kinds of failure are kept apart: dense_refresh returns a DbError to its caller, while
// SlotsExhausted only turns the index off.
template <typename T>
using Built = std::expected<T, std::variant<DbError, SlotsExhausted>>;

// The code column of a row, or none when it is not a CODE_BYTES BLOB: a
// vector of another size must not shift the codes of the entries after it.
std::optional<std::span<const std::uint8_t>> code_of(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_BLOB) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, col));
  // SQLite gives a null pointer for an empty BLOB. The span returned points into SQLite's memory
  // and holds only until the statement steps on, so callers copy the code before that.
  if (p == nullptr || sqlite3_column_bytes(st, col) != static_cast<int>(CODE_BYTES)) return std::nullopt;
  return std::span<const std::uint8_t>(p, CODE_BYTES);
}

// Adds one entry to the five parallel columns. Position i must mean the same entry in each of
// them, so they grow together.
void append_entry(QuantIndex& ix, std::span<const std::uint8_t> code, std::int64_t qid, std::uint16_t slot,
                  std::int64_t added, std::optional<std::int64_t> removed) {
  ix.codes.push_back(code);
  ix.qids.push_back(qid);
  ix.slots.push_back(slot);
  ix.version_added.push_back(added);
  // A plain number stands for "not removed", which keeps the column free of optionals.
  ix.version_removed.push_back(removed.value_or(REMOVED_NEVER));
}

DbResult<SourceVersions> read_versions(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, VERSIONS_SQL));
  SourceVersions out;
  for (;;) {
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    auto id = st.text(0);
    auto version = st.integer(1);
    LR_TRY(st.check());
    out.insert_or_assign(std::move(id), version);
  }
  return out;
}

// Writes quantized rows for vectors that lack them. The missing ones are gathered first, so the
// read statement is gone before the transaction starts writing.
DbResult<void> backfill(RetrievalStore& store) {
  struct Missing {
    std::string source_id, chunk_id;
    std::vector<float> vector;
  };
  std::vector<Missing> missing;
  {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store.db(), BACKFILL_SQL));
    for (;;) {
      LR_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      Missing m{st.text(0), st.text(1), {}};
      const auto bytes = st.blob(2);
      LR_TRY(st.check());
      // Whole 4-byte floats only; a BLOB of 10 bytes gives 2 and its last 2 bytes are left out.
      m.vector.resize(bytes.size() / 4);
      for (std::size_t i = 0; i < m.vector.size(); ++i) {
        // Puts the bytes together as little-endian on whatever host: 00 00 80 3f becomes
        // 0x3f800000, which is 1.0.
        const std::uint32_t bits = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                                   std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
        m.vector[i] = std::bit_cast<float>(bits);
      }
      missing.push_back(std::move(m));
    }
  }
  // With nothing missing, no write transaction is opened.
  if (missing.empty()) return {};
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  for (const auto& m : missing) LR_TRY(store_insert_quant(store, m.source_id, m.chunk_id, m.vector));
  return tx.commit();
}

// Builds the index from nothing. The backfill comes first so that the rows it adds are part of the
// scan.
Built<QuantIndex> full_build(RetrievalStore& store, const SourceVersions& versions) {
  if (auto b = backfill(store); !b) return std::unexpected(b.error());
  QuantIndex ix;
  std::unordered_map<std::string, std::uint16_t> slot_of;
  auto st = sql::Stmt::prepare(store.db(), BUILD_SQL);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto code = code_of(st->raw(), 2);
    // Rows without a proper code are left out and do not fail the build.
    if (!code) continue;
    const auto qid = st->integer(0);
    auto source = st->text(1);
    const auto added = st->integer(3);
    const auto removed = st->opt_integer(4);
    if (auto c = st->check(); !c) return std::unexpected(c.error());
    auto it = slot_of.find(source);
    if (it == slot_of.end()) {
      // Sources get slots in the order in which they first turn up: the third one gets slot 2. The
      // slot is also the position in source_ids, so the two must grow together.
      if (ix.source_ids.size() >= MAX_SOURCE_SLOTS) return std::unexpected(SlotsExhausted{});
      it = slot_of.emplace(source, static_cast<std::uint16_t>(ix.source_ids.size())).first;
      ix.source_ids.push_back(std::move(source));
    }
    append_entry(ix, *code, qid, it->second, added, removed);
  }
  // The caller read these versions before the rows. If a source moves to a new version in between,
  // the recorded one differs at the next call and the source is refreshed again.
  ix.source_versions = versions;
  return ix;
}

// Sources whose version changed, appeared or vanished, each once.
std::vector<std::string> changed_sources(const SourceVersions& held, const SourceVersions& now) {
  std::vector<std::string> out;
  // With a:1, b:2 held and a:1, b:3, c:1 stored, this loop gives b and c. The next one adds only
  // ids that are no longer stored, so nothing appears twice.
  for (const auto& [id, v] : now) {
    auto it = held.find(id);
    if (it == held.end() || it->second != v) out.push_back(id);
  }
  for (const auto& [id, v] : held) {
    if (!now.contains(id)) out.push_back(id);
  }
  return out;
}

// Closes the gaps in one pass and keeps the order. With 5 entries and positions 1 and 3 stale,
// entry 2 moves to 1, entry 4 to 2, and 3 remain. The positions must be distinct: a repeated one
// would never match again and would block those after it.
void remove_positions(QuantIndex& ix, std::vector<std::size_t> stale) {
  if (stale.empty()) return;
  std::sort(stale.begin(), stale.end());
  std::size_t out = 0, next = 0;
  for (std::size_t i = 0; i < ix.qids.size(); ++i) {
    if (next < stale.size() && stale[next] == i) {
      ++next;
      continue;
    }
    // Up to the first stale entry nothing has shifted, so there is nothing to copy.
    if (out != i) {
      ix.codes.copy_entry(i, out);
      ix.qids[out] = ix.qids[i];
      ix.slots[out] = ix.slots[i];
      ix.version_added[out] = ix.version_added[i];
      ix.version_removed[out] = ix.version_removed[i];
    }
    ++out;
  }
  ix.codes.resize(out);
  ix.qids.resize(out);
  ix.slots.resize(out);
  ix.version_added.resize(out);
  ix.version_removed.resize(out);
  ix.codes.shrink_to_fit();
  ix.qids.shrink_to_fit();
  ix.slots.shrink_to_fit();
  ix.version_added.shrink_to_fit();
  ix.version_removed.shrink_to_fit();
}

// Any failure means the copy is dropped and a full build runs instead.
Built<void> refresh_copy(RetrievalStore& store, QuantIndex& ix, const SourceVersions& versions) {
  auto fail = [](DbError e) { return Built<void>(std::unexpected(std::move(e))); };
  // Removals and additions are only collected in the loop and applied after it, because the
  // positions taken from ix hold only while its entries stay put.
  std::vector<std::size_t> stale;
  QuantIndex pending;
  for (const auto& source : changed_sources(ix.source_versions, versions)) {
    // Empty when the index has not seen this source yet.
    std::optional<std::uint16_t> slot;
    if (auto it = std::find(ix.source_ids.begin(), ix.source_ids.end(), source); it != ix.source_ids.end()) {
      slot = static_cast<std::uint16_t>(it - ix.source_ids.begin());
    }
    std::vector<std::int64_t> stored;
    {
      auto st = sql::Stmt::prepare(store.db(), STORED_ROWS_SQL);
      if (!st) return fail(st.error());
      st->bind(1, source);
      auto rows = sql::collect(*st, [](sql::Stmt& s) { return s.integer(0); });
      if (!rows) return fail(rows.error());
      if (auto c = st->check(); !c) return fail(c.error());
      stored = std::move(*rows);
    }
    // Both lists are sorted by rowid so that one walk over them finds the differences.
    std::sort(stored.begin(), stored.end());
    std::vector<std::pair<std::int64_t, std::size_t>> held;
    if (slot) {
      for (std::size_t i = 0; i < ix.qids.size(); ++i) {
        if (ix.slots[i] == *slot) held.emplace_back(ix.qids[i], i);
      }
      std::sort(held.begin(), held.end());
    }
    std::vector<std::int64_t> fresh;
    std::size_t a = 0, b = 0;
    // Stored rowids 1, 3, 5 against held 1, 2, 5 make 3 fresh and 2 stale. When a source's rows
    // are gone, all its held entries become stale; its name stays in source_ids, since taking it
    // out would shift the slots of others.
    while (a < stored.size() || b < held.size()) {
      if (b == held.size() || (a < stored.size() && stored[a] < held[b].first)) {
        fresh.push_back(stored[a++]);
      } else if (a == stored.size() || held[b].first < stored[a]) {
        stale.push_back(held[b++].second);
      } else {
        ++a;
        ++b;
      }
    }
    {
      auto st = sql::Stmt::prepare(store.db(), REMOVALS_SQL);
      if (!st) return fail(st.error());
      st->bind(1, source);
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        const auto qid = st->integer(0);
        const auto removed = st->integer(1);
        if (auto c = st->check(); !c) return fail(c.error());
        // Searching with position 0 finds the pair for this rowid wherever its entry stands.
        // Rowids not held are passed over; fresh ones get their removal version when they are
        // loaded below.
        auto it = std::lower_bound(held.begin(), held.end(), std::pair{qid, std::size_t{0}});
        if (it != held.end() && it->first == qid) ix.version_removed[it->second] = removed;
      }
    }
    // Comes before the slot is given out, so a source without new rows does not use one up.
    if (fresh.empty()) continue;
    if (!slot) {
      // The caller then tries a full build, which numbers the slots anew and gives them only to
      // sources that still have rows.
      if (ix.source_ids.size() >= MAX_SOURCE_SLOTS) return std::unexpected(SlotsExhausted{});
      slot = static_cast<std::uint16_t>(ix.source_ids.size());
      ix.source_ids.push_back(source);
    }
    // Goes in batches to limit the number of placeholders in one statement; the last batch may be
    // smaller.
    for (std::size_t start = 0; start < fresh.size(); start += ROWID_BATCH) {
      const std::size_t n = std::min(ROWID_BATCH, fresh.size() - start);
      auto st = sql::Stmt::prepare(store.db(), fmt::format(fmt::runtime(NEW_ROWS_SQL), dense_placeholders(n)));
      if (!st) return fail(st.error());
      // SQLite numbers its parameters from 1.
      for (std::size_t k = 0; k < n; ++k) st->bind(static_cast<int>(k + 1), fresh[start + k]);
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto code = code_of(st->raw(), 1);
        // Such a row is not held, so it counts as fresh again the next time its source changes.
        if (!code) continue;
        const auto qid = st->integer(0);
        const auto added = st->integer(2);
        const auto removed = st->opt_integer(3);
        if (auto c = st->check(); !c) return fail(c.error());
        append_entry(pending, *code, qid, *slot, added, removed);
      }
    }
  }
  // The collected positions are used here, with ix still in the order in which they were taken.
  remove_positions(ix, std::move(stale));
  ix.codes.reserve(ix.codes.size() + pending.codes.size());
  for (std::size_t i = 0; i < pending.codes.size(); ++i) ix.codes.push_back(pending.codes.code(i));
  ix.qids.insert(ix.qids.end(), pending.qids.begin(), pending.qids.end());
  ix.slots.insert(ix.slots.end(), pending.slots.begin(), pending.slots.end());
  ix.version_added.insert(ix.version_added.end(), pending.version_added.begin(), pending.version_added.end());
  ix.version_removed.insert(ix.version_removed.end(), pending.version_removed.begin(),
                            pending.version_removed.end());
  // Set last, when the entries really match these versions.
  ix.source_versions = versions;
  return {};
}

}  // namespace

// resize makes room for a zero code, which is then overwritten in place.
void CodeTable::push_back(std::span<const std::uint8_t> code) {
  resize(size_ + 1);
  set(size_ - 1, code);
}

// The codes of a group are interleaved: byte 0 of each of its entries, then byte 1 of each, and so
// on. If GROUP were 32, entry 35 would be number 3 in group 1, its bytes 32 apart. A code that is
// too short is filled up with zeros.
void CodeTable::set(std::size_t i, std::span<const std::uint8_t> code) {
  std::uint8_t* at = data_.data() + (i / GROUP) * GROUP_BYTES + i % GROUP;
  for (std::size_t k = 0; k < CODE_BYTES; ++k) at[k * GROUP] = k < code.size() ? code[k] : 0;
}

// Gathers the scattered bytes into a copy, as an entry is not contiguous in data_.
std::array<std::uint8_t, CODE_BYTES> CodeTable::code(std::size_t i) const {
  std::array<std::uint8_t, CODE_BYTES> out{};
  for (std::size_t k = 0; k < CODE_BYTES; ++k) out[k] = byte(i, k);
  return out;
}

void CodeTable::copy_entry(std::size_t from, std::size_t to) {
  if (from != to) set(to, code(from));
}

// Growing within the last group leaves data_ as it is, so new entries show what is already there.
// That is why shrinking has to put zeros back.
void CodeTable::resize(std::size_t n) {
  if (n < size_) {
    // The entries past the end of the last group go back to zero codes.
    const std::array<std::uint8_t, CODE_BYTES> zero{};
    // Only entries in groups that remain need this; the others go when data_ is cut below.
    for (std::size_t i = n; i < std::min(size_, groups_for(n) * GROUP); ++i) set(i, zero);
  }
  data_.resize(groups_for(n) * GROUP_BYTES, 0);
  size_ = n;
}

// Counts the five columns by their entries; unused places in the last code group and the source
// names are not included.
std::size_t QuantIndex::entry_bytes() const {
  return codes.size() * CODE_BYTES + qids.size() * sizeof(std::int64_t) + slots.size() * sizeof(std::uint16_t) +
         version_added.size() * sizeof(std::int64_t) + version_removed.size() * sizeof(std::int64_t);
}

DenseCache::DenseCache(const Clock& clock, DenseCacheOptions options)
    : clock_(clock),
      options_(options),
      held_("dense cache"),
      last_used_("dense cache last use"),
      copy_("dense cache vector copy") {}

// A lock that cannot be had ends in a panic, so callers of this and the two lock methods below get
// a guard without having to check it.
Guarded<DenseCache::Held>::Guard DenseCache::lock_index() {
  auto g = held_.lock();
  if (!g) panic(LOCK_POISONED);
  return std::move(*g);
}

Guarded<std::optional<Instant>>::Guard DenseCache::lock_last_used() {
  auto g = last_used_.lock();
  if (!g) panic(LOCK_POISONED);
  return std::move(*g);
}

Guarded<DenseCache::HeldCopy>::Guard DenseCache::lock_copy() {
  auto g = copy_.lock();
  if (!g) panic(LOCK_POISONED);
  return std::move(*g);
}

// The pointer is copied under the lock and keeps the index alive afterwards, even if the cache
// drops its own.
std::shared_ptr<const QuantIndex> DenseCache::current() { return lock_index()->index; }

std::shared_ptr<const VectorCopy> DenseCache::vector_copy() { return lock_copy()->copy; }

void DenseCache::drop_vector_copy() {
  // Declared before the guard and therefore destroyed after it, so a large copy is freed once the
  // lock is released.
  std::shared_ptr<const VectorCopy> old;
  auto held = lock_copy();
  old = std::move(held->copy);
  held->copy.reset();
}

std::optional<Instant> DenseCache::last_used() { return *lock_last_used(); }

void QuantIndex::clear(DenseCache& cache) {
  std::shared_ptr<QuantIndex> old;
  {
    auto held = cache.lock_index();
    old = std::move(held->index);
    held->index.reset();
  }
  // A large index is freed here, outside the lock, when no search holds it.
}

// The index and the vector copy age separately, each by its own time of last use. Without such a
// time they are kept.
void QuantIndex::drop_if_idle(DenseCache& cache, std::chrono::nanoseconds idle) {
  std::optional<Instant> last;
  {
    // The time is copied out and this lock released before clear() takes the index lock.
    // dense_refresh takes the two in the order index, then last use; holding them the other way
    // round here could deadlock.
    auto g = cache.lock_last_used();
    last = *g;
  }
  if (last && cache.clock_.now() - *last >= idle) clear(cache);
  std::shared_ptr<const VectorCopy> copy;
  {
    auto held = cache.lock_copy();
    if (held->copy && held->last_used && cache.clock_.now() - *held->last_used >= idle) {
      copy = std::move(held->copy);
      held->copy.reset();
    }
  }
  // Freed here, outside the lock, when no search holds it.
}

std::size_t dense_shortlist_size(std::int64_t total) {
  // Negative totals become 0 before the cast, which would otherwise turn them into huge numbers.
  const auto t = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(t / SHORTLIST_DIVISOR, SHORTLIST_MIN, SHORTLIST_MAX));
}

std::size_t dense_rescore_size(std::size_t shortlist) { return shortlist / RESCORE_DIVISOR; }

// For 3 gives "?,?,?", and for 0 an empty text.
std::string dense_placeholders(std::size_t count) {
  if (count == 0) return {};
  std::string out;
  out.reserve(count * 2);
  out += '?';
  for (std::size_t i = 1; i < count; ++i) out += ",?";
  return out;
}

// Brings the index up to date and returns what a search needs. An empty snapshot means there is no
// index to use, either because the store is small or because it has too many sources.
DbResult<DenseSnapshot> dense_refresh(DenseCache& cache, RetrievalStore& store) {
  std::int64_t total = 0;
  {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, TOTAL_SQL));
    LR_TRY_ASSIGN(total, sql::single_integer(st));
  }
  // A total equal to the threshold still counts as small.
  if (total <= RESIDENT_THRESHOLD) {
    QuantIndex::clear(cache);
    // Only a speed-up: a store that cannot change it searches as before.
    (void)store_set_mapped_reads(store, false);
    return DenseSnapshot{};
  }
  LR_TRY_ASSIGN(auto versions, read_versions(store));

  auto held = cache.lock_index();
  std::shared_ptr<QuantIndex> retired;  // freed after the lock is released
  if (!held->index || held->index->source_versions != versions) {
    // The last build with these same versions ran out of slots, so it is not tried again until
    // some version changes.
    if (held->refused_at && *held->refused_at == versions) return DenseSnapshot{};
    held->refused_at.reset();
    std::optional<QuantIndex> next;
    if (held->index) {
      // Taken out of the cache before the update, so that a failure leaves no index there and not
      // an outdated one.
      retired = std::move(held->index);
      held->index.reset();
      // Only the cache held it: no search can see a change, so reuse it.
      QuantIndex copy;
      if (retired.use_count() == 1) {
        copy = std::move(*retired);
      } else {
        // A search still holds the old index, so the changes go into a copy and the search keeps
        // seeing its own state.
        copy = *retired;
      }
      // A failed update may have changed part of the copy. It is then left unused, and next stays
      // empty for the full build.
      if (refresh_copy(store, copy, versions)) next = std::move(copy);
    }
    if (!next) {
      auto built = full_build(store, versions);
      if (!built) {
        // The cache holds no index and no refusal at this point, so the next call tries the build
        // again.
        if (auto* e = std::get_if<DbError>(&built.error())) return std::unexpected(std::move(*e));
        held->refused_at = versions;
        emit_diag("LR-11", {{"dense_index", "off"}, {"reason", "more_sources_than_slots"},
                            {"slots", std::to_string(MAX_SOURCE_SLOTS)}});
        return DenseSnapshot{};
      }
      next = std::move(*built);
    }
    held->index = std::make_shared<QuantIndex>(std::move(*next));
  }
  DenseSnapshot snap;
  snap.index = held->index;
  {
    // Marks the use while the index lock is still held, and also when the index was already
    // current.
    auto last = cache.lock_last_used();
    *last = cache.clock_.now();
  }
  snap.shortlist = dense_shortlist_size(total);
  snap.rescore = dense_rescore_size(snap.shortlist);
  // A setting of 0 becomes 1 thread and 16 becomes 8.
  snap.scan_threads = std::clamp(cache.options_.scan_threads, 1U, 8U);
  (void)store_set_mapped_reads(store, true);
  return snap;
}

}  // namespace bv::local_retrieval
