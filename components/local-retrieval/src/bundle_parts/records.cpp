#include "local-retrieval/bundle_parts/records.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "base/base64.hpp"
#include "bundle_parts/strict_json.hpp"

namespace bv::local_retrieval {

namespace {

using nlohmann::json;
namespace sj = strict_json;

constexpr sj::Field kPartEntryFields[] = {
    {"ordinal", &sj::kU32}, {"chunk_count", &sj::kU64}, {"bytes", &sj::kU64}, {"sha256", &sj::kString}};
constexpr sj::Node kPartEntry{sj::Kind::object, kPartEntryFields};
constexpr sj::Node kPartEntries{sj::Kind::array, {}, &kPartEntry};
constexpr sj::Field kManifestFields[] = {
    {"format", &sj::kU32},           {"knowledge_base_id", &sj::kString}, {"index_version", &sj::kU64},
    {"embedding_model_id", &sj::kString}, {"chunk_count", &sj::kU64},     {"parts", &kPartEntries},
    {"manifest_hash", &sj::kString}};
constexpr sj::Node kManifest{sj::Kind::object, kManifestFields};
constexpr sj::Field kSignedFields[] = {{"manifest", &kManifest}, {"signature_base64", &sj::kString}};
constexpr sj::Node kSigned{sj::Kind::object, kSignedFields};

constexpr sj::Field kCodeFields[] = {{"language", &sj::kString}, {"line_start", &sj::kU32}, {"line_end", &sj::kU32}};
constexpr sj::Node kCode{sj::Kind::object, kCodeFields};
constexpr sj::Field kChunkFields[] = {
    {"id", &sj::kString},
    {"relative_path", &sj::kString},
    {"ordinal", &sj::kI64},
    {"text", &sj::kString},
    {"context_header", &sj::kString},
    {"embedding_base64", &sj::kString},
    {"page", &sj::kU32, /*required=*/false, /*nullable=*/true},
    {"code", &kCode, /*required=*/false, /*nullable=*/true},
    {"read_with_cloud", &sj::kBoolean, /*required=*/false, /*nullable=*/false},
};
constexpr sj::Node kChunk{sj::Kind::object, kChunkFields};
constexpr sj::Node kChunks{sj::Kind::array, {}, &kChunk};
constexpr sj::Field kPartFields[] = {{"chunks", &kChunks}};
constexpr sj::Node kPart{sj::Kind::object, kPartFields};

// The values below were checked by the reader: every key is there unless it
// is optional, and of its type.
std::string take_string(json& j, const char* key) { return std::move(j.at(key).get_ref<std::string&>()); }

PartsManifest to_manifest(json& j) {
  PartsManifest m;
  m.format = j.at("format").get<std::uint32_t>();
  m.knowledge_base_id = take_string(j, "knowledge_base_id");
  m.index_version = j.at("index_version").get<std::uint64_t>();
  m.embedding_model_id = take_string(j, "embedding_model_id");
  m.chunk_count = j.at("chunk_count").get<std::uint64_t>();
  for (auto& e : j.at("parts")) {
    m.parts.push_back(PartEntry{e.at("ordinal").get<std::uint32_t>(), e.at("chunk_count").get<std::uint64_t>(),
                                e.at("bytes").get<std::uint64_t>(), take_string(e, "sha256")});
  }
  m.manifest_hash = take_string(j, "manifest_hash");
  return m;
}

BundleChunk to_chunk(json& j) {
  BundleChunk c;
  c.id = take_string(j, "id");
  c.relative_path = take_string(j, "relative_path");
  c.ordinal = j.at("ordinal").get<std::int64_t>();
  c.text = take_string(j, "text");
  c.context_header = take_string(j, "context_header");
  c.embedding_base64 = take_string(j, "embedding_base64");
  if (auto it = j.find("page"); it != j.end() && !it->is_null()) c.page = it->get<std::uint32_t>();
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    c.code = BundleCode{take_string(*it, "language"), it->at("line_start").get<std::uint32_t>(),
                        it->at("line_end").get<std::uint32_t>()};
  }
  if (auto it = j.find("read_with_cloud"); it != j.end()) c.read_with_cloud = it->get<bool>();
  return c;
}

template <typename T, typename F>
JsonRead<T> read_as(std::string_view text, const sj::Node& schema, F convert) {
  auto value = sj::read(text, schema);
  if (!value) return std::unexpected(JsonReadError{std::move(value.error())});
  return convert(*value);
}

}  // namespace

JsonRead<SignedPartsManifest> parse_signed_manifest(std::string_view bytes) {
  return read_as<SignedPartsManifest>(bytes, kSigned, [](json& j) {
    return SignedPartsManifest{to_manifest(j.at("manifest")), take_string(j, "signature_base64")};
  });
}

JsonRead<BundlePart> parse_bundle_part(std::string_view bytes) {
  return read_as<BundlePart>(bytes, kPart, [](json& j) {
    BundlePart part;
    auto& chunks = j.at("chunks");
    part.chunks.reserve(chunks.size());
    for (auto& c : chunks) part.chunks.push_back(to_chunk(c));
    return part;
  });
}

JsonRead<PartsManifest> parse_staged_manifest(std::string_view text) {
  return read_as<PartsManifest>(text, kManifest, [](json& j) { return to_manifest(j); });
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(ch)));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string stored_manifest_json(const PartsManifest& m) {
  std::string out = fmt::format("{{\"format\":{},\"knowledge_base_id\":", m.format);
  append_json_string(out, m.knowledge_base_id);
  out += fmt::format(",\"index_version\":{},\"embedding_model_id\":", m.index_version);
  append_json_string(out, m.embedding_model_id);
  out += fmt::format(",\"chunk_count\":{},\"parts\":[", m.chunk_count);
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    const auto& p = m.parts[i];
    if (i > 0) out.push_back(',');
    out += fmt::format("{{\"ordinal\":{},\"chunk_count\":{},\"bytes\":{},\"sha256\":", p.ordinal, p.chunk_count, p.bytes);
    append_json_string(out, p.sha256);
    out.push_back('}');
  }
  out += "],\"manifest_hash\":";
  append_json_string(out, m.manifest_hash);
  out.push_back('}');
  return out;
}

std::optional<std::vector<float>> decode_embedding_base64(std::string_view text) {
  static_assert(std::endian::native == std::endian::little, "vectors are little-endian floats");
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() % sizeof(float) != 0) return std::nullopt;
  std::vector<float> out(bytes->size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

}  // namespace bv::local_retrieval
