#include "search/away_rows.hpp"

#include <string>

namespace bv::local_retrieval::search_rows {

DbResult<void> for_each_row_below_away(RetrievalStore& store, const Unreachable& away, const AwayRow& each) {
  for (const auto& [source_id, dirs] : away.dirs) {
    if (away.sources.contains(source_id)) continue;
    for (const auto& dir : dirs) {
      // The paths below dir are those from "dir/" up to "dir0": '0' follows '/'.
      LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                                "SELECT c.id, q.qid FROM chunks c LEFT JOIN chunk_quant q ON "
                                                "q.source_id = c.source_id AND q.chunk_id = c.id WHERE c.source_id = ?1 "
                                                "AND c.relative_path >= ?2 AND c.relative_path < ?3"));
      st.bind(1, source_id).bind(2, dir + "/").bind(3, dir + "0");
      for (;;) {
        LR_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        const std::string id = st.text(0);
        const std::optional<std::int64_t> qid = st.opt_integer(1);
        LR_TRY(st.check());
        each(source_id, id, qid);
      }
    }
  }
  return {};
}

}  // namespace bv::local_retrieval::search_rows
