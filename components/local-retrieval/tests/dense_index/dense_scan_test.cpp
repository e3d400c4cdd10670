// The dense candidate search: sign tables, order keys, the bounded heap with
// its tie rule, pins, the split scan, and the whole arm on a large index.
#include <cmath>
#include <limits>
#include <map>

#include <mutex>
#include <numeric>
#include <set>
#include <system_error>

#include "dense_index/dense_fixture.hpp"
#include "dense_index/scan_threads.hpp"
#include "local-retrieval/quant.hpp"
#include "local-retrieval/search/hybrid.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

TEST(DenseSignTables, PartialSumsPerByte) {
  const std::vector<float> ones(8, 1.0F);
  const auto t = dense_sign_tables(ones);
  ASSERT_EQ(t.size(), 256U);
  EXPECT_EQ(t[0], -8.0F);
  EXPECT_EQ(t[255], 8.0F);
  EXPECT_EQ(t[15], 0.0F);
  // A short last group: bits at or above its size do not count.
  const std::vector<float> nine{1, 1, 1, 1, 1, 1, 1, 1, 2.5F};
  const auto u = dense_sign_tables(nine);
  ASSERT_EQ(u.size(), 512U);
  EXPECT_EQ(u[256 + 1], 2.5F);
  EXPECT_EQ(u[256 + 0xFF], 2.5F);
  EXPECT_EQ(u[256 + 0xFE], -2.5F);
}

TEST(DenseOrderKey, GrowsWithTheScore) {
  const float values[] = {-1e30F, -2.0F, -1.0F, -1e-30F, -0.0F, 0.0F, 1e-30F, 1.0F, 3.0F, 1e30F};
  for (std::size_t i = 1; i < std::size(values); ++i) {
    EXPECT_LT(dense_order_key(values[i - 1]), dense_order_key(values[i])) << values[i - 1] << " " << values[i];
  }
}

// A hand-made index: entry i has the code of `signs[i]` repeated, slot by source.
QuantIndex small_index(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint16_t>& slots = {}) {
  QuantIndex ix;
  ix.source_ids = {"a", "b"};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ix.codes.push_back(std::vector<std::uint8_t>(CODE_BYTES, bytes[i]));
    ix.qids.push_back(static_cast<std::int64_t>(i + 1));
    ix.slots.push_back(slots.empty() ? 0 : slots[i]);
    ix.version_added.push_back(1);
    ix.version_removed.push_back(REMOVED_NEVER);
  }
  return ix;
}

TEST(DenseScan, EarlierEntryWinsATieAtTheBoundary) {
  const std::vector<float> q(384, 1.0F);
  // Scores: 0x00 -> -384, 0xFF -> 384, 0x0F -> 0.
  auto ix = small_index({0x0F, 0x00, 0xFF, 0x0F, 0x0F, 0xFF});
  EXPECT_EQ(dense_scan(ix, q, std::nullopt, 1), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(dense_scan(ix, q, std::nullopt, 3), (std::vector<std::uint64_t>{2, 5, 0}));
  EXPECT_EQ(dense_scan(ix, q, std::nullopt, 4), (std::vector<std::uint64_t>{2, 5, 0, 3}));
  EXPECT_TRUE(dense_scan(ix, q, std::nullopt, 0).empty());
  EXPECT_TRUE(dense_scan(ix, {}, std::nullopt, 3).empty());
  EXPECT_TRUE(dense_scan(QuantIndex{}, q, std::nullopt, 3).empty());
}

TEST(DenseScan, PinsDecideVisibilityPerSlot) {
  const std::vector<float> q(384, 1.0F);
  auto ix = small_index({0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 1, 1});
  ix.version_added = {1, 3, 1, 1};
  ix.version_removed = {2, REMOVED_NEVER, 3, REMOVED_NEVER};
  const Pins pinned_a = SourcePins{{"a", 2}};
  struct Case {
    const char* name;
    Pins pins;
    std::vector<std::uint64_t> found;
  };
  const Case cases[] = {
      {"no pins: live entries only", std::nullopt, {1, 3}},
      {"empty pins behave the same", SourcePins{}, {1, 3}},
      // Under pin 2 of "a": entry 0 was removed at 2 (not after), entry 1 added at 3.
      {"a pinned at 2", pinned_a, {3}},
      {"a pinned at 1: removed later is still seen", SourcePins{{"a", 1}}, {0, 3}},
      {"b pinned at 2", SourcePins{{"b", 2}}, {1, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(dense_scan(ix, q, c.pins, 10), c.found) << c.name;
}

TEST(DenseScan, SplitScanGivesTheOneThreadShortlist) {
  QuantIndex ix;
  ix.source_ids = {"a", "b"};
  std::mt19937 rng(7);
  const std::size_t n = 300'000;
  ix.codes.resize(n);
  // Few distinct codes, so many ties sit at the boundary.
  for (std::size_t i = 0; i < n; ++i) {
    ix.codes.set(i, std::vector<std::uint8_t>(CODE_BYTES, static_cast<std::uint8_t>(rng() % 4)));
    ix.qids.push_back(static_cast<std::int64_t>(i));
    ix.slots.push_back(static_cast<std::uint16_t>(i % 2));
    ix.version_added.push_back(1);
    ix.version_removed.push_back(i % 5 == 0 ? 2 : REMOVED_NEVER);
  }
  const auto q = seeded_vector(3);
  for (const Pins& pins : {Pins{}, Pins{SourcePins{{"a", 1}}}}) {
    const auto one = dense_scan(ix, q, pins, 2000, 1);
    ASSERT_EQ(one.size(), 2000U);
    for (unsigned threads : {2U, 3U, 8U, 64U}) EXPECT_EQ(dense_scan(ix, q, pins, 2000, threads), one) << threads;
  }
}

TEST(DenseScan, AHelperThatCannotStartLeavesItsPartToTheOthers) {
  // Helper k of the start fails: the starting ends there, the caller's part
  // and those started still run, and nothing ends the process.
  for (unsigned fails_at : {1U, 2U, 3U, 9U}) {
    SCOPED_TRACE(fails_at);
    unsigned starts = 0;
    const scan_threads::Start start = [&](std::function<void()> body) {
      if (++starts >= fails_at) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
    std::mutex m;
    std::vector<unsigned> ran_parts;
    const unsigned ran = scan_threads::run_parts(
        4,
        [&](unsigned p) {
          std::lock_guard lock(m);
          ran_parts.push_back(p);
        },
        start);
    std::sort(ran_parts.begin(), ran_parts.end());
    const unsigned expected = std::min(4U, fails_at);
    EXPECT_EQ(ran, expected);
    std::vector<unsigned> first(expected);
    std::iota(first.begin(), first.end(), 0U);
    EXPECT_EQ(ran_parts, first);
  }
  // The scan itself gives the one-thread shortlist with only one helper.
  QuantIndex ix;
  ix.source_ids = {"a"};
  std::mt19937 rng(11);
  const std::size_t n = 300'000;
  ix.codes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint8_t> code(CODE_BYTES);
    for (auto& b : code) b = static_cast<std::uint8_t>(rng());
    ix.codes.set(i, code);
    ix.qids.push_back(static_cast<std::int64_t>(i));
    ix.slots.push_back(0);
    ix.version_added.push_back(1);
    ix.version_removed.push_back(REMOVED_NEVER);
  }
  const auto q = seeded_vector(5);
  const auto one = dense_scan(ix, q, {}, 500, 1);
  unsigned starts = 0;
  scan_threads::set_start([&](std::function<void()> body) {
    if (++starts > 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  const auto split = dense_scan(ix, q, {}, 500, 8);
  scan_threads::set_start(nullptr);
  EXPECT_EQ(split, one);
}

// The scan as plainly written: every visible entry scored table by table,
// ranked by score with the earlier entry first on a tie.
std::vector<std::uint64_t> plain_scan(const QuantIndex& ix, std::span<const float> q, const Pins& pins,
                                      std::size_t keep) {
  const auto tables = dense_sign_tables(q);
  const std::size_t count = std::min(tables.size() / 256, CODE_BYTES);
  std::vector<std::pair<float, std::uint64_t>> scored;
  for (std::size_t i = 0; i < ix.size(); ++i) {
    std::optional<std::int64_t> removed;
    if (ix.version_removed[i] != REMOVED_NEVER) removed = ix.version_removed[i];
    if (!chunk_visible(pins, ix.source_ids[ix.slots[i]], ix.version_added[i], removed)) continue;
    float score = -0.0F;
    for (std::size_t k = 0; k < count; ++k) score += tables[k * 256 + ix.codes.byte(i, k)];
    scored.emplace_back(score, i);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return dense_order_key(a.first) > dense_order_key(b.first);
  });
  std::vector<std::uint64_t> out;
  for (std::size_t k = 0; k < std::min(keep, scored.size()); ++k) out.push_back(scored[k].second);
  return out;
}

std::vector<float> scaled(std::vector<float> v, float by) {
  for (auto& x : v) x *= by;
  return v;
}

TEST(DenseScan, BlockedThreadedScanMatchesThePlainScan) {
  // Random codes over two sources with removed entries, an entry count that
  // is no multiple of the block, a group or eight, and queries shorter
  // than, equal to and longer than the codes; near-copies of a few codes, so
  // many scores crowd the bar; the scan with its bound and every entry
  // scored exactly.
  QuantIndex ix;
  ix.source_ids = {"a", "b"};
  std::mt19937 rng(11);
  const std::size_t n = 270'007;
  std::vector<std::uint8_t> code(CODE_BYTES);
  std::vector<std::vector<std::uint8_t>> seeds(5, code);
  for (auto& seed : seeds) {
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 3 == 0) {
      code = seeds[rng() % seeds.size()];
      code[rng() % CODE_BYTES] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
    } else {
      for (auto& b : code) b = static_cast<std::uint8_t>(rng());
    }
    ix.codes.push_back(code);
    ix.qids.push_back(static_cast<std::int64_t>(i));
    ix.slots.push_back(static_cast<std::uint16_t>(rng() % 2));
    ix.version_added.push_back(1 + static_cast<std::int64_t>(rng() % 3));
    ix.version_removed.push_back(rng() % 7 == 0 ? 3 : REMOVED_NEVER);
  }
  // A query with a seed's signs: its near-copies score highest.
  auto seed_query = seeded_vector(30);
  for (std::size_t d = 0; d < seed_query.size(); ++d) {
    const bool set = ((seeds[0][d / 8] >> (d % 8)) & 1U) != 0;
    seed_query[d] = std::fabs(seed_query[d]) * (set ? 1.0F : -1.0F);
  }
  struct Case {
    const char* name;
    std::vector<float> query;
    Pins pins;
    std::size_t keep;
  };
  const Case cases[] = {
      {"384 values, no pins", seeded_vector(21), std::nullopt, 2000},
      {"the best near-copies", seed_query, std::nullopt, 6000},
      {"most of the best hidden by pins", seed_query, SourcePins{{"a", 0}, {"b", 1}}, 3000},
      {"384 values, a pinned", seeded_vector(22), SourcePins{{"a", 2}}, 6000},
      {"9 values: the short last table", seeded_vector(23, 9), std::nullopt, 500},
      {"500 values: tables past the code are not read", seeded_vector(24, 500), std::nullopt, 3000},
      {"keep more than visible", seeded_vector(25), SourcePins{{"a", 1}, {"b", 1}}, 200'000},
      {"keep one", seeded_vector(26), std::nullopt, 1},
      {"values near the smallest floats", scaled(seeded_vector(27), 1e-39F), std::nullopt, 2000},
      {"large values", scaled(seeded_vector(28), 1e30F), std::nullopt, 2000},
      {"a value that is not a number", [] {
         auto q = seeded_vector(29);
         q[5] = std::numeric_limits<float>::quiet_NaN();
         return q;
       }(), std::nullopt, 100},
      {"zeros: every score ties", std::vector<float>(384, 0.0F), std::nullopt, 700},
  };
  for (const auto& c : cases) {
    const auto expected = plain_scan(ix, c.query, c.pins, c.keep);
    for (auto way : {DenseScanWay::Fastest, DenseScanWay::ScoreEveryEntry}) {
      for (unsigned threads : {1U, 2U, 8U}) {
        EXPECT_EQ(dense_scan(ix, c.query, c.pins, c.keep, threads, way), expected)
            << c.name << ", threads " << threads << ", every entry scored " << (way == DenseScanWay::ScoreEveryEntry);
      }
    }
  }
}

TEST_F(LargeIndex, SearchFindsTheChunkWhoseVectorIsTheQuery) {
  DenseCache cache(system_clock(), {.scan_threads = 4});
  for (auto [file, k] : {std::pair{0, 0}, std::pair{12, 345}, std::pair{25, 0}}) {
    const auto id = "f" + std::to_string(file) + "-" + std::to_string(k);
    auto hits = search_passages(store(), &cache, "", seeded_vector(seed_of(file, k)), 5, std::nullopt);
    ASSERT_OK(hits);
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().id, id);
  }
  EXPECT_TRUE(cache.current()) << "the resident index served the search";
}

TEST_F(LargeIndex, RescoringOrdersByCosineAndScoresOtherLengthsZero) {
  auto q = seeded_vector(seed_of(8, 8));
  // Same signs as the query, so the scan keeps them; one of another length,
  // one of zeros, one pointing partly away.
  auto shorter = q;
  shorter.pop_back();
  std::vector<float> zeros(384, 0.0F);
  auto away = q;
  for (std::size_t i = 0; i < away.size(); ++i) away[i] = away[i] > 0 ? 0.01F : -0.01F;
  away[0] = q[0] > 0 ? 50.0F : -50.0F;
  std::vector<ChunkInput> odd{chunk("s", "odd.md", "short", "short", 0, shorter),
                              chunk("s", "odd.md", "zeros", "zeros", 1, zeros),
                              chunk("s", "odd.md", "away", "away", 2, away)};
  ASSERT_OK(store_write_file_chunks(store(), "s", "odd.md", odd, std::nullopt));
  DenseCache cache;
  auto snap = dense_refresh(cache, store());
  ASSERT_OK(snap);
  // A limit as large as the rescored set keeps the hits at cosine 0 and below.
  auto hits = dense_rescore(store(), *snap->index, q, 200, std::nullopt, snap->shortlist, snap->rescore);
  ASSERT_OK(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().id, "f8-8");
  std::map<std::string, std::vector<float>> vectors{{"short", shorter}, {"zeros", zeros}, {"away", away}};
  double previous = 2.0;
  bool saw_short = false;
  for (const auto& h : *hits) {
    double cosine = 0;
    if (auto it = vectors.find(h.id); it != vectors.end()) {
      cosine = it->second.size() == q.size() ? search_cosine(q, it->second) : 0.0;
      saw_short |= h.id == "short";
    } else {
      const auto dash = h.id.find('-');
      cosine = search_cosine(q, seeded_vector(seed_of(std::stoi(h.id.substr(1, dash - 1)), std::stoi(h.id.substr(dash + 1)))));
    }
    EXPECT_LE(cosine, previous) << h.id;
    previous = cosine;
  }
  EXPECT_TRUE(saw_short) << "a vector of another length still ranks, at cosine 0";
  EXPECT_LE(hits->size(), 200U);
}

// A drive away below folder "b" with more passages as close to the question
// as can be than the shortlist holds: the scan leaves them out, so the
// dense arm still finds the passages that are there, "b"'s own file among
// them; with "b" away whole, none of it.
// Passages below an away directory whose quantised rows the resident index
// writes in the search itself, after the keyword arm has read what is away,
// stay out of the dense arm.
TEST_F(LargeIndex, AwayPassagesQuantisedDuringASearchStayOutOfTheDenseArm) {
  const auto q = seeded_vector(seed_of(3, 7));
  ASSERT_OK(store_upsert_source(store(), "b", "b", "local_only"));
  std::vector<ChunkInput> items;
  for (int k = 0; k < 50; ++k) items.push_back(chunk("b", "usb/d.md", "usb-" + std::to_string(k), "usb", k, q));
  ASSERT_OK(store_write_file_chunks(store(), "b", "usb/d.md", items, std::nullopt));
  testing::tell_drives_away(store(), "b", {"usb"});
  const auto dense_sources = [&](DenseCache& cache) {
    auto arms = search_arms(store(), &cache, "usb", q, std::nullopt);
    EXPECT_TRUE(arms.has_value());
    std::set<std::string> sources;
    for (const auto& hit : arms.has_value() ? arms->dense : std::vector<SearchHit>{}) sources.insert(hit.source_id);
    return sources;
  };
  DenseCache first;
  EXPECT_EQ(dense_sources(first), (std::set<std::string>{"s"}));
  // Rows the index lacks, filled in when it is next built.
  exec(db(), "DELETE FROM chunk_quant WHERE source_id = 'b'");
  DenseCache rebuilt;
  EXPECT_EQ(dense_sources(rebuilt), (std::set<std::string>{"s"}));
  EXPECT_EQ(dense_sources(rebuilt), (std::set<std::string>{"s"}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM chunk_quant WHERE source_id = 'b'"), "50");
}

TEST_F(LargeIndex, PassagesThatAreAwayTakeNoPlaceInTheShortlist) {
  const auto q = seeded_vector(seed_of(3, 7));
  auto near = q;
  const auto noise = seeded_vector(999'999);
  for (std::size_t i = 0; i < near.size(); ++i) near[i] += 0.05F * noise[i];
  ASSERT_OK(store_upsert_source(store(), "b", "b", "local_only"));
  for (int f = 0; f < 21; ++f) {
    std::vector<ChunkInput> items;
    const std::string path = "usb/d" + std::to_string(f) + ".md";
    for (int k = 0; k < 100; ++k) items.push_back(chunk("b", path, path + "-" + std::to_string(k), "usb", k, q));
    ASSERT_OK(store_write_file_chunks(store(), "b", path, items, std::nullopt));
  }
  ASSERT_OK(store_write_file_chunks(store(), "b", "top.md", {chunk("b", "top.md", "top", "top", 0, near)}, std::nullopt));
  DenseCache cache;
  auto snap = dense_refresh(cache, store());
  ASSERT_OK(snap);
  ASSERT_TRUE(snap->index);
  ASSERT_LT(snap->shortlist, 2100U);
  const auto dense_ids = [&] {
    auto away = unreachable_now(store());
    EXPECT_TRUE(away.has_value());
    auto hits = dense_rescore(store(), *snap->index, q, 40, std::nullopt, snap->shortlist, snap->rescore, 1,
                              away.value_or(Unreachable{}));
    EXPECT_TRUE(hits.has_value());
    std::vector<std::string> ids;
    for (const auto& h : hits.value_or(std::vector<SearchHit>{})) ids.push_back(h.source_id + ":" + h.id);
    return ids;
  };
  testing::tell_drives_away(store(), "b", {"usb"});
  auto ids = dense_ids();
  ASSERT_GE(ids.size(), 2U);
  EXPECT_EQ(ids[0], "s:f3-7");
  EXPECT_EQ(ids[1], "b:top");
  EXPECT_EQ(ids.size(), 40U);
  testing::tell_root_reach(store(), "b", folder_index::Reach::Missing);
  ids = dense_ids();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids[0], "s:f3-7");
  EXPECT_TRUE(std::none_of(ids.begin(), ids.end(), [](const std::string& id) { return id.starts_with("b:"); }));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing
