#include "local-retrieval/search/hits.hpp"

namespace bv::local_retrieval {

std::optional<CodeSpan> code_span_from_columns(const std::optional<std::string>& language,
                                               std::optional<std::uint32_t> line_start,
                                               std::optional<std::uint32_t> line_end) {
  if (!language || !line_start || !line_end) return std::nullopt;
  return CodeSpan{*language, *line_start, *line_end};
}

std::string hit_key(std::string_view source_id, std::string_view chunk_id) {
  std::string key;
  key.reserve(source_id.size() + 1 + chunk_id.size());
  key.append(source_id).append(1, ':').append(chunk_id);
  return key;
}

std::string hit_key(const SearchHit& hit) { return hit_key(hit.source_id, hit.id); }

std::vector<std::string> hit_keys(std::span<const SearchHit> hits) {
  std::vector<std::string> keys;
  keys.reserve(hits.size());
  for (const auto& h : hits) keys.push_back(hit_key(h));
  return keys;
}

bool chunk_visible(const Pins& pins, std::string_view source_id, std::int64_t version_added,
                   std::optional<std::int64_t> version_removed) {
  if (pins && !pins->empty()) {
    if (auto it = pins->find(source_id); it != pins->end()) {
      const std::int64_t v = it->second;
      return version_added <= v && (!version_removed || *version_removed > v);
    }
  }
  return !version_removed.has_value();
}

}  // namespace bv::local_retrieval
