#pragma once
// The JSON records of a synced knowledge base: the signed manifest that starts
// a sync, the manifest kept while it runs and the parts with their chunks.
// Every reader is strict: one JSON value, unknown keys skipped, a repeated
// known key, a missing required key, a wrong type or an integer outside its
// width failing the whole text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::local_retrieval {

struct PartEntry {
  std::uint32_t ordinal = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t bytes = 0;  // exact length of the part's text as received
  std::string sha256;       // of that text, lowercase hexadecimal
  bool operator==(const PartEntry&) const = default;
};

struct PartsManifest {
  std::uint32_t format = 0;
  std::string knowledge_base_id;
  std::uint64_t index_version = 0;
  std::string embedding_model_id;
  std::uint64_t chunk_count = 0;
  std::vector<PartEntry> parts;
  std::string manifest_hash;
  bool operator==(const PartsManifest&) const = default;
};

struct SignedPartsManifest {
  PartsManifest manifest;
  std::string signature_base64;
  bool operator==(const SignedPartsManifest&) const = default;
};

struct BundleCode {
  std::string language;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  bool operator==(const BundleCode&) const = default;
};

struct BundleChunk {
  std::string id;
  std::string relative_path;
  std::int64_t ordinal = 0;
  std::string text;
  std::string context_header;
  std::string embedding_base64;
  std::optional<std::uint32_t> page;
  std::optional<BundleCode> code;
  bool read_with_cloud = false;
  bool operator==(const BundleChunk&) const = default;
};

struct BundlePart {
  std::vector<BundleChunk> chunks;
  bool operator==(const BundlePart&) const = default;
};

// Why a text could not be read, with the line and column of the fault.
struct JsonReadError {
  std::string description;
  bool operator==(const JsonReadError&) const = default;
};

template <typename T>
using JsonRead = std::expected<T, JsonReadError>;

JsonRead<SignedPartsManifest> parse_signed_manifest(std::string_view bytes);
JsonRead<BundlePart> parse_bundle_part(std::string_view bytes);
// The manifest as the staging row keeps it.
JsonRead<PartsManifest> parse_staged_manifest(std::string_view text);

// The kept form of a manifest: compact, keys in declared order, without the
// signature or any unknown key of the received text.
std::string stored_manifest_json(const PartsManifest& manifest);

// Appends text as a JSON string: quotation mark and reverse solidus escaped,
// \b \f \n \r \t, other controls as \u00xx, every other byte as it stands.
void append_json_string(std::string& out, std::string_view text);

// A chunk's vector: strict standard base64 of little-endian 32-bit floats.
// None when the text is not canonical base64 or not whole 4-byte groups.
std::optional<std::vector<float>> decode_embedding_base64(std::string_view text);

}  // namespace bv::local_retrieval
