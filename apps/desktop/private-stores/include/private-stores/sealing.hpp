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
#include <cstdint>
#include <string>
#include <string_view>

#include "kept-conversations/kept_store.hpp"

namespace bv::private_stores {

// The refusal's text begins with this code, then the sentence the user reads.
inline constexpr std::string_view kKeyChangedCode = "key_changed: ";

// What is sealed under another key, the first of these that is: it names the
// refusal's reason and what the user can do.
enum class SealedElsewhere : std::uint8_t { Nothing, Notes, Conversations, Screenshots, Records };

// The kept items of the open store sealed under another key than its own.
SealedElsewhere kept_sealed_elsewhere(const kept_conversations::KeptStore& store);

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
