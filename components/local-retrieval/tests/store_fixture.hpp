#pragma once
// Shared helpers of the store tests: a private temporary folder, a store
// opened in it, scalar queries on the raw connection and chunk builders.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test-support/temp_dir.hpp"
#include "folder-index/reach.hpp"
#include "local-retrieval/store/sources.hpp"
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

// The root of a kept folder in the reach state: its own, or, for a folder
// given none, one of its own below a place no test makes.
inline std::filesystem::path reach_root_of(RetrievalStore& store, std::string_view id) {
  auto root = store_folder_root(store, id);
  EXPECT_TRUE(root.has_value());
  if (root && *root) return **root;
  static std::atomic<int> next{0};
  const std::string made = "/nonexistent-kept-roots/" + std::to_string(::getpid()) + "-" + std::to_string(++next) +
                           "/" + std::string(id);
  EXPECT_TRUE(store_set_root_path(store, id, made).has_value());
  return made;
}

// Tells the reach state what a look at a kept folder's root found now.
inline void tell_root_reach(RetrievalStore& store, std::string_view id, folder_index::Reach reach) {
  folder_index::reach_tell(reach_root_of(store, id), reach, std::chrono::steady_clock::now());
}

// Records the drives below a kept folder and tells the reach state, as the
// looks would, that those listed are away and the others it recorded here.
inline void tell_drives_away(RetrievalStore& store, std::string_view id, const std::vector<std::string>& away) {
  const std::filesystem::path root = reach_root_of(store, id);
  auto recorded = store_recorded_root(store, id);
  ASSERT_TRUE(recorded.has_value());
  RecordedRoot drives = recorded->value_or(RecordedRoot{});
  for (const auto& dir : away)
    if (std::find(drives.mounts.begin(), drives.mounts.end(), dir) == drives.mounts.end()) drives.mounts.push_back(dir);
  ASSERT_TRUE(store_set_recorded_root(store, id, drives).has_value());
  const auto now = std::chrono::steady_clock::now();
  for (const auto& dir : drives.mounts) {
    const bool gone = std::find(away.begin(), away.end(), dir) != away.end();
    folder_index::reach_tell(root / dir, gone ? folder_index::Reach::Away : folder_index::Reach::Here, now);
  }
}

}  // namespace bv::local_retrieval::testing
