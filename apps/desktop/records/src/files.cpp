#include "records/files.hpp"

#include "records/writer.hpp"

namespace bv::records {
namespace {

constexpr auto kRefuse = Duplicates::Refuse;

template <class T>
Result<T> parse_as(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(std::move(doc.error()));
  return decode<T>(*doc);
}

}  // namespace

Result<PlatformLine> Decode<PlatformLine>::from(const Json& v) {
  return decode_record(v, "PlatformLine", kRefuse, field("id", &PlatformLine::id),
                       field("platform", &PlatformLine::platform), field("arch", &PlatformLine::arch),
                       field("status", &PlatformLine::status), defaulted("minVersion", &PlatformLine::min_version));
}

Result<PlatformsFile> Decode<PlatformsFile>::from(const Json& v) {
  return decode_record(v, "PlatformsFile", kRefuse, field("lines", &PlatformsFile::lines));
}

Result<Prefs> Decode<Prefs>::from(const Json& v) {
  return decode_record(v, "Prefs", kRefuse, defaulted("auto_install", &Prefs::auto_install));
}

Result<StagedMeta> Decode<StagedMeta>::from(const Json& v) {
  return decode_record(v, "StagedMeta", kRefuse, field("version", &StagedMeta::version),
                       field("signature", &StagedMeta::signature));
}

Result<KeptMeta> Decode<KeptMeta>::from(const Json& v) {
  return decode_record(v, "Meta", kRefuse, field("kind", &KeptMeta::kind), field("id", &KeptMeta::id),
                       field("kept_at_ms", &KeptMeta::kept_at_ms), field("turns", &KeptMeta::turns),
                       field("stored_bytes", &KeptMeta::stored_bytes), defaulted("pinned", &KeptMeta::pinned));
}

Result<KeptIndex> Decode<KeptIndex>::from(const Json& v) {
  return decode_record(v, "Index", kRefuse, field("entries", &KeptIndex::entries));
}

Result<OriginalsEntry> Decode<OriginalsEntry>::from(const Json& v) {
  return decode_record(v, "Entry", kRefuse, field("knowledge_base_id", &OriginalsEntry::knowledge_base_id),
                       field("bytes", &OriginalsEntry::bytes), field("stored_bytes", &OriginalsEntry::stored_bytes),
                       field("last_opened_ms", &OriginalsEntry::last_opened_ms));
}

Result<OriginalsIndex> Decode<OriginalsIndex>::from(const Json& v) {
  return decode_record(v, "Index", kRefuse, field("entries", &OriginalsIndex::entries),
                       defaulted("pinned", &OriginalsIndex::pinned));
}

Result<PlatformsFile> parse_platforms_file(std::string_view text) { return parse_as<PlatformsFile>(text); }

std::vector<PlatformLine> platform_lines_or_empty(std::string_view text) {
  auto file = parse_platforms_file(text);
  return file ? std::move(file->lines) : std::vector<PlatformLine>{};
}

std::string Prefs::serialize() const {
  JsonWriter w;
  w.begin_object();
  field(w, "auto_install", auto_install);
  w.end_object();
  return w.take();
}

Result<Prefs> parse_prefs(std::string_view bytes) { return parse_as<Prefs>(bytes); }

Prefs prefs_or_default(std::string_view bytes) { return parse_prefs(bytes).value_or(Prefs{}); }

std::string StagedMeta::serialize() const {
  JsonWriter w;
  w.begin_object();
  field(w, "version", version);
  field(w, "signature", signature);
  w.end_object();
  return w.take();
}

Result<StagedMeta> parse_staged_meta(std::string_view bytes) { return parse_as<StagedMeta>(bytes); }

std::optional<StagedMeta> staged_meta_or_none(std::string_view bytes) {
  auto meta = parse_staged_meta(bytes);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

std::string kept_item_key(KeptKind kind, std::string_view id) {
  std::string key(wire_name(kind));
  key += ':';
  key += id;
  return key;
}

void write_json(JsonWriter& w, const KeptMeta& meta) {
  w.begin_object();
  field(w, "kind", meta.kind);
  field(w, "id", meta.id);
  field(w, "kept_at_ms", meta.kept_at_ms);
  field(w, "turns", meta.turns);
  field(w, "stored_bytes", meta.stored_bytes);
  field(w, "pinned", meta.pinned);
  w.end_object();
}

void write_json(JsonWriter& w, const OriginalsEntry& entry) {
  w.begin_object();
  field(w, "knowledge_base_id", entry.knowledge_base_id);
  field(w, "bytes", entry.bytes);
  field(w, "stored_bytes", entry.stored_bytes);
  field(w, "last_opened_ms", entry.last_opened_ms);
  w.end_object();
}

// Member names and pinned ids come out of std::map / std::set in byte order.
std::string KeptIndex::serialize() const {
  JsonWriter w;
  w.begin_object();
  field(w, "entries", entries);
  w.end_object();
  return w.take();
}

Result<KeptIndex> parse_kept_index(std::string_view bytes) { return parse_as<KeptIndex>(bytes); }

KeptIndex kept_index_or_empty(std::string_view bytes) { return parse_kept_index(bytes).value_or(KeptIndex{}); }

std::string OriginalsIndex::serialize() const {
  JsonWriter w;
  w.begin_object();
  field(w, "entries", entries);
  w.key("pinned");
  w.begin_array();
  for (const auto& id : pinned) w.string(id);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<OriginalsIndex> parse_originals_index(std::string_view bytes) { return parse_as<OriginalsIndex>(bytes); }

OriginalsIndex originals_index_or_empty(std::string_view bytes) {
  return parse_originals_index(bytes).value_or(OriginalsIndex{});
}

}  // namespace bv::records
