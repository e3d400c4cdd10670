#pragma once
// A store just above the resident threshold, written once through the store
// (25 files of 1000 chunks and one of 1 in source "s") and copied for each
// test, with the deterministic vector of every chunk.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/search.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval::testing {

inline std::vector<float> seeded_vector(std::uint32_t seed, std::size_t n = 384) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (auto& x : v) x = normal(rng);
  return v;
}

// Chunk "f<file>-<k>" has the vector of seed file * 1000 + k.
inline std::uint32_t seed_of(int file, int k) { return static_cast<std::uint32_t>(file * 1000 + k); }

inline std::vector<ChunkInput> file_chunks(const std::string& source, int file, int count, int version_tag = 0) {
  std::vector<ChunkInput> items;
  const std::string path = "f" + std::to_string(file) + ".md";
  for (int k = 0; k < count; ++k) {
    auto id = "f" + std::to_string(file) + "-" + std::to_string(k) + (version_tag ? "v" + std::to_string(version_tag) : "");
    auto c = chunk(source, path, id, "passage " + id, k, seeded_vector(seed_of(file, k) + version_tag * 100000));
    items.push_back(std::move(c));
  }
  return items;
}

class LargeIndex : public ::testing::Test {
 protected:
  static constexpr int FILES = 25;
  static constexpr int PER_FILE = 1000;

  static void SetUpTestSuite() {
    template_dir_ = new TempDir();
    auto store = open_or_die(template_path());
    ASSERT_OK(store_upsert_source(store, "s", "s", "local_only"));
    for (int f = 0; f < FILES; ++f) ASSERT_OK(store_write_file_chunks(store, "s", "f" + std::to_string(f) + ".md",
                                                                      file_chunks("s", f, PER_FILE), std::nullopt));
    ASSERT_OK(store_write_file_chunks(store, "s", "f25.md", file_chunks("s", 25, 1), std::nullopt));
  }
  static void TearDownTestSuite() {
    delete template_dir_;
    template_dir_ = nullptr;
  }
  static std::filesystem::path template_path() { return template_dir_->path() / STORE_FILE_NAME; }

  void SetUp() override {
    std::filesystem::copy_file(template_path(), dir_.path() / STORE_FILE_NAME);
    store_ = std::make_unique<RetrievalStore>(open_or_die(dir_.path() / STORE_FILE_NAME));
  }
  RetrievalStore& store() { return *store_; }
  sqlite3* db() { return store_->db(); }

  std::shared_ptr<const QuantIndex> refreshed(DenseCache& cache) {
    auto snap = dense_refresh(cache, store());
    if (!snap) {
      ADD_FAILURE() << to_string(snap.error());
      return nullptr;
    }
    return snap->index;
  }

  static inline TempDir* template_dir_ = nullptr;
  TempDir dir_;
  std::unique_ptr<RetrievalStore> store_;
};

// Every statement the connection runs while it lives.
class StatementTrace {
 public:
  explicit StatementTrace(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::on_statement, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  const std::vector<std::string>& statements() const { return statements_; }
  bool any_mentions(const std::string& word) const {
    for (const auto& s : statements_) {
      if (s.find(word) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static int on_statement(unsigned, void* self, void*, void* sql) {
    static_cast<StatementTrace*>(self)->statements_.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> statements_;
};

}  // namespace bv::local_retrieval::testing
