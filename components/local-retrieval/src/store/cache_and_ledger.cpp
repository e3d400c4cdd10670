/*
 * Keeps an embedding cache and a ledger of transfers, and can empty the whole store. Cached
 * vectors are found by model and content hash; every read or write stamps them with a rising
 * counter, and writes trim the rows with the lowest stamps. Ledger rows are added one per
 * transfer, may later be marked as not sent, and are read back in pages or as totals. The wipe
 * works from the database's own table list, so a new table is covered unless the caller asks to
 * keep it.
 */
#include "local-retrieval/store/cache_and_ledger.hpp"

#include <algorithm>

#include "local-retrieval/store/chunks.hpp"
#include "store/chunk_text.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

namespace {

// For 3 this gives "?,?,?". SQLite numbers a bare ? one above the highest parameter so far, so the
// list starts at 2 after ?1 and at 3 after ?1 and ?2; the bind offsets in store_cached_embeddings
// rely on that.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out.append(i == 0 ? "?" : ",?");
  return out;
}

// A counter instead of a clock gives a strict order of use between calls. An empty cache starts at
// 1.
DbResult<std::int64_t> next_use_counter(sqlite3* db) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT COALESCE(MAX(used_at), 0) + 1 FROM embedding_cache"));
  return sql::single_integer(st);
}

// SQL text of a table name as a double-quoted identifier.
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, as SQL requires: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

DbResult<std::unordered_map<std::string, std::vector<float>>> store_cached_embeddings(
    RetrievalStore& store, std::string_view model, const std::vector<std::string>& content_hashes) {
  std::unordered_map<std::string, std::vector<float>> found;
  sqlite3* db = store.db();
  // SQLite limits the parameters of one statement, so the hashes go in batches. If the batch size
  // were 100, 250 hashes would run as 100, 100 and 50. Hashes without a cached row are simply
  // absent from the result.
  for (std::size_t start = 0; start < content_hashes.size(); start += EMBEDDING_CACHE_BATCH) {
    std::size_t n = std::min(EMBEDDING_CACHE_BATCH, content_hashes.size() - start);
    std::string list = placeholders(n);
    {
      LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT content_hash, embedding FROM embedding_cache WHERE model = "
                                                    "?1 AND content_hash IN (" +
                                                        list + ")"));
      st.bind(1, model);
      for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 2), content_hashes[start + i]);
      for (;;) {
        LR_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        auto hash = st.text(0);
        found[std::move(hash)] = blob_to_floats(st.blob(1));
      }
    }
    // Reading counts as use: the whole batch gets one new stamp, which protects it from the next
    // trim. Hashes that are not cached match no row here.
    LR_TRY_ASSIGN(auto counter, next_use_counter(db));
    LR_TRY_ASSIGN(auto up, sql::Stmt::prepare(db, "UPDATE embedding_cache SET used_at = ?2 WHERE model = ?1 AND "
                                                  "content_hash IN (" +
                                                      list + ")"));
    up.bind(1, model).bind(2, counter);
    for (std::size_t i = 0; i < n; ++i) up.bind(static_cast<int>(i + 3), content_hashes[start + i]);
    LR_TRY(up.run());
  }
  return found;
}

DbResult<void> store_cache_embeddings(RetrievalStore& store, std::string_view model,
                                      const std::vector<std::pair<std::string, std::vector<float>>>& entries) {
  if (entries.empty()) return {};
  sqlite3* db = store.db();
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  LR_TRY_ASSIGN(auto counter, next_use_counter(db));
  // When the pair of model and hash already exists, only the stamp is renewed and the stored
  // vector stays.
  LR_TRY_ASSIGN(auto ins, sql::Stmt::prepare(db,
                                             "INSERT INTO embedding_cache (model, content_hash, embedding, used_at) "
                                             "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(model, content_hash) DO UPDATE SET "
                                             "used_at = excluded.used_at"));
  for (const auto& [hash, vector] : entries) {
    ins.bind(1, model).bind(2, hash).bind_blob(3, embedding_to_blob(vector)).bind(4, counter);
    LR_TRY(ins.run());
    LR_TRY(ins.reset());
  }
  // Deletes the excess over the cap, lowest stamp first and older row first on ties: 1003 rows
  // under a cap of 1000 would lose 3. MAX(0, ...) is essential, because SQLite treats a negative
  // LIMIT as no limit and would empty a cache that is below its cap. The rows just written carry
  // the highest stamp, so they go last.
  LR_TRY_ASSIGN(auto trim, sql::Stmt::prepare(db,
                                              "DELETE FROM embedding_cache WHERE rowid IN ( SELECT rowid FROM "
                                              "embedding_cache ORDER BY used_at ASC, rowid ASC LIMIT MAX(0, (SELECT "
                                              "COUNT(*) FROM embedding_cache) - ?1))"));
  trim.bind(1, EMBEDDING_CACHE_MAX_ROWS);
  LR_TRY(trim.run());
  return tx.commit();
}

DbResult<std::int64_t> store_record_egress(RetrievalStore& store, std::string_view destination,
                                           std::string_view direction, std::int64_t byte_count,
                                           std::string_view purpose, std::string_view category) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "INSERT INTO egress_ledger (destination, direction, byte_count, purpose, "
                                            "category) VALUES (?1, ?2, ?3, ?4, ?5)"));
  st.bind(1, destination).bind(2, direction).bind(3, byte_count).bind(4, purpose).bind(5, category);
  LR_TRY(st.run());
  // The id belongs to the latest insert on this connection, so no other insert may come between.
  // Callers can pass it to store_mark_egress_not_sent.
  return sqlite3_last_insert_rowid(store.db());
}

DbResult<void> store_mark_egress_not_sent(RetrievalStore& store, std::int64_t id, std::int64_t why) {
  // An unknown id or a row of another direction matches nothing, and the call still succeeds.
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "UPDATE egress_ledger SET not_sent = ?2 WHERE id = ?1 AND direction = "
                                            "'outbound'"));
  st.bind(1, id).bind(2, why);
  return st.run();
}

DbResult<std::vector<EgressRow>> store_recent_egress(RetrievalStore& store, std::uint32_t limit, std::uint32_t offset,
                                                     std::optional<std::int64_t> before) {
  // Newest rows come first. Passing the last id seen as before continues from there, so rows added
  // meanwhile do not shift the page as they would with an offset; a null before switches the
  // filter off.
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT occurred_at, destination, direction, byte_count, purpose, category, "
                                            "id, not_sent FROM egress_ledger WHERE ?3 IS NULL OR id < ?3 ORDER BY id DESC "
                                            "LIMIT ?1 OFFSET ?2"));
  st.bind(1, static_cast<std::int64_t>(std::min(limit, EGRESS_READ_MAX_ROWS)));
  st.bind(2, static_cast<std::int64_t>(offset));
  st.bind(3, before);
  return sql::collect(st, [](sql::Stmt& row) {
    return EgressRow{row.text(0), row.text(1), row.text(2),    row.integer(3),
                     row.text(4), row.text(5), row.integer(6), row.integer(7)};
  });
}

DbResult<std::vector<EgressTotal>> store_egress_summary(RetrievalStore& store, std::int64_t from, std::int64_t to,
                                                        std::optional<std::int64_t> through_id) {
  // Both ends of the time range are included, and datetime turns the Unix seconds into text, so
  // occurred_at is compared as text of the same form. Grouping on not_sent != 0 puts all non-zero
  // reasons into one total, apart from what was sent. through_id leaves out rows added after a
  // known id.
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT category, direction, COALESCE(SUM(byte_count), 0), COUNT(*), not_sent != 0 FROM "
                                            "egress_ledger WHERE occurred_at BETWEEN datetime(?1, 'unixepoch') AND "
                                            "datetime(?2, 'unixepoch') AND (?3 IS NULL OR id <= ?3) GROUP BY "
                                            "category, direction, not_sent != 0 ORDER BY category, direction, not_sent != 0"));
  st.bind(1, from).bind(2, to).bind(3, through_id);
  return sql::collect(st, [](sql::Stmt& row) {
    return EgressTotal{row.text(0), row.text(1), row.integer(2), row.integer(3), row.integer(4) != 0};
  });
}

DbResult<void> store_wipe_all(RetrievalStore& store, const std::vector<std::string>& keep) {
  sqlite3* db = store.db();
  LR_TRY(store_enable_secure_delete(store));
  std::vector<std::string> tables;
  {
    // SQLite's internal tables and the tables behind the full-text indexes are left out, since
    // deleting index rows directly would damage the indexes; they are emptied by their own command
    // below.
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db,
                                              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                              "'sqlite_%' AND name NOT LIKE 'chunks_fts%' AND name NOT LIKE "
                                              "'code_terms_fts%'"));
    LR_TRY_ASSIGN(tables, sql::collect_texts(st));
  }
  // The keyword postings' state goes first: the chunk rows deleted after it
  // then need no notes of their own.
  std::stable_partition(tables.begin(), tables.end(), [](const std::string& t) { return t == "keyword_state"; });
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  // Tables are emptied without regard to which refers to which, so foreign keys may be broken
  // midway and are checked only at commit.
  LR_TRY(sql::exec(db, "PRAGMA defer_foreign_keys = ON"));
  for (const auto& name : tables) {
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    // A table name cannot be a bound parameter, so it is quoted into the statement text.
    LR_TRY(sql::exec(db, "DELETE FROM " + quoted_identifier(name)));
  }
  LR_TRY(sql::exec(db, "INSERT INTO chunks_fts(chunks_fts) VALUES ('delete-all')"));
  LR_TRY(sql::exec(db, "INSERT INTO code_terms_fts(code_terms_fts) VALUES ('delete-all')"));
  LR_TRY(tx.commit());
  // VACUUM cannot run inside a transaction, so it follows the commit. If it fails, the caller gets
  // an error although the rows are already gone.
  return sql::exec(db, "VACUUM");
}

}  // namespace bv::local_retrieval
