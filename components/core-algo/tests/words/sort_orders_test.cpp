/*
 * Checks comparison and sorting helpers whose results must not vary with NaN, signed zeros, signed
 * bytes or equal keys. The sorts work in place on a span, and two of them read their keys through
 * a lambda, so the local row types stay independent of the library. Each sort test then reduces
 * the sorted rows to one field and compares that list, which makes the position of ties visible.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core-algo/words/sort_orders.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The sign of a NaN matters here, since total order puts negative NaNs below everything and
// positive ones on top. copysign sets it explicitly because the library constant does not promise
// one.
const double kPosNaN = std::copysign(std::numeric_limits<double>::quiet_NaN(), 1.0);
const double kNegNaN = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);

struct KeyTerm {
  std::string term;
  double score = 0.0;
};

std::vector<std::string> terms_of(const std::vector<KeyTerm>& v) {
  std::vector<std::string> out;
  for (const auto& k : v) out.push_back(k.term);
  return out;
}

TEST(WordsSortOrders, TotalOrderOfFloats) {
  // Ascending under totalOrder, one value per rank.
  const double ranked[] = {kNegNaN, -kInf, -1e300, -1.0, -std::numeric_limits<double>::denorm_min(), -0.0,
                           0.0,     std::numeric_limits<double>::denorm_min(), 1.0, 1e300, kInf, kPosNaN};
  for (std::size_t i = 0; i < std::size(ranked); ++i) {
    for (std::size_t j = 0; j < std::size(ranked); ++j) {
      // The index order is the expected answer for all pairs, both ways round and against itself.
      // It also separates -0.0 from 0.0, which the built-in operators treat as equal.
      EXPECT_EQ(compare_total_order(ranked[i], ranked[j]), i <=> j) << i << " vs " << j;
    }
  }
  // Two NaNs with different payloads still order, by payload.
  double nan_a = std::bit_cast<double>(std::uint64_t{0x7FF8000000000001});
  // Both are positive NaNs that differ in the lowest bits alone; payload 1 ranks below payload 2.
  double nan_b = std::bit_cast<double>(std::uint64_t{0x7FF8000000000002});
  EXPECT_EQ(compare_total_order(nan_a, nan_b), std::strong_ordering::less);
}

TEST(WordsSortOrders, KeyTermsGreatestFirstStable) {
  struct Case {
    const char* name;
    std::vector<KeyTerm> in;
    std::vector<std::string> want;
  };
  // In the first case 5.0 leads and the two 3.0 entries keep their input order. In the second,
  // plain > would leave NaN unordered, so the total order decides: the positive NaN comes first
  // and the negative one last.
  const Case cases[] = {
      {"ties keep input order", {{"first", 3.0}, {"second", 5.0}, {"third", 3.0}}, {"second", "first", "third"}},
      {"nan and signed zeros",
       {{"-0", -0.0}, {"+0", 0.0}, {"inf", kInf}, {"nan", kPosNaN}, {"-nan", kNegNaN}, {"-inf", -kInf}},
       {"nan", "inf", "+0", "-0", "-inf", "-nan"}},
      {"empty", {}, {}},
      {"one", {{"only", kPosNaN}}, {"only"}},
  };
  // Taken by copy because the sort changes its input in place and the table is const.
  for (auto c : cases) {
    sort_key_terms(std::span(c.in));
    EXPECT_EQ(terms_of(c.in), c.want) << c.name;
  }
}

TEST(WordsSortOrders, SkippedFileGroupsByReason) {
  struct Group {
    std::string reason;
  };
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // "no_text" precedes "not_english" because '_' (0x5F) is below 't' (0x74) at the third byte. The
  // same byte value puts "_" between "B" and "b".
  const Case cases[] = {
      {{"too_large", "binary", "git_ignored"}, {"binary", "git_ignored", "too_large"}},
      {{"not_english", "no_text"}, {"no_text", "not_english"}},
      {{"too_large_x", "too_large"}, {"too_large", "too_large_x"}},  // a prefix first
      {{"b", "B", "_", "\xC3\xA9"}, {"B", "_", "b", "\xC3\xA9"}},       // bytes, unsigned
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Group> groups;
    for (const auto& r : c.in) groups.push_back({r});
    sort_skipped_file_groups(std::span(groups));
    std::vector<std::string> got;
    for (const auto& g : groups) got.push_back(g.reason);
    EXPECT_EQ(got, c.want);
  }
}

TEST(WordsSortOrders, AskedQuestions) {
  struct Row {
    std::int64_t attempts;
    std::int64_t asked_at;
    std::string id;
    // Original position, not part of the sort keys; it tells apart rows that are equal on every
    // key.
    int input;
  };
  std::vector<Row> rows = {
      {1, 900, "aa", 0},  // one attempt, asked recently
      {0, 100, "ff", 1},  // no attempts, asked long ago: still first
      {0, 500, "ff", 2},  // no attempts, more recent
      {0, 500, "ab", 3},  // same attempts and time, smaller id
      {0, 500, "ab", 4},  // equal on every key: keeps its place after 3
      {-1, -5, "zz", 5},  // signed keys
  };
  // Fewest attempts come first, then the most recent time, then the smaller id. Row 5 leads with
  // -1 attempts, rows 3 and 4 beat row 2 on id, row 1 is older, and row 0 is last with one
  // attempt.
  sort_asked_questions(std::span(rows), [](const Row& r) { return AskedQuestionKeys{r.attempts, r.asked_at, r.id}; });
  std::vector<int> order;
  for (const auto& r : rows) order.push_back(r.input);
  EXPECT_EQ(order, (std::vector<int>{5, 3, 4, 2, 1, 0}));
}

TEST(WordsSortOrders, SessionFileChunks) {
  struct Entry {
    bool topic;
    std::size_t shared;
    std::size_t ordinal;
  };
  auto keys = [](const Entry& e) { return SessionChunkKeys{e.topic, e.shared, e.ordinal}; };
  struct Case {
    const char* name;
    std::vector<Entry> in;
    std::vector<std::size_t> want_ordinals;
  };
  // A topic match outranks the shared count, so 1 shared with the topic beats 10 without. Next
  // comes the higher count, then the lower ordinal: counts 2, 5, 2, 5 give the order 1, 3, 0, 2.
  const Case cases[] = {
      {"topic beats tokens", {{false, 10, 0}, {true, 1, 1}}, {1, 0}},
      {"no topic: tokens then position", {{false, 2, 0}, {false, 5, 1}, {false, 2, 2}, {false, 5, 3}}, {1, 3, 0, 2}},
      {"ordinal ascending", {{true, 3, 4}, {true, 3, 2}}, {2, 4}},
      {"empty", {}, {}},
  };
  for (auto c : cases) {
    sort_session_file_chunks(std::span(c.in), keys);
    std::vector<std::size_t> got;
    for (const auto& e : c.in) got.push_back(e.ordinal);
    EXPECT_EQ(got, c.want_ordinals) << c.name;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
