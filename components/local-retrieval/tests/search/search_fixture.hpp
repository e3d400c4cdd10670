#pragma once
// Small indexes for the search tests, written through the store into a
// temporary database: several sources, prose and code chunks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "local-retrieval/search.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval::testing {

class SearchIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<RetrievalStore>(open_or_die(dir_.path() / STORE_FILE_NAME));
    for (const char* s : {"s", "t", "u"}) ASSERT_OK(store_upsert_source(store(), s, s, "local_only"));
  }
  RetrievalStore& store() { return *store_; }
  sqlite3* db() { return store_->db(); }

  // Replaces the file's chunks; ordinals follow the list when left at 0.
  void write(const std::string& source, const std::string& path, std::vector<ChunkInput> items,
             std::optional<std::int64_t> pin = std::nullopt) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].source_id = source;
      items[i].relative_path = path;
      if (items[i].ordinal == 0) items[i].ordinal = static_cast<std::int64_t>(i);
    }
    ASSERT_OK(store_write_file_chunks(store(), source, path, items, pin));
  }
  static ChunkInput prose(const std::string& id, const std::string& text, std::vector<float> vec = {1.0F, 0.0F}) {
    return chunk("", "", id, text, 0, std::move(vec));
  }
  static ChunkInput code(const std::string& id, const std::string& text, std::vector<float> vec = {1.0F, 0.0F}) {
    ChunkInput c = chunk("", "", id, text, 0, std::move(vec));
    c.code_span = CodeSpan{"rust", 1, 5};
    return c;
  }
  std::int64_t current_version(const std::string& source) {
    return std::stoll(scalar(db(), "SELECT current_version FROM sources WHERE id = '" + source + "'"));
  }
  static std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<RetrievalStore> store_;
};

// Unwraps a DbResult in a test, failing with the database error.
template <typename T>
T ok(DbResult<T> r) {
  if (!r) {
    ADD_FAILURE() << to_string(r.error());
    return T{};
  }
  return std::move(*r);
}

}  // namespace bv::local_retrieval::testing
