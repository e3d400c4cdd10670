/*
 * Keeps sealed items in one folder, one file per item, with an index file that says which exist.
 * open_kept_store loads the index, sweeps files it does not name and settles which key sealed the
 * unmarked entries; the other methods work on the index in memory and save it after a change.
 * Items sealed with another key stay listed but are left out of reading, expiry and the size
 * budget until they are removed, replaced or cleared. Files change before the index does, so an
 * interrupted step leaves a state that a later opening or get can tidy.
 */
#include "kept-conversations/kept_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <tuple>

#include <fmt/format.h>

namespace bv::kept_conversations {

namespace fs = std::filesystem;

namespace {

// A kept index of this size would list far more items than a workspace keeps;
// a larger file is treated as unreadable instead of being read whole.
constexpr std::size_t kMaxIndexBytes = std::size_t{64} << 20;
// Entries without a fingerprint tried at opening before their key is taken
// for another: so many damaged items with the right key do not happen.
constexpr std::size_t kUnmarkedTries = 8;

std::unexpected<KeptStoreError> io_fail(std::string text) {
  return std::unexpected(KeptStoreError::io_error(std::move(text)));
}

// Ties the sealed bytes to kind and id: the fixed label, then a key such as note:a1. Sealing and
// opening must build the same text, or authentication fails.
std::string kept_associated_data(KeptKind kind, std::string_view id) {
  std::string aad(kKeptLabel);
  aad += kept_item_key(kind, id);
  return aad;
}

std::string item_file_name(KeptKind kind, std::string_view id) {
  return sealed_file_name(kept_item_key(kind, id), kKeptExtension);
}

// lstat does not follow links, so a dangling link under the name counts as present too.
bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string KeptStoreError::message() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("the item ({} bytes) is larger than the store ({} bytes)", sealed_bytes, limit);
    case Kind::Io: return fmt::format("the store could not be read or written: {}", io);
    case Kind::Seal: return "the item could not be sealed";
    case Kind::InvalidId: return "not a valid id";
  }
  return "the store could not be read or written";
}

fs::path KeptStore::item_path(KeptKind kind, std::string_view id) const { return dir_ / item_file_name(kind, id); }

// The steps depend on their order. The index must be loaded before the sweep, which removes what
// the index does not name, and the cipher must exist before settling, which opens files.
KeptResult<KeptStore> open_kept_store(const fs::path& dir, std::span<const std::uint8_t> key) {
  if (auto made = make_store_dir(dir); !made) return io_fail(std::move(made.error()));
  auto cipher = SealCipher::create(key);
  if (!cipher) return std::unexpected(KeptStoreError::seal());
  KeptStore store(dir, std::move(*cipher), store_key_id(key));
  auto file = read_whole_file(dir / kIndexFileName, kMaxIndexBytes);
  // A read error ends the opening before the sweep: going on with an empty index would delete the
  // item files.
  if (!file) return io_fail(std::move(file.error()));
  // With no index file the store starts empty, and the sweep then removes every sealed file unless
  // a set-aside index is present.
  if (!file->missing) {
    auto parsed = file->too_large ? Result<Index>(fail("too large")) : parse_kept_index(file->bytes);
    if (parsed) {
      store.index_ = std::move(*parsed);
    } else if (::rename((dir / kIndexFileName).c_str(), (dir / kDamagedIndexName).c_str()) != 0) {
      // Set aside, not replaced by the next save: it may still name items a person can restore.
      return io_fail(system_error_text(errno));
    }
  }
  if (auto swept = store.sweep_orphans(); !swept) return std::unexpected(std::move(swept.error()));
  store.settle_unmarked();
  return store;
}

// Finds out whether entries without a fingerprint belong to this key by opening them. They are
// taken to share one key, so a single success marks them all. If none opens and at least one fails
// authentication, they all count as another key's while this store is open. If the files are
// merely missing or unreadable, nothing is decided and they stay usable.
void KeptStore::settle_unmarked() {
  // These pointers go into the index, so no entry may be added or erased while they are in use.
  std::vector<Meta*> unmarked;
  for (auto& [key, meta] : index_.entries)
    if (meta.key_id.empty()) unmarked.push_back(&meta);
  if (unmarked.empty()) return;
  // The smallest first: a failure costs the whole file.
  std::sort(unmarked.begin(), unmarked.end(), [](const Meta* a, const Meta* b) {
    return std::tie(a->stored_bytes, a->kind, a->id) < std::tie(b->stored_bytes, b->kind, b->id);
  });
  std::size_t failed = 0;
  for (const Meta* meta : unmarked) {
    // Bounds the work under a wrong key: after 8 damaged files the rest are not tried.
    if (failed == kUnmarkedTries) break;
    SealedOpen opened = open_sealed_file(cipher_, item_path(meta->kind, meta->id), kKeptMagic,
                                         kept_associated_data(meta->kind, meta->id));
    if (opened.outcome == SealedOpen::Outcome::Plaintext) {
      for (Meta* each : unmarked) each->key_id = key_id_;
      // Unsaved, the next save writes it; failing that, the next opening settles them again.
      (void)save_index();
      return;
    }
    // A missing or unreadable file says nothing of the key.
    if (opened.outcome == SealedOpen::Outcome::Damaged) ++failed;
  }
  unmarked_other_ = failed > 0;
}

// A marked entry is judged by its own fingerprint, an unmarked one by what settle_unmarked
// concluded for the whole group.
bool KeptStore::unreadable(const Meta& meta) const {
  return meta.key_id.empty() ? unmarked_other_ : meta.key_id != key_id_;
}

std::size_t KeptStore::unreadable_count(KeptKind kind) const {
  std::size_t count = 0;
  for (const auto& [key, meta] : index_.entries)
    if (meta.kind == kind && unreadable(meta)) ++count;
  return count;
}

// Pins give no protection here: a pinned item of another key is removed as well.
KeptResult<std::size_t> KeptStore::remove_unreadable(KeptKind kind) {
  std::size_t removed = 0;
  for (auto it = index_.entries.begin(); it != index_.entries.end();) {
    if (it->second.kind != kind || !unreadable(it->second)) {
      ++it;
      continue;
    }
    // A failure leaves the removals so far in memory, for the next save.
    if (auto r = remove_file_if_present(item_path(kind, it->second.id)); !r) return io_fail(std::move(r.error()));
    it = index_.entries.erase(it);
    ++removed;
  }
  if (removed > 0)
    if (auto saved = save_index(); !saved) return std::unexpected(std::move(saved.error()));
  return removed;
}

// Pinned items and those of another key do not expire. The limit itself is still within the age: a
// note kept at 0 stays at 7,776,000,000 ms and expires one millisecond later.
bool KeptStore::expired(const Meta& meta, std::uint64_t now_ms) const {
  if (meta.pinned || unreadable(meta)) return false;
  // A time of keeping ahead of the clock counts as age 0. The plain unsigned subtraction would
  // wrap to a huge age and delete the item.
  const std::uint64_t age = meta.kept_at_ms > now_ms ? 0 : now_ms - meta.kept_at_ms;
  return age > kind_age_limit_ms(meta.kind);
}

KeptResult<void> KeptStore::save_index() {
  const std::string text = index_.serialize();
  auto written = write_replacing(dir_, kIndexFileName, kIndexPartialName,
                                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return io_fail(std::move(written.error()));
  return {};
}

// Entries of another key are in the expected set too, so their files survive.
KeptResult<void> KeptStore::sweep_orphans() {
  std::set<std::string> expected;
  for (const auto& [key, meta] : index_.entries) expected.insert(item_file_name(meta.kind, meta.id));
  // While a set-aside index exists, unnamed files may be the items it lists, so only partial files
  // go. clear ends this state by removing that index.
  const bool keep_unnamed = file_exists(dir_ / kDamagedIndexName);
  auto swept = sweep_store_dir(dir_, kKeptExtension, expected, keep_unnamed);
  if (!swept) return io_fail(std::move(swept.error()));
  return {};
}

// Does not check the id, which callers have done. The file goes first: if saving then fails, the
// index on disk names a missing file, and a later get drops that entry.
KeptResult<void> KeptStore::remove_item(KeptKind kind, std::string_view id) {
  if (auto r = remove_file_if_present(item_path(kind, id)); !r) return io_fail(std::move(r.error()));
  if (index_.entries.erase(kept_item_key(kind, id)) > 0) return save_index();
  return {};
}

// Returns the ids evicted to make room. The file is written before the index, so a stop in between
// leaves, for a new id, a file that the next opening sweeps if no set-aside index is there.
KeptResult<std::vector<std::string>> KeptStore::keep(KeptKind kind, std::string_view id, std::uint32_t turns,
                                                     std::uint64_t kept_at_ms, std::span<const std::uint8_t> bytes) {
  if (!is_valid_item_id(id)) return std::unexpected(KeptStoreError::invalid_id());
  // A note of 16,777,184 bytes seals to 16,777,216 and just fits; one byte more is refused.
  const std::uint64_t sealed_length = static_cast<std::uint64_t>(bytes.size()) + kSealOverhead;
  const std::uint64_t limit = kind_size_limit(kind);
  // The sealed length is known before sealing: refusing first spares the work.
  if (sealed_length > limit) return std::unexpected(KeptStoreError::too_large(sealed_length, limit));
  auto sealed = seal_file(cipher_, kKeptMagic, kept_associated_data(kind, id), bytes);
  if (!sealed) return std::unexpected(KeptStoreError::seal());
  if (auto w = write_sealed_file(dir_, item_file_name(kind, id), *sealed); !w) return io_fail(std::move(w.error()));
  const std::string key = kept_item_key(kind, id);
  bool pinned = false;
  // Keeping an item again replaces its time, turns and fingerprint but carries the pin over.
  if (auto it = index_.entries.find(key); it != index_.entries.end()) pinned = it->second.pinned;
  index_.entries.insert_or_assign(key, Meta{kind, std::string(id), kept_at_ms, turns, sealed_length, pinned, key_id_});
  auto evicted = evict_over_budget(kind, limit, id);
  if (!evicted) return evicted;
  if (auto saved = save_index(); !saved) return std::unexpected(std::move(saved.error()));
  return evicted;
}

// Each pass adds up the kind's readable items and, if they exceed the limit, removes one: unpinned
// before pinned, then oldest, then lowest id. With a limit of 16,777,216, a pinned 10,000,000, an
// unpinned 5,000,000 and a new 6,000,000 make 21,000,000; the unpinned one goes, though it may be
// newer than the pinned, and 16,000,000 fits.
KeptResult<std::vector<std::string>> KeptStore::evict_over_budget(KeptKind kind, std::uint64_t limit,
                                                                  std::string_view kept_id) {
  std::vector<std::string> evicted;
  for (;;) {
    std::uint64_t sum = 0;
    const Meta* victim = nullptr;
    for (const auto& [key, meta] : index_.entries) {
      // Another key's items wait for the user, outside the budget.
      if (meta.kind != kind || unreadable(meta)) continue;
      sum += meta.stored_bytes;
      // The new item counts in the sum but cannot be chosen. keep has checked that it fits alone,
      // so when no other is left the sum is within the limit.
      if (meta.id == kept_id) continue;
      if (victim == nullptr || std::tie(meta.pinned, meta.kept_at_ms, meta.id) <
                                   std::tie(victim->pinned, victim->kept_at_ms, victim->id)) {
        victim = &meta;
      }
    }
    if (sum <= limit || victim == nullptr) return evicted;
    // A copy, because victim points into the entry that the erase below destroys.
    const std::string id = victim->id;
    if (auto r = remove_file_if_present(item_path(kind, id)); !r) return io_fail(std::move(r.error()));
    index_.entries.erase(kept_item_key(kind, id));
    evicted.push_back(id);
  }
}

// Saves once after the loop, and not at all when nothing expired. If a removal fails midway, the
// entries already erased are gone from memory but still in the saved index.
KeptResult<std::size_t> KeptStore::purge_expired(std::uint64_t now_ms) {
  std::size_t removed = 0;
  for (auto it = index_.entries.begin(); it != index_.entries.end();) {
    if (!expired(it->second, now_ms)) {
      ++it;
      continue;
    }
    if (auto r = remove_file_if_present(item_path(it->second.kind, it->second.id)); !r) {
      return io_fail(std::move(r.error()));
    }
    it = index_.entries.erase(it);
    ++removed;
  }
  if (removed > 0) {
    if (auto saved = save_index(); !saved) return std::unexpected(std::move(saved.error()));
  }
  return removed;
}

// An unknown, expired, damaged or other key's item gives an empty optional; an error means a bad
// id or a failed file step. Reading can therefore change the store, since expired and damaged
// items are removed on the way.
KeptResult<std::optional<Bytes>> KeptStore::get(KeptKind kind, std::string_view id, std::uint64_t now_ms) {
  if (!is_valid_item_id(id)) return std::unexpected(KeptStoreError::invalid_id());
  const std::string key = kept_item_key(kind, id);
  auto it = index_.entries.find(key);
  if (it == index_.entries.end()) return std::optional<Bytes>{};
  // Sealed with another key: it cannot open with this one, and it stays.
  if (unreadable(it->second)) return std::optional<Bytes>{};
  if (expired(it->second, now_ms)) {
    if (auto r = remove_item(kind, id); !r) return std::unexpected(std::move(r.error()));
    return std::optional<Bytes>{};
  }
  SealedOpen opened = open_sealed_file(cipher_, item_path(kind, id), kKeptMagic, kept_associated_data(kind, id));
  switch (opened.outcome) {
    case SealedOpen::Outcome::Plaintext: return std::optional<Bytes>(std::move(opened.plaintext));
    // The entry stays: a failed read may pass, and it does not show that the item is lost.
    case SealedOpen::Outcome::IoError: return io_fail(std::move(opened.error));
    case SealedOpen::Outcome::Missing: {
      // The file is gone, so the entry is dropped to keep it out of lists and the budget.
      index_.entries.erase(it);
      if (auto saved = save_index(); !saved) return std::unexpected(std::move(saved.error()));
      return std::optional<Bytes>{};
    }
    case SealedOpen::Outcome::Damaged: {
      // Damaged only where this key is the one it was sealed with; an
      // unsettled entry stays until its neighbours tell.
      if (it->second.key_id != key_id_) return std::optional<Bytes>{};
      if (auto r = remove_item(kind, id); !r) return std::unexpected(std::move(r.error()));
      return std::optional<Bytes>{};
    }
  }
  return std::optional<Bytes>{};
}

KeptResult<void> KeptStore::remove(KeptKind kind, std::string_view id) {
  if (!is_valid_item_id(id)) return std::unexpected(KeptStoreError::invalid_id());
  return remove_item(kind, id);
}

// Other keys' items are listed too, so a listed item may still give nothing from get. Sorting
// comes before the cut, so the limit keeps the newest; equal times are ordered by id.
KeptResult<std::vector<Meta>> KeptStore::list(KeptKind kind, std::uint64_t now_ms, std::size_t limit) {
  if (auto purged = purge_expired(now_ms); !purged) return std::unexpected(std::move(purged.error()));
  std::vector<Meta> out;
  for (const auto& [key, meta] : index_.entries) {
    if (meta.kind == kind) out.push_back(meta);
  }
  std::sort(out.begin(), out.end(), [](const Meta& a, const Meta& b) {
    if (a.kept_at_ms != b.kept_at_ms) return a.kept_at_ms > b.kept_at_ms;
    return a.id < b.id;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

KeptResult<bool> KeptStore::set_pinned(KeptKind kind, std::string_view id, bool pinned, std::uint64_t now_ms) {
  if (!is_valid_item_id(id)) return std::unexpected(KeptStoreError::invalid_id());
  // Purging first means an expired item cannot be rescued by pinning it: the lookup below finds
  // nothing and the result is false.
  if (auto purged = purge_expired(now_ms); !purged) return std::unexpected(std::move(purged.error()));
  auto it = index_.entries.find(kept_item_key(kind, id));
  if (it == index_.entries.end()) return false;
  // The index is written only if the pin changes. Unpinning an item already past its age succeeds,
  // and the next purge may take it.
  if (it->second.pinned != pinned) {
    it->second.pinned = pinned;
    if (auto saved = save_index(); !saved) return std::unexpected(std::move(saved.error()));
  }
  return true;
}

// Counts the index entries, not the extra files a set-aside index named.
KeptResult<std::size_t> KeptStore::clear() {
  const std::size_t count = index_.entries.size();
  for (const auto& [key, meta] : index_.entries) {
    if (auto r = remove_file_if_present(item_path(meta.kind, meta.id)); !r) return io_fail(std::move(r.error()));
  }
  // Everything goes, the items a set-aside index named included.
  if (auto r = remove_file_if_present(dir_ / kDamagedIndexName); !r) return io_fail(std::move(r.error()));
  index_.entries.clear();
  // With the index empty and the set-aside one gone, this sweep takes every remaining sealed file.
  // Before those two steps it would spare them.
  if (auto swept = sweep_orphans(); !swept) return std::unexpected(std::move(swept.error()));
  if (auto saved = save_index(); !saved) return std::unexpected(std::move(saved.error()));
  return count;
}

}  // namespace bv::kept_conversations
