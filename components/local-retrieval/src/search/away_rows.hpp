#pragma once
// What is away for the arms whose resident rows carry no paths of their own
// (the dense index and the exact arm's copy): the chunk rows below the away
// directories of kept folders, read once per change of what is away and of
// the chunk rows, and kept beside the store's connection.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "local-retrieval/store/sources.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

// Chunk ids found by a view of them, with no string made for the look-up.
struct ChunkIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};
using ChunkIdSet = std::unordered_set<std::string, ChunkIdHash, std::equal_to<>>;

struct AwayRows {
  std::set<std::string, std::less<>> whole;  // sources away whole
  // Of the other sources, the rows of any version below an away directory:
  // a bit per chunks rowid (the keyword arms) and per chunk_quant row (the
  // dense index), and by chunk id (the exact arm's copy).
  std::vector<std::uint64_t> rowid_bits;
  std::vector<std::uint64_t> qid_bits;
  std::set<std::string, std::less<>> below;  // sources with such rows
  // Only when asked for (with_ids): 64-character ids, some 14 MB at 100,000.
  bool with_ids = false;
  std::map<std::string, ChunkIdSet, std::less<>> chunk_ids;  // by source
};

// A bit per entry, by position or rowid.
inline bool bit_set(const std::vector<std::uint64_t>& bits, std::int64_t at) {
  const auto i = static_cast<std::uint64_t>(at);
  return at >= 0 && i / 64 < bits.size() && ((bits[i / 64] >> (i % 64)) & 1U) != 0;
}
inline void set_bit(std::vector<std::uint64_t>& bits, std::int64_t at) {
  const auto i = static_cast<std::uint64_t>(at);
  if (i / 64 >= bits.size()) bits.resize(i / 64 + 1, 0);
  bits[i / 64] |= std::uint64_t{1} << (i % 64);
}

namespace search_rows {

// What is away now; none when nothing is. Read through the chunks' path
// index, one range per directory, only when what is away or the chunk rows
// changed since the last call on this connection, or when the chunk ids are
// asked for and were not read.
DbResult<std::shared_ptr<const AwayRows>> away_rows(RetrievalStore& store, const Unreachable& away,
                                                    bool with_ids = false);

}  // namespace search_rows
}  // namespace bv::local_retrieval
