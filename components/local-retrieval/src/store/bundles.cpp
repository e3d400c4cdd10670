/*
 * Replaces all chunks of a synced source with a set that was staged beforehand. store_begin_bundle
 * opens the staging, store_stage_bundle_part appends parts strictly in order, and
 * store_commit_bundle checks the total and swaps the new set in within one transaction. The old
 * chunks are either deleted or, under a pin, kept as removed rows with changed ids. The remaining
 * functions list synced sources and their paths, or erase them. A source counts as synced when its
 * sync_mode is "full"; others are left alone.
 */
#include "local-retrieval/store/bundles.hpp"

#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store/chunk_text.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

namespace {

// Whether a source of this id exists, and whether it is a synced base (its
// sync mode "full") or a folder.
enum class SourceMode { none, full, other };

DbResult<SourceMode> sync_mode_of(RetrievalStore& store, std::string_view id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT sync_mode FROM sources WHERE id = ?1"));
  st.bind(1, id);
  LR_TRY_ASSIGN(bool row, st.step());
  // A missing source is an ordinary answer here, not an error, so that a first commit can create
  // it.
  if (!row) return SourceMode::none;
  const bool full = st.text(0) == "full";
  LR_TRY(st.check());
  return full ? SourceMode::full : SourceMode::other;
}

// Under a pin the base's rows stay for the conversation: each is marked
// removed at the new version, and one whose id the new base uses again moves
// to "<id>#superseded-v<N>" (as a file write does), freeing the id. The
// vector and quantised rows follow their chunk, so they move first, while the
// chunk still has its old id; the foreign keys are checked at commit.
DbResult<void> soft_remove_base(RetrievalStore& store, std::string_view source_id, std::int64_t version) {
  // Rows removed earlier keep their older version, because only rows without one are marked. This
  // has to come before the renames: they append version_removed to the id, and in SQL joining text
  // with NULL gives NULL.
  LR_TRY(sql::run(store, "UPDATE chunks SET version_removed = ?2 WHERE source_id = ?1 AND version_removed IS NULL",
                  source_id, version));
  LR_TRY(sql::exec(store.db(), "PRAGMA defer_foreign_keys = ON"));
  // Only ids that the staged set uses again are changed. If chunk "a" is removed at version 7 and
  // staged again, its old row becomes "a#superseded-v7"; a chunk that is absent from the new set
  // keeps its id. The first two statements find the version through the chunk's old id, so the
  // chunks statement must stay last.
  static constexpr std::string_view kRenames[] = {
      "UPDATE chunk_vectors SET chunk_id = chunk_id || '#superseded-v' || (SELECT c.version_removed FROM chunks c "
      "WHERE c.source_id = chunk_vectors.source_id AND c.id = chunk_vectors.chunk_id) WHERE source_id = ?1 AND "
      "chunk_id IN (SELECT id FROM bundle_staging_chunks WHERE source_id = ?1)",
      "UPDATE chunk_quant SET chunk_id = chunk_id || '#superseded-v' || (SELECT c.version_removed FROM chunks c "
      "WHERE c.source_id = chunk_quant.source_id AND c.id = chunk_quant.chunk_id) WHERE source_id = ?1 AND "
      "chunk_id IN (SELECT id FROM bundle_staging_chunks WHERE source_id = ?1)",
      "UPDATE chunks SET id = id || '#superseded-v' || version_removed WHERE source_id = ?1 AND id IN (SELECT id "
      "FROM bundle_staging_chunks WHERE source_id = ?1)",
  };
  for (auto statement : kRenames) LR_TRY(sql::run(store, statement, source_id));
  return {};
}

DbResult<void> insert_staged_chunks(RetrievalStore& store, std::string_view source_id, std::int64_t version) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT id, relative_path, ordinal, text, context_header, embedding, page, "
                                            "code_language, code_line_start, code_line_end, read_with_cloud FROM "
                                            "bundle_staging_chunks WHERE source_id = ?1 ORDER BY seq"));
  st.bind(1, source_id);
  // One item is reused for all rows, so every field that varies must be set on each pass, or a
  // value from the previous chunk would carry over.
  ChunkInput item;
  item.source_id = std::string(source_id);
  item.origin = std::string(BUNDLE_ORIGIN);
  for (;;) {
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) return {};
    item.id = st.text(0);
    item.relative_path = st.text(1);
    item.ordinal = st.integer(2);
    item.text = st.text(3);
    item.context_header = st.text(4);
    item.embedding = blob_to_floats(st.blob(5));
    auto page = st.opt_integer(6);
    item.page = page ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*page)) : std::nullopt;
    auto language = st.opt_text(7);
    auto first = st.opt_integer(8);
    auto last = st.opt_integer(9);
    // Cleared first because the assignment below happens only when language, first line and last
    // line are all present.
    item.code_span.reset();
    if (language && first && last) {
      item.code_span = CodeSpan{*language, static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*last)};
    }
    item.read_with_cloud = st.integer(10) != 0;
    // Checked before the insert, so a row that could not be read properly is not stored.
    LR_TRY(st.check());
    LR_TRY(store_insert_chunk(store, item, version));
  }
}

}  // namespace

DbResult<void> store_begin_bundle(RetrievalStore& store, std::string_view source_id, std::string_view manifest_json) {
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  // Starting again discards this source's earlier staging row. The insert below does not name
  // next_part, so counting restarts at the column's default.
  LR_TRY(sql::run(store, "DELETE FROM bundle_staging WHERE source_id = ?1", source_id));
  LR_TRY(sql::run(store, "INSERT INTO bundle_staging (source_id, manifest_json) VALUES (?1, ?2)", source_id,
                  manifest_json));
  return tx.commit();
}

DbResult<std::optional<BundleStagingRow>> store_bundle_staging_state(RetrievalStore& store,
                                                                     std::string_view source_id) {
  LR_TRY_ASSIGN(auto st,
                sql::Stmt::prepare(store, "SELECT manifest_json, next_part FROM bundle_staging WHERE source_id = ?1"));
  st.bind(1, source_id);
  LR_TRY_ASSIGN(bool row, st.step());
  // No bundle in progress is reported as an empty optional, which a caller can tell apart from a
  // database error.
  if (!row) return std::optional<BundleStagingRow>{};
  BundleStagingRow out{st.text(0), static_cast<std::uint32_t>(st.integer(1))};
  LR_TRY(st.check());
  return std::optional<BundleStagingRow>(std::move(out));
}

DbResult<bool> store_stage_bundle_part(RetrievalStore& store, std::string_view source_id, std::uint32_t ordinal,
                                       const std::vector<ChunkInput>& chunks) {
  sqlite3* db = store.db();
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  {
    // One statement both checks the order and advances it. With next_part at 3, part 3 matches and
    // moves it to 4; a repeated part 3 or an early part 5 then changes no row, as does a source
    // without staging. The step commits together with the chunks, so a failed insert leaves
    // next_part where it was and the same part can be sent again.
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                              "UPDATE bundle_staging SET next_part = next_part + 1 WHERE source_id = ?1 "
                                              "AND next_part = ?2"));
    st.bind(1, source_id).bind(2, ordinal);
    LR_TRY(st.run());
    if (sql::changes(db) == 0) return false;  // the transaction rolls back
  }
  std::int64_t seq = 0;
  {
    // Numbering continues across parts: if the first part stored three chunks as 0 to 2, the next
    // begins at 3. With nothing staged it begins at 0. The commit reads chunks back in this order.
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                              "SELECT COALESCE(MAX(seq) + 1, 0) FROM bundle_staging_chunks WHERE "
                                              "source_id = ?1"));
    st.bind(1, source_id);
    LR_TRY_ASSIGN(seq, sql::single_integer(st));
  }
  LR_TRY_ASSIGN(auto ins, sql::Stmt::prepare(store,
                                             "INSERT INTO bundle_staging_chunks (source_id, seq, id, relative_path, "
                                             "ordinal, text, context_header, embedding, page, code_language, "
                                             "code_line_start, code_line_end, read_with_cloud) VALUES (?1, ?2, ?3, ?4, "
                                             "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
  for (const auto& c : chunks) {
    ins.bind(1, source_id).bind(2, seq++).bind(3, c.id).bind(4, c.relative_path).bind(5, c.ordinal);
    ins.bind(6, c.text).bind(7, c.context_header).bind_blob(8, embedding_to_blob(c.embedding)).bind(9, c.page);
    if (c.code_span) {
      ins.bind(10, c.code_span->language).bind(11, c.code_span->line_start).bind(12, c.code_span->line_end);
    } else {
      // The statement is reused for every chunk, and SQLite keeps bound values across a reset, so
      // the nulls must be bound explicitly or an earlier chunk's code span would be stored here.
      ins.bind_null(10).bind_null(11).bind_null(12);
    }
    ins.bind(13, c.read_with_cloud ? 1 : 0);
    LR_TRY(ins.run());
    LR_TRY(ins.reset());
  }
  LR_TRY(tx.commit());
  return true;
}

DbResult<BundleCommit> store_commit_bundle(RetrievalStore& store, std::string_view source_id,
                                           std::string_view display_path, std::uint64_t expected_chunks,
                                           std::optional<std::int64_t> pinned_version) {
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT COUNT(*) FROM bundle_staging_chunks WHERE source_id = ?1"));
    st.bind(1, source_id);
    LR_TRY_ASSIGN(auto staged, sql::single_integer(st));
    // A set with missing chunks must not replace a complete one: with 120 expected and 118 staged,
    // nothing has been written yet and the staging stays as it was. The sign is tested first
    // because a negative count would turn into a huge unsigned number.
    if (staged < 0 || static_cast<std::uint64_t>(staged) != expected_chunks) return BundleCommit::count_differs;
  }
  LR_TRY_ASSIGN(auto mode, sync_mode_of(store, source_id));
  // An id in use by a source of another mode is refused before anything changes. A new id and an
  // existing synced base both go on.
  if (mode == SourceMode::other) return BundleCommit::held_by_folder;
  LR_TRY(store_upsert_source(store, source_id, display_path, "full"));
  // The same new version marks the removal of the old rows and is passed on with the new chunks,
  // so it has to be known before either step.
  LR_TRY_ASSIGN(auto version, store_bump_version(store, source_id));
  // Either branch must free the ids in use before insert_staged_chunks runs, since the new set may
  // contain the same ids.
  if (pinned_version) {
    LR_TRY(soft_remove_base(store, source_id, version));
    LR_TRY(store_purge_removed_upto(store, source_id, pinned_version));
  } else {
    LR_TRY(sql::run(store, "DELETE FROM chunks WHERE source_id = ?1", source_id));
  }
  LR_TRY(insert_staged_chunks(store, source_id, version));
  // Staging is cleared only after its rows have been copied. As this shares the transaction, a
  // failure at any step leaves both the old base and the staged parts in place.
  LR_TRY(sql::run(store, "DELETE FROM bundle_staging WHERE source_id = ?1", source_id));
  LR_TRY(store_refresh_counts(store, source_id));
  LR_TRY(tx.commit());
  return BundleCommit::committed;
}

DbResult<std::vector<std::string>> store_bundle_paths(RetrievalStore& store, std::string_view source_id) {
  // A file usually has several chunks, hence DISTINCT. The filters leave out folders, revoked
  // sources and chunks kept only for a pin; an unknown id gives an empty list.
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT DISTINCT c.relative_path FROM chunks c JOIN sources s ON s.id = "
                                            "c.source_id WHERE c.source_id = ?1 AND s.sync_mode = 'full' AND "
                                            "s.revoked_at IS NULL AND c.version_removed IS NULL ORDER BY "
                                            "c.relative_path"));
  st.bind(1, source_id);
  return sql::collect_texts(st);
}

DbResult<std::vector<std::string>> store_bundle_source_ids(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT id FROM sources WHERE sync_mode = 'full' AND revoked_at IS NULL "
                                            "ORDER BY id"));
  return sql::collect_texts(st);
}

DbResult<bool> store_forget_bundle(RetrievalStore& store, std::string_view source_id) {
  sqlite3* db = store.db();
  // This comes before the first DELETE because SQLite overwrites only content that is deleted
  // while the setting is on.
  LR_TRY(store_enable_secure_delete(store));
  // Runs before the mode check, so a bundle that was staged but never committed is dropped too,
  // even though the function then returns false.
  LR_TRY(sql::run(store, "DELETE FROM bundle_staging WHERE source_id = ?1", source_id));
  LR_TRY_ASSIGN(auto mode, sync_mode_of(store, source_id));
  if (mode != SourceMode::full) return false;
  {
    LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
    // Quantised and vector rows refer to chunks, so they go before the rows they depend on.
    for (std::string_view statement : {
             "DELETE FROM chunk_quant WHERE source_id = ?1",
             "DELETE FROM chunk_vectors WHERE source_id = ?1",
             "DELETE FROM chunks WHERE source_id = ?1",
         }) {
      LR_TRY(sql::run(store, statement, source_id));
    }
    // Cache entries are keyed by model and content hash and name no source, so this base's entries
    // cannot be picked out. The whole cache goes, at the cost of computing other sources'
    // embeddings again.
    LR_TRY(sql::exec(db, "DELETE FROM embedding_cache"));
    LR_TRY(sql::run(store, "DELETE FROM sources WHERE id = ?1", source_id));
    LR_TRY(tx.commit());
  }
  // Deleting from a full-text index leaves old terms in its segments until they are merged;
  // optimize merges them into one.
  LR_TRY(sql::exec(db, "INSERT INTO chunks_fts(chunks_fts) VALUES ('optimize')"));
  LR_TRY(sql::exec(db, "INSERT INTO code_terms_fts(code_terms_fts) VALUES ('optimize')"));
  return true;
}

DbResult<std::uint64_t> store_forget_all_bundles(RetrievalStore& store) {
  std::vector<std::string> ids;
  {
    // The ids are collected before any deletion, so the query is not reading sources while rows
    // vanish. Unlike store_bundle_source_ids, it includes revoked bases.
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT id FROM sources WHERE sync_mode = 'full'"));
    LR_TRY_ASSIGN(ids, sql::collect_texts(st));
  }
  // Each base is erased in its own transaction, so an error partway leaves the earlier ones
  // already gone.
  for (const auto& id : ids) LR_TRY(store_forget_bundle(store, id));
  // Removes staging for sources that were never committed and so have no row in sources.
  LR_TRY(sql::exec(store.db(), "DELETE FROM bundle_staging"));
  return static_cast<std::uint64_t>(ids.size());
}

}  // namespace bv::local_retrieval
