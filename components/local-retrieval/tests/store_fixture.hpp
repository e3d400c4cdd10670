#pragma once
// Shared helpers of the store tests: a private temporary folder, a store
// opened in it, scalar queries on the raw connection and chunk builders.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test-support/temp_dir.hpp"
#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"

// Checks that a DbResult holds a value, showing the database error if not.
#define ASSERT_OK(expr)                                                                 \
  do {                                                                                  \
    auto lr_ok_ = (expr);                                                               \
    ASSERT_TRUE(lr_ok_.has_value()) << #expr << ": " << ::bv::local_retrieval::to_string(lr_ok_.error()); \
  } while (0)
#define EXPECT_OK(expr)                                                                 \
  do {                                                                                  \
    auto lr_ok_ = (expr);                                                               \
    EXPECT_TRUE(lr_ok_.has_value()) << #expr << ": " << ::bv::local_retrieval::to_string(lr_ok_.error()); \
  } while (0)

namespace bv::local_retrieval::testing {

using TempDir = bv::testing::TempDir;

inline RetrievalStore open_or_die(const std::filesystem::path& path) {
  auto s = store_open(path);
  if (!s) {
    ADD_FAILURE() << "store_open: " << to_string(s.error());
    std::abort();
  }
  return std::move(*s);
}

// Runs SQL on a raw connection, failing the test on error.
inline void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
}

// The first column of every row as text ("NULL" for NULL).
inline std::vector<std::string> column(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << "\n" << sql;
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto t = sqlite3_column_text(st, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db) << "\n" << sql;
  sqlite3_finalize(st);
  return out;
}

inline std::string scalar(sqlite3* db, const std::string& sql) {
  auto c = column(db, sql);
  return c.empty() ? std::string("<no row>") : c.front();
}

// PRAGMA integrity_check plus the content checks of both full-text indexes.
inline void expect_intact(sqlite3* db) {
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  char* err = nullptr;
  for (const char* check : {"INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('integrity-check', 1)",
                            "INSERT INTO code_terms_fts(code_terms_fts, rank) VALUES ('integrity-check', 1)"}) {
    int rc = sqlite3_exec(db, check, nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << check << ": " << (err ? err : "");
    sqlite3_free(err);
    err = nullptr;
  }
}

inline ChunkInput chunk(const std::string& source, const std::string& path, const std::string& id,
                        const std::string& text, std::int64_t ordinal = 0, std::vector<float> embedding = {0.5F, -1.0F}) {
  ChunkInput c;
  c.id = id;
  c.source_id = source;
  c.relative_path = path;
  c.text = text;
  c.context_header = path;
  c.embedding = std::move(embedding);
  c.ordinal = ordinal;
  return c;
}

inline ChunkInput code_chunk(const std::string& source, const std::string& path, const std::string& id,
                             const std::string& text, std::uint32_t first = 1, std::uint32_t last = 3) {
  ChunkInput c = chunk(source, path, id, text);
  c.code_span = CodeSpan{"rust", first, last};
  return c;
}

}  // namespace bv::local_retrieval::testing
