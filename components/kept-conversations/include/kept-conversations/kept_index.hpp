#pragma once
// The kinds of kept items, the id rule and the kept store's "index.json":
// {"entries":{"<kind>:<id>":{"kind":..,"id":..,"kept_at_ms":..,"turns":..,
// "stored_bytes":..,"pinned":..,"key_id":..},...}}, compact, entries in byte
// order of their keys. Reading is strict (see index_json.hpp); a missing
// "pinned" is false, a missing "key_id" (an entry an earlier version kept,
// or one given in the array form) is not known, and an entry name given
// twice keeps the later entry.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace bv::kept_conversations {

enum class KeptKind : std::uint8_t { Conversation, Screenshot, Note };

std::string_view kind_name(KeptKind kind);
std::optional<KeptKind> kind_from_name(std::string_view name);

// Both the largest stored size of one item and of all items of the kind.
std::uint64_t kind_size_limit(KeptKind kind);
// Unpinned items older than this are purged.
std::uint64_t kind_age_limit_ms(KeptKind kind);

// 1 to 64 ASCII letters, digits, '-' and '_'.
bool is_valid_item_id(std::string_view id);

// The member name of an item in the index and the text its file is named
// from: "note:abc".
std::string kept_item_key(KeptKind kind, std::string_view id);

struct Meta {
  KeptKind kind = KeptKind::Conversation;
  std::string id;
  std::uint64_t kept_at_ms = 0;
  std::uint32_t turns = 0;
  std::uint64_t stored_bytes = 0;
  bool pinned = false;
  // The fingerprint of the store key the item was sealed with (store_key_id);
  // empty when not known.
  std::string key_id{};
  bool operator==(const Meta&) const = default;
};

struct Index {
  // By item key. The key read from a file is used as it stands, not rebuilt.
  std::map<std::string, Meta> entries;
  std::string serialize() const;
};

Result<Index> parse_kept_index(std::string_view bytes);

}  // namespace bv::kept_conversations
