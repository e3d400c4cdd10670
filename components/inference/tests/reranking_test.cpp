// The cross-encoder over generated formula models whose logit is a closed
// formula of the ids, mask and type ids of each row and of the batch size
// (make_models.py), so the pair layout, padding and truncation show in the
// scores, which are computed again here by hand.
#include <gtest/gtest.h>

#include "inference/reranking.hpp"
#include "support.hpp"

namespace bv::inference {
namespace {
namespace BV_UNITY_ID {

using namespace bv::inference::testing;
using Ids = std::vector<std::uint32_t>;

// Ids are zero-based line numbers of the vocabulary file: the fixture's 32 lines take 0 to 31, and
// the "[PAD]" line added at the end gets 32.
constexpr std::uint32_t kCls = 2, kSep = 3, kPad = 32;
constexpr std::uint32_t kThe = 5, kQuick = 6, kFox = 8, kHello = 9, kWorld = 10;

// The fixture vocabulary with "[PAD]" moved to the end (id 32), so padding
// ids differ from 0 and show in the formula.
fs::path pad_last_vocab(const TempDir& dir) {
  std::string text = read_bytes(kVocab);
  // Needs a file that starts with "[PAD]". Overwriting the word and keeping its line leaves the
  // ids of all later tokens unchanged.
  text.replace(0, std::string("[PAD]").size(), "zero");
  // Without a line end here "[PAD]" would be joined to the last token and have no id of its own.
  if (text.back() != '\n') text += '\n';
  text += "[PAD]\n";
  write_bytes(dir / "vocab.txt", text);
  return dir / "vocab.txt";
}

// The expected scores of one run: rows padded with [PAD] to the longest.
std::vector<double> by_hand(const std::vector<EncodedPair>& rows, bool pad_term, bool batch_term) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.ids.size());
  std::vector<double> out;
  for (const auto& r : rows) {
    // Every position starts out as padding, with mask 0 and type 0, and the loop overwrites the
    // real ones. A row of 6 ids beside one of 11 keeps 5 padded positions at its end.
    std::vector<std::int64_t> ids(width, kPad), mask(width, 0), types(width, 0);
    for (std::size_t t = 0; t < r.ids.size(); ++t) {
      ids[t] = r.ids[t];
      mask[t] = 1;
      types[t] = r.type_ids[t];
    }
    // The row count goes into the formula, so with the batch term on the same pair scores
    // differently in runs of different size.
    out.push_back(score_of(formula_logit(ids, mask, types, rows.size(), pad_term, batch_term)));
  }
  return out;
}

// The expected scores of CrossEncoder::run: one run per group of
// pair_run_groups, each padded to its own longest and of its own size.
std::vector<double> by_hand_in_groups(const std::vector<EncodedPair>& rows, bool pad_term, bool batch_term) {
  std::vector<std::size_t> lengths;
  for (const auto& r : rows) lengths.push_back(r.ids.size());
  // -1 marks a row that no group took; a score lies between 0 and 1, so such a row fails the
  // comparison.
  std::vector<double> out(rows.size(), -1.0);
  // The grouping is the library's own, so this checks the scores under that grouping; the
  // PairRunGroups tests check the grouping itself.
  for (const auto& group : pair_run_groups(lengths)) {
    std::vector<EncodedPair> members;
    for (std::size_t i : group) members.push_back(rows[i]);
    const std::vector<double> scores = by_hand(members, pad_term, batch_term);
    // Scores come back in group order and are put back at the caller's index: for groups {0, 2}
    // and {1}, the second score of the first group goes to out[2].
    for (std::size_t k = 0; k < group.size(); ++k) out[group[k]] = scores[k];
  }
  return out;
}

// [CLS] query [SEP] text [SEP], built here without the library.
EncodedPair pair_of(const Ids& query, const Ids& text) {
  EncodedPair p;
  p.ids.push_back(kCls);
  p.ids.insert(p.ids.end(), query.begin(), query.end());
  p.ids.push_back(kSep);
  // Must come before the text is added, so that the zeros cover [CLS], the query and the first
  // [SEP]. The resize below fills only the new places with 1: two query ids and one text id give 0
  // 0 0 0 1 1.
  p.type_ids.assign(p.ids.size(), 0);
  p.ids.insert(p.ids.end(), text.begin(), text.end());
  p.ids.push_back(kSep);
  p.type_ids.resize(p.ids.size(), 1);
  return p;
}

void expect_scores(const std::vector<double>& got, const std::vector<double>& want) {
  // A failed ASSERT leaves only this helper and not the calling test; here it keeps the loop from
  // reading past the end of the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-7) << "score " << i;
}

// Single spaces between the words and none at the ends; n = 0 gives an empty string.
std::string repeat_word(const char* word, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += word;
  }
  return s;
}

// gtest builds a new fixture for each test, so each has its own directory; vocab_ points into dir_
// and is good only while the fixture lives.
class RerankerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_engine();
    vocab_ = pad_last_vocab(dir_);
  }
  CrossEncoder load(const char* model) {
    auto m = CrossEncoder::load(models() / model, vocab_);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
    return std::move(*m);
  }
  TempDir dir_;
  fs::path vocab_;
};

// Three of the 512 ids go to [CLS] and the two [SEP]. The query is cut to 255 whatever the text's
// length: 300 + 100 keeps 255 + 100, although 358 ids leave room for more. The text then gets the
// rest: after a query of 10 that is 512 - 3 - 10 = 499.
TEST(PairIds, QueryAndTextAreCutToFit) {
  const struct {
    std::size_t query, text, kept_query, kept_text;
  } cases[] = {
      {300, 400, 255, 254},  // the query keeps 255 pieces, the text what is left of 512
      {300, 100, 255, 100},
      {10, 600, 10, 499},    // 512 ids: type 0 on the first 12, type 1 on the last 500
      {0, 5, 0, 5},          // [CLS] [SEP] text [SEP]
      {4, 0, 4, 0},
      {255, 254, 255, 254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.query << " + " << c.text);
    Ids query(c.query), text(c.text);
    // Query ids run from 100 to at most 399 and text ids from 1000, all different within a pair,
    // so a swapped part or a cut at the wrong end shows in the comparison.
    for (std::size_t i = 0; i < query.size(); ++i) query[i] = 100 + static_cast<std::uint32_t>(i);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = 1000 + static_cast<std::uint32_t>(i);
    const EncodedPair got = build_pair_ids(kCls, kSep, query, text);
    const EncodedPair want = pair_of(Ids(query.begin(), query.begin() + c.kept_query),
                                     Ids(text.begin(), text.begin() + c.kept_text));
    EXPECT_EQ(got.ids, want.ids);
    EXPECT_EQ(got.type_ids, want.type_ids);
    EXPECT_LE(got.ids.size(), kMaxPairIds);
  }
}

TEST(PairRunGroups, NeighboursInLengthShareARunAndLongPairsRunApart) {
  const struct {
    std::vector<std::size_t> lengths;
    std::vector<std::vector<std::size_t>> groups;
  } cases[] = {
      {{}, {}},
      {{20}, {{0}}},
      {{35, 20}, {{1, 0}}},              // one run of width 35; the shorter row pads 15
      {{5, 512, 10}, {{0, 2}, {1}}},     // the long pair does not make the short ones pay
      {{259, 512, 264}, {{0, 2}, {1}}},
      {{40, 40, 40, 40}, {{0, 1, 2, 3}}},  // equal lengths keep their order in one run
      {{300, 20, 310, 25, 305, 22}, {{1, 5, 3}, {0, 4, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lengths));
    // The groups hold indices, not lengths. In the last case rows 1, 5, 3 (lengths 20, 22, 25)
    // form the first run and rows 0, 4, 2 (300, 305, 310) the second.
    EXPECT_EQ(pair_run_groups(c.lengths), c.groups);
  }
}

TEST(PairRunGroups, EveryPairOnceInLengthOrderAndNeverDearerThanOneRun) {
  std::vector<std::size_t> lengths;
  // Spreads 60 different lengths over 5 to 512 in mixed order: i = 13 gives 486 and i = 14 wraps
  // round to 15.
  for (std::size_t i = 0; i < 60; ++i) lengths.push_back(5 + (i * 37) % 508);
  const auto groups = pair_run_groups(lengths);
  std::vector<std::size_t> seen;
  double split = 0, one_run = 0;
  // The cost of one run in positions: a fixed overhead, then every row charged at the width of the
  // longest, padding included. It grows linearly with the rows and faster than linearly with the
  // width, which is why a long row is dear for its short neighbours.
  const auto cost = [](std::size_t rows, std::size_t width) {
    const double w = static_cast<double>(width);
    return kRunOverheadPositions + static_cast<double>(rows) * w * (1.0 + w / kAttentionWidth);
  };
  for (const auto& group : groups) {
    ASSERT_FALSE(group.empty());
    std::size_t width = 0;
    for (std::size_t i : group) {
      // The list carries over from group to group, so the order is also checked across group
      // borders; only the very first pair has none before it.
      if (!seen.empty()) {
        EXPECT_LE(lengths[seen.back()], lengths[i]);
      }
      seen.push_back(i);
      width = std::max(width, lengths[i]);
    }
    split += cost(group.size(), width);
  }
  one_run = cost(lengths.size(), *std::max_element(lengths.begin(), lengths.end()));
  EXPECT_EQ(seen.size(), lengths.size());
  // Sorting destroys the length order checked in the loop, so it comes after. Equal neighbours
  // would be a pair taken twice; as the count is right too, no pair is left out.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_GT(groups.size(), 1u);
  // The split must be strictly cheaper; a single group would cost exactly the same as the one run.
  EXPECT_LT(split, one_run);
}

TEST_F(RerankerTest, BatchScoresFollowLayoutPaddingAndTruncation) {
  CrossEncoder model = load("cross_formula.onnx");
  EXPECT_FALSE(model.one_pair_per_run());
  EXPECT_EQ(model.pad_id(), kPad);
  const std::string long_text = repeat_word("fox", 600);
  const std::string long_query = repeat_word("hello", 300);
  const std::string_view texts[] = {"fox", "hello world , the fox .", long_text};
  {
    SCOPED_TRACE("short query: rows of 5, 10 and 512 ids, the two short ones in one run");
    auto got = model.score_texts("the quick", texts);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    const Ids q{kThe, kQuick};
    // The rows have 6, 11 and 512 ids. The last text has 600 words, of which 512 - 3 - 2 = 507 are
    // left beside the two query ids.
    const std::vector<EncodedPair> rows = {pair_of(q, {kFox}), pair_of(q, {kHello, kWorld, 11, kThe, kFox, 12}),
                                           pair_of(q, Ids(507, kFox))};
    // Both terms are on, so the scores depend on which rows ran together and how far each was
    // padded; a pair put in the wrong run would show.
    expect_scores(*got, by_hand_in_groups(rows, true, true));
    // All in one run: every row padded to 512, a batch of three.
    auto padded = model.run_padded(rows);
    ASSERT_TRUE(padded.has_value()) << padded.error().text();
    expect_scores(*padded, by_hand(rows, true, true));
  }
  {
    SCOPED_TRACE("query of 300 pieces keeps 255");
    auto got = model.score_texts(long_query, texts);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // With 255 query ids the rows have 259, 264 and 512 ids, the last text being cut to 254.
    const Ids q(255, kHello);
    expect_scores(*got, by_hand_in_groups({pair_of(q, {kFox}), pair_of(q, {kHello, kWorld, 11, kThe, kFox, 12}),
                                           pair_of(q, Ids(254, kFox))},
                                          true, true));
  }
}

TEST_F(RerankerTest, ScoresInGroupsEqualOneBatchsForAModelThatIgnoresPadding) {
  CrossEncoder model = load("cross_masked.onnx");
  std::vector<EncodedPair> rows;
  // Rows of n + 5 ids, at most 505, so none needs a cut. The text id is 10, 9 or 8 by n % 3, so
  // that rows differ in content as well as length.
  for (std::size_t n : {3u, 400u, 7u, 250u, 9u, 500u, 4u}) rows.push_back(pair_of({kFox, 14}, Ids(n, kWorld - (n % 3))));
  std::vector<std::size_t> lengths;
  for (const auto& r : rows) lengths.push_back(r.ids.size());
  // With a single group both calls below would do the same run and the comparison would prove
  // nothing.
  ASSERT_GT(pair_run_groups(lengths).size(), 1u);
  auto grouped = model.run(rows);
  auto one = model.run_padded(rows);
  ASSERT_TRUE(grouped.has_value() && one.has_value());
  expect_scores(*grouped, *one);
}

// score_texts puts several pairs in one run, while score_batch runs them one by one; for a model
// blind to padding and batch size the two must agree.
TEST_F(RerankerTest, BatchAndPerPairModesGiveTheSameScoresInOrder) {
  // A model that, like a real one, ignores padding and the batch size.
  CrossEncoder model = load("cross_masked.onnx");
  const std::string_view texts[] = {"the brown fox", "hello", "world , world , world ."};
  auto batch = model.score_texts("fox ?", texts);
  auto each = model.score_batch("fox ?", texts);
  ASSERT_TRUE(batch.has_value()) << batch.error().text();
  ASSERT_TRUE(each.has_value()) << each.error().text();
  const Ids q{kFox, 14};
  const std::vector<double> want = {by_hand({pair_of(q, {kThe, 7, kFox})}, false, false)[0],
                                    by_hand({pair_of(q, {kHello})}, false, false)[0],
                                    by_hand({pair_of(q, {kWorld, 11, kWorld, 11, kWorld, 12})}, false, false)[0]};
  expect_scores(*batch, want);
  expect_scores(*each, want);
  // Different scores are needed for the comparisons above to notice results returned in the wrong
  // order.
  EXPECT_NE((*batch)[0], (*batch)[1]);
}

TEST_F(RerankerTest, PerPairModeRunsEachPairAloneWithoutPadding) {
  CrossEncoder model = load("cross_formula.onnx");
  const std::string_view texts[] = {"fox", "hello world"};
  auto each = model.score_batch("the", texts);
  ASSERT_TRUE(each.has_value()) << each.error().text();
  // This model's formula counts padding and batch size. In one shared run the row of 5 ids would
  // be padded to 6 and the batch size would be 2, so equality with two one-row computations rules
  // that out.
  expect_scores(*each, {by_hand({pair_of({kThe}, {kFox})}, true, true)[0],
                        by_hand({pair_of({kThe}, {kHello, kWorld})}, true, true)[0]});
}

TEST_F(RerankerTest, ZeroLogitScoresExactlyOneHalf) {
  CrossEncoder model = load("cross_zero.onnx");
  const std::string_view texts[] = {"fox", "hello world ."};
  auto got = model.score_texts("the quick", texts);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The sigmoid of 0 is 1 / (1 + 1) = 0.5, which a double holds exactly, so no tolerance is
  // needed.
  EXPECT_EQ(*got, (std::vector<double>{0.5, 0.5}));
}

TEST_F(RerankerTest, EmptyListGivesNothing) {
  CrossEncoder model = load("cross_two_logits.onnx");  // would fail if it ran
  auto batch = model.score_texts("the", {});
  auto each = model.score_batch("the", {});
  ASSERT_TRUE(batch.has_value() && each.has_value());
  EXPECT_TRUE(batch->empty());
  EXPECT_TRUE(each->empty());
}

TEST_F(RerankerTest, OutputErrorsAndTheModelStaysUsable) {
  const std::string_view texts[] = {"fox", "hello", "world"};
  CrossEncoder two = load("cross_two_logits.onnx");
  auto r = two.score_texts("the", texts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RerankError::Kind::Inference);
  // Two logits a row: three pairs in one run give 6 where 3 are expected, and the one-pair runs
  // below give 2 where 1 is expected.
  EXPECT_EQ(r.error().text(), "local reranker inference failed: expected 3 logits, got 6");
  auto per_pair = two.score_batch("the", texts);
  ASSERT_FALSE(per_pair.has_value());
  EXPECT_EQ(per_pair.error().text(), "local reranker inference failed: expected 1 logits, got 2");

  CrossEncoder none = load("cross_no_logits.onnx");
  auto missing = none.score_texts("the", texts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "local reranker inference failed: reranker model produced no 'logits' output");

  CrossEncoder wide = load("cross_double_logits.onnx");
  auto typed = wide.score_texts("the", texts);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().text(), "local reranker inference failed: the tensor does not hold 32-bit floats");

  // Inputs the model does not take: the engine's own text, and the next call still works.
  auto wrong = CrossEncoder::load(models().tiny, vocab_);
  ASSERT_TRUE(wrong.has_value());
  auto failed = wrong->score_texts("the", texts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, RerankError::Kind::Inference);
  // Opened after the failures above, to show that they leave the shared engine able to load and
  // run.
  CrossEncoder good = load("cross_masked.onnx");
  EXPECT_TRUE(good.score_texts("the", texts).has_value());
}

TEST_F(RerankerTest, LoadErrorsNameWhatIsMissing) {
  const struct {
    const char* name;
    const char* vocab;
    const char* text;
  } cases[] = {
      {"no [CLS]", "[PAD]\n[SEP]\n", "could not load local reranker model: vocab.txt has no [CLS] token"},
      {"no [SEP]", "[CLS]\n[PAD]\n", "could not load local reranker model: vocab.txt has no [SEP] token"},
      {"no [PAD]", "[CLS]\n[SEP]\n", "could not load local reranker model: vocab.txt has no [PAD] token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the same file with a vocabulary that lacks exactly one of the three
    // special tokens.
    write_bytes(dir_ / "v.txt", c.vocab);
    auto m = CrossEncoder::load(models() / "cross_formula.onnx", dir_ / "v.txt");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, RerankError::Kind::Load);
    EXPECT_EQ(m.error().text(), c.text);
  }
  auto no_model = CrossEncoder::load(dir_ / "absent.onnx", vocab_);
  ASSERT_FALSE(no_model.has_value());
  // Only the prefix is compared, as the rest is the detail of the failed load.
  EXPECT_EQ(no_model.error().text().rfind("could not load local reranker model: ", 0), 0u);
}

TEST_F(RerankerTest, MegabyteTextsAreCutToTheirPair) {
  CrossEncoder model = load("cross_formula.onnx");
  const std::string words = repeat_word("fox", 256 * 1024);  // 1 MiB of words
  const std::string one_word(1 << 20, 'a');                 // 1 MiB without a space: one unknown piece
  const std::string_view texts[] = {words, one_word};
  auto got = model.score_texts(words, texts);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const Ids q(255, kFox);
  // The first row fills all 512 ids; the second has 255 + 1 + 3 = 259, its text being the single
  // unknown id 1.
  expect_scores(*got, by_hand_in_groups({pair_of(q, Ids(254, kFox)), pair_of(q, {1})}, true, true));
}

int closed_gate_refuses_the_reranker() {
  const TempDir dir;
  auto m = CrossEncoder::load(models() / "cross_formula.onnx", pad_last_vocab(dir));
  // The load result is tested first, because error() may only be read when there is no model.
  if (m || m.error().kind != RerankError::Kind::Load ||
      m.error().text() != "could not load local reranker model: " + std::string(kNotReadyText)) {
    // Goes to the child's stderr, which gtest shows when the exit code is not the expected one;
    // the empty pattern below accepts whatever is printed.
    std::fputs("the reranker loaded, or failed with another text\n", stderr);
    return 1;
  }
  return 0;
}

TEST(RerankerGate, ClosedGateGivesTheGateText) {
  // The child starts the binary afresh, so the engine that the fixture's tests make ready is not
  // ready there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(closed_gate_refuses_the_reranker()), ::testing::ExitedWithCode(0), "");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::inference
