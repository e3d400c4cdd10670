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

KeptIndex kept_index_or_empty(std::string_view bytes) { return parse_kept_index(bytes).value_or(KeptIndex{}); }

OriginalsIndex originals_index_or_empty(std::string_view bytes) {
  return parse_originals_index(bytes).value_or(OriginalsIndex{});
}

}  // namespace bv::records
