#pragma once
// Search hits, the key that names a passage across candidate lists, the live
// conversation's version pins and the one visibility rule every reader of
// chunk rows in search applies.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

// One retrieved passage.
struct SearchHit {
  std::string id;
  std::string source_id;
  std::string relative_path;  // '/'-separated, inside the source
  std::string text;
  std::string context_header;
  std::string origin;
  std::optional<std::uint32_t> page;
  std::optional<CodeSpan> code;  // present only for code chunks
  bool read_with_cloud = false;
  // 0.0 from an arm; the fused reciprocal-rank score once search returns it.
  double score = 0.0;
  // Paths of other files whose near-duplicate passages were folded into this hit.
  std::vector<std::string> duplicate_paths;
  // A keyword arm found it: the passage holds words of the query, where a
  // passage found by meaning alone may only be the nearest there is.
  bool holds_words = false;
  bool operator==(const SearchHit&) const = default;
};

// Source id to the version a running live conversation pinned it at.
using SourcePins = std::map<std::string, std::int64_t, std::less<>>;
// Absent while no conversation runs; present but empty behaves the same.
using Pins = std::optional<SourcePins>;

// A span only when all three columns are non-NULL; otherwise the chunk is prose.
std::optional<CodeSpan> code_span_from_columns(const std::optional<std::string>& language,
                                               std::optional<std::uint32_t> line_start,
                                               std::optional<std::uint32_t> line_end);

// "<source id>:<chunk id>".
std::string hit_key(std::string_view source_id, std::string_view chunk_id);
std::string hit_key(const SearchHit& hit);
std::vector<std::string> hit_keys(std::span<const SearchHit> hits);

// Under a pin v of the row's source: added <= v and (not removed or removed > v).
// Otherwise (no pins, empty pins, source not pinned): not removed.
bool chunk_visible(const Pins& pins, std::string_view source_id, std::int64_t version_added,
                   std::optional<std::int64_t> version_removed);

}  // namespace bv::local_retrieval
