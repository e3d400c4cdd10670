// What each store keeps beside its connection (the keyword notes, the vector
// copy's change count, the before-commit work) is its own: two stores open on
// one file never write each other's notes, and a store given another by
// assignment closes its own connection first, keeping what it owed that file.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "search/vector_copy.hpp"
#include "search_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::ok;

class ConnectionState : public testing::SearchIndex {
 protected:
  // The store's keyword ranking of query, which must be the full ranking's.
  static KeywordWay way_of(RetrievalStore& store, const std::string& query) {
    const std::string match = fts5_any_of(search_query_terms(query));
    KeywordWay way = KeywordWay::Full;
    auto ranked = ok(search_fts_ranked(store, FtsTable::Chunks, match, std::nullopt, &way));
    EXPECT_EQ(ranked, ok(search_fts_ranked_full(store, FtsTable::Chunks, match, std::nullopt))) << query;
    EXPECT_FALSE(ranked.empty()) << query;
    return way;
  }

  static void write_to(RetrievalStore& store, const std::string& path, const std::vector<std::string>& texts) {
    std::vector<ChunkInput> items;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      items.push_back(testing::chunk("s", path, path + std::to_string(i), texts[i], static_cast<std::int64_t>(i)));
    }
    ASSERT_OK(store_write_file_chunks(store, "s", path, items, std::nullopt));
  }

  static VectorCopyKey key_of(RetrievalStore& store) {
    auto key = ok(vector_copy_key(store));
    EXPECT_TRUE(key.has_value());
    return key.value_or(VectorCopyKey{});
  }
};

TEST_F(ConnectionState, TwoStoresOnOneFileEachWriteOnlyTheirOwnNotes) {
  auto other = testing::open_or_die(dir_.path() / STORE_FILE_NAME);
  EXPECT_NE(key_of(store()).connection, key_of(other).connection);
  // Writes alternate between the two; a note written twice, or by the wrong
  // store, would leave the postings out of step with the rows.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    const auto mine_before = key_of(store()).changes;
    write_to(store(), "mine" + n + ".md", {"heron heron " + n, "heron wren"});
    const auto theirs_before = key_of(other).changes;
    write_to(other, "theirs" + n + ".md", {"wren wren " + n, "heron"});
    testing::exec(other.db(), "UPDATE chunks SET text = 'wren heron heron' WHERE id = 'theirs" + n + ".md0'");
    // The change outside a transaction is written by that store's next
    // search; until then the other would find the counts apart.
    for (RetrievalStore* s : {&other, &store()}) {
      EXPECT_EQ(way_of(*s, "heron wren"), KeywordWay::Postings);
    }
    // Each counted its own changes to the rows, and only those.
    EXPECT_GT(key_of(store()).changes, mine_before);
    const auto mine_now = key_of(store()).changes;
    EXPECT_GT(key_of(other).changes, theirs_before);
    write_to(other, "more" + n + ".md", {"wren"});
    EXPECT_EQ(key_of(store()).changes, mine_now);
  }
}

TEST_F(ConnectionState, AStoreGivenAnotherByAssignmentClosesItsOwnFirst) {
  write_to(store(), "a.md", {"heron heron", "heron wren"});
  ASSERT_EQ(way_of(store(), "heron wren"), KeywordWay::Postings);
  // A change outside a transaction: its notes are still held when the store
  // is given another; closing writes them.
  testing::exec(db(), "UPDATE chunks SET text = 'wren wren heron' WHERE id = 'a.md0'");

  const auto other_file = dir_.path() / "other.sqlite3";
  auto other = testing::open_or_die(other_file);
  ASSERT_OK(store_upsert_source(other, "s", "s", "local_only"));
  const auto other_key = key_of(other);
  *store_ = std::move(other);
  EXPECT_EQ(sqlite3_db_filename(db(), "main"), other_file.string());
  EXPECT_EQ(key_of(store()).connection, other_key.connection);
  write_to(store(), "b.md", {"wren", "heron wren wren"});
  EXPECT_EQ(way_of(store(), "heron wren"), KeywordWay::Postings);
  EXPECT_GT(key_of(store()).changes, other_key.changes);

  // The file it closed holds postings in step with its rows.
  auto first = testing::open_or_die(dir_.path() / STORE_FILE_NAME);
  EXPECT_EQ(way_of(first, "heron wren"), KeywordWay::Postings);
  EXPECT_EQ(testing::scalar(first.db(), "SELECT text FROM chunks WHERE id = 'a.md0'"), "wren wren heron");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
