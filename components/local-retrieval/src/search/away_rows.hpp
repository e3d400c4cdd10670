#pragma once
// The chunk rows below the away directories of kept folders, for the arms
// whose resident rows carry no paths of their own (the dense index and the
// exact arm's copy): they leave these out by their ids.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "local-retrieval/store/sources.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval::search_rows {

// Calls each (source id, chunk id, chunk_quant row or none) for every chunk
// row, of any version, below an away directory of a source that is not away
// whole. Reads through the chunks' path index, one range per directory.
using AwayRow = std::function<void(std::string_view source_id, std::string_view chunk_id,
                                   std::optional<std::int64_t> qid)>;
DbResult<void> for_each_row_below_away(RetrievalStore& store, const Unreachable& away, const AwayRow& each);

}  // namespace bv::local_retrieval::search_rows
