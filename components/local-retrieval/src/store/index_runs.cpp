#include "local-retrieval/store/index_runs.hpp"

#include "store/sqlite.hpp"

namespace bv::local_retrieval {

DbResult<void> store_record_index_run(RetrievalStore& store, const IndexRunTiming& run) {
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  LR_TRY_ASSIGN(auto ins, sql::Stmt::prepare(store, "INSERT INTO index_runs (files, chunks, seconds) VALUES (?1, ?2, ?3)"));
  ins.bind(1, static_cast<std::int64_t>(run.files)).bind(2, static_cast<std::int64_t>(run.chunks)).bind(3, run.seconds);
  LR_TRY(ins.run());
  LR_TRY_ASSIGN(auto trim, sql::Stmt::prepare(store, "DELETE FROM index_runs WHERE id NOT IN (SELECT id FROM index_runs "
                                                     "ORDER BY id DESC LIMIT ?1)"));
  trim.bind(1, INDEX_RUNS_KEPT);
  LR_TRY(trim.run());
  return tx.commit();
}

DbResult<std::vector<IndexRunTiming>> store_index_runs(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT files, chunks, seconds FROM index_runs ORDER BY id DESC "
                                                   "LIMIT ?1"));
  st.bind(1, INDEX_RUNS_KEPT);
  return sql::collect(st, [](sql::Stmt& row) {
    return IndexRunTiming{static_cast<std::uint64_t>(row.integer(0)), static_cast<std::uint64_t>(row.integer(1)),
                          row.real(2)};
  });
}

}  // namespace bv::local_retrieval
