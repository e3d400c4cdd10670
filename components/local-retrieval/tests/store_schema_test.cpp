// Opening the store: the schema of a new file, and the migration of files
// written by every earlier layout of the index, rows included.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/store.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::column;
using testing::exec;
using testing::expect_intact;
using testing::scalar;

const std::vector<std::string> kChunkColumns = {
    "id",        "source_id",     "relative_path",   "ordinal",         "text",          "context_header",
    "origin",    "version_added", "version_removed", "page",            "code_language", "code_line_start",
    "read_with_cloud", "code_line_end", "code_terms", "code_readability"};
const std::vector<std::string> kSourceColumns = {
    "id",         "display_path", "sync_mode",       "tier",                 "file_count",         "chunk_count",
    "last_scan_at", "revoked_at", "current_version", "cloud_read_consent_id", "cloud_read_user_id", "root_path",
    "pipeline_version", "cloud_reading", "root_device", "root_mount_point",
    "root_mounts"};

std::vector<std::string> columns_of(sqlite3* db, const std::string& table) {
  return column(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

TEST(StoreSchema, NewFileHasEverySchemaObjectAndAddedColumnsInStepOrder) {
  testing::TempDir dir;
  auto store = testing::open_or_die(dir.path() / STORE_FILE_NAME);
  sqlite3* db = store.db();
  auto names = column(db, "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT "
                          "LIKE '%fts_%' ORDER BY type, name");
  std::vector<std::string> expected = {
      "index:chunks_by_path",      "index:chunks_soft_removed",      "index:egress_ledger_by_time",
      "index:embedding_cache_by_use", "index:file_issues_by_group", "table:bundle_staging",        "table:bundle_staging_chunks",
      "table:chunk_quant",         "table:chunk_vectors",            "table:chunks",
      "table:chunks_fts",          "table:code_terms_fts",           "table:egress_ledger",
      "table:embedding_cache",     "table:file_hashes",              "table:file_issue_counts",
      "table:file_issues",         "table:index_runs",               "table:keyword_blocks",           "table:keyword_sizes",  "table:keyword_state",
      "table:keyword_terms",       "table:masked_files",             "table:ocr_files",
      "table:sources",             "trigger:chunks_ad",              "trigger:chunks_ai",
      "trigger:chunks_au",         "trigger:chunks_code_terms_ad",   "trigger:chunks_code_terms_ai",
      "trigger:chunks_code_terms_au", "trigger:chunks_keyword_ad",   "trigger:chunks_keyword_ai",
      "trigger:chunks_keyword_au", "trigger:file_issues_count_ad", "trigger:file_issues_count_ai",
      "trigger:file_issues_count_au"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(columns_of(db, "chunks"), kChunkColumns);
  EXPECT_EQ(columns_of(db, "sources"), kSourceColumns);
  EXPECT_EQ(columns_of(db, "ocr_files").back(), "cloud_pages");
  EXPECT_EQ(columns_of(db, "egress_ledger").back(), "not_sent");
  EXPECT_EQ(column(db, "SELECT name FROM sqlite_temp_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"current_account", "ocr_passed_over"}));
  EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(db, "PRAGMA cache_size"), "-8000");
  expect_intact(db);
}

TEST(StoreSchema, ReopenEmptiesStagingAndTemporaryTablesAndKeepsTheRest) {
  testing::TempDir dir;
  auto path = dir.path() / STORE_FILE_NAME;
  std::string schema_before;
  {
    auto store = testing::open_or_die(path);
    exec(store.db(), "INSERT INTO sources (id, display_path, sync_mode) VALUES ('s', 'S', 'local_only');"
                     "INSERT INTO bundle_staging (source_id, manifest_json) VALUES ('kb', '{}');"
                     "INSERT INTO bundle_staging_chunks VALUES ('kb', 0, 'c', 'p', 0, 't', '', x'', NULL, NULL, NULL, "
                     "NULL, 0);"
                     "INSERT INTO temp.current_account VALUES ('u1');"
                     "INSERT INTO temp.ocr_passed_over (place, at_key) VALUES (1, 'k');");
    schema_before = scalar(store.db(), "SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  auto store = testing::open_or_die(path);
  sqlite3* db = store.db();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM bundle_staging"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM bundle_staging_chunks"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM temp.current_account"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM temp.ocr_passed_over"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sources"), "1");
  EXPECT_EQ(scalar(db, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
}

TEST(StoreSchema, OpenFailsWithTheDatabaseError) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "garbage.sqlite3") << std::string(8192, 'x');
  struct Case {
    std::filesystem::path path;
    int code;
  };
  const Case cases[] = {{dir.path() / "missing" / STORE_FILE_NAME, SQLITE_CANTOPEN},
                        {dir.path() / "garbage.sqlite3", SQLITE_NOTADB}};
  for (const auto& c : cases) {
    auto r = store_open(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code & 0xff, c.code) << c.path << ": " << r.error().message;
  }
}

// The layouts that files of earlier releases have, oldest first. Each is
// the schema as it was then, written before any migration step existed.
std::string historic_schema(int layout) {
  std::string s = R"sql(
CREATE TABLE sources (id TEXT PRIMARY KEY, display_path TEXT NOT NULL,
  sync_mode TEXT NOT NULL CHECK (sync_mode IN ('local_only','metadata','full')),
  tier TEXT NOT NULL DEFAULT 'optimal', file_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0, last_scan_at TEXT, revoked_at TEXT);
CREATE TABLE chunks (id TEXT NOT NULL, source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL, ordinal INTEGER NOT NULL, text TEXT NOT NULL,
  context_header TEXT NOT NULL DEFAULT '', origin TEXT NOT NULL DEFAULT 'local_folder',
  PRIMARY KEY (source_id, id));
CREATE INDEX chunks_by_path ON chunks(source_id, relative_path);
CREATE TABLE file_hashes (source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL, content_hash TEXT NOT NULL, PRIMARY KEY (source_id, relative_path));
CREATE TABLE file_issues (source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL, kind TEXT NOT NULL CHECK (kind IN ('failed', 'skipped')),
  reason TEXT NOT NULL, category TEXT, PRIMARY KEY (source_id, relative_path));
CREATE TABLE masked_files (source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL, kinds TEXT NOT NULL, PRIMARY KEY (source_id, relative_path));
CREATE TABLE ocr_files (source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL, content_hash TEXT NOT NULL, state TEXT NOT NULL CHECK (state IN ('waiting', 'read')),
  engine TEXT, hard_pages TEXT NOT NULL DEFAULT '', low_confidence_pages INTEGER NOT NULL DEFAULT 0,
  skipped_pages INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (source_id, relative_path));
CREATE TABLE chunk_vectors (source_id TEXT NOT NULL, chunk_id TEXT NOT NULL, embedding BLOB NOT NULL,
  PRIMARY KEY (source_id, chunk_id),
  FOREIGN KEY (source_id, chunk_id) REFERENCES chunks(source_id, id) ON DELETE CASCADE);
CREATE TABLE embedding_cache (model TEXT NOT NULL, content_hash TEXT NOT NULL, embedding BLOB NOT NULL,
  used_at INTEGER NOT NULL, PRIMARY KEY (model, content_hash));
CREATE INDEX embedding_cache_by_use ON embedding_cache(used_at);
CREATE VIRTUAL TABLE chunks_fts USING fts5(text, content='chunks', content_rowid='rowid');
CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, text) VALUES (new.rowid, new.text); END;
CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text); END;
CREATE TRIGGER chunks_au AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
  INSERT INTO chunks_fts(rowid, text) VALUES (new.rowid, new.text); END;
CREATE TABLE bundle_staging (source_id TEXT PRIMARY KEY, manifest_json TEXT NOT NULL,
  next_part INTEGER NOT NULL DEFAULT 0);
)sql";
  // Layout 1: quantised rows keyed by a plain rowid, a ledger without categories.
  std::string quant_key = layout >= 3 ? "qid INTEGER PRIMARY KEY autoincrement" : "qid INTEGER PRIMARY KEY";
  s += "CREATE TABLE chunk_quant (" + quant_key +
       ", source_id TEXT NOT NULL, chunk_id TEXT NOT NULL, binary BLOB NOT NULL, int8 BLOB NOT NULL, scale REAL NOT "
       "NULL, UNIQUE (source_id, chunk_id), FOREIGN KEY (source_id, chunk_id) REFERENCES chunks(source_id, id) ON "
       "DELETE CASCADE);";
  s += "CREATE TABLE egress_ledger (id INTEGER PRIMARY KEY AUTOINCREMENT, occurred_at TEXT NOT NULL DEFAULT "
       "(datetime('now')), destination TEXT NOT NULL, direction TEXT NOT NULL CHECK (direction IN "
       "('outbound','inbound')), byte_count INTEGER NOT NULL, purpose TEXT NOT NULL);"
       "CREATE INDEX egress_ledger_by_time ON egress_ledger(occurred_at);";
  if (layout >= 2) {
    // Layout 2: versions, pages and code spans, and a three-word category check.
    s += "ALTER TABLE sources ADD COLUMN current_version INTEGER NOT NULL DEFAULT 1;"
         "ALTER TABLE chunks ADD COLUMN version_added INTEGER NOT NULL DEFAULT 1;"
         "ALTER TABLE chunks ADD COLUMN version_removed INTEGER;"
         "ALTER TABLE chunks ADD COLUMN page INTEGER;"
         "ALTER TABLE chunks ADD COLUMN code_language TEXT;"
         "ALTER TABLE chunks ADD COLUMN code_line_start INTEGER;"
         "ALTER TABLE chunks ADD COLUMN read_with_cloud INTEGER NOT NULL DEFAULT 0;"
         "ALTER TABLE chunks ADD COLUMN code_line_end INTEGER;"
         "CREATE INDEX chunks_soft_removed ON chunks(source_id) WHERE version_removed IS NOT NULL;"
         "ALTER TABLE egress_ledger ADD COLUMN category TEXT NOT NULL DEFAULT 'content' CHECK (category IN "
         "('content','account','model'));";
  }
  if (layout >= 3) {
    // Layout 3: consent, roots and cloud reading.
    s += "ALTER TABLE sources ADD COLUMN cloud_read_consent_id TEXT;"
         "ALTER TABLE sources ADD COLUMN cloud_read_user_id TEXT;"
         "ALTER TABLE sources ADD COLUMN root_path TEXT;"
         "ALTER TABLE sources ADD COLUMN pipeline_version TEXT;"
         "ALTER TABLE ocr_files ADD COLUMN page_texts TEXT;"
         "ALTER TABLE ocr_files ADD COLUMN cloud_pages TEXT;"
         "ALTER TABLE sources ADD COLUMN cloud_reading INTEGER NOT NULL DEFAULT 0;";
  }
  if (layout >= 4) {
    // Layout 4: code terms with their index, before readability counts.
    s += "ALTER TABLE chunks ADD COLUMN code_terms TEXT;"
         "CREATE VIRTUAL TABLE code_terms_fts USING fts5(code_terms, content='chunks', content_rowid='rowid');"
         "CREATE TRIGGER chunks_code_terms_ai AFTER INSERT ON chunks BEGIN INSERT INTO code_terms_fts(rowid, "
         "code_terms) VALUES (new.rowid, new.code_terms); END;"
         "CREATE TRIGGER chunks_code_terms_ad AFTER DELETE ON chunks BEGIN INSERT INTO code_terms_fts(code_terms_fts, "
         "rowid, code_terms) VALUES ('delete', old.rowid, old.code_terms); END;"
         "CREATE TRIGGER chunks_code_terms_au AFTER UPDATE OF code_terms ON chunks BEGIN INSERT INTO "
         "code_terms_fts(code_terms_fts, rowid, code_terms) VALUES ('delete', old.rowid, old.code_terms); INSERT INTO "
         "code_terms_fts(rowid, code_terms) VALUES (new.rowid, new.code_terms); END;";
  }
  return s;
}

std::string historic_rows(int layout) {
  std::string s =
      "INSERT INTO sources (id, display_path, sync_mode) VALUES ('notes', 'Notes', 'local_only');"
      "INSERT INTO file_hashes VALUES ('notes', 'a.md', 'h1');"
      "INSERT INTO embedding_cache VALUES ('m', 'h', x'0000803f', 1);"
      "INSERT INTO bundle_staging (source_id, manifest_json) VALUES ('kb', '{}');"
      "INSERT INTO egress_ledger (id, occurred_at, destination, direction, byte_count, purpose) VALUES "
      "(7, '2026-01-02 03:04:05', 'models.example', 'inbound', 1000, 'model download');";
  for (int i = 0; i < 3; ++i) {
    std::string id = "p" + std::to_string(i);
    s += "INSERT INTO chunks (id, source_id, relative_path, ordinal, text) VALUES ('" + id + "', 'notes', 'a.md', " +
         std::to_string(i) + ", 'prose paragraph number " + std::to_string(i) + "');";
    s += "INSERT INTO chunk_vectors VALUES ('notes', '" + id + "', x'0000803f');";
    s += "INSERT INTO chunk_quant (source_id, chunk_id, binary, int8, scale) VALUES ('notes', '" + id +
         "', x'01', x'7f', 1.0);";
  }
  if (layout >= 2) {
    s += "INSERT INTO chunks (id, source_id, relative_path, ordinal, text, code_language, code_line_start, "
         "code_line_end) VALUES ('c0', 'notes', 'src/lib.rs', 0, '// Parses the config file\nfn parse_config(path: "
         "&str) -> Config { load(path) }', 'rust', 1, 2);"
         "INSERT INTO chunks (id, source_id, relative_path, ordinal, text, version_removed) VALUES ('old', 'notes', "
         "'a.md', 9, 'removed paragraph', 2);"
         "UPDATE sources SET current_version = 2;"
         "INSERT INTO egress_ledger (destination, direction, byte_count, purpose, category) VALUES ('api.example', "
         "'outbound', 20, 'sign in', 'account');";
  }
  if (layout >= 4) {
    s += "INSERT INTO chunks (id, source_id, relative_path, ordinal, text, code_language, code_line_start, "
         "code_line_end, code_terms) VALUES ('c1', 'notes', 'src/main.rs', 0, 'fn main() { run_server() }', 'rust', "
         "1, 1, 'main run server');";
  }
  return s;
}

class StoreMigration : public ::testing::TestWithParam<int> {};

TEST_P(StoreMigration, EarlierLayoutWithRowsMigratesIntact) {
  const int layout = GetParam();
  testing::TempDir dir;
  auto path = dir.path() / STORE_FILE_NAME;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    exec(raw, historic_schema(layout));
    exec(raw, historic_rows(layout));
    sqlite3_close(raw);
  }
  auto store = testing::open_or_die(path);
  sqlite3* db = store.db();
  expect_intact(db);
  EXPECT_EQ(columns_of(db, "chunks"), kChunkColumns);
  EXPECT_EQ(columns_of(db, "sources"), kSourceColumns);
  EXPECT_NE(scalar(db, "SELECT upper(sql) FROM sqlite_master WHERE name = 'chunk_quant'").find("AUTOINCREMENT"),
            std::string::npos);
  EXPECT_NE(scalar(db, "SELECT sql FROM sqlite_master WHERE name = 'egress_ledger'").find("'encrypted'"),
            std::string::npos);
  // Rows survive; derived quantised rows of a plain-rowid table are dropped.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunk_quant"), layout >= 3 ? "3" : "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks WHERE id LIKE 'p%'"), "3");
  EXPECT_EQ(scalar(db, "SELECT id || ' ' || occurred_at || ' ' || category FROM egress_ledger ORDER BY id LIMIT 1"),
            "7 2026-01-02 03:04:05 content");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM bundle_staging"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM file_hashes"), "1");
  // Keyword search sees the old prose; code chunks got their terms and counts.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'paragraph'"),
            layout >= 2 ? "4" : "3");
  if (layout >= 2) {
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks WHERE code_language IS NOT NULL AND (code_terms IS NULL OR "
                         "code_readability IS NULL)"),
              "0");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM code_terms_fts WHERE code_terms_fts MATCH 'config'"), "1");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks WHERE code_language IS NULL AND code_terms IS NOT NULL"), "0");
  }
  ASSERT_OK(store_record_egress(store, "e.example", "outbound", 5, "p", "encrypted"));

  // Writes after the upgrade fire every trigger over the old rows.
  std::vector<ChunkInput> prose = {testing::chunk("notes", "a.md", "p0", "prose paragraph number 0"),
                                   testing::chunk("notes", "a.md", "n1", "a new paragraph", 1)};
  ASSERT_OK(store_write_file_chunks(store, "notes", "a.md", prose, std::nullopt));
  ASSERT_OK(store_remove_file(store, "notes", "src/lib.rs", std::nullopt));
  ASSERT_OK(store_purge_removed_chunks(store));
  expect_intact(db);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'paragraph'"), "2");
}

INSTANTIATE_TEST_SUITE_P(Layouts, StoreMigration, ::testing::Values(1, 2, 3, 4));

TEST(StoreSchema, ChunkQuantRebuildTestReadsAutoincrementInAnyCase) {
  testing::TempDir dir;
  auto path = dir.path() / STORE_FILE_NAME;
  {
    auto store = testing::open_or_die(path);
    exec(store.db(),
         "INSERT INTO sources (id, display_path, sync_mode) VALUES ('s', 'S', 'local_only');"
         "INSERT INTO chunks (id, source_id, relative_path, ordinal, text) VALUES ('c', 's', 'f', 0, 't');"
         "INSERT INTO chunk_quant (source_id, chunk_id, binary, int8, scale) VALUES ('s', 'c', x'01', x'01', 1);");
  }
  auto store = testing::open_or_die(path);  // written with AUTOINCREMENT: kept
  EXPECT_EQ(scalar(store.db(), "SELECT COUNT(*) FROM chunk_quant"), "1");
}

TEST(StoreSchema, AddColumnIfMissingIsIdempotent) {
  testing::TempDir dir;
  auto store = testing::open_or_die(dir.path() / STORE_FILE_NAME);
  ASSERT_OK(store_add_column_if_missing(store, "file_hashes", "extra", "TEXT"));
  ASSERT_OK(store_add_column_if_missing(store, "file_hashes", "extra", "TEXT"));
  EXPECT_EQ(columns_of(store.db(), "file_hashes").back(), "extra");
  ASSERT_OK(store_migrate(store));
  expect_intact(store.db());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
