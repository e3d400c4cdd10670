#pragma once
// What a workspace's new items may be sealed under. Its notes, kept
// conversations and live session records are sealed under the key in the
// workspace's slot of the secret store. When that key went missing and a new
// one was made in its place, the old one may come back (a keyring restored)
// and take the slot again: whatever was sealed meanwhile would not open any
// more. So while any item of the workspace is sealed under another key than
// the slot's, nothing new is sealed; the refusal says why and what to do.
// The items themselves tell it: a kept item's index entry keeps the
// fingerprint of its key, and a record of an earlier run that the slot's key
// does not open was sealed under another (no fingerprint is kept in a record;
// a damaged one cannot be told apart, and is kept as well). It holds until
// the old key is back (they open again) or the user removes them: the
// refusal's sentence names that way out, and "remove what can't be opened"
// takes every kind at once (SessionCheckpoints::remove_sealed_elsewhere).
// A workspace that holds nothing of its old key tells it by the fingerprint
// its kept-item folder keeps of the key it was begun with ("key.id"): while
// the slot holds another, new items are refused too, until the old key is
// back or the user removes what can't be opened, which takes the slot's key
// as the workspace's own.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "kept-conversations/kept_store.hpp"

namespace bv::private_stores {

// The refusal's text begins with this code, then the sentence the user reads.
inline constexpr std::string_view kKeyChangedCode = "key_changed: ";

// What is sealed under another key, the first of these that is: it names the
// refusal's reason and what the user can do.
// Key: nothing is, but the slot's key is not the one the workspace was begun with.
enum class SealedElsewhere : std::uint8_t { Nothing, Notes, Conversations, Screenshots, Records, Key };

// The kept items of the open store sealed under another key than its own.
SealedElsewhere kept_sealed_elsewhere(const kept_conversations::KeptStore& store);

inline constexpr std::string_view kStoreKeyIdFileName = "key.id";
// Keeps the fingerprint of the workspace's key beside its items where none is
// kept yet and it holds any: the key they were sealed with (another than the
// store's where any is, none while they cannot tell). An empty store keeps
// none, so a key made in a missing one's place is never taken for it, unless
// `holds_record`: a live session record of the workspace was just sealed
// under the store's key, its first item may be that. A failed write is tried
// again at the next opening or item.
void note_store_key(const kept_conversations::KeptStore& store, bool holds_record = false);
// Whether the fingerprint kept names another key than the store's.
bool store_key_replaced(const kept_conversations::KeptStore& store);
// The store's key becomes the workspace's own, as the user asked.
Result<void> take_store_key(const kept_conversations::KeptStore& store);

// How many of a workspace's items of each kind can't be opened with its
// slot's key.
struct SealedElsewhereCount {
  std::uint64_t notes = 0;
  std::uint64_t conversations = 0;
  std::uint64_t screenshots = 0;
  std::uint64_t records = 0;
  bool operator==(const SealedElsewhereCount&) const = default;
};

// "key_changed: " and the sentence; empty for Nothing.
std::string key_changed_text(SealedElsewhere what);

}  // namespace bv::private_stores
