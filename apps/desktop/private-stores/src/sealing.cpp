/*
 * Remembers, in a small file inside each kept store, the fingerprint of the key its items are
 * sealed with, and tells when the store's present key is another one. The fingerprint is first
 * written once something is sealed, later compared with the present key, and overwritten only when
 * the new key is taken on. Unreadable items are reported apart from that, by kind, and either
 * finding can be turned into text for the user.
 */
#include "private-stores/sealing.hpp"

#include <algorithm>
#include <system_error>

#include "base/atomic_file.hpp"

namespace bv::private_stores {

namespace fs = std::filesystem;
using kept_conversations::KeptKind;

namespace {

constexpr std::size_t kKeyIdFileLimit = 256;

// The kept fingerprint; none where there is none, or it is no fingerprint.
std::optional<std::string> kept_key_id(const kept_conversations::KeptStore& store) {
  const fs::path file = store.dir() / std::string(kStoreKeyIdFileName);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto text = read_file(file, kKeyIdFileLimit);
  // Only lower-case hex of 1 to 128 characters counts, so even a trailing newline makes the file
  // read as none and lets note_store_key write it anew.
  if (!text || text->empty() || text->size() > 128 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return *text;
}

}  // namespace

// A fingerprint already kept stays, even if it differs: overwriting it here would hide the
// replaced key. A failed write leaves none, so the next call tries again.
void note_store_key(const kept_conversations::KeptStore& store, bool holds_record) {
  const auto& entries = store.index().entries;
  if ((entries.empty() && !holds_record) || kept_key_id(store)) return;
  std::string id = store.key_id();
  for (const auto& [key, meta] : entries) {
    if (!store.unreadable(meta)) continue;
    // An unreadable item that doesn't name its key leaves the store's former key unknown; noting
    // the present one would pass it off as the original.
    if (meta.key_id.empty()) return;
    // With present key "ab12" and an unreadable note sealed under "cd34", "cd34" is written, and
    // store_key_replaced then answers true.
    id = meta.key_id;
    break;
  }
  (void)write_file_atomic(store.dir() / std::string(kStoreKeyIdFileName), id);
}

bool store_key_replaced(const kept_conversations::KeptStore& store) {
  const auto kept = kept_key_id(store);
  // Without a kept fingerprint there is nothing to compare, which counts as not replaced.
  return kept && *kept != store.key_id();
}

Result<void> take_store_key(const kept_conversations::KeptStore& store) {
  if (!store_key_replaced(store)) return {};
  return write_file_atomic(store.dir() / std::string(kStoreKeyIdFileName), store.key_id());
}

SealedElsewhere kept_sealed_elsewhere(const kept_conversations::KeptStore& store) {
  // The first kind found wins: with both notes and screenshots unreadable, only the notes are
  // named.
  if (store.unreadable_count(KeptKind::Note) > 0) return SealedElsewhere::Notes;
  if (store.unreadable_count(KeptKind::Conversation) > 0) return SealedElsewhere::Conversations;
  if (store.unreadable_count(KeptKind::Screenshot) > 0) return SealedElsewhere::Screenshots;
  return SealedElsewhere::Nothing;
}

std::string key_changed_text(SealedElsewhere what) {
  std::string_view sentence;
  switch (what) {
    // Returns before the code is put in front, so nothing wrong gives a wholly empty text.
    case SealedElsewhere::Nothing: return {};
    case SealedElsewhere::Notes:
      sentence =
          "This computer's keyring no longer holds the key your notes were sealed with. Restore the keyring, or "
          "remove the notes that can't be opened.";
      break;
    case SealedElsewhere::Conversations:
      sentence =
          "This computer's keyring no longer holds the key your kept conversations were sealed with. Restore the "
          "keyring, or remove what can't be opened.";
      break;
    case SealedElsewhere::Screenshots:
      sentence =
          "This computer's keyring no longer holds the key your kept screenshots were sealed with. Restore the "
          "keyring, or remove what can't be opened.";
      break;
    case SealedElsewhere::Records:
      sentence =
          "This computer's keyring no longer holds the key a session that ended unexpectedly was kept with. "
          "Restore the keyring to keep that session in History, or remove what can't be opened.";
      break;
    case SealedElsewhere::Key:
      sentence =
          "This computer's keyring no longer holds the key this workspace's notes and conversations are sealed "
          "with, and what is sealed now would be lost once it is back. Restore the keyring, or remove what can't "
          "be opened to go on with a new key.";
      break;
  }
  return std::string(kKeyChangedCode) + std::string(sentence);
}

}  // namespace bv::private_stores
