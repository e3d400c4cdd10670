#include "local-retrieval/store/listings.hpp"

#include <algorithm>

#include "store/sqlite.hpp"

namespace bv::local_retrieval {

namespace {
// The six leading columns shared by both chunk listings.
ChunkPageRow read_page_row(sql::Stmt& row) {
  return ChunkPageRow{row.text(0), row.text(1), row.integer(2), row.text(3), row.text(4), row.integer(5) != 0};
}
}  // namespace

DbResult<std::vector<std::pair<std::string, std::string>>> store_file_hashes(RetrievalStore& store,
                                                                             std::string_view source_id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT relative_path, content_hash FROM file_hashes WHERE source_id = ?1 "
                                            "ORDER BY relative_path"));
  st.bind(1, source_id);
  return sql::collect(st, [](sql::Stmt& row) { return std::pair(row.text(0), row.text(1)); });
}

DbResult<void> store_upsert_file_hash(RetrievalStore& store, std::string_view source_id, std::string_view path,
                                      std::string_view content_hash) {
  return sql::run(store,
                  "INSERT INTO file_hashes (source_id, relative_path, content_hash) VALUES (?1, ?2, ?3) ON "
                  "CONFLICT(source_id, relative_path) DO UPDATE SET content_hash = excluded.content_hash",
                  source_id, path, content_hash);
}

DbResult<void> store_delete_file_hash(RetrievalStore& store, std::string_view source_id, std::string_view path) {
  return sql::run(store, "DELETE FROM file_hashes WHERE source_id = ?1 AND relative_path = ?2", source_id, path);
}

DbResult<std::vector<std::string>> store_live_paths(RetrievalStore& store, std::string_view source_id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT DISTINCT relative_path FROM chunks WHERE source_id = ?1 AND "
                                            "version_removed IS NULL"));
  st.bind(1, source_id);
  return sql::collect_texts(st);
}

DbResult<std::vector<ChunkPageRow>> store_chunks_page(RetrievalStore& store, const std::optional<std::string>& source,
                                                      const std::optional<ChunkCursor>& after, std::uint32_t limit) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT c.source_id, c.relative_path, c.ordinal, c.text, c.context_header, "
                                            "c.code_language IS NOT NULL FROM chunks c JOIN sources s ON s.id = "
                                            "c.source_id WHERE s.revoked_at IS NULL AND c.version_removed IS NULL AND "
                                            "(?1 IS NULL OR c.source_id = ?1) AND (?2 IS NULL OR (c.source_id, "
                                            "c.relative_path, c.ordinal) > (?2, ?3, ?4)) ORDER BY c.source_id, "
                                            "c.relative_path, c.ordinal LIMIT ?5"));
  st.bind(1, source);
  if (after) {
    st.bind(2, after->source_id).bind(3, after->relative_path).bind(4, after->ordinal);
  } else {
    st.bind_null(2).bind_null(3).bind_null(4);
  }
  st.bind(5, limit);
  return sql::collect(st, read_page_row);
}

DbResult<std::vector<FileChunkRow>> store_file_chunks(RetrievalStore& store, std::string_view source_id,
                                                      std::string_view path, std::uint32_t limit) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT c.source_id, c.relative_path, c.ordinal, c.text, c.context_header, "
                                            "c.code_language IS NOT NULL, c.origin FROM chunks c JOIN sources s ON s.id "
                                            "= c.source_id WHERE s.revoked_at IS NULL AND c.version_removed IS NULL AND "
                                            "c.source_id = ?1 AND c.relative_path = ?2 ORDER BY c.ordinal LIMIT ?3"));
  st.bind(1, source_id).bind(2, path).bind(3, limit);
  return sql::collect(st, [](sql::Stmt& row) { return FileChunkRow{read_page_row(row), row.text(6)}; });
}

bool low_readability(const std::int64_t (&sums)[5]) {
  if (sums[0] < 200) return false;
  double s[5];
  for (int i = 0; i < 5; ++i) s[i] = static_cast<double>(std::min<std::int64_t>(sums[i], 4294967295LL));
  if (!(s[1] / s[0] < 0.5)) return false;
  bool explained = s[2] > 0 && s[4] > 0 && s[2] / s[4] >= 0.1 && s[3] / s[2] >= 0.5;
  return !explained;
}

DbResult<bool> store_code_readability_sums(RetrievalStore& store, std::string_view source_id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT COALESCE(SUM(json_extract(code_readability, '$[0]')), 0), "
                                            "COALESCE(SUM(json_extract(code_readability, '$[1]')), 0), "
                                            "COALESCE(SUM(json_extract(code_readability, '$[2]')), 0), "
                                            "COALESCE(SUM(json_extract(code_readability, '$[3]')), 0), "
                                            "COALESCE(SUM(json_extract(code_readability, '$[4]')), 0) FROM chunks WHERE "
                                            "source_id = ?1 AND version_removed IS NULL AND code_readability IS NOT "
                                            "NULL"));
  st.bind(1, source_id);
  LR_TRY(st.step());
  std::int64_t sums[5];
  for (int i = 0; i < 5; ++i) sums[i] = st.integer(i);
  LR_TRY(st.check());
  return low_readability(sums);
}

}  // namespace bv::local_retrieval
