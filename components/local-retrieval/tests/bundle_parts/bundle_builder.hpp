#pragma once
// Synced bases written by hand for tests: chunk and part texts and a signed
// manifest over them, signed apart from the library by BundleSigner.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bundle_signer.hpp"

namespace bv::local_retrieval::testing {

inline std::string floats_base64(const std::vector<float>& v) {
  std::string bytes(v.size() * sizeof(float), '\0');
  if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
  return base64_encode(bytes);
}

// One chunk's JSON, written by hand; extra goes in after the required keys.
inline std::string chunk_json(const std::string& id, const std::string& path, const std::string& text,
                              const std::string& extra = "",
                              const std::string& vector = floats_base64({0.25F, -0.5F, 1.0F})) {
  return R"({"id":")" + id + R"(","relative_path":")" + path + R"(","ordinal":0,"text":")" + text +
         R"(","context_header":")" + path + R"(","embedding_base64":")" + vector + "\"" + extra + "}";
}

inline std::string part_json(const std::vector<std::string>& chunks) {
  std::string out = R"({"chunks":[)";
  for (std::size_t i = 0; i < chunks.size(); ++i) out += (i ? "," : "") + chunks[i];
  return out + "]}";
}

// Chunks "<prefix>-0" ... of plain text, spread over two files.
inline std::vector<std::string> plain_chunks(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(chunk_json(prefix + "-" + std::to_string(i), prefix + (i % 2 ? "/b.md" : "/a.md"),
                             prefix + " words number " + std::to_string(i)));
  }
  return out;
}

struct Base {
  std::vector<std::string> parts;
  std::string manifest;
};

// A signed manifest over the part texts; declared_counts overrides the
// chunk count an entry announces.
inline Base make_base(const std::string& id, const std::vector<std::string>& texts,
                      std::vector<int> declared_counts = {}, int index_version = 1) {
  std::string entries;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    int count = i < declared_counts.size() ? declared_counts[i] : 0;
    if (count == 0) {
      for (auto at = texts[i].find("\"embedding_base64\""); at != std::string::npos;
           at = texts[i].find("\"embedding_base64\"", at + 1)) {
        ++count;
      }
    }
    total += static_cast<std::uint64_t>(count);
    entries += (i ? "," : "") + std::string(R"({"ordinal":)") + std::to_string(i) + R"(,"chunk_count":)" +
               std::to_string(count) + R"(,"bytes":)" + std::to_string(texts[i].size()) + R"(,"sha256":")" +
               sha256_hex(texts[i]) + "\"}";
  }
  std::string members = R"({"format":2,"knowledge_base_id":")" + id + R"(","index_version":)" +
                        std::to_string(index_version) + R"(,"embedding_model_id":"e5","chunk_count":)" +
                        std::to_string(total) + R"(,"parts":[)" + entries + "]}";
  return Base{texts, BundleSigner::shared().signed_manifest(members)};
}

inline Base plain_base(const std::string& id, const std::string& prefix, std::vector<int> sizes,
                       int index_version = 1) {
  std::vector<std::string> texts;
  int n = 0;
  for (int size : sizes) {
    auto chunks = plain_chunks(prefix, n + size);
    texts.push_back(part_json(std::vector<std::string>(chunks.begin() + n, chunks.end())));
    n += size;
  }
  return make_base(id, texts, {}, index_version);
}

}  // namespace bv::local_retrieval::testing
