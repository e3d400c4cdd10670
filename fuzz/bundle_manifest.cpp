// The records of a synced knowledge base as the account service sends them:
// the signed manifest, a part with its chunks, the staged manifest and the
// chunk vectors. A manifest that reads is kept in a form that reads back the
// same, and no manifest verifies under a key whose secret half nobody holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/base64.hpp"
#include "fuzz/check.hpp"
#include "local-retrieval/bundle_parts/records.hpp"
#include "local-retrieval/bundle_parts/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::local_retrieval;
  const std::string_view text = bv::fuzz::as_text(data, size);

  if (auto signed_manifest = parse_signed_manifest(text)) {
    const PartsManifest& m = signed_manifest->manifest;
    auto kept = parse_staged_manifest(stored_manifest_json(m));
    BV_FUZZ_CHECK(kept && *kept == m);
    BV_FUZZ_CHECK(bundle_manifest_hash(m).size() == 64);
    (void)bundle_manifest_canonical_json(m);
  }
  if (auto staged = parse_staged_manifest(text)) {
    auto kept = parse_staged_manifest(stored_manifest_json(*staged));
    BV_FUZZ_CHECK(kept && *kept == *staged);
  }
  if (auto part = parse_bundle_part(text)) {
    for (const BundleChunk& chunk : part->chunks) (void)decode_embedding_base64(chunk.embedding_base64);
  }
  if (auto vector = decode_embedding_base64(text)) {
    auto bytes = bv::base64_decode(text);
    BV_FUZZ_CHECK(bytes && bytes->size() == vector->size() * 4);
  }

  std::string quoted;
  append_json_string(quoted, text);
  BV_FUZZ_CHECK(quoted.find('\n') == std::string::npos);

  (void)parse_bundle_public_key(text);
  // A public key made for this check, its secret half thrown away.
  static const std::string key = "cdcef77c97842a14c510fe8a37ee82abbf621669a32da795e1d93876e91073f1";
  BV_FUZZ_CHECK(parse_bundle_public_key(key).has_value());
  BV_FUZZ_CHECK(!bundle_verify_manifest(text, key));
  return 0;
}
