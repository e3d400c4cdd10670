// The pure step of writing the keyword postings, without SQLite: what notes
// ask of each term and of the sizes, and how stored entries take it.
#include <gtest/gtest.h>

#include "search/keyword_changes.hpp"

namespace bv::local_retrieval::keyword_postings {
namespace {
namespace BV_UNITY_ID {

// Checks, on values built in memory, how keyword notes become sorted operations and how stored
// postings take them. Notes carry a row, a sign and token counts; changes_of turns them into
// operations by term and by row size, the shape that merge_ops and apply_size_ops consume. The
// last test covers how a posting list is then cut into runs. Each test builds its own input, so
// they share no state and can run in any order.
Note note(std::int64_t rowid, int sign, std::vector<std::pair<std::string, std::uint32_t>> terms) {
  std::int64_t size = 0;
  for (const auto& [t, c] : terms) size += c;
  return Note{rowid, sign, Tokens{std::move(terms), size}};
}

TEST(KeywordChanges, NotesBecomeEachTermsOpsInRowOrderSkippingRowsNotBuiltYet) {
  // Row 9 comes, row 3 goes, row 5's text changes (out, then in), row 40
  // comes past what a build under way holds.
  const std::vector<Note> notes = {
      note(9, 1, {{"kestrel", 2}}),
      note(5, -1, {{"kestrel", 1}, {"owl", 1}}),
      note(5, 1, {{"owl", 3}}),
      note(3, -1, {{"kestrel", 1}}),
      note(40, 1, {{"kestrel", 1}, {"wren", 1}}),
  };
  // With the build incomplete, 20 is the last row it holds, so row 40 is left out along with its
  // term "wren".
  const auto built = changes_of(notes, false, 20);
  EXPECT_EQ(built.by_term.at("kestrel"), (std::vector<Op>{{3, -1, 1}, {5, -1, 1}, {9, 1, 2}}));
  EXPECT_EQ(built.by_term.at("owl"), (std::vector<Op>{{5, -1, 1}, {5, 1, 3}})) << "a row's own ops keep their order";
  EXPECT_FALSE(built.by_term.contains("wren"));
  // Sizes here are the token count plus one: row 3 has one token and gives 2. Zero is thereby free
  // to mean that a row has no size.
  EXPECT_EQ(built.sizes, (std::vector<Op>{{3, -1, 2}, {5, -1, 3}, {5, 1, 4}, {9, 1, 3}}));
  EXPECT_EQ(built.rows, 0);
  // Token totals use the plain counts, without the added one, in the order of the notes: row 9,
  // row 5 out and in, row 3.
  EXPECT_EQ(built.tokens, 2 - 2 + 3 - 1);
  // Once the build is complete the row bound is ignored: even with 0, row 40 counts.
  const auto complete = changes_of(notes, true, 0);
  EXPECT_EQ(complete.by_term.at("wren"), (std::vector<Op>{{40, 1, 1}}));
  EXPECT_EQ(complete.rows, 1);
}

TEST(KeywordChanges, EntriesTakeOpsAndSayWhenTheyWereOutOfStep) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<Posting> after;
    bool in_step;
  };
  const std::vector<Posting> before = {{2, 1}, {7, 3}, {11, 1}};
  const std::vector<Case> cases = {
      {"a row in and one out", {{5, 1, 2}, {11, -1, 1}}, {{2, 1}, {5, 2}, {7, 3}}, true},
      {"a row out and in again", {{7, -1, 3}, {7, 1, 4}}, {{2, 1}, {7, 4}, {11, 1}}, true},
      {"a row in that is there", {{7, 1, 1}}, before, false},
      {"a row out that is not", {{8, -1, 1}}, before, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, since merge_ops edits in place; an operation out of step must
    // leave the entries as they were.
    auto entries = before;
    EXPECT_EQ(merge_ops(entries, c.ops), c.in_step);
    EXPECT_EQ(entries, c.after);
  }
  std::vector<std::uint32_t> page(SIZE_PAGE_ROWS, 0);
  page[7] = 12;
  // A page is indexed by the row's place within it, so row 1031 lands in slot 7.
  EXPECT_TRUE(apply_size_ops(page, std::vector<Op>{{1024 + 7, -1, 12}, {1024 + 9, 1, 5}}));
  EXPECT_EQ(page[7], 0U);
  EXPECT_EQ(page[9], 5U);
  EXPECT_FALSE(apply_size_ops(page, std::vector<Op>{{9, -1, 6}})) << "a size other than the one stored";
  EXPECT_FALSE(apply_size_ops(page, std::vector<Op>{{10, -1, 1}})) << "a row with no size";
  // The first operation fills slot 10, so the second finds it taken.
  EXPECT_FALSE(apply_size_ops(page, std::vector<Op>{{10, 1, 3}, {10, 1, 3}})) << "a row that has one";
}

TEST(KeywordChanges, BlocksAreCutOnlyPastTwiceTheirSize) {
  auto sizes = [](const std::vector<std::span<const Posting>>& runs) {
    std::vector<std::size_t> out;
    for (auto r : runs) out.push_back(r.size());
    return out;
  };
  std::vector<Posting> entries;
  for (std::int64_t r = 1; r <= 300; ++r) entries.push_back({r, 1});
  const std::span<const Posting> all(entries);
  EXPECT_EQ(sizes(block_runs(all.first(MAX_BLOCK_ROWS))), (std::vector<std::size_t>{MAX_BLOCK_ROWS}));
  // The remainder stays one run because it is within the maximum, whereas whole_runs cuts at every
  // BLOCK_ROWS.
  EXPECT_EQ(sizes(block_runs(all)), (std::vector<std::size_t>{BLOCK_ROWS, 300 - BLOCK_ROWS}));
  EXPECT_EQ(sizes(whole_runs(all)), (std::vector<std::size_t>{BLOCK_ROWS, BLOCK_ROWS, 300 - 2 * BLOCK_ROWS}));
  EXPECT_TRUE(block_runs({}).empty());
  const auto runs = whole_runs(all);
  EXPECT_EQ(runs[1].front().rowid, static_cast<std::int64_t>(BLOCK_ROWS) + 1);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::keyword_postings
