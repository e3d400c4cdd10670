// The keyword arm's one-pass ranking against the full bm25 ranking (every
// matching row sorted by SQLite): the same rows, the same values to the last
// bit and the same order, on indexes where the bar skips most rows and where
// it can skip none, and the same error where the full ranking reads a row it
// cannot map.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>

#include "core-algo/extract/code_terms.hpp"
#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "search/keyword_codec.hpp"
#include "search_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::ok;

std::string exact(double v) {
  char out[32];
  std::snprintf(out, sizeof out, "%.17g", v);
  return out;
}

std::string describe(const DbResult<std::vector<RankedRow>>& r) {
  if (!r) return "error: " + to_string(r.error());
  std::string out;
  for (const auto& row : *r) {
    out += row.hit.id + "=" + (row.bm25 ? exact(*row.bm25) : std::string("NULL")) + " ";
  }
  return out;
}

class KeywordRanking : public testing::SearchIndex {
 public:
  // Both rankings of match; they must agree on everything, errors included.
  DbResult<std::vector<RankedRow>> expect_same(FtsTable table, const std::string& match, const Pins& pins = {},
                                               const Unreachable& away = {}) {
    auto pruned = search_fts_ranked(store(), table, match, pins, &last_way, away);
    auto full = search_fts_ranked_full(store(), table, match, pins, away);
    EXPECT_EQ(pruned.has_value(), full.has_value()) << match << "\npruned " << describe(pruned) << "\nfull   "
                                                    << describe(full);
    if (pruned && full) {
      EXPECT_EQ(*pruned, *full) << match << "\npruned " << describe(pruned) << "\nfull   " << describe(full);
    } else if (!pruned && !full) {
      EXPECT_EQ(pruned.error(), full.error()) << match;
    }
    return full;
  }
  DbResult<std::vector<RankedRow>> expect_same_words(const std::string& query, const Pins& pins = {},
                                                     const Unreachable& away = {}) {
    return expect_same(FtsTable::Chunks, fts5_any_of(search_query_terms(query)), pins, away);
  }

  std::filesystem::path store_file() { return sqlite3_db_filename(db(), "main"); }

  // How the last expect_same ranked its question.
  KeywordWay last_way = KeywordWay::Full;

  // Closes the store, runs statements on its file as another program
  // would, and opens it again.
  void rewrite_closed(const std::vector<const char*>& statements) {
    const auto path = store_file();
    store_.reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    for (const char* s : statements) testing::exec(raw, s);
    sqlite3_close(raw);
    store_ = std::make_unique<RetrievalStore>(testing::open_or_die(path));
  }

  // Builds the postings in batches of max_rows until every row is in.
  void build_postings(std::size_t max_rows) {
    for (int batches = 0;; ++batches) {
      auto done = store_build_keyword_postings(store(), max_rows);
      ASSERT_OK(done);
      if (*done) break;
      ASSERT_LT(batches, 50);
    }
  }

  // A new empty index of its own, for one case of a table.
  void fresh(const std::string& name) {
    store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / (name + ".sqlite3")));
    for (const char* s : {"s", "t", "u"}) ASSERT_OK(store_upsert_source(store(), s, s, "local_only"));
  }

  // n prose chunks of text(i) in one file of source.
  void write_rows(const std::string& source, const std::string& path, int n, const std::function<std::string(int)>& text,
                  const std::string& prefix = "r") {
    std::vector<ChunkInput> items;
    for (int i = 0; i < n; ++i) items.push_back(prose(prefix + std::to_string(i), text(i)));
    write(source, path, items);
  }
};

// Words of a skewed vocabulary: "w0" is in nearly every row, "w299" in few.
std::function<std::string(int)> skewed_text(unsigned seed, int words) {
  return [seed, words](int i) {
    std::mt19937 rng(seed + static_cast<unsigned>(i));
    std::vector<double> weights;
    for (int r = 0; r < 300; ++r) weights.push_back(1.0 / (r + 1));
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> length(words / 2, words * 3 / 2);
    std::string t;
    for (int w = length(rng); w > 0; --w) t += "w" + std::to_string(pick(rng)) + " ";
    return t;
  };
}

TEST_F(KeywordRanking, AgreesWithTheFullRankingWhereTheBarSkipsRowsAndWhereItCannot) {
  struct Case {
    const char* name;
    std::function<void(KeywordRanking&)> fill;
    std::vector<std::string> queries;
    std::size_t rows;  // what every query of the case gives
  };
  const std::vector<Case> cases = {
      {"common words in every row, the rest skewed",
       [](KeywordRanking& t) {
         auto rest = skewed_text(7, 12);
         t.write_rows("s", "a.md", 400, [&](int i) { return "what is the " + rest(i); });
       },
       {"what is the w40 of w120", "the what is", "is the w3 w299 w150"},
       ARM_LIMIT},
      {"one rare word among everyday rows",
       [](KeywordRanking& t) {
         auto rest = skewed_text(11, 20);
         t.write_rows("s", "a.md", 500, [&](int i) { return (i % 170 == 5 ? "okapi " : "") + rest(i); });
       },
       {"where is the okapi w0 w1", "okapi w2"},
       ARM_LIMIT},
      {"ties across the 40th row",
       [](KeywordRanking& t) {
         t.write_rows("s", "a.md", 30, [](int i) { return "kestrel kestrel hawk " + std::to_string(i); }, "best");
         t.write_rows("t", "b.md", 80, [](int) { return std::string("kestrel hawk owl"); }, "tie");
         t.write_rows("u", "c.md", 20, [](int) { return std::string("hawk owl owl"); }, "low");
       },
       {"kestrel hawk", "kestrel", "owl hawk kestrel"},
       ARM_LIMIT},
      {"fewer than 40 hits",
       [](KeywordRanking& t) {
         t.write_rows("s", "a.md", 200, [](int i) { return (i % 20 == 0 ? "heron " : "gull ") + std::to_string(i); });
       },
       {"heron", "heron egret"},
       10},
      {"long rows and short rows of the same words",
       [](KeywordRanking& t) {
         t.write_rows("s", "a.md", 300, [](int i) {
           std::string text;
           for (int w = 0; w < 1 + (i * 37) % 90; ++w) text += (w % 3 == 0 ? "tern " : "sand ");
           return text + (i % 9 == 0 ? "plover" : "");
         });
       },
       {"tern plover", "sand tern plover", "plover tern"},
       ARM_LIMIT},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh("case-" + std::to_string(n++));
    c.fill(*this);
    for (const auto& q : c.queries) {
      auto rows = ok(expect_same_words(q));
      EXPECT_EQ(last_way, KeywordWay::Postings) << q;
      EXPECT_EQ(rows.size(), c.rows) << q;
      for (const auto& r : rows) EXPECT_TRUE(r.bm25.has_value()) << q;
    }
  }
}

TEST_F(KeywordRanking, ManySkewedQueriesOverALargerIndex) {
  write_rows("s", "a.md", 2500, skewed_text(3, 30));
  write_rows("t", "b.md", 500, skewed_text(5000, 8), "short");
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> word(0, 299), count(1, 9);
  int full_arms = 0;
  for (int q = 0; q < 40; ++q) {
    std::string query;
    for (int w = count(rng); w > 0; --w) query += "w" + std::to_string(word(rng) / (1 + q % 4)) + " ";
    const auto rows = ok(expect_same_words(query));
    EXPECT_EQ(last_way, KeywordWay::Postings) << query;
    EXPECT_FALSE(rows.empty()) << query;
    full_arms += rows.size() == ARM_LIMIT ? 1 : 0;
  }
  EXPECT_GT(full_arms, 30) << "most questions fill the arm";
}

TEST_F(KeywordRanking, HiddenRowsAmongTheBestTakeNoPlaceInEither) {
  write_rows("s", "a.md", 300, skewed_text(17, 15));
  write_rows("t", "b.md", 300, skewed_text(900, 15), "t");
  const std::string query = "w5 w60 w200 the";
  auto before = ok(expect_same_words(query));
  ASSERT_EQ(before.size(), ARM_LIMIT);
  // Every other of the best rows leaves: t's are removed, s's come after the pin.
  std::set<std::int64_t> removed, after_pin;
  for (std::size_t i = 0; i < 20; i += 2) {
    const bool in_s = before[i].hit.source_id == "s";
    (in_s ? after_pin : removed).insert(before[i].rowid);
    testing::exec(db(), std::string("UPDATE chunks SET ") + (in_s ? "version_added = 99" : "version_removed = 1") +
                            " WHERE rowid = " + std::to_string(before[i].rowid));
  }
  ASSERT_FALSE(removed.empty());
  ASSERT_FALSE(after_pin.empty());
  const Pins pins = SourcePins{{"s", 1}};
  for (const Pins& p : {Pins{}, pins}) {
    auto after = ok(expect_same_words(query, p));
    ASSERT_EQ(after.size(), ARM_LIMIT);
    for (const auto& r : after) {
      EXPECT_FALSE(removed.contains(r.rowid)) << r.hit.id;
      if (p) {
        EXPECT_FALSE(after_pin.contains(r.rowid)) << r.hit.id;
      }
    }
  }
}

// Rows below an away drive, in runs as a drive's files are added, some runs
// longer than a postings block and some a row long, between rows that are
// there: the walk passes over them as the full ranking leaves them out.
TEST_F(KeywordRanking, RowsBelowAnAwayDriveRankAsTheFullRankingLeavesThemOut) {
  write_rows("s", "a.md", 200, skewed_text(11, 20));
  write_rows("s", "usb/big.md", 1500, skewed_text(12, 20), "u");
  write_rows("s", "b.md", 1, skewed_text(13, 20), "b");
  write_rows("s", "usb/one.md", 1, skewed_text(14, 20), "o");
  write_rows("s", "c.md", 300, skewed_text(15, 20), "c");
  write_rows("s", "usb/deep/last.md", 700, skewed_text(16, 20), "l");
  testing::tell_drives_away(store(), "s", {"usb"});
  const Unreachable away = ok(unreachable_now(store()));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word(0, 299), count(1, 6);
  for (int q = 0; q < 30; ++q) {
    std::string query;
    for (int w = count(rng); w > 0; --w) query += "w" + std::to_string(word(rng) / (1 + q % 4)) + " ";
    const auto rows = ok(expect_same_words(query, {}, away));
    EXPECT_EQ(last_way, KeywordWay::Postings) << query;
    for (const auto& r : rows) EXPECT_FALSE(r.hit.relative_path.starts_with("usb/")) << query << " " << r.hit.id;
  }
}

TEST_F(KeywordRanking, CodeTermsRankTheSameWay) {
  std::vector<ChunkInput> items;
  for (int i = 0; i < 120; ++i) {
    const std::string n = std::to_string(i % 7);
    items.push_back(code("f" + std::to_string(i), "fn parse_config_" + n + "(path: &str) -> Config {\n    load_settings_" +
                                                      std::to_string(i % 3) + "(path)\n}\n"));
  }
  write("s", "src/config.rs", items);
  std::vector<std::string> quoted;
  for (const auto& term : core_algo::search_query_code_terms("parse_config_3 load_settings_1")) {
    quoted.push_back(fts5_quoted(term));
  }
  ASSERT_FALSE(quoted.empty());
  auto rows = ok(expect_same(FtsTable::CodeTerms, fts5_any_of(quoted)));
  EXPECT_EQ(rows.size(), ARM_LIMIT);
}

TEST_F(KeywordRanking, ABrokenRowFailsBothOnlyWhereTheFullRankingReachesIt) {
  write_rows("s", "a.md", 200, skewed_text(23, 10));
  const std::string query = "w2 w30 w77";
  auto rows = ok(expect_same_words(query));
  ASSERT_EQ(rows.size(), ARM_LIMIT);
  // A page outside 32 bits cannot be mapped: first in a row ranked well below the 40th.
  auto ranked_all = testing::column(db(), "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH '" +
                                              fts5_any_of(search_query_terms(query)) + "' ORDER BY bm25(chunks_fts)");
  ASSERT_GT(ranked_all.size(), 60U);
  testing::exec(db(), "UPDATE chunks SET page = 4294967296 WHERE rowid = " + ranked_all.back());
  EXPECT_EQ(ok(expect_same_words(query)), rows);
  // Then in the 20th: both fail with the mapping's error.
  testing::exec(db(), "UPDATE chunks SET page = 4294967296 WHERE rowid = " + std::to_string(rows[19].rowid));
  auto broken = expect_same_words(query);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "Integer 4294967296 out of range at index 8");
}

TEST_F(KeywordRanking, AnIndexOutOfStepWithItsRowsIsRankedTheFullWay) {
  write_rows("s", "a.md", 60, [](int i) { return "kestrel " + std::string(static_cast<std::size_t>(i % 5), 'x'); });
  // The index's totals record (its row count, then its token count, as
  // varints) rewritten to claim 5 rows: "kestrel" is then in more rows than
  // the table holds and bm25 is not a number (NULL) for every row.
  testing::exec(db(), "UPDATE chunks_fts_data SET block = X'0532' WHERE id = 1");
  auto rows = ok(expect_same_words("kestrel"));
  ASSERT_EQ(rows.size(), ARM_LIMIT);
  EXPECT_FALSE(rows.front().bm25.has_value());
  EXPECT_EQ(last_way, KeywordWay::Full) << "the postings' totals no longer match the index's";
}


TEST_F(KeywordRanking, SupersededAndPinnedRowsRankAsTheFullRankingDoes) {
  // Version 1 of a file, then a version without those ids kept under a pin,
  // then the first ids written again: the pinned old rows move aside to
  // their superseded ids and keep their text.
  auto v1 = skewed_text(31, 14);
  write_rows("s", "a.md", 120, [&](int i) { return "harrier " + v1(i); });
  const auto pin = current_version("s");
  auto v2 = skewed_text(32, 14);
  std::vector<ChunkInput> second, third;
  for (int i = 0; i < 90; ++i) second.push_back(prose("n" + std::to_string(i), v2(i)));
  write("s", "a.md", second, pin);
  for (int i = 0; i < 60; ++i) third.push_back(prose("r" + std::to_string(i), "harrier again " + v1(i + 500)));
  write("s", "a.md", third, pin);
  ASSERT_GT(std::stoll(testing::scalar(db(), "SELECT COUNT(*) FROM chunks WHERE id LIKE '%#superseded-v%'")), 0);
  for (const Pins& pins : {Pins{}, Pins{SourcePins{{"s", pin}}}}) {
    for (const char* q : {"harrier w1 w30", "again w4 w250", "harrier"}) {
      auto rows = ok(expect_same_words(q, pins));
      EXPECT_EQ(last_way, KeywordWay::Postings) << q;
      EXPECT_FALSE(rows.empty()) << q;
    }
  }
}

TEST_F(KeywordRanking, WritesAndRemovalsBetweenTwoQuestionsAreRankedAtOnce) {
  write_rows("s", "a.md", 300, skewed_text(41, 20));
  write_rows("t", "b.md", 200, skewed_text(42, 10), "t");
  const std::string query = "w3 w17 w90 lapwing";
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"a new file with a rare word", [this] {
         write_rows("u", "c.md", 50, [](int i) { return "lapwing lapwing w3 " + std::to_string(i); }, "u");
       }},
      {"that file written again, shorter", [this] {
         write_rows("u", "c.md", 20, [](int i) { return "lapwing w17 " + std::to_string(i); }, "v");
       }},
      {"a file removed", [this] { ASSERT_OK(store_remove_file(store(), "t", "b.md", std::nullopt)); }},
      {"a removal under a pin, then every removed row purged", [this] {
         ASSERT_OK(store_remove_file(store(), "s", "a.md", current_version("s")));
         ASSERT_OK(store_purge_removed_chunks(store()));
       }},
      {"a chunk's text changed in place", [this] {
         testing::exec(db(), "UPDATE chunks SET text = 'lapwing w90 w90 w90' WHERE id = 'v3'");
       }},
  };
  ok(expect_same_words(query));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto rows = ok(expect_same_words(query));
    EXPECT_EQ(last_way, KeywordWay::Postings);
    EXPECT_FALSE(rows.empty());
  }
}

TEST_F(KeywordRanking, AStoreOfTheEarlierLayoutIsBuiltInBatchesWhileSearchesGoOn) {
  write_rows("s", "a.md", 700, skewed_text(51, 16));
  // The earlier layout: the same store without postings, its counter or their triggers.
  rewrite_closed({"DROP TRIGGER chunks_keyword_ai", "DROP TRIGGER chunks_keyword_ad", "DROP TRIGGER chunks_keyword_au",
                  "DROP TABLE keyword_state", "DROP TABLE keyword_terms", "DROP TABLE keyword_blocks"});
  const std::vector<std::string> queries = {"w2 w40 w120", "w0 w1", "w299 w150 w7"};
  auto check_all = [&](KeywordWay expected) {
    for (const auto& q : queries) {
      ok(expect_same_words(q));
      EXPECT_EQ(last_way, expected) << q;
    }
  };
  check_all(KeywordWay::OnePass);
  int batches = 0;
  for (;;) {
    auto done = store_build_keyword_postings(store(), 128);
    ASSERT_OK(done);
    ++batches;
    if (*done) break;
    check_all(KeywordWay::OnePass);
    // Rows written while the build goes on: some before the build reaches
    // them, and a removal of rows it has built.
    if (batches == 2) write_rows("t", "b.md", 100, skewed_text(52, 16), "t");
    if (batches == 3) ASSERT_OK(store_remove_file(store(), "s", "a.md", std::nullopt));
    ASSERT_LT(batches, 50);
  }
  EXPECT_GE(batches, 4) << "built in several batches";
  check_all(KeywordWay::Postings);
  write_rows("u", "c.md", 30, skewed_text(53, 16), "u");
  check_all(KeywordWay::Postings);
}

TEST_F(KeywordRanking, PostingsOfThePreviousLayoutAreBuiltAgain) {
  write_rows("s", "a.md", 400, skewed_text(71, 16));
  // Side tables as the version before wrote them (terms by number, blocks
  // of varints), with the counts in step, so only their shape tells.
  rewrite_closed({"DROP TABLE keyword_terms", "DROP TABLE keyword_blocks",
                  "CREATE TABLE keyword_terms (term TEXT PRIMARY KEY, id INTEGER NOT NULL UNIQUE, rows INTEGER NOT "
                  "NULL, max_count INTEGER NOT NULL) WITHOUT ROWID",
                  "CREATE TABLE keyword_blocks (term_id INTEGER NOT NULL, last_rowid INTEGER NOT NULL, entries "
                  "INTEGER NOT NULL, max_count INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (term_id, "
                  "last_rowid)) WITHOUT ROWID",
                  "INSERT INTO keyword_terms VALUES ('w1', 1, 2, 1)",
                  "INSERT INTO keyword_blocks VALUES (1, 9, 2, 1, x'0302')"});
  const std::vector<std::string> queries = {"w1 w40 w120", "w0 w1 w2", "w299 w150"};
  for (const auto& q : queries) {
    ok(expect_same_words(q));
    EXPECT_EQ(last_way, KeywordWay::OnePass) << q;
  }
  build_postings(150);
  for (const auto& q : queries) {
    ok(expect_same_words(q));
    EXPECT_EQ(last_way, KeywordWay::Postings) << q;
  }
}

TEST_F(KeywordRanking, DamagedPostingsFailNeitherSearchesNorWritesAndAreBuiltAgain) {
  write_rows("s", "a.md", 300, skewed_text(81, 12));
  const std::string query = "w0 w7 w60";
  ok(expect_same_words(query));
  ASSERT_EQ(last_way, KeywordWay::Postings);
  // On disk, one word's own row and one block of an everyday word's, both
  // cut short; a connection opened after reads them.
  rewrite_closed({"UPDATE keyword_terms SET data = x'0102' WHERE term = 'w60'",
                  "UPDATE keyword_blocks SET data = substr(data, 1, length(data) - 1) WHERE term = 'w0' AND "
                  "last_rowid = (SELECT MAX(last_rowid) FROM keyword_blocks WHERE term = 'w0')"});
  ::testing::internal::CaptureStderr();
  ok(expect_same_words(query));
  EXPECT_EQ(last_way, KeywordWay::OnePass);
  // A write of rows with both words goes through; the postings stay off
  // until they are built again.
  write_rows("t", "b.md", 20, [](int i) { return "w0 w60 w60 " + std::to_string(i); }, "t");
  ok(expect_same_words(query));
  EXPECT_EQ(last_way, KeywordWay::OnePass);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[LR-12] keyword_postings=off reason=damaged ranking=one_pass\n");
  // The background build makes them again, without a restart.
  build_postings(1000);
  ok(expect_same_words(query));
  EXPECT_EQ(last_way, KeywordWay::Postings);
}

// Damaged, partly built, rolled-back and shared stores: the walk either
// ranks exactly as the full ranking does or steps aside, and a store whose
// postings were found damaged ranks by them again after the background
// build, without a restart and without a write to the damaged terms.
TEST_F(KeywordRanking, EdgeStoresRankAsTheFullRankingAndDamageIsRebuiltInTheBackground) {
  // Row 6 holds the only "okapi" and row 10 the only "quagga"; row 34 is short.
  auto rest = skewed_text(91, 14);
  auto text = [&](int i) {
    if (i == 5) return std::string("okapi ") + rest(i);
    if (i == 9) return std::string("quagga ") + rest(i);
    if (i == 33) return std::string("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11");
    return rest(i);
  };
  const std::vector<std::string> queries = {"okapi w3", "quagga w1 w11", "w0 w1 w2 w5 w9 w11", "w40 w120 okapi"};
  auto check = [&](KeywordWay way, const std::string& when) {
    for (const auto& q : queries) {
      ok(expect_same_words(q));
      EXPECT_EQ(last_way, way) << when << ": " << q;
    }
  };
  // Rewrites one byte of a side table's blob on disk (the store closed), as
  // a flipped bit would; its checksum is left as it was.
  auto flip = [&](const std::string& table, const std::string& where, std::function<void(std::vector<std::uint8_t>&)> f) {
    const auto path = store_file();
    store_.reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, ("SELECT data FROM " + table + " WHERE " + where).c_str(), -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << table << " " << where;
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
    std::vector<std::uint8_t> data(p, p + sqlite3_column_bytes(st, 0));
    sqlite3_finalize(st);
    f(data);
    ASSERT_EQ(sqlite3_prepare_v2(raw, ("UPDATE " + table + " SET data = ?1 WHERE " + where).c_str(), -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(st, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(raw);
    store_ = std::make_unique<RetrievalStore>(testing::open_or_die(path));
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    KeywordWay after;       // how the queries rank right after the change
    bool damaged = false;   // says so once and is built again in the background
    std::string probe = {};  // a question that reads the damage, asked first
  };
  const std::vector<Case> cases = {
      {"a row's size read as 43 tokens instead of 11",
       [&] {
         flip("keyword_sizes", "page = 0", [](std::vector<std::uint8_t>& d) {
           ASSERT_EQ(d[0], 1) << "one byte a row";
           ASSERT_EQ(d[1 + 34], 12);
           d[1 + 34] = 44;
         });
       },
       KeywordWay::OnePass, true, "w1 w11"},
      {"a rare word's one row moved to another row",
       [&] {
         flip("keyword_terms", "term = 'okapi'", [](std::vector<std::uint8_t>& d) {
           ASSERT_EQ(d[1], 2 * 6) << "the zigzag of row 6";
           d[1] = 2 * 10;
         });
       },
       KeywordWay::OnePass, true, "okapi"},
      {"an everyday word's block with a count changed",
       [&] {
         flip("keyword_blocks", "term = 'w0' AND last_rowid = (SELECT MIN(last_rowid) FROM keyword_blocks WHERE term = 'w0')",
              [](std::vector<std::uint8_t>& d) { d[d.size() - 6] ^= 0x01; });
       },
       KeywordWay::OnePass, true, "w0"},
      {"partly built again", [&] {
         rewrite_closed({"UPDATE keyword_state SET side_changes = side_changes + 1"});
         ASSERT_OK(store_build_keyword_postings(store(), 50));
         ASSERT_OK(store_build_keyword_postings(store(), 50));
       },
       KeywordWay::OnePass},
      {"postings of the layout before their checksums", [&] {
         rewrite_closed({"ALTER TABLE keyword_state DROP COLUMN generation",
                         "ALTER TABLE keyword_state DROP COLUMN clearing", "ALTER TABLE keyword_state DROP COLUMN layout"});
         EXPECT_EQ(testing::scalar(db(), "SELECT COUNT(*) FROM chunks"), "460") << "every chunk kept";
       },
       KeywordWay::OnePass},
      {"written outside a transaction, then a transaction rolled back", [&] {
         testing::exec(db(), "UPDATE chunks SET text = 'okapi okapi w11' WHERE rowid = 40");
         testing::exec(db(), "BEGIN");
         testing::exec(db(), "UPDATE chunks SET text = 'quagga w1' WHERE rowid = 41");
         // Inside the writing transaction the walk ranks its own changes.
         for (const auto& q : queries) {
           ok(expect_same_words(q));
           EXPECT_EQ(last_way, KeywordWay::Postings) << q;
         }
         testing::exec(db(), "ROLLBACK");
       },
       KeywordWay::Postings},
      {"written outside a transaction, then closed", [&] {
         testing::exec(db(), "UPDATE chunks SET text = 'w1 w1 okapi' WHERE rowid = 42");
         rewrite_closed({});
       },
       KeywordWay::Postings},
      {"purged removed rows, then closed", [&] {
         ASSERT_OK(store_remove_file(store(), "t", "b.md", current_version("t")));
         ASSERT_OK(store_purge_removed_chunks(store()));
         rewrite_closed({});
       },
       KeywordWay::Postings},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh("edge-" + std::to_string(n++));
    write_rows("s", "a.md", 400, text);
    write_rows("t", "b.md", 60, skewed_text(92, 10), "t");
    check(KeywordWay::Postings, "before");
    ::testing::internal::CaptureStderr();
    c.change();
    if (!c.probe.empty()) {
      ok(expect_same_words(c.probe));
      EXPECT_EQ(last_way, KeywordWay::OnePass) << "the damage is seen";
    }
    check(c.after, "after the change");
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.damaged) {
      EXPECT_EQ(said, "[LR-12] keyword_postings=off reason=damaged ranking=one_pass\n");
    }
    build_postings(100);
    check(KeywordWay::Postings, "after the background build");
  }
}

// Term rows deleted, renamed, recounted or swapped and pages of sizes moved
// on disk: the walk steps aside for the full ranking, says so once, and the
// background build makes the postings again.
TEST_F(KeywordRanking, DamagedTermRowsAndKeysRankTheFullWayUntilBuiltAgain) {
  const std::vector<std::string> three = {"alpha beta", "alpha alpha gamma", "gamma delta"};
  // Rows 4 on hold everyday words: w0 is in more rows than a term's own row holds.
  auto text = [&](int i) { return i < 3 ? three[static_cast<std::size_t>(i)] : skewed_text(95, 12)(i); };
  const std::vector<std::string> queries = {"alpha", "alpha gamma", "beta", "delta", "w0 w1", "w0 alpha", "gamma w3"};
  struct Case {
    const char* name;
    std::vector<const char*> change;  // on the closed store
    std::string probe;                // a question that reads the damage
  };
  const std::vector<Case> cases = {
      {"a term's row deleted", {"DELETE FROM keyword_terms WHERE term = 'alpha'"}, "alpha"},
      {"an everyday term's row deleted, its blocks left", {"DELETE FROM keyword_terms WHERE term = 'w0'"}, "w0"},
      {"a byte of a term's key changed", {"UPDATE keyword_terms SET term = 'alphb' WHERE term = 'alpha'"}, "alpha"},
      {"a byte of an everyday term's key changed", {"UPDATE keyword_terms SET term = 'x0' WHERE term = 'w0'"}, "w0"},
      {"a term's row count changed", {"UPDATE keyword_terms SET rows = rows + 1 WHERE term = 'gamma'"}, "gamma"},
      {"an everyday term's row count changed", {"UPDATE keyword_terms SET rows = rows - 1 WHERE term = 'w0'"}, "w0"},
      {"two terms' rows swapped",
       {"CREATE TEMP TABLE swapped AS SELECT term, data FROM keyword_terms WHERE term IN ('beta', 'delta')",
        "UPDATE keyword_terms SET data = (SELECT data FROM swapped WHERE swapped.term <> keyword_terms.term) WHERE "
        "term IN ('beta', 'delta')"},
       "beta"},
      {"a block's key changed",
       {"UPDATE keyword_blocks SET term = 'x0' WHERE term = 'w0' AND last_rowid = (SELECT MIN(last_rowid) FROM "
        "keyword_blocks WHERE term = 'w0')"},
       "w0"},
      {"a page of sizes moved", {"UPDATE keyword_sizes SET page = 7 WHERE page = 0"}, "delta"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh("terms-" + std::to_string(n++));
    write_rows("s", "a.md", 300, text);
    ASSERT_EQ(testing::scalar(db(), "SELECT rows FROM keyword_terms WHERE term = 'alpha'"), "2");
    ASSERT_EQ(testing::scalar(db(), "SELECT COUNT(*) > 1 FROM keyword_blocks WHERE term = 'w0'"), "1")
        << "w0's rows are in blocks";
    for (const auto& q : queries) {
      ok(expect_same_words(q));
      EXPECT_EQ(last_way, KeywordWay::Postings) << "before: " << q;
    }
    rewrite_closed(c.change);
    ::testing::internal::CaptureStderr();
    ok(expect_same_words(c.probe));
    EXPECT_EQ(last_way, KeywordWay::OnePass) << "the damage is seen";
    for (const auto& q : queries) {
      ok(expect_same_words(q));
      EXPECT_EQ(last_way, KeywordWay::OnePass) << "after the change: " << q;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[LR-12] keyword_postings=off reason=damaged ranking=one_pass\n");
    build_postings(100);
    for (const auto& q : queries) {
      ok(expect_same_words(q));
      EXPECT_EQ(last_way, KeywordWay::Postings) << "after the background build: " << q;
    }
  }
  // The full ranking gives "alpha" its two rows.
  EXPECT_EQ(ok(expect_same_words("alpha")).size(), 2U);
}

// A store whose postings were sealed without their keys (the layout before)
// builds them again instead of reading them as damaged or as current.
TEST_F(KeywordRanking, PostingsSealedTheEarlierWayAreBuiltAgain) {
  write_rows("s", "a.md", 300, skewed_text(96, 12));
  const std::vector<std::string> queries = {"w0 w1", "w40 w120 w2", "w299"};
  for (const auto& q : queries) {
    ok(expect_same_words(q));
    EXPECT_EQ(last_way, KeywordWay::Postings) << q;
  }
  const auto path = store_file();
  store_.reset();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // Each blob's checksum over its bytes alone; a term kept in blocks had an
  // empty row.
  auto earlier_seal = [](sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(argv[0]));
    std::vector<std::uint8_t> bytes(p, p + sqlite3_value_bytes(argv[0]) - keyword_postings::SEAL_BYTES);
    if (!bytes.empty()) {
      const std::uint32_t crc = keyword_postings::crc32c(bytes);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * b)));
    }
    if (bytes.empty()) {
      sqlite3_result_zeroblob(ctx, 0);
    } else {
      sqlite3_result_blob(ctx, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
  };
  ASSERT_EQ(sqlite3_create_function(raw, "earlier_seal", 1, SQLITE_UTF8, nullptr, earlier_seal, nullptr, nullptr),
            SQLITE_OK);
  for (const char* table : {"keyword_terms", "keyword_blocks", "keyword_sizes"}) {
    testing::exec(raw, std::string("UPDATE ") + table + " SET data = earlier_seal(data)");
  }
  testing::exec(raw, "UPDATE keyword_state SET layout = 2");
  sqlite3_close(raw);
  store_ = std::make_unique<RetrievalStore>(testing::open_or_die(path));
  ::testing::internal::CaptureStderr();
  for (const auto& q : queries) {
    ok(expect_same_words(q));
    EXPECT_EQ(last_way, KeywordWay::OnePass) << q;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[LR-12] keyword_postings=off reason=building ranking=one_pass\n");
  build_postings(100);
  for (const auto& q : queries) {
    ok(expect_same_words(q));
    EXPECT_EQ(last_way, KeywordWay::Postings) << q;
  }
}

TEST_F(KeywordRanking, NotesPastTheirBoundAreWrittenInsideTheOpenTransaction) {
  // Rows of 400 distinct words hold over 16 KB of notes each: writing and
  // removing 1,500 of them in one transaction, or one statement, passes the
  // bound several times.
  auto wide = [](unsigned seed) {
    return [seed](int i) {
      std::mt19937 rng(seed + static_cast<unsigned>(i));
      std::string t;
      for (int w = 0; w < 400; ++w) t += "v" + std::to_string(rng() % 20000) + " ";
      return t + (i % 50 == 0 ? "ibis" : "");
    };
  };
  const std::vector<std::string> queries = {"ibis v7 v120", "v1 v2 v3 v4", "v19999 ibis"};
  auto check = [&](const char* when) {
    for (const auto& q : queries) {
      ok(expect_same_words(q));
      EXPECT_EQ(last_way, KeywordWay::Postings) << when << ": " << q;
    }
  };
  write_rows("s", "a.md", 200, skewed_text(7, 10));
  check("at the start");
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // 1,500 chunk rows inserted one statement each into the open transaction.
  auto insert_wide = [&](unsigned seed, const std::string& prefix) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db(),
                                 "INSERT INTO chunks (id, source_id, relative_path, ordinal, text) VALUES (?1, 't', "
                                 "'wide.md', ?2, ?3)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    auto text = wide(seed);
    for (int i = 0; i < 1500; ++i) {
      const std::string id = prefix + std::to_string(i), t = text(i);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 2, i);
      sqlite3_bind_text(st, 3, t.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db());
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  };
  const std::vector<Step> steps = {
      {"rows written in one transaction, searched inside it, committed", [&] {
         testing::exec(db(), "BEGIN");
         insert_wide(100, "w");
         check("inside the transaction");
         testing::exec(db(), "COMMIT");
       }},
      {"the same written again and rolled back", [&] {
         testing::exec(db(), "BEGIN");
         insert_wide(200, "x");
         testing::exec(db(), "ROLLBACK");
       }},
      {"every wide row removed by one statement", [&] {
         testing::exec(db(), "DELETE FROM chunks WHERE source_id = 't'");
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    check("after");
  }
}

TEST_F(KeywordRanking, AnotherConnectionsWipeAndRefillIsNeverReadFromTheCache) {
  auto other = std::make_unique<RetrievalStore>(testing::open_or_die(store_file()));
  auto as_other = [&](const std::function<void()>& f) {
    std::swap(store_, other);
    f();
    std::swap(store_, other);
  };
  // Each round the other connection wipes the index and fills it with the
  // same number of rows of other words, so the change counts repeat.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    as_other([&] {
      ASSERT_OK(store_wipe_all(store(), {}));
      for (const char* s : {"s", "t", "u"}) ASSERT_OK(store_upsert_source(store(), s, s, "local_only"));
      write_rows("s", "a.md", 200, skewed_text(100 + static_cast<unsigned>(round), 12));
    });
    for (const char* q : {"w0 w3 w17", "w1 w40"}) {
      auto rows = ok(expect_same_words(q));
      EXPECT_EQ(last_way, KeywordWay::Postings) << q;
      EXPECT_FALSE(rows.empty()) << q;
    }
  }
}

TEST_F(KeywordRanking, ChangesThePostingsMissedRankTheOnePassWayAndSaySoOnce) {
  write_rows("s", "a.md", 200, skewed_text(61, 12));
  const std::string query = "w5 w33 w101";
  ok(expect_same_words(query));
  ASSERT_EQ(last_way, KeywordWay::Postings);
  // Another program writes a row: the postings never hear of it.
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / STORE_FILE_NAME).c_str(), &other), SQLITE_OK);
    testing::exec(other, "INSERT INTO chunks (id, source_id, relative_path, ordinal, text) VALUES ('x', 's', 'x.md', 0, "
                         "'w5 w5 w33 w101')");
    sqlite3_close(other);
  }
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    auto rows = ok(expect_same_words(query));
    EXPECT_EQ(last_way, KeywordWay::OnePass);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().hit.id, "x");
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string line = "[LR-12] keyword_postings=off reason=out_of_step ranking=one_pass\n";
  EXPECT_EQ(said, line) << "said once";
}

TEST_F(KeywordRanking, FortyRandomQuestionsOverAHundredThousandChunks) {
  // 100,000 short chunks of a Zipf vocabulary of 3,000 words in 400 files.
  std::vector<double> weights;
  for (int r = 0; r < 3000; ++r) weights.push_back(1.0 / (r + 1));
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  std::mt19937 rng(99);
  for (int f = 0; f < 400; ++f) {
    std::vector<ChunkInput> items;
    for (int i = 0; i < 250; ++i) {
      std::string text;
      for (int w = 4 + static_cast<int>(rng() % 16); w > 0; --w) text += "w" + std::to_string(pick(rng)) + " ";
      items.push_back(prose("f" + std::to_string(f) + "c" + std::to_string(i), text, {}));
    }
    write(f % 2 == 0 ? "s" : "t", "f" + std::to_string(f) + ".md", std::move(items));
  }
  std::uniform_int_distribution<int> count(1, 8);
  for (int q = 0; q < 40; ++q) {
    std::string query;
    // From everyday words only to rare ones.
    const int spread = q % 4 == 0 ? 10 : q % 4 == 1 ? 100 : 3000;
    for (int w = count(rng); w > 0; --w) query += "w" + std::to_string(static_cast<int>(rng() % spread)) + " ";
    auto rows = ok(expect_same_words(query));
    EXPECT_EQ(last_way, KeywordWay::Postings) << query;
    EXPECT_FALSE(rows.empty()) << query;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
