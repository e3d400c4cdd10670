// Chunk versions: file writes, soft removal, pins, superseded ids and purges.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::chunk;
using testing::scalar;

class StoreChunks : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / STORE_FILE_NAME));
    ASSERT_OK(store_upsert_source(*store_, "s", "Folder", "local_only"));
  }
  sqlite3* db() { return store_->db(); }
  // Counts the row updates of chunks from now on.
  void exec_count_updates() {
    testing::exec(db(), "CREATE TEMP TABLE IF NOT EXISTS chunk_updates (n INTEGER);"
                        "CREATE TEMP TRIGGER IF NOT EXISTS count_chunk_updates AFTER UPDATE ON main.chunks BEGIN "
                        "INSERT INTO chunk_updates VALUES (1); END;");
  }
  int updates() {
    int n = std::stoi(scalar(db(), "SELECT COUNT(*) FROM chunk_updates"));
    testing::exec(db(), "DELETE FROM chunk_updates");
    return n;
  }
  std::string version() { return scalar(db(), "SELECT current_version FROM sources WHERE id = 's'"); }
  // Ids of the rows a reader pinned at p sees (no pin: the live rows).
  std::vector<std::string> visible(std::optional<std::int64_t> pin) {
    std::string where = pin ? "version_added <= " + std::to_string(*pin) + " AND (version_removed IS NULL OR "
                                  "version_removed > " + std::to_string(*pin) + ")"
                            : std::string("version_removed IS NULL");
    return testing::column(db(), "SELECT id FROM chunks WHERE source_id = 's' AND " + where + " ORDER BY id");
  }
  testing::TempDir dir_;
  std::unique_ptr<RetrievalStore> store_;
};

TEST_F(StoreChunks, FirstWriteInsertsRowsVectorsCodesAndCounts) {
  auto code = testing::code_chunk("s", "lib.rs", "c", "fn parse_config() {}", 3, 9);
  code.page = 2;
  std::vector<ChunkInput> items = {chunk("s", "lib.rs", "a", "alpha text", 0, {1.0F, -2.0F, 0.5F}), code};
  ASSERT_OK(store_write_file_chunks(*store_, "s", "lib.rs", items, std::nullopt));
  EXPECT_EQ(version(), "2");
  EXPECT_EQ(scalar(db(), "SELECT version_added || ' ' || ifnull(version_removed, 'NULL') FROM chunks WHERE id = 'a'"),
            "2 NULL");
  EXPECT_EQ(scalar(db(), "SELECT code_language || ' ' || code_line_start || ' ' || code_line_end || ' ' || page FROM "
                         "chunks WHERE id = 'c'"),
            "rust 3 9 2");
  EXPECT_EQ(scalar(db(), "SELECT code_terms IS NULL AND code_readability IS NULL FROM chunks WHERE id = 'a'"), "1");
  EXPECT_NE(scalar(db(), "SELECT code_terms FROM chunks WHERE id = 'c'").find("config"), std::string::npos);
  EXPECT_EQ(scalar(db(), "SELECT json_array_length(code_readability) FROM chunks WHERE id = 'c'"), "5");
  EXPECT_EQ(scalar(db(), "SELECT hex(embedding) FROM chunk_vectors WHERE chunk_id = 'a'"), "0000803F000000C00000003F");
  EXPECT_EQ(scalar(db(), "SELECT hex(binary) || ' ' || hex(int8) FROM chunk_quant WHERE chunk_id = 'a'"),
            "05 408120");
  EXPECT_EQ(scalar(db(), "SELECT chunk_count || ' ' || file_count || ' ' || (last_scan_at IS NOT NULL) FROM sources"),
            "2 1 1");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'alpha'"), "1");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM code_terms_fts WHERE code_terms_fts MATCH 'config'"), "1");
}

TEST_F(StoreChunks, UnchangedIdsMakeNoVersionAndMetadataChangesUpdateInPlace) {
  std::vector<ChunkInput> items = {chunk("s", "f.md", "a", "one"), chunk("s", "f.md", "b", "two", 1)};
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", items, std::nullopt));
  exec_count_updates();
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", items, std::nullopt));
  EXPECT_EQ(version(), "2");
  EXPECT_EQ(updates(), 0) << "an unchanged file must cause no row update";
  items[1].page = 4;
  items[1].read_with_cloud = true;
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", items, std::nullopt));
  EXPECT_EQ(version(), "2");
  EXPECT_EQ(updates(), 1);
  EXPECT_EQ(scalar(db(), "SELECT page || ' ' || read_with_cloud || ' ' || version_added FROM chunks WHERE id = 'b'"),
            "4 1 2");
  // A prose row that becomes code gets its terms; code back to prose loses them.
  items[0].code_span = CodeSpan{"go", 1, 2};
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", items, std::nullopt));
  EXPECT_EQ(scalar(db(), "SELECT code_terms IS NOT NULL AND code_readability IS NOT NULL FROM chunks WHERE id = 'a'"),
            "1");
  items[0].code_span.reset();
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", items, std::nullopt));
  EXPECT_EQ(scalar(db(), "SELECT code_terms IS NULL AND code_readability IS NULL FROM chunks WHERE id = 'a'"), "1");
  EXPECT_EQ(version(), "2");
  testing::expect_intact(db());
}

TEST_F(StoreChunks, PinnedReaderKeepsOldVersionUntilPurge) {
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", {chunk("s", "f.md", "a", "old a"), chunk("s", "f.md", "b", "b", 1)},
                                    std::nullopt));
  const std::int64_t pin = 2;  // a conversation starts now
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", {chunk("s", "f.md", "b", "b", 1), chunk("s", "f.md", "c", "new c", 2)},
                                    pin));
  EXPECT_EQ(version(), "3");
  EXPECT_EQ(visible(pin), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(visible(std::nullopt), (std::vector<std::string>{"b", "c"}));
  ASSERT_OK(store_remove_file(*store_, "s", "f.md", pin));
  EXPECT_EQ(visible(pin), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(visible(std::nullopt).empty());
  EXPECT_EQ(scalar(db(), "SELECT chunk_count || ' ' || file_count FROM sources"), "0 0");
  // The conversation ends.
  ASSERT_OK(store_purge_removed_chunks(*store_));
  EXPECT_TRUE(visible(pin).empty());
  EXPECT_EQ(version(), "5");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chunk_vectors") + scalar(db(), "SELECT COUNT(*) FROM chunk_quant"), "00");
  ASSERT_OK(store_purge_removed_chunks(*store_));
  EXPECT_EQ(version(), "5") << "no soft-removed rows: no bump";
  testing::expect_intact(db());
}

TEST_F(StoreChunks, RewrittenIdUnderPinIsSupersededAndStaysVisible) {
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", {chunk("s", "f.md", "x", "first"), chunk("s", "f.md", "k", "keep", 1)},
                                    std::nullopt));                                                        // v2
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", {chunk("s", "f.md", "k", "keep", 1)}, 2));      // v3 removes x
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", {chunk("s", "f.md", "x", "first again"),
                                                           chunk("s", "f.md", "k", "keep", 1)},
                                    2));  // v4 writes x again
  EXPECT_EQ(visible(2), (std::vector<std::string>{"k", "x#superseded-v3"}));
  EXPECT_EQ(visible(std::nullopt), (std::vector<std::string>{"k", "x"}));
  EXPECT_EQ(scalar(db(), "SELECT version_added FROM chunks WHERE id = 'x'"), "4");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chunk_vectors WHERE chunk_id = 'x#superseded-v3'"), "1");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chunk_quant WHERE chunk_id = 'x#superseded-v3'"), "1");
  testing::expect_intact(db());
}

TEST_F(StoreChunks, WithoutConversationRemovedRowsGoInTheSameWrite) {
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", {chunk("s", "f.md", "x", "first")}, std::nullopt));
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", {chunk("s", "f.md", "y", "second")}, std::nullopt));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chunks"), "1");
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", {chunk("s", "f.md", "x", "first")}, std::nullopt));
  EXPECT_EQ(scalar(db(), "SELECT group_concat(id) FROM chunks"), "x");
}

TEST_F(StoreChunks, EmptyListSoftRemovesAndRemoveOfEmptyFileOnlyDropsMaskedRow) {
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", {chunk("s", "f.md", "a", "a")}, std::nullopt));
  ASSERT_OK(store_write_file_chunks(*store_, "s", "f.md", {}, 2));
  EXPECT_EQ(version(), "3");
  EXPECT_EQ(visible(2), (std::vector<std::string>{"a"}));
  ASSERT_OK(store_write_file_chunks(*store_, "s", "g.md", {}, std::nullopt));
  EXPECT_EQ(version(), "3");
  ASSERT_OK(store_set_masked_file(*store_, "s", "g.md", {"a private key block"}));
  ASSERT_OK(store_remove_file(*store_, "s", "g.md", std::nullopt));
  EXPECT_EQ(version(), "3");
  EXPECT_EQ(*store_masked_file_count(*store_, "s"), 0);
}

TEST_F(StoreChunks, FailedWriteRollsBackEverything) {
  ASSERT_OK(store_write_file_chunks(*store_, "s", "a.md", {chunk("s", "a.md", "dup", "in a")}, std::nullopt));
  // The same id live under another path conflicts on the primary key.
  auto r = store_write_file_chunks(*store_, "s", "b.md", {chunk("s", "b.md", "new", "n"), chunk("s", "b.md", "dup", "x", 1)},
                                   std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code & 0xff, SQLITE_CONSTRAINT);
  EXPECT_EQ(version(), "2");
  EXPECT_EQ(scalar(db(), "SELECT group_concat(id) FROM chunks"), "dup");
  EXPECT_EQ(sqlite3_get_autocommit(db()), 1);
  // An unknown source fails with the binding's no-rows error.
  auto unknown = store_write_file_chunks(*store_, "nope", "a.md", {chunk("nope", "a.md", "q", "q")}, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Query returned no rows");
}

TEST(StoreChunkBlob, VectorBlobIsLittleEndianFloats) {
  std::vector<float> v(384, 0.25F);
  v[0] = 1.0F;
  auto blob = embedding_to_blob(v);
  ASSERT_EQ(blob.size(), 1536U);
  EXPECT_EQ((std::vector<std::uint8_t>(blob.begin(), blob.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0x80, 0x3f}));
  EXPECT_TRUE(embedding_to_blob({}).empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
