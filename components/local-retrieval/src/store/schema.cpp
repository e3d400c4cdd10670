// Connection settings, the schema batch and the migration steps of the local
// index. Each step commits by itself and is safe to run again, so an open that
// fails half way is finished by the next one.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "core-algo/extract/code_terms.hpp"
#include "search/keyword_postings.hpp"
#include "search/keyword_rank.hpp"
#include "store/chunk_text.hpp"
#include "store/connection_context.hpp"
#include "store/issue_groups.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

namespace {

constexpr std::string_view kEgressCategoryDecl =
    "TEXT NOT NULL DEFAULT 'content' CHECK (category IN ('content','account','model','encrypted'))";

constexpr std::string_view kSchemaTablesBeforeFts = R"sql(
CREATE TABLE IF NOT EXISTS sources (
  id TEXT PRIMARY KEY,
  display_path TEXT NOT NULL,
  sync_mode TEXT NOT NULL CHECK (sync_mode IN ('local_only','metadata','full')),
  tier TEXT NOT NULL DEFAULT 'optimal',
  file_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  last_scan_at TEXT,
  revoked_at TEXT,
  current_version INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS chunks (
  id TEXT NOT NULL,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  context_header TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT 'local_folder',
  version_added INTEGER NOT NULL DEFAULT 1,
  version_removed INTEGER,
  PRIMARY KEY (source_id, id)
);
CREATE INDEX IF NOT EXISTS chunks_by_path ON chunks(source_id, relative_path);
CREATE TABLE IF NOT EXISTS file_hashes (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  PRIMARY KEY (source_id, relative_path)
);
CREATE TABLE IF NOT EXISTS file_issues (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('failed', 'skipped')),
  reason TEXT NOT NULL,
  category TEXT,
  PRIMARY KEY (source_id, relative_path)
);
CREATE TABLE IF NOT EXISTS masked_files (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  kinds TEXT NOT NULL,
  PRIMARY KEY (source_id, relative_path)
);
CREATE TABLE IF NOT EXISTS ocr_files (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('waiting', 'read')),
  engine TEXT,
  hard_pages TEXT NOT NULL DEFAULT '',
  low_confidence_pages INTEGER NOT NULL DEFAULT 0,
  skipped_pages INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (source_id, relative_path)
);
CREATE TABLE IF NOT EXISTS chunk_vectors (
  source_id TEXT NOT NULL,
  chunk_id TEXT NOT NULL,
  embedding BLOB NOT NULL,
  PRIMARY KEY (source_id, chunk_id),
  FOREIGN KEY (source_id, chunk_id) REFERENCES chunks(source_id, id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS embedding_cache (
  model TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  embedding BLOB NOT NULL,
  used_at INTEGER NOT NULL,
  PRIMARY KEY (model, content_hash)
);
CREATE INDEX IF NOT EXISTS embedding_cache_by_use ON embedding_cache(used_at);
CREATE TABLE IF NOT EXISTS chunk_quant (
  qid INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id TEXT NOT NULL,
  chunk_id TEXT NOT NULL,
  binary BLOB NOT NULL,
  int8 BLOB NOT NULL,
  scale REAL NOT NULL,
  UNIQUE (source_id, chunk_id),
  FOREIGN KEY (source_id, chunk_id) REFERENCES chunks(source_id, id) ON DELETE CASCADE
);
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text, content='chunks', content_rowid='rowid');
)sql";

constexpr std::string_view kChunksFtsTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER IF NOT EXISTS chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER IF NOT EXISTS chunks_au AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
  INSERT INTO chunks_fts(rowid, text) VALUES (new.rowid, new.text);
END;
)sql";

constexpr std::string_view kSchemaTablesAfterFts = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS code_terms_fts USING fts5(code_terms, content='chunks', content_rowid='rowid');
CREATE TABLE IF NOT EXISTS egress_ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  occurred_at TEXT NOT NULL DEFAULT (datetime('now')),
  destination TEXT NOT NULL,
  direction TEXT NOT NULL CHECK (direction IN ('outbound','inbound')),
  byte_count INTEGER NOT NULL,
  purpose TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS egress_ledger_by_time ON egress_ledger(occurred_at);
CREATE TABLE IF NOT EXISTS bundle_staging (
  source_id TEXT PRIMARY KEY,
  manifest_json TEXT NOT NULL,
  next_part INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS bundle_staging_chunks (
  source_id TEXT NOT NULL REFERENCES bundle_staging(source_id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  context_header TEXT NOT NULL,
  embedding BLOB NOT NULL,
  page INTEGER,
  code_language TEXT,
  code_line_start INTEGER,
  code_line_end INTEGER,
  read_with_cloud INTEGER NOT NULL,
  PRIMARY KEY (source_id, seq)
);
CREATE TABLE IF NOT EXISTS index_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  files INTEGER NOT NULL,
  chunks INTEGER NOT NULL,
  seconds REAL NOT NULL
);
)sql";

constexpr std::string_view kCodeTermsTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS chunks_code_terms_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO code_terms_fts(rowid, code_terms) VALUES (new.rowid, new.code_terms);
END;
CREATE TRIGGER IF NOT EXISTS chunks_code_terms_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO code_terms_fts(code_terms_fts, rowid, code_terms) VALUES ('delete', old.rowid, old.code_terms);
END;
CREATE TRIGGER IF NOT EXISTS chunks_code_terms_au AFTER UPDATE OF code_terms ON chunks BEGIN
  INSERT INTO code_terms_fts(code_terms_fts, rowid, code_terms) VALUES ('delete', old.rowid, old.code_terms);
  INSERT INTO code_terms_fts(rowid, code_terms) VALUES (new.rowid, new.code_terms);
END;
)sql";

// Per-folder issue counts by group, kept by triggers as issue rows come and
// go (cascades from a removed source included), so the folder list reads a
// few rows instead of counting every issue.
#define BV_ISSUE_COUNT_ADD(row)                                                                              \
  "INSERT INTO file_issue_counts (source_id, grp, n) VALUES (" row "source_id, " BV_ISSUE_GROUP(row) ", 1) " \
  "ON CONFLICT(source_id, grp) DO UPDATE SET n = n + 1;"
#define BV_ISSUE_COUNT_REMOVE(row)                                                                            \
  "UPDATE file_issue_counts SET n = n - 1 WHERE source_id = " row "source_id AND grp = " BV_ISSUE_GROUP(row) \
  "; DELETE FROM file_issue_counts WHERE source_id = " row "source_id AND grp = " BV_ISSUE_GROUP(row)       \
  " AND n <= 0;"

constexpr std::string_view kFileIssueCountsTable =
    "CREATE TABLE IF NOT EXISTS file_issue_counts (source_id TEXT NOT NULL, grp TEXT NOT NULL, n INTEGER NOT NULL, "
    "PRIMARY KEY (source_id, grp)) WITHOUT ROWID";

constexpr std::string_view kFileIssueCountsFill =
    "INSERT INTO file_issue_counts (source_id, grp, n) SELECT source_id, " BV_ISSUE_GROUP("")
    " AS grp, COUNT(*) FROM file_issues GROUP BY source_id, grp";

constexpr std::string_view kFileIssueCountsTriggers =
    "CREATE TRIGGER IF NOT EXISTS file_issues_count_ai AFTER INSERT ON file_issues BEGIN " BV_ISSUE_COUNT_ADD("new.")
    " END;"
    "CREATE TRIGGER IF NOT EXISTS file_issues_count_ad AFTER DELETE ON file_issues BEGIN " BV_ISSUE_COUNT_REMOVE("old.")
    " END;"
    "CREATE TRIGGER IF NOT EXISTS file_issues_count_au AFTER UPDATE ON file_issues BEGIN " BV_ISSUE_COUNT_REMOVE("old.")
    " " BV_ISSUE_COUNT_ADD("new.") " END;";

#undef BV_ISSUE_COUNT_REMOVE
#undef BV_ISSUE_COUNT_ADD

DbResult<std::optional<std::string>> stored_sql(sqlite3* db, std::string_view type, std::string_view name) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT sql FROM sqlite_master WHERE type = ?1 AND name = ?2"));
  st.bind(1, type).bind(2, name);
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::string>{};
  auto text = st.opt_text(0);
  LR_TRY(st.check());
  return std::optional<std::string>(text.value_or(""));
}

DbResult<bool> exists_in_schema(sqlite3* db, std::string_view type, std::string_view name) {
  LR_TRY_ASSIGN(auto text, stored_sql(db, type, name));
  return text.has_value();
}

// Runs body inside a savepoint: all of it stays or none of it.
template <typename F>
DbResult<void> in_savepoint(sqlite3* db, std::string_view name, F body) {
  LR_TRY(sql::exec(db, fmt::format("SAVEPOINT {}", name)));
  auto r = body();
  if (!r) {
    (void)sql::exec(db, fmt::format("ROLLBACK TO {}", name));
    (void)sql::exec(db, fmt::format("RELEASE {}", name));
    return r;
  }
  return sql::exec(db, fmt::format("RELEASE {}", name));
}

// Step 1: a chunk_quant written without AUTOINCREMENT is dropped; its rows are
// derived and refilled from chunk_vectors.
DbResult<void> rebuild_test_chunk_quant(sqlite3* db) {
  LR_TRY_ASSIGN(auto text, stored_sql(db, "table", "chunk_quant"));
  if (!text) return {};
  std::string upper = *text;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper.find("AUTOINCREMENT") != std::string::npos) return {};
  return sql::exec(db, "DROP TABLE chunk_quant");
}

// Step 2. An external-content index created over a chunks table that already
// has rows knows none of them; the first delete trigger would then remove
// entries that were never added, which corrupts the index. So whenever the
// triggers that keep an index are created now, the index is rebuilt from
// chunks in the same savepoint, before any trigger can fire.
DbResult<void> schema_batch(sqlite3* db) {
  return in_savepoint(db, "schema_batch", [&]() -> DbResult<void> {
    LR_TRY_ASSIGN(bool had_triggers, exists_in_schema(db, "trigger", "chunks_ai"));
    LR_TRY(sql::exec(db, kSchemaTablesBeforeFts));
    if (!had_triggers) LR_TRY(sql::exec(db, "INSERT INTO chunks_fts(chunks_fts) VALUES ('rebuild')"));
    LR_TRY(sql::exec(db, kChunksFtsTriggers));
    return sql::exec(db, kSchemaTablesAfterFts);
  });
}

DbResult<void> code_terms_triggers(sqlite3* db) {
  LR_TRY_ASSIGN(bool had_triggers, exists_in_schema(db, "trigger", "chunks_code_terms_ai"));
  if (had_triggers) return sql::exec(db, kCodeTermsTriggers);
  return in_savepoint(db, "code_terms_index", [&]() -> DbResult<void> {
    LR_TRY(sql::exec(db, "INSERT INTO code_terms_fts(code_terms_fts) VALUES ('rebuild')"));
    return sql::exec(db, kCodeTermsTriggers);
  });
}

// Files whose reading ran out of time were once kept as too large (with the
// timeout's text) and never read again: they take their own group and lose
// their hash, so the next pass reads them once more.
constexpr std::string_view kTimedOutAsTooLarge =
    "kind = 'skipped' AND category = 'too_large' AND reason LIKE 'extraction did not finish within %'";

// A store made before the counts were kept, or before the groups were those
// of BV_ISSUE_GROUP now, gets them built from its issue rows in the same
// savepoint that creates the triggers, so no change slips in between; an
// index on an older group text is dropped, to be made again by the step after.
DbResult<void> file_issue_counts(sqlite3* db) {
  const auto made_with = [&](std::string_view type, std::string_view name, std::string_view text) -> DbResult<bool> {
    LR_TRY_ASSIGN(auto stored, stored_sql(db, type, name));
    return stored && stored->find(text) != std::string::npos;
  };
  LR_TRY_ASSIGN(bool current_triggers, made_with("trigger", "file_issues_count_ai", BV_ISSUE_GROUP("new.")));
  LR_TRY_ASSIGN(bool current_index, made_with("index", "file_issues_by_group", BV_ISSUE_GROUP("")));
  if (!current_index) LR_TRY(sql::exec(db, "DROP INDEX IF EXISTS file_issues_by_group"));
  if (current_triggers) return {};
  return in_savepoint(db, "file_issue_counts", [&]() -> DbResult<void> {
    for (const char* trigger : {"file_issues_count_ai", "file_issues_count_ad", "file_issues_count_au"})
      LR_TRY(sql::exec(db, fmt::format("DROP TRIGGER IF EXISTS {}", trigger)));
    LR_TRY(sql::exec(db, "DROP TABLE IF EXISTS file_issue_counts"));
    LR_TRY(sql::exec(db, fmt::format("DELETE FROM file_hashes WHERE (source_id, relative_path) IN (SELECT source_id, "
                                     "relative_path FROM file_issues WHERE {})",
                                     kTimedOutAsTooLarge)));
    LR_TRY(sql::exec(db, fmt::format("UPDATE file_issues SET category = 'timed_out' WHERE {}", kTimedOutAsTooLarge)));
    LR_TRY(sql::exec(db, kFileIssueCountsTable));
    LR_TRY(sql::exec(db, kFileIssueCountsFill));
    return sql::exec(db, kFileIssueCountsTriggers);
  });
}

}  // namespace

RetrievalStore::RetrievalStore(sqlite3* db, StoreOptions options)
    : db_(db),
      options_(std::move(options)),
      statements_(std::make_unique<sql::StatementCache>()),
      context_(std::make_unique<ConnectionContext>(db)) {}

RetrievalStore::RetrievalStore(RetrievalStore&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      options_(std::move(other.options_)),
      statements_(std::move(other.statements_)),
      mapped_reads_(std::exchange(other.mapped_reads_, false)),
      context_(std::move(other.context_)) {}

RetrievalStore& RetrievalStore::operator=(RetrievalStore&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    options_ = std::move(other.options_);
    statements_ = std::move(other.statements_);
    mapped_reads_ = std::exchange(other.mapped_reads_, false);
    context_ = std::move(other.context_);
  }
  return *this;
}

RetrievalStore::~RetrievalStore() { close(); }

void RetrievalStore::close() {
  // Notes of changes made outside a transaction would be lost with the
  // connection, and the next open would rebuild every posting.
  if (db_ != nullptr) (void)keyword_postings::write_pending(*this);
  if (statements_) statements_->clear();
  // The connection's hooks and functions point into its context (a rollback
  // at close still calls one), so it goes after the connection; its keyword
  // tokenizer is FTS5's built-in one, whose delete only frees its own memory.
  // Should a statement outlive the store, SQLite keeps the connection until
  // that statement ends: the context is then left allocated, never freed
  // under it.
  if (db_ != nullptr && sqlite3_close(db_) != SQLITE_OK) {
    sqlite3_close_v2(db_);
    (void)context_.release();
  }
  db_ = nullptr;
  context_.reset();
}

DbResult<RetrievalStore> store_open(const std::filesystem::path& path, StoreOptions options) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = db != nullptr ? sql::error_with_code(db, rc) : DbError{rc, sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(error);
  }
  // From here the store owns the connection and closes it on every failure.
  RetrievalStore store(db, std::move(options));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  LR_TRY(sql::exec(db, "PRAGMA journal_mode = WAL"));
  LR_TRY(sql::exec(db, "PRAGMA foreign_keys = ON"));
  LR_TRY(sql::exec(db, "PRAGMA cache_size = -8000"));
  LR_TRY(keyword_rank::register_function(db));
  LR_TRY(store_migrate(store));
  LR_TRY(keyword_postings::attach(store));
  LR_TRY(store_clear_bundle_staging(store));
  return store;
}

DbResult<void> store_add_column_if_missing(RetrievalStore& store, std::string_view table, std::string_view column,
                                           std::string_view declaration) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT COUNT(*) > 0 FROM pragma_table_info(?1) WHERE name = ?2"));
  st.bind(1, table).bind(2, column);
  LR_TRY_ASSIGN(bool row, st.step());
  bool present = row && st.integer(0) != 0;
  LR_TRY(st.check());
  if (present) return {};
  return sql::exec(store.db(), fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
}

DbResult<void> store_migrate(RetrievalStore& store) {
  sqlite3* db = store.db();
  auto add = [&](std::string_view table, std::string_view column, std::string_view decl) {
    return store_add_column_if_missing(store, table, column, decl);
  };
  LR_TRY(rebuild_test_chunk_quant(db));
  LR_TRY(schema_batch(db));
  LR_TRY(add("sources", "current_version", "INTEGER NOT NULL DEFAULT 1"));
  LR_TRY(add("chunks", "version_added", "INTEGER NOT NULL DEFAULT 1"));
  LR_TRY(add("chunks", "version_removed", "INTEGER"));
  LR_TRY(add("chunks", "page", "INTEGER"));
  LR_TRY(add("chunks", "code_language", "TEXT"));
  LR_TRY(add("chunks", "code_line_start", "INTEGER"));
  LR_TRY(add("chunks", "read_with_cloud", "INTEGER NOT NULL DEFAULT 0"));
  LR_TRY(add("chunks", "code_line_end", "INTEGER"));
  LR_TRY(sql::exec(db, "CREATE INDEX IF NOT EXISTS chunks_soft_removed ON chunks(source_id) WHERE version_removed IS NOT NULL"));
  LR_TRY(add("egress_ledger", "category", kEgressCategoryDecl));
  LR_TRY(add("sources", "cloud_read_consent_id", "TEXT"));
  LR_TRY(add("sources", "cloud_read_user_id", "TEXT"));
  LR_TRY(sql::exec(db, "CREATE TEMP TABLE IF NOT EXISTS current_account (user_id TEXT NOT NULL)"));
  LR_TRY(sql::exec(db, "CREATE TEMP TABLE IF NOT EXISTS ocr_passed_over (place INTEGER PRIMARY KEY, at_key TEXT "
                       "NOT NULL)"));
  LR_TRY(add("sources", "root_path", "TEXT"));
  LR_TRY(add("sources", "pipeline_version", "TEXT"));
  LR_TRY(add("ocr_files", "page_texts", "TEXT"));
  LR_TRY(add("ocr_files", "cloud_pages", "TEXT"));
  LR_TRY(add("sources", "cloud_reading", "INTEGER NOT NULL DEFAULT 0"));
  LR_TRY(add("chunks", "code_terms", "TEXT"));
  LR_TRY(code_terms_triggers(db));
  LR_TRY(store_backfill_code_terms(store));
  LR_TRY(add("chunks", "code_readability", "TEXT"));
  LR_TRY(store_backfill_code_readability(store));
  LR_TRY(file_issue_counts(db));
  // A group's page reads its rows in path order straight from this index
  // instead of testing every issue of the folder against the group.
  LR_TRY(sql::exec(db, "CREATE INDEX IF NOT EXISTS file_issues_by_group ON file_issues(source_id, " BV_ISSUE_GROUP("")
                       ", relative_path)"));
  // What a kept folder's root was at its last index, so an unmounted drive
  // is told from a folder that was emptied.
  LR_TRY(add("sources", "root_device", "INTEGER"));
  LR_TRY(add("sources", "root_mount_point", "INTEGER NOT NULL DEFAULT 0"));
  // And the directories below it where a drive was mounted, whose files are
  // kept while it is away.
  LR_TRY(add("sources", "root_mounts", "TEXT"));
  LR_TRY(store_widen_egress_category(store));
  // Why an outbound row's request never left: 0 it left, 1 no connection was
  // made, 2 a connection was made but no secure one over it.
  LR_TRY(add("egress_ledger", "not_sent", "INTEGER NOT NULL DEFAULT 0"));
  return keyword_postings::migrate(store);
}

namespace {
struct BackfillRow {
  std::int64_t rowid;
  std::string path;
  std::string text;
};

// Reads every candidate before writing, as updates would move the cursor.
DbResult<std::vector<BackfillRow>> backfill_rows(sqlite3* db, std::string_view query, bool with_path) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, query));
  return sql::collect(st, [&](sql::Stmt& row) {
    return BackfillRow{row.integer(0), with_path ? row.text(1) : std::string(), row.text(with_path ? 2 : 1)};
  });
}

DbResult<void> backfill_update(sqlite3* db, std::string_view update, const std::vector<BackfillRow>& rows,
                               auto value_of) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, update));
  for (const auto& r : rows) {
    st.bind(1, r.rowid).bind(2, value_of(r));
    LR_TRY(st.run());
    LR_TRY(st.reset());
  }
  return {};
}
}  // namespace

DbResult<void> store_backfill_code_terms(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto rows, backfill_rows(store.db(),
                                         "SELECT rowid, relative_path, text FROM chunks WHERE code_language IS NOT NULL "
                                         "AND code_terms IS NULL",
                                         true));
  return backfill_update(store.db(), "UPDATE chunks SET code_terms = ?2 WHERE rowid = ?1", rows,
                         [](const BackfillRow& r) { return core_algo::code_index_terms(r.path, r.text); });
}

DbResult<void> store_backfill_code_readability(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto rows, backfill_rows(store.db(),
                                         "SELECT rowid, text FROM chunks WHERE code_language IS NOT NULL AND "
                                         "code_readability IS NULL",
                                         false));
  return backfill_update(store.db(), "UPDATE chunks SET code_readability = ?2 WHERE rowid = ?1", rows,
                         [&](const BackfillRow& r) { return code_readability_text(r.text, store.vocabulary()); });
}

DbResult<void> store_widen_egress_category(RetrievalStore& store) {
  sqlite3* db = store.db();
  LR_TRY_ASSIGN(auto text, stored_sql(db, "table", "egress_ledger"));
  if (text && text->find("'encrypted'") != std::string::npos) return {};
  return in_savepoint(db, "widen_egress_category", [&]() -> DbResult<void> {
    LR_TRY(sql::exec(db, fmt::format("CREATE TABLE egress_ledger_widened (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                     "occurred_at TEXT NOT NULL DEFAULT (datetime('now')), destination TEXT NOT NULL, "
                                     "direction TEXT NOT NULL CHECK (direction IN ('outbound','inbound')), byte_count "
                                     "INTEGER NOT NULL, purpose TEXT NOT NULL, category {})",
                                     kEgressCategoryDecl)));
    LR_TRY(sql::exec(db,
                     "INSERT INTO egress_ledger_widened (id, occurred_at, destination, direction, byte_count, purpose, "
                     "category) SELECT id, occurred_at, destination, direction, byte_count, purpose, category FROM "
                     "egress_ledger"));
    LR_TRY(sql::exec(db, "DROP TABLE egress_ledger"));
    LR_TRY(sql::exec(db, "ALTER TABLE egress_ledger_widened RENAME TO egress_ledger"));
    return sql::exec(db, "CREATE INDEX IF NOT EXISTS egress_ledger_by_time ON egress_ledger(occurred_at)");
  });
}

DbResult<void> store_clear_bundle_staging(RetrievalStore& store) {
  return sql::exec(store.db(), "DELETE FROM bundle_staging");
}

DbResult<void> store_enable_secure_delete(RetrievalStore& store) {
  return sql::exec(store.db(), "PRAGMA secure_delete = ON");
}

DbResult<void> store_set_mapped_reads(RetrievalStore& store, bool on) {
  if (store.mapped_reads_ == on) return {};
  // SQLite lowers a larger size to the most its build maps (2 GiB on Debian).
  LR_TRY(sql::exec(store.db(), on ? "PRAGMA mmap_size = 1099511627776" : "PRAGMA mmap_size = 0"));
  store.mapped_reads_ = on;
  return {};
}

DbResult<void> store_release_memory(RetrievalStore& store) {
  const int rc = sqlite3_db_release_memory(store.db());
  if (rc != SQLITE_OK) return std::unexpected(sql::error_with_code(store.db(), rc));
  return {};
}

}  // namespace bv::local_retrieval
