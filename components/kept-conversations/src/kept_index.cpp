/*
 * Converts the index of kept items to and from JSON and holds the rules for each kind: its name,
 * size limit and age limit. parse_kept_index reads the document and hands each entry to
 * decode_meta, and the first bad entry fails the whole index. serialize writes the same members
 * back, so the two must change together. The item key built here also feeds file names and
 * associated data in the store.
 */
#include "kept-conversations/kept_index.hpp"

#include <array>

#include "kept-conversations/index_json.hpp"

namespace bv::kept_conversations {
namespace {

// The three tables are indexed by the number of the KeptKind value: their order must follow the
// enum, and a new kind needs an entry in each.
constexpr std::array<std::string_view, 3> kKindNames{"conversation", "screenshot", "note"};
// In sealed bytes: 64 MiB, 300 MiB and 16 MiB.
constexpr std::array<std::uint64_t, 3> kSizeLimits{67108864, 314572800, 16777216};
constexpr std::uint64_t kDayMs = 86'400'000;
// 90 days are 7,776,000,000 ms, more than 32 bits hold, hence the 64-bit type.
constexpr std::array<std::uint64_t, 3> kAgeLimits{90 * kDayMs, 30 * kDayMs, 90 * kDayMs};

constexpr std::size_t index_of(KeptKind kind) { return static_cast<std::size_t>(kind); }

using index_json::Doc;

// The first five members are dereferenced without a null test, so record_members has to refuse a
// record that lacks one. Only pinned may be absent, and it then counts as false.
Result<Meta> decode_meta(const Doc& v) {
  static constexpr std::array<std::string_view, 6> kNames{"kind", "id", "kept_at_ms", "turns", "stored_bytes",
                                                          "pinned"};
  auto m = index_json::record_members(v, kNames, 5);
  if (!m) return fail(std::move(m.error()));
  const auto& f = *m;
  auto kind = index_json::enum_value(*f[0], kKindNames.data(), kKindNames.size());
  if (!kind) return fail(std::move(kind.error()));
  auto id = index_json::string_value(*f[1]);
  if (!id) return fail(std::move(id.error()));
  auto kept_at = index_json::u64_value(*f[2]);
  if (!kept_at) return fail(std::move(kept_at.error()));
  auto turns = index_json::u32_value(*f[3]);
  if (!turns) return fail(std::move(turns.error()));
  auto stored = index_json::u64_value(*f[4]);
  if (!stored) return fail(std::move(stored.error()));
  bool pinned = false;
  if (f[5] != nullptr) {
    auto p = index_json::bool_value(*f[5]);
    if (!p) return fail(std::move(p.error()));
    pinned = *p;
  }
  // Named only: the array form stays the six members it always was.
  std::string key_id;
  if (v.is_object()) {
    const Doc* named = nullptr;
    for (const auto& [key, value] : v.get_ref<const Doc::object_t&>()) {
      if (key != "key_id") continue;
      if (named != nullptr) return fail("duplicate field `key_id`");
      named = &value;
    }
    // Without the member key_id stays empty, which the store takes as an entry whose key is not
    // yet known.
    if (named != nullptr) {
      auto k = index_json::string_value(*named);
      if (!k) return fail(std::move(k.error()));
      key_id = std::move(*k);
    }
  }
  return Meta{static_cast<KeptKind>(*kind), std::move(*id), *kept_at, *turns, *stored, pinned, std::move(key_id)};
}

}  // namespace

std::string_view kind_name(KeptKind kind) { return kKindNames.at(index_of(kind)); }

std::optional<KeptKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<KeptKind>(i);
  }
  return std::nullopt;
}

std::uint64_t kind_size_limit(KeptKind kind) { return kSizeLimits.at(index_of(kind)); }

std::uint64_t kind_age_limit_ms(KeptKind kind) { return kAgeLimits.at(index_of(kind)); }

// One to 64 ASCII letters, digits, hyphens or underscores. A colon is not allowed, so the item key
// has exactly one, between kind and id.
bool is_valid_item_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// For a note with id a1 this gives note:a1. Stored files are named and authenticated by this text:
// another format would leave them unreachable.
std::string kept_item_key(KeptKind kind, std::string_view id) {
  std::string key(kind_name(kind));
  key += ':';
  key += id;
  return key;
}

// An empty index becomes {"entries":{}}. An empty key_id is left out, so an unmarked entry reads
// back as unmarked.
std::string Index::serialize() const {
  Doc list = Doc::object();
  for (const auto& [key, meta] : entries) {
    Doc e = Doc::object();
    index_json::append_member(e, "kind", std::string(kind_name(meta.kind)));
    index_json::append_member(e, "id", meta.id);
    index_json::append_member(e, "kept_at_ms", meta.kept_at_ms);
    index_json::append_member(e, "turns", meta.turns);
    index_json::append_member(e, "stored_bytes", meta.stored_bytes);
    index_json::append_member(e, "pinned", meta.pinned);
    if (!meta.key_id.empty()) index_json::append_member(e, "key_id", meta.key_id);
    index_json::append_member(list, key, std::move(e));
  }
  Doc doc = Doc::object();
  index_json::append_member(doc, "entries", std::move(list));
  return index_json::write(doc);
}

Result<Index> parse_kept_index(std::string_view bytes) {
  auto doc = index_json::parse(bytes);
  if (!doc) return fail(std::move(doc.error()));
  static constexpr std::array<std::string_view, 1> kNames{"entries"};
  auto m = index_json::record_members(*doc, kNames, 1);
  if (!m) return fail(std::move(m.error()));
  Index index;
  auto walked = index_json::each_member(*(*m)[0], [&](const std::string& name, const Doc& value) -> Result<void> {
    auto meta = decode_meta(value);
    if (!meta) return fail(std::move(meta.error()));
    // Should a name come twice, the later entry replaces the earlier one.
    index.entries.insert_or_assign(name, std::move(*meta));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return index;
}

}  // namespace bv::kept_conversations
