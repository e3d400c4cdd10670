#pragma once
// The kept-item store of one workspace folder: kept conversations,
// screenshots and notes, each sealed in "<sha256 of kind:id>.bkc", listed in
// "index.json". A byte limit per kind (eviction: unpinned before pinned,
// oldest first, then by id) and an age limit for unpinned items.
//
// The caller hands in the folder, the 32-byte key and every clock reading, and
// gives the store to one operation at a time; it has no lock of its own.
// An "index.json" that cannot be read is kept as "index.json.damaged" and the
// store opens empty; while that file is there, no sealed file is taken for
// unnamed, so the index can still be restored by hand.
//
// Each entry keeps the fingerprint of the key its item was sealed with
// (store_key_id). An item sealed with another key than the store's (its key
// went from the secure storage and a new one was made, or another was put in
// its place) is unreadable, never damaged: it stays as it is, `get` answers
// none without opening it, it neither counts toward nor is evicted by its
// kind's limit, it does not expire, and only remove_unreadable, remove and
// clear take it away; once its key is back it reads again. Only an item of
// the store's own key that fails to open is damaged and removed. Entries kept
// before fingerprints were are settled at opening by their neighbours: the
// smallest are tried, and when one opens they were all sealed with this key;
// when the first few all fail and none opens, the key is another.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kept-conversations/kept_index.hpp"
#include "kept-conversations/sealed_file.hpp"

namespace bv::kept_conversations {

inline constexpr std::string_view kIndexFileName = "index.json";
inline constexpr std::string_view kIndexPartialName = "index.json.partial";
inline constexpr std::string_view kDamagedIndexName = "index.json.damaged";

struct KeptStoreError {
  enum class Kind : std::uint8_t { TooLarge, Io, Seal, InvalidId };
  Kind kind = Kind::Io;
  std::uint64_t sealed_bytes = 0;  // TooLarge
  std::uint64_t limit = 0;         // TooLarge
  std::string io;                  // Io: the system's text

  static KeptStoreError too_large(std::uint64_t sealed, std::uint64_t limit) {
    return {Kind::TooLarge, sealed, limit, {}};
  }
  static KeptStoreError io_error(std::string text) { return {Kind::Io, 0, 0, std::move(text)}; }
  static KeptStoreError seal() { return {Kind::Seal, 0, 0, {}}; }
  static KeptStoreError invalid_id() { return {Kind::InvalidId, 0, 0, {}}; }

  // The text the service passes on.
  std::string message() const;
};

template <class T>
using KeptResult = std::expected<T, KeptStoreError>;

class KeptStore {
 public:
  // Seals and writes the item (replacing one of the same key, whose pin it
  // keeps), evicts over the kind's limit and saves the index. Gives the
  // evicted ids of that kind in eviction order.
  KeptResult<std::vector<std::string>> keep(KeptKind kind, std::string_view id, std::uint32_t turns,
                                            std::uint64_t kept_at_ms, std::span<const std::uint8_t> bytes);
  // None for an item not stored, expired, missing or damaged (the last three
  // are removed on the way).
  KeptResult<std::optional<Bytes>> get(KeptKind kind, std::string_view id, std::uint64_t now_ms);
  KeptResult<void> remove(KeptKind kind, std::string_view id);
  // Purges expired items, then the entries of one kind: newest first, equal
  // times by id bytes, at most `limit`.
  KeptResult<std::vector<Meta>> list(KeptKind kind, std::uint64_t now_ms, std::size_t limit);
  // Purges expired items, then sets the flag; false when the item is not stored.
  KeptResult<bool> set_pinned(KeptKind kind, std::string_view id, bool pinned, std::uint64_t now_ms);
  // Removes every item (and a kept damaged index); gives the number of entries.
  KeptResult<std::size_t> clear();
  // Whether the entry's item was sealed with another key than the store's.
  bool unreadable(const Meta& meta) const;
  // The number of such items of one kind.
  std::size_t unreadable_count(KeptKind kind) const;
  // Removes them, as the user asked; gives how many went.
  KeptResult<std::size_t> remove_unreadable(KeptKind kind);
  // The fingerprint of the key the store was opened with.
  const std::string& key_id() const { return key_id_; }
  // The cipher of that key, for what else of the workspace is checked against it.
  const SealCipher& cipher() const { return cipher_; }

  const Index& index() const { return index_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path item_path(KeptKind kind, std::string_view id) const;

 private:
  friend KeptResult<KeptStore> open_kept_store(const std::filesystem::path& dir, std::span<const std::uint8_t> key);
  KeptStore(std::filesystem::path dir, SealCipher cipher, std::string key_id)
      : dir_(std::move(dir)), cipher_(std::move(cipher)), key_id_(std::move(key_id)) {}

  bool expired(const Meta& meta, std::uint64_t now_ms) const;
  KeptResult<std::size_t> purge_expired(std::uint64_t now_ms);
  KeptResult<std::vector<std::string>> evict_over_budget(KeptKind kind, std::uint64_t limit, std::string_view kept_id);
  KeptResult<void> sweep_orphans();
  KeptResult<void> save_index();
  KeptResult<void> remove_item(KeptKind kind, std::string_view id);
  void settle_unmarked();

  std::filesystem::path dir_;
  SealCipher cipher_;
  std::string key_id_;
  // Entries without a fingerprint whose neighbours showed another key.
  bool unmarked_other_ = false;
  Index index_;
};

// Creates the folder (0700), builds the cipher (a refused key is Seal), loads
// "index.json" and sweeps leftover temporary and unnamed sealed files.
KeptResult<KeptStore> open_kept_store(const std::filesystem::path& dir, std::span<const std::uint8_t> key);

}  // namespace bv::kept_conversations
