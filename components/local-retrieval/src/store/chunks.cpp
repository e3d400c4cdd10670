#include "local-retrieval/store/chunks.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <unordered_set>

#include "core-algo/extract/code_terms.hpp"
#include "local-retrieval/quant.hpp"
#include "store/chunk_text.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

static_assert(std::endian::native == std::endian::little, "vector BLOBs are written in the host's byte order");

std::vector<std::uint8_t> embedding_to_blob(std::span<const float> vector) {
  std::vector<std::uint8_t> out(vector.size() * sizeof(float));
  if (!vector.empty()) std::memcpy(out.data(), vector.data(), out.size());
  return out;
}

std::vector<float> blob_to_floats(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::string code_readability_text(std::string_view text, const core_algo::CodeVocabulary& vocabulary) {
  auto c = core_algo::code_readability_profile(text, vocabulary);
  return fmt::format("[{},{},{},{},{}]", c.identifiers, c.readable_identifiers, c.comment_words,
                     c.vocabulary_comment_words, c.words);
}

namespace {

struct CodeColumns {
  std::optional<std::string> terms;
  std::optional<std::string> readability;
};

CodeColumns code_columns(const RetrievalStore& store, const ChunkInput& item) {
  if (!item.code_span) return {};
  return {core_algo::code_index_terms(item.relative_path, item.text), code_readability_text(item.text, store.vocabulary())};
}

DbResult<std::unordered_set<std::string>> live_ids(RetrievalStore& db, std::string_view source_id, std::string_view path) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db,
                                            "SELECT id FROM chunks WHERE source_id = ?1 AND relative_path = ?2 AND "
                                            "version_removed IS NULL"));
  st.bind(1, source_id).bind(2, path);
  LR_TRY_ASSIGN(auto ids, sql::collect_texts(st));
  return std::unordered_set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

// A soft-removed row whose id is written again moves to "<id>#superseded-v<N>",
// so the id is free while pinned readers keep the old row.
DbResult<void> supersede_if_removed(RetrievalStore& db, std::string_view source_id, const std::string& id) {
  std::optional<std::int64_t> removed;
  {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db,
                                              "SELECT version_removed FROM chunks WHERE source_id = ?1 AND id = ?2 AND "
                                              "version_removed IS NOT NULL"));
    st.bind(1, source_id).bind(2, id);
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) return {};
    removed = st.integer(0);
    LR_TRY(st.check());
  }
  std::string superseded = fmt::format("{}#superseded-v{}", id, *removed);
  LR_TRY(sql::exec(db.db(), "PRAGMA defer_foreign_keys = ON"));
  static constexpr std::pair<std::string_view, std::string_view> kTargets[] = {
      {"chunks", "id"}, {"chunk_vectors", "chunk_id"}, {"chunk_quant", "chunk_id"}};
  for (auto [table, column] : kTargets) {
    LR_TRY(sql::run(db, fmt::format("UPDATE {0} SET {1} = ?3 WHERE source_id = ?1 AND {1} = ?2", table, column),
                    source_id, id, superseded));
  }
  return {};
}

DbResult<void> refresh_metadata(RetrievalStore& store, std::string_view source_id, const ChunkInput& item) {
  auto code = code_columns(store, item);
  LR_TRY_ASSIGN(auto st,
                sql::Stmt::prepare(store,
                                   "UPDATE chunks SET page = ?3, code_language = ?4, code_line_start = ?5, code_line_end "
                                   "= ?6, read_with_cloud = ?7, code_terms = CASE WHEN ?4 IS NULL THEN NULL ELSE "
                                   "COALESCE(code_terms, ?8) END, code_readability = CASE WHEN ?4 IS NULL THEN NULL ELSE "
                                   "COALESCE(code_readability, ?9) END WHERE source_id = ?1 AND id = ?2 AND "
                                   "version_removed IS NULL AND (page IS NOT ?3 OR code_language IS NOT ?4 OR "
                                   "code_line_start IS NOT ?5 OR code_line_end IS NOT ?6 OR read_with_cloud IS NOT ?7)"));
  st.bind(1, source_id).bind(2, item.id).bind(3, item.page);
  if (item.code_span) {
    st.bind(4, item.code_span->language).bind(5, item.code_span->line_start).bind(6, item.code_span->line_end);
  } else {
    st.bind_null(4).bind_null(5).bind_null(6);
  }
  st.bind(7, item.read_with_cloud ? 1 : 0).bind(8, code.terms).bind(9, code.readability);
  return st.run();
}

}  // namespace

DbResult<void> store_insert_quant(RetrievalStore& store, std::string_view source_id, std::string_view chunk_id,
                                  std::span<const float> vector) {
  auto bits = binary_code(vector);
  auto q = int8_code(vector);
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "INSERT OR REPLACE INTO chunk_quant (source_id, chunk_id, binary, int8, "
                                            "scale) VALUES (?1, ?2, ?3, ?4, ?5)"));
  st.bind(1, source_id).bind(2, chunk_id).bind_blob(3, bits);
  st.bind_blob(4, std::span(reinterpret_cast<const std::uint8_t*>(q.codes.data()), q.codes.size()));
  st.bind(5, static_cast<double>(q.scale));
  return st.run();
}

DbResult<void> store_insert_chunk(RetrievalStore& store, const ChunkInput& item, std::int64_t version) {
  auto code = code_columns(store, item);
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "INSERT INTO chunks (id, source_id, relative_path, ordinal, text, "
                                            "context_header, origin, version_added, page, code_language, "
                                            "code_line_start, code_line_end, read_with_cloud, code_terms, "
                                            "code_readability) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                                            "?12, ?13, ?14, ?15)"));
  st.bind(1, item.id).bind(2, item.source_id).bind(3, item.relative_path).bind(4, item.ordinal).bind(5, item.text);
  st.bind(6, item.context_header).bind(7, item.origin).bind(8, version).bind(9, item.page);
  if (item.code_span) {
    st.bind(10, item.code_span->language).bind(11, item.code_span->line_start).bind(12, item.code_span->line_end);
  } else {
    st.bind_null(10).bind_null(11).bind_null(12);
  }
  st.bind(13, item.read_with_cloud ? 1 : 0).bind(14, code.terms).bind(15, code.readability);
  LR_TRY(st.run());
  LR_TRY_ASSIGN(auto vec, sql::Stmt::prepare(store,
                                             "INSERT INTO chunk_vectors (source_id, chunk_id, embedding) VALUES (?1, ?2, "
                                             "?3)"));
  vec.bind(1, item.source_id).bind(2, item.id).bind_blob(3, embedding_to_blob(item.embedding));
  LR_TRY(vec.run());
  return store_insert_quant(store, item.source_id, item.id, item.embedding);
}

DbResult<std::int64_t> store_bump_version(RetrievalStore& store, std::string_view source_id) {
  LR_TRY(sql::run(store, "UPDATE sources SET current_version = current_version + 1 WHERE id = ?1", source_id));
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT current_version FROM sources WHERE id = ?1"));
  st.bind(1, source_id);
  return sql::single_integer(st);
}

DbResult<void> store_purge_removed_upto(RetrievalStore& store, std::string_view source_id,
                                        std::optional<std::int64_t> bound) {
  if (bound) {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                              "DELETE FROM chunks WHERE source_id = ?1 AND version_removed IS NOT NULL "
                                              "AND version_removed <= ?2"));
    st.bind(1, source_id).bind(2, *bound);
    return st.run();
  }
  return sql::run(store, "DELETE FROM chunks WHERE source_id = ?1 AND version_removed IS NOT NULL", source_id);
}

DbResult<void> store_purge_removed_chunks(RetrievalStore& store) {
  // One transaction: the keyword postings are written with the rows.
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  LR_TRY(sql::exec(store.db(),
                   "UPDATE sources SET current_version = current_version + 1 WHERE id IN (SELECT DISTINCT source_id FROM "
                   "chunks WHERE version_removed IS NOT NULL)"));
  LR_TRY(sql::exec(store.db(), "DELETE FROM chunks WHERE version_removed IS NOT NULL"));
  return tx.commit();
}

DbResult<void> store_refresh_counts(RetrievalStore& store, std::string_view source_id) {
  auto count = [&](std::string_view query) -> DbResult<std::int64_t> {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, query));
    st.bind(1, source_id);
    return sql::single_integer(st);
  };
  LR_TRY_ASSIGN(auto chunks, count("SELECT COUNT(*) FROM chunks WHERE source_id = ?1 AND version_removed IS NULL"));
  LR_TRY_ASSIGN(auto files, count("SELECT COUNT(DISTINCT relative_path) FROM chunks WHERE source_id = ?1 AND "
                                  "version_removed IS NULL"));
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "UPDATE sources SET chunk_count = ?2, file_count = ?3, last_scan_at = "
                                            "datetime('now') WHERE id = ?1"));
  st.bind(1, source_id).bind(2, chunks).bind(3, files);
  return st.run();
}

DbResult<void> store_write_file_chunks(RetrievalStore& store, std::string_view source_id,
                                       std::string_view relative_path, const std::vector<ChunkInput>& items,
                                       std::optional<std::int64_t> pinned_version) {
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  LR_TRY_ASSIGN(auto live, live_ids(store, source_id, relative_path));
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(items.size());
  for (const auto& item : items) wanted.insert(item.id);
  std::vector<std::string_view> to_remove;
  for (const auto& id : live) {
    if (!wanted.contains(id)) to_remove.push_back(id);
  }
  bool changed = !to_remove.empty();
  if (!changed && !items.empty()) {
    for (const auto& item : items) {
      if (!live.contains(item.id)) {
        changed = true;
        break;
      }
    }
  }
  if (changed) {
    LR_TRY_ASSIGN(auto version, store_bump_version(store, source_id));
    {
      LR_TRY_ASSIGN(auto rm, sql::Stmt::prepare(store,
                                                "UPDATE chunks SET version_removed = ?4 WHERE source_id = ?1 AND "
                                                "relative_path = ?2 AND id = ?3 AND version_removed IS NULL"));
      for (auto id : to_remove) {
        rm.bind(1, source_id).bind(2, relative_path).bind(3, id).bind(4, version);
        LR_TRY(rm.run());
        LR_TRY(rm.reset());
      }
    }
    for (const auto& item : items) {
      if (live.contains(item.id)) continue;
      LR_TRY(supersede_if_removed(store, source_id, item.id));
      LR_TRY(store_insert_chunk(store, item, version));
    }
    LR_TRY(store_purge_removed_upto(store, source_id, pinned_version));
  }
  for (const auto& item : items) {
    if (live.contains(item.id)) LR_TRY(refresh_metadata(store, source_id, item));
  }
  LR_TRY(store_refresh_counts(store, source_id));
  return tx.commit();
}

DbResult<void> store_remove_file(RetrievalStore& store, std::string_view source_id, std::string_view relative_path,
                                 std::optional<std::int64_t> pinned_version) {
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  bool has_live = false;
  {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                              "SELECT EXISTS(SELECT 1 FROM chunks WHERE source_id = ?1 AND relative_path "
                                              "= ?2 AND version_removed IS NULL)"));
    st.bind(1, source_id).bind(2, relative_path);
    LR_TRY_ASSIGN(auto exists, sql::single_integer(st));
    has_live = exists != 0;
  }
  if (has_live) {
    LR_TRY_ASSIGN(auto version, store_bump_version(store, source_id));
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                              "UPDATE chunks SET version_removed = ?3 WHERE source_id = ?1 AND "
                                              "relative_path = ?2 AND version_removed IS NULL"));
    st.bind(1, source_id).bind(2, relative_path).bind(3, version);
    LR_TRY(st.run());
    LR_TRY(store_purge_removed_upto(store, source_id, pinned_version));
    LR_TRY(store_refresh_counts(store, source_id));
  }
  LR_TRY(sql::run(store, "DELETE FROM masked_files WHERE source_id = ?1 AND relative_path = ?2", source_id,
                  relative_path));
  return tx.commit();
}

}  // namespace bv::local_retrieval
