#pragma once
// The kept conversations and notes, and the cached originals, of every
// workspace: one shared value with two locks, each guarding one slot that
// holds the store of the workspace last used through it. Each operation checks
// its ids, answers a workspace that never stored anything without touching the
// secret store, takes its lock for the rest of its work (the store-key request
// and any unlock prompt included), opens the workspace's store under its key
// when the slot holds another, and runs one store call.
//
// Without a secret store nothing can be sealed, so every operation answers its
// empty result instead of an error. Operations block; call them from the
// blocking pool or a command's own thread, never from the event loop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "dispatch/dispatch.hpp"
#include "keychain/originals_key_store.hpp"
#include "kept-conversations/kept_store.hpp"
#include "originals-cache/originals_cache.hpp"
#include "private-stores/data_folder.hpp"
#include "private-stores/disks.hpp"
#include "private-stores/sealing.hpp"
#include "private-stores/session_checkpoints.hpp"
#include "records/results.hpp"

namespace bv::private_stores {

inline constexpr std::string_view kNotAnId = "not an id";
inline constexpr std::string_view kKeptLockPoisoned = "kept conversations lock poisoned";
inline constexpr std::string_view kOriginalsLockPoisoned = "originals lock poisoned";
inline constexpr std::string_view kOriginalsFolderName = "originals";
inline constexpr std::string_view kKeptFolderName = "kept-conversations";
// The text a raw-body command answers to a JSON body (the command's Raw parameter).
inline constexpr std::string_view kExpectedFileBytes = "expected the file's bytes";
inline constexpr std::string_view kUploadMismatch = "the file does not match the one uploaded";
// Followed by the system's text.
inline constexpr std::string_view kOriginalsReadFailure = "could not read the cached originals: ";

inline constexpr std::size_t kKeptListLimit = 10;
// The notes of one page of the note list.
inline constexpr std::size_t kNoteListLimit = 200;
// What a note list's cursor that is not one answers.
inline constexpr std::string_view kNoteCursorText = "after is '<keptAtMs>|<id>'";

// Each id, in the order given: 1 to 64 ASCII letters, digits, '-' and '_'.
// The first that fails ends the check with "not an id".
Result<void> check_ids(std::initializer_list<std::string_view> ids);

// "key_denied: " and the store's message for a refused key; the display text otherwise.
std::string key_error_text(const keychain::SecureStoreError& error);

// Wall-clock milliseconds since the Unix epoch, rounded down; 0 before it.
std::uint64_t now_ms(const Clock& clock);

// The store of one workspace, while a slot holds it.
template <class Store>
struct StoreSlot {
  std::string workspace;
  std::optional<Store> store;
};

class OriginalsState;

// The kept half: conversations and notes under the kept root, one folder per
// workspace. A new item is refused while the workspace holds items sealed
// under another key (sealing.hpp): its kept items, or the live session
// records under the records root or in their fallback folder.
class KeptState {
 public:
  KeptState(std::shared_ptr<keychain::OriginalsKeyStore> keys, std::filesystem::path kept_root,
            std::filesystem::path records_root, const Clock& clock = system_clock());

  // True when kept; false without a secret store. A second put of the same id replaces it.
  Result<bool> put_item(std::string_view workspace, std::string_view id, std::uint32_t turns,
                        std::string_view conversation);
  Result<std::optional<kept_conversations::Bytes>> get_item(std::string_view workspace, std::string_view id);
  // The 10 newest, newest first, equal times by id.
  Result<std::vector<records::KeptConversationSummary>> list_items(std::string_view workspace);
  Result<void> remove_item(std::string_view workspace, std::string_view id);
  // The number of items removed, every kind together.
  Result<std::uint64_t> remove_all(std::string_view workspace);
  Result<bool> put_note(std::string_view workspace, std::string_view id, std::string_view note);
  // One page of the notes with their text, newest first, equal times by id:
  // up to 200 from the first, or from the one after `after` ("<keptAtMs>|<id>",
  // the last note of the page before, whether or not it is still stored). A
  // note that is gone or not UTF-8 is left out and the page filled from the
  // next ones, so only the last page is shorter than 200.
  Result<std::vector<records::NoteSummary>> list_notes(std::string_view workspace,
                                                       const std::optional<std::string>& after = std::nullopt);
  // True when the note is stored (also when the flag already had that value).
  Result<bool> pin_note(std::string_view workspace, std::string_view id, bool pinned);
  Result<void> remove_note(std::string_view workspace, std::string_view id);
  // The notes sealed with a store key this computer's secure storage no
  // longer holds: kept as they are, left out of the list, read again once
  // their key is back. Their number, and their removal when the user asks.
  Result<std::uint64_t> unreadable_notes(std::string_view workspace);
  Result<std::uint64_t> remove_unreadable_notes(std::string_view workspace);
  // Which of the workspace's kept items are sealed under another key than
  // its slot's (Nothing for a workspace that never kept any, or without a
  // secret store).
  Result<SealedElsewhere> sealed_elsewhere(std::string_view workspace);
  // How many of each kind, and their removal when the user asks (how many
  // went). The records are not the kept store's: `records` stays 0.
  Result<SealedElsewhereCount> count_sealed_elsewhere(std::string_view workspace);
  Result<SealedElsewhereCount> remove_sealed_elsewhere(std::string_view workspace);
  // A live session record of the workspace was sealed under its slot's key:
  // the key's fingerprint is kept beside its items where none is yet, as
  // for its first item, so a key made later in its place is told apart.
  Result<void> note_record_sealed(std::string_view workspace);

  const std::filesystem::path& root() const { return root_; }

 private:
  friend class OriginalsState;
  friend Result<void> wipe_kept_and_originals(OriginalsState& state);
  using Slot = StoreSlot<kept_conversations::KeptStore>;
  template <class T, class Call>
  Result<T> run(std::string_view workspace, bool folder_check, T empty, Call&& call);
  Result<bool> keep(kept_conversations::KeptKind kind, std::string_view workspace, std::string_view id,
                    std::uint32_t turns, std::string_view text);
  Result<void> remove(kept_conversations::KeptKind kind, std::string_view workspace, std::string_view id);

  std::shared_ptr<keychain::OriginalsKeyStore> keys_;
  std::filesystem::path root_;
  std::filesystem::path records_root_;
  // The records' copies where the data folder refused them (none: empty).
  std::filesystem::path records_fallback_;
  const Clock* clock_;
  std::shared_ptr<const DataFolderPresence> presence_;
  Guarded<Slot> slot_{"kept conversations"};
};

// The conversation's text: the empty text when there is none or it is not UTF-8.
Result<std::string> run_kept_get(KeptState& kept, std::string_view workspace, std::string_view id);

// The mounted disks the upload budget is taken from, asked on every upload.
using DiskLister = std::function<std::vector<Disk>()>;

// Both services and what they share. Nothing is opened or created on disk
// until an operation needs it.
class OriginalsState {
 public:
  // The kept root is "kept-conversations" inside the originals root; the
  // live session records are in "live-checkpoints" beside it.
  OriginalsState(std::shared_ptr<keychain::OriginalsKeyStore> keys, std::filesystem::path originals_root,
                 const Clock& clock = system_clock(), DiskLister disks = system_disks);

  KeptState kept;

  // The document's bytes; none when it is not cached (or without a secret store).
  Result<kept_conversations::Bytes> get(std::string_view workspace, std::string_view document);
  // The requested ids that are cached, in the requested order, repeats kept.
  Result<std::vector<std::string>> cached(std::string_view workspace, const std::vector<std::string>& documents);
  // True; also true for an unpin of a workspace with no cache; false without a secret store.
  Result<bool> pin(std::string_view workspace, std::string_view knowledge_base, bool pinned);
  // The pinned knowledge bases in byte order.
  Result<std::vector<std::string>> pinned(std::string_view workspace);
  // The number of documents removed.
  Result<std::uint64_t> forget_base(std::string_view workspace, std::string_view knowledge_base);
  // The bytes of the workspace's cache folder, without the lock or the secret store.
  Result<std::uint64_t> cached_bytes(std::string_view workspace);
  // The upload ("originals_put"): the document is the request's body, its
  // details are in the request's headers.
  Result<records::OriginalPutResult> put(const dispatch::RawRequest& request);

  const std::filesystem::path& originals_root() const { return originals_root_; }
  keychain::OriginalsKeyStore& keys() const { return *keys_; }
  // Both halves ask it before every call: nothing is opened or made in a
  // data folder that is gone, which would make it again around one item.
  void watch_data_folder(std::shared_ptr<const DataFolderPresence> presence) {
    presence_ = presence;
    kept.presence_ = std::move(presence);
  }
  // The records' fallback folder (fallback_records_folder): a copy there
  // sealed under another key holds new items back as a record does.
  void records_fallback(std::filesystem::path folder) { kept.records_fallback_ = std::move(folder); }

 private:
  friend Result<void> wipe_kept_and_originals(OriginalsState& state);
  using Slot = StoreSlot<originals_cache::OriginalsCache>;
  template <class T, class Call>
  Result<T> run(std::string_view workspace, bool folder_check, T empty, Call&& call);

  std::shared_ptr<keychain::OriginalsKeyStore> keys_;
  std::filesystem::path originals_root_;
  const Clock* clock_;
  DiskLister disks_;
  std::shared_ptr<const DataFolderPresence> presence_;
  Guarded<Slot> slot_{"originals"};
};

// What an upload's headers say. A header counts only when every byte is
// visible ASCII or a tab.
struct UploadHeaders {
  std::string workspace;
  std::string document;
  std::string knowledge_base;
  std::optional<std::string> sha256;
  std::uint64_t bytes = 0;
};
Result<UploadHeaders> read_upload_headers(const webview_shell::Headers& headers);
// An optional '+' and one or more decimal digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_size(std::string_view text);
// The body has the declared length and, when one is given, the digest (any case).
bool upload_matches(const UploadHeaders& headers, std::span<const std::uint8_t> body);

// Deletes the kept items of every workspace, then the cached originals, with
// the store key of each workspace folder found; never holds both locks.
Result<void> wipe_kept_and_originals(OriginalsState& state);
// The bytes below the originals root (kept items included), without a lock.
Result<std::uint64_t> originals_folder_bytes(const OriginalsState& state);

}  // namespace bv::private_stores
