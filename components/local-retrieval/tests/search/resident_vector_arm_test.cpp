// The exact vector arm from the dense cache's resident copy: the statement's
// hits and order for every query, limit and pin on random indexes that keep
// changing, the copy rebuilt after any change to the rows (on this
// connection or another), the statement's error for a row that does not
// read, and the copy dropped after the idle limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <random>

#include "base/clock.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"
#include "search/vector_copy.hpp"
#include "search_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::ok;
using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

// Runs a search twice, through the SQL statement and through the in-memory copy kept by a
// DenseCache, with the statement as the reference for hits and errors. Tests change rows by way of
// the store, raw SQL or a second connection, then call expect_same, whose search makes the cache
// read or renew its copy. Cache and clock live as long as one test, so the order of changes,
// searches and clock steps matters. The memory test goes round the cache and builds a copy
// directly.
class ResidentVectorArm : public testing::SearchIndex {
 protected:
  // Both arms agree, hits compared whole; the copy is in use afterwards.
  void expect_same(std::span<const float> q, std::size_t limit, const Pins& pins, const std::string& what) {
    auto want = search_load_vector_hits(store(), q, limit, pins);
    auto got = search_resident_vector_hits(store(), cache, q, limit, pins);
    // An ASSERT in a helper leaves the helper, not the calling test. Here it keeps the code below
    // from reading a value or an error that one side does not have.
    ASSERT_EQ(want.has_value(), got.has_value()) << what;
    if (!want) {
      EXPECT_EQ(want.error(), got.error()) << what;
      return;
    }
    EXPECT_EQ(*want, *got) << what;
  }

  // Must stay above cache: members are built in declaration order, and cache takes the clock in
  // its constructor.
  ManualClock clock;
  DenseCache cache{clock};
};

// Vectors from a small pool, so equal similarities (ties kept in row order)
// are common; a few of another length, zero and NaN vectors among them.
struct RandomIndex {
  std::mt19937 rng;
  std::vector<std::vector<float>> pool;
  int next_id = 0;

  explicit RandomIndex(unsigned seed) : rng(seed) {
    std::normal_distribution<float> g;
    for (int i = 0; i < 12; ++i) {
      std::vector<float> v(8);
      for (auto& x : v) x = g(rng);
      pool.push_back(v);
    }
    // Odd inputs beside the twelve ordinary vectors: one without a direction, one with three
    // values instead of eight, one with none, and one holding a NaN, which compares false even
    // with itself and so can upset an ordering.
    pool.push_back(std::vector<float>(8, 0.0F));
    pool.push_back({0.5F, -0.25F, 1.0F});
    pool.push_back({});
    std::vector<float> nan(8, 0.1F);
    nan[3] = std::numeric_limits<float>::quiet_NaN();
    pool.push_back(nan);
  }
  // Gives 0 to n - 1, both included; n must be at least 1, or the distribution's range is invalid.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  std::vector<float> vector() {
    // Mostly the common length, often an exact pool vector.
    if (pick(3) == 0) return pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))];
    std::normal_distribution<float> g;
    std::vector<float> v(8);
    for (auto& x : v) x = g(rng);
    return v;
  }
  // One query in ten has three values, so it fits the odd pool vector and not the usual eight. The
  // others may still be empty, zero or NaN, because they come from the same draw as the stored
  // vectors.
  std::vector<float> query() {
    if (pick(10) == 0) return std::vector<float>(3, 1.0F);
    return vector();
  }
};

TEST_F(ResidentVectorArm, GivesTheStatementsHitsAndOrderOnChangingRandomIndexes) {
  const std::vector<std::string> sources = {"s", "t", "u"};
  for (unsigned seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    // A new RandomIndex counts ids from 0 again, so c0 would meet the c0 of the previous seed if
    // the chunks stayed.
    testing::exec(db(), "DELETE FROM chunks");
    RandomIndex r(seed);
    std::map<std::string, std::vector<std::string>> live;  // "source/path" to its chunk ids
    for (int round = 0; round < 30; ++round) {
      const std::string source = sources[static_cast<std::size_t>(r.pick(3))];
      const std::string path = "f" + std::to_string(r.pick(4)) + ".md";
      auto& ids = live[source + "/" + path];
      // A pin of the source keeps the rows this write removes, soft-removed.
      const std::optional<std::int64_t> pin =
          r.pick(2) == 0 ? std::optional(std::max<std::int64_t>(1, current_version(source) - r.pick(3)))
                         : std::nullopt;
      // Draws 3 and 4 both land in the default branch, so a rewrite of the file comes up twice as
      // often as any other change.
      switch (r.pick(5)) {
        case 0:
          ASSERT_OK(store_remove_file(store(), source, path, pin));
          ids.clear();
          break;
        case 1: {
          // A row written beside the version protocol: no version changes.
          ChunkInput c = testing::SearchIndex::prose("direct" + std::to_string(r.next_id++), "x", r.vector());
          c.source_id = source;
          c.relative_path = path;
          // The id is not entered in ids, so the next rewrite of this file leaves the row out and
          // thereby removes it.
          ASSERT_OK(store_insert_chunk(store(), c, current_version(source)));
          break;
        }
        case 2:
          // Changes embeddings in place with no store call, and copies a blob that is already
          // stored, which makes exact ties between rows.
          testing::exec(db(), "UPDATE chunk_vectors SET embedding = (SELECT embedding FROM chunk_vectors ORDER BY "
                              "random() LIMIT 1) WHERE rowid IN (SELECT rowid FROM chunk_vectors ORDER BY random() "
                              "LIMIT 3)");
          break;
        default: {
          std::vector<ChunkInput> items;
          std::vector<std::string> next;
          // Keeps about two in three of the file's chunks and adds 0 to 11 new ones. A kept id has
          // the same text but gets a newly drawn vector. An empty list is possible and empties the
          // file.
          for (const auto& id : ids) {
            if (r.pick(3) != 0) next.push_back(id);
          }
          for (int k = r.pick(12); k > 0; --k) next.push_back("c" + std::to_string(r.next_id++));
          for (const auto& id : next) items.push_back(prose(id, "text of " + id, r.vector()));
          write(source, path, items, pin);
          // ids refers into live, so this assignment is what the next round on the same file sees.
          ids = next;
        }
      }
      // After a change to the rows, the first query meets an outdated copy and the other five a
      // current one, so both renewal and reuse are compared.
      for (int q = 0; q < 6; ++q) {
        const auto query = r.query();
        Pins pins;
        // No map and a map that leaves some sources out are different inputs; both are drawn. A
        // pinned version lies between 1 and the source's current one.
        if (r.pick(2) == 0) {
          pins.emplace();
          for (const auto& s : sources) {
            if (r.pick(2) == 0) (*pins)[s] = 1 + r.pick(static_cast<int>(current_version(s)));
          }
        }
        // Covers nothing, a single hit, cuts that may fall inside a run of ties, and a limit
        // beyond what thirty rounds write.
        const std::size_t limit = std::array<std::size_t, 5>{0, 1, 7, 40, 10000}[static_cast<std::size_t>(r.pick(5))];
        expect_same(query, limit, pins, "round " + std::to_string(round) + " query " + std::to_string(q));
      }
      ASSERT_NE(cache.vector_copy(), nullptr) << "searches read the copy";
    }
  }
}

TEST_F(ResidentVectorArm, IsReadOnceAndAgainOnlyAfterTheRowsChange) {
  write("s", "a.md", {prose("a", "x", {1.0F, 0.0F}), prose("b", "x", {0.0F, 1.0F})});
  const std::vector<float> q = {1.0F, 0.0F};
  expect_same(q, 40, std::nullopt, "first");
  // Kept to compare by identity: the same pointer later shows that nothing was read again, which
  // equal contents could not show.
  const auto first = cache.vector_copy();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->rows(), 2U);
  expect_same(q, 40, std::nullopt, "unchanged");
  EXPECT_EQ(cache.vector_copy(), first) << "no change, no new read";
  // A change to a table the arm does not read keeps the copy.
  testing::exec(db(), "UPDATE sources SET chunk_count = chunk_count + 1");
  expect_same(q, 40, std::nullopt, "sources changed");
  EXPECT_EQ(cache.vector_copy(), first);
  // The new vector equals that of chunk a, so this also checks the order of a tie after the copy
  // is renewed.
  write("s", "b.md", {prose("c", "x", {1.0F, 0.0F})});
  expect_same(q, 40, std::nullopt, "a row added");
  ASSERT_NE(cache.vector_copy(), first);
  EXPECT_EQ(cache.vector_copy()->rows(), 3U);
}

// A table the copy reads, renamed away and made again under its name (with
// the same rows), then changed on this connection: the copy sees the change.
TEST_F(ResidentVectorArm, FollowsATableRenamedAwayAndMadeAgain) {
  struct Case {
    const char* table;
    const char* change;  // on the table made again
    Ids after;
  };
  // Chunk b points exactly along the query, c nearly so, and a lies at 45 degrees. The full order
  // is therefore b, c, a, and without b it is c, a.
  const Case cases[] = {
      {"chunk_vectors", "DELETE FROM chunk_vectors WHERE chunk_id = 'b'", Ids{"c", "a"}},
      {"chunks", "UPDATE chunks SET version_removed = NULL WHERE id = 'b'", Ids{"b", "c", "a"}},
  };
  const std::vector<float> q = {1.0F, 0.0F};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // A new database for each case, because the previous one still holds a moved_away table that
    // the next rename would clash with.
    store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / ("renamed-" + std::to_string(n++))));
    ASSERT_OK(store_upsert_source(store(), "s", "s", "local_only"));
    // The cache outlives the store replaced above, so its copy of the old database has to go
    // before the new one is searched.
    cache.drop_vector_copy();
    write("s", "a.md", {prose("a", "x", {0.5F, 0.5F}), prose("b", "x", {1.0F, 0.0F}), prose("c", "x", {0.9F, 0.2F})});
    // Chunk b is removed until the change brings it back.
    if (std::string_view(c.table) == "chunks") testing::exec(db(), "UPDATE chunks SET version_removed = 2 WHERE id = 'b'");
    expect_same(q, 40, std::nullopt, "first");
    ASSERT_NE(cache.vector_copy(), nullptr);
    // Read before the rename, which changes both the name and the stored SQL in sqlite_master.
    const std::string made = testing::scalar(db(), std::string("SELECT sql FROM sqlite_master WHERE name = '") +
                                                       c.table + "'");
    testing::exec(db(), std::string("ALTER TABLE ") + c.table + " RENAME TO moved_away");
    testing::exec(db(), made.c_str());
    testing::exec(db(), std::string("INSERT INTO ") + c.table + " SELECT * FROM moved_away");
    expect_same(q, 40, std::nullopt, "made again");
    // The search just before has already settled on the remade table. Change tracking still bound
    // to the table that was moved away would miss this write.
    testing::exec(db(), c.change);
    expect_same(q, 40, std::nullopt, "changed");
    // Names the expected ids outright, since two arms that agree on an outdated answer would pass
    // expect_same.
    EXPECT_EQ(ids(ok(search_resident_vector_hits(store(), cache, q, 40, std::nullopt))), c.after);
  }
}

// A field of /proc/self/status in KiB (VmRSS, or VmHWM: the most resident
// since 5 was written to clear_refs).
std::optional<std::size_t> status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon must follow directly, so a field name that is a prefix of a longer one does not
    // match; the size test comes first to keep the index in range.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // stoull skips the leading blanks and stops at the unit, so "VmHWM:   5120 kB" gives 5120.
      return static_cast<std::size_t>(std::stoull(line.substr(field.size() + 1)));
    }
  }
  return std::nullopt;
}

// Without the reset, VmHWM could still show a higher point reached earlier in the process. False
// means that the file could not be opened or written, and the caller then skips.
bool reset_peak_resident() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return written;
}

TEST_F(ResidentVectorArm, IsReadWithoutHoldingEveryVectorTwice) {
  // 24,000 vectors of 384 values, about 37 MB.
  testing::exec(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 24000) INSERT INTO "
                      "chunks (id, source_id, relative_path, ordinal, text) SELECT 'c' || i, 's', 'a.md', i, 'x' FROM n");
  // One blob is 384 floats of four bytes, 1536 bytes, so the table holds 36,864,000 bytes of
  // vectors.
  testing::exec(db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 24000) INSERT INTO "
                      "chunk_vectors (source_id, chunk_id, embedding) SELECT 's', 'c' || i, randomblob(1536) FROM n");
  // Taken after the inserts, so that memory SQLite already holds from them is not charged to the
  // copy.
  const auto before = status_kib("VmRSS");
  if (!before || !reset_peak_resident()) GTEST_SKIP() << "no peak resident size to read here";
  auto built = vector_copy_build(store());
  const auto peak = status_kib("VmHWM");
  ASSERT_OK(built);
  ASSERT_TRUE(*built);
  ASSERT_TRUE(peak);
  EXPECT_EQ((*built)->rows(), 24000U);
  EXPECT_EQ((*built)->dimension, 384U);
  // The inner min stops the unsigned subtraction from wrapping: a peak of 49000 against 50000
  // before gives 0. The factor turns KiB into bytes.
  const double grown = static_cast<double>(*peak - std::min(*peak, *before)) * 1024.0;
  // A second full set of vectors would bring the growth to about 2 times the copy, so 1.5
  // separates the two with room for small buffers.
  EXPECT_LT(grown, 1.5 * static_cast<double>((*built)->bytes()))
      << "the copy holds " << (*built)->bytes() << " bytes";
}

TEST_F(ResidentVectorArm, SeesAnotherConnectionsCommitsAndThisOnesOpenTransaction) {
  write("s", "a.md", {prose("a", "x", {1.0F, 0.0F})});
  const std::vector<float> q = {1.0F, 0.0F};
  expect_same(q, 40, std::nullopt, "first");
  {
    // The block closes the second connection before the search, so what the first one sees is a
    // finished commit.
    auto other = testing::open_or_die(dir_.path() / STORE_FILE_NAME);
    ChunkInput c = prose("b", "x", {2.0F, 0.1F});
    c.source_id = "s";
    c.relative_path = "b.md";
    ASSERT_OK(store_write_file_chunks(other, "s", "b.md", {c}, std::nullopt));
  }
  expect_same(q, 40, std::nullopt, "after the other connection wrote");
  // By dot product b would win with 2 against 1, yet a comes first: a longer vector is not ranked
  // higher for its length.
  EXPECT_EQ(ids(ok(search_resident_vector_hits(store(), cache, q, 40, std::nullopt))), (Ids{"a", "b"}));

  // Rows changed inside an open transaction are seen, and gone after its rollback.
  testing::exec(db(), "BEGIN");
  // An uncommitted change is visible on this connection alone, so the copy cannot rely on commits
  // to learn that it is outdated.
  testing::exec(db(), "DELETE FROM chunks WHERE id = 'b'");
  expect_same(q, 40, std::nullopt, "inside the transaction");
  EXPECT_EQ(ids(ok(search_resident_vector_hits(store(), cache, q, 40, std::nullopt))), (Ids{"a"}));
  testing::exec(db(), "ROLLBACK");
  // The copy read inside the transaction lacks b, so the rollback must count as a change as well.
  expect_same(q, 40, std::nullopt, "after the rollback");
  EXPECT_EQ(ids(ok(search_resident_vector_hits(store(), cache, q, 40, std::nullopt))), (Ids{"a", "b"}));
}

TEST_F(ResidentVectorArm, AStoreItCannotReadGivesTheStatementsError) {
  write("s", "a.md", {prose("a", "x", {1.0F, 0.0F}), prose("b", "x", {0.0F, 1.0F})});
  const std::vector<float> q = {1.0F, 0.0F};
  expect_same(q, 40, std::nullopt, "readable");
  testing::exec(db(), "UPDATE chunk_vectors SET embedding = 'text' WHERE chunk_id = 'b'");
  // Asserted separately because expect_same would also pass if both arms returned hits.
  EXPECT_FALSE(search_resident_vector_hits(store(), cache, q, 40, std::nullopt).has_value());
  expect_same(q, 40, std::nullopt, "broken vector");
  expect_same(q, 0, std::nullopt, "broken vector, limit 0");
  // A blob of two floats again, so that the page set next is the one thing wrong with the rows.
  testing::exec(db(), "UPDATE chunk_vectors SET embedding = x'0000803f00000000' WHERE chunk_id = 'b'");
  testing::exec(db(), "UPDATE chunks SET page = -1 WHERE id = 'a'");
  expect_same(q, 40, std::nullopt, "page out of range");
  // A store the copy cannot be read from at all: the statement's own error.
  testing::exec(db(), "UPDATE chunks SET page = NULL");
  expect_same(q, 40, std::nullopt, "readable again");
  testing::exec(db(), "DROP TABLE chunk_vectors");
  EXPECT_FALSE(search_resident_vector_hits(store(), cache, q, 40, std::nullopt).has_value());
  expect_same(q, 40, std::nullopt, "no vector table");
}

TEST_F(ResidentVectorArm, IsDroppedAfterTheIdleLimitAndOffBehindTheSwitch) {
  write("s", "a.md", {prose("a", "x", {1.0F, 0.0F})});
  const std::vector<float> q = {1.0F, 0.0F};
  // Nothing has been searched yet, so this covers the call with no copy to drop.
  QuantIndex::drop_if_idle(cache, 60s);
  EXPECT_EQ(cache.vector_copy(), nullptr);
  expect_same(q, 40, std::nullopt, "first");
  clock.advance(59s);
  QuantIndex::drop_if_idle(cache, 60s);
  ASSERT_NE(cache.vector_copy(), nullptr);
  // Makes 60 seconds since the last search. The idle check at 59 must not count as a use, or the
  // copy would look one second old here.
  clock.advance(1s);
  QuantIndex::drop_if_idle(cache, 60s);
  EXPECT_EQ(cache.vector_copy(), nullptr) << "dropped at exactly the limit";
  expect_same(q, 40, std::nullopt, "read again");
  EXPECT_NE(cache.vector_copy(), nullptr);

  // Dropped first, so that a null pointer after the search proves that no copy was read while
  // switched off.
  cache.drop_vector_copy();
  cache.set_resident_vectors(false);
  expect_same(q, 40, std::nullopt, "switched off");
  EXPECT_EQ(cache.vector_copy(), nullptr) << "the statement serves while the switch is off";
}

TEST_F(ResidentVectorArm, HybridSearchWithACacheReadsTheCopyBelowTheThreshold) {
  write("s", "a.md", {prose("a", "zebra one", {1.0F, 0.0F}), prose("b", "other two", {0.6F, 0.8F})});
  write("t", "a.md", {prose("c", "zebra three", {0.0F, 1.0F})});
  const std::vector<float> q = {1.0F, 0.2F};
  auto with_cache = ok(search_passages(store(), &cache, "zebra", q, 10, std::nullopt));
  EXPECT_EQ(with_cache, ok(search_passages(store(), "zebra", q, 10, std::nullopt)));
  // Equal results cannot tell which arm served; the copy's presence shows that the search with a
  // cache read it.
  EXPECT_NE(cache.vector_copy(), nullptr);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
