// The pair model over a generated formula model (its logit a closed formula
// of the ids and mask, read from its first output by position) with the
// tokenizer files of make_tokenizers.py, and the text normalisation.
#include <thread>

#include <gtest/gtest.h>

#include "inference/pair_model.hpp"
#include "support.hpp"
#include "tokenizer_files.hpp"

namespace bv::inference {
namespace {
namespace BV_UNITY_ID {

using namespace bv::inference::testing;
using json = nlohmann::json;

// Trimming takes in Unicode spaces such as U+3000, U+00A0 and U+2003, and the case rules reach
// past ASCII. A first character that has no upper case, such as the digit of "1st PLACE", stays as
// it is while the rest is still lowered.
TEST(NormalizePairText, TrimsLowerCasesAndUpperCasesTheFirstCharacter) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  WHAT Time is IT?  ", "What time is it?"},
      {"\u00df is a LETTER", "SS is a letter"},  // the full mapping: one character becomes two
      {"\u3000\u00a0\tÉCOLE NORMALE\u2003\n", "École normale"},
      {"ΣΟΦΙΑ", "Σοφια"},
      {"", ""},
      {" \t\n ", ""},
      {"1st PLACE", "1st place"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_pair_text(c.in), c.out) << c.in;
}

// The expected score of one encoding: the formula over its ids and mask.
double by_hand(const Encoding& e) {
  const std::vector<std::int64_t> ids(e.ids.begin(), e.ids.end());
  const std::vector<std::int64_t> mask(e.attention_mask.begin(), e.attention_mask.end());
  // The pair model is given no type ids, hence the empty list. It is one row, with the padding
  // term of the formula on and the batch term off.
  return score_of(formula_logit(ids, mask, {}, 1, true, false));
}

class PairModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_engine();
    ASSERT_TRUE(generated().ok);
  }
  // For tests that need a model that opens. A gtest ASSERT cannot stand in a function that returns
  // a value, so tests of failures call PairModel::load themselves.
  PairModel load(const char* model, const fs::path& tokenizer) {
    auto m = PairModel::load(models() / model, tokenizer);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
    return std::move(*m);
  }
};

TEST_F(PairModelTest, ScoresTheOrderedPairFromTheFirstOutput) {
  for (const char* file : {"bpe.json", "unigram.json"}) {
    SCOPED_TRACE(file);
    const PairModel m = load("pair_formula.onnx", generated().dir / file);
    const std::string a = "How old are you?", b = "What is your age?";
    auto ab = m.score(a, b), ba = m.score(b, a);
    ASSERT_TRUE(ab.has_value()) << ab.error().text();
    ASSERT_TRUE(ba.has_value()) << ba.error().text();
    EXPECT_NEAR(*ab, by_hand(*m.tokenizer().encode_pair(a, b)), 1e-7);
    EXPECT_NEAR(*ba, by_hand(*m.tokenizer().encode_pair(b, a)), 1e-7);
    // Guards the test itself: a formula blind to the order would let a swapped pair pass the
    // checks above.
    EXPECT_NE(*ab, *ba) << "the pair is ordered";

    auto sym = m.score_pair(a, b), mys = m.score_pair(b, a);
    ASSERT_TRUE(sym.has_value() && mys.has_value());
    // score_pair is the mean of both orders. It can be compared with the plain score calls because
    // both questions already have the normalised form: a capital first, the rest in lower case, no
    // outer spaces.
    EXPECT_DOUBLE_EQ(*sym, (*ab + *ba) * 0.5);
    EXPECT_DOUBLE_EQ(*sym, *mys);

    // Case and surrounding space vanish in normalisation: both orders are one pair.
    auto same = m.score_pair("  WHAT time IS it ", "what TIME is it");
    // Both sides above normalise to this text, and the mean of two equal scores is the score
    // itself, so one plain call gives the value to expect.
    auto plain = m.score("What time is it", "What time is it");
    ASSERT_TRUE(same.has_value() && plain.has_value());
    EXPECT_DOUBLE_EQ(*same, *plain);
  }
}

TEST_F(PairModelTest, PaddingFromTheTokenizerFileStaysOutOfAttention) {
  json doc = json::parse(read_bytes(generated().dir / "unigram.json"));
  // The double braces around "Fixed" make the JSON object {"Fixed": 40}; single ones would make a
  // two-element array.
  doc["padding"] = {{"strategy", {{"Fixed", 40}}}, {"direction", "Right"}, {"pad_id", 3}, {"pad_type_id", 0},
                    {"pad_token", "<pad>"}};
  TempDir dir;
  write_bytes(dir / "tokenizer.json", doc.dump());
  const PairModel m = load("pair_formula.onnx", dir / "tokenizer.json");
  const Encoding e = *m.tokenizer().encode_pair("fox", "dog");
  // Proves that the padding took effect; without it the two masks compared below would be equal
  // and the test would show nothing.
  ASSERT_EQ(e.ids.size(), 40u);
  ASSERT_EQ(e.attention_mask.back(), 0);
  Encoding all_ones = e;
  all_ones.attention_mask.assign(e.ids.size(), 1);
  auto s = m.score("fox", "dog");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_NEAR(*s, by_hand(e), 1e-7);
  // The same ids with the padding attended must score at least 1e-5 away, a hundred times the
  // tolerance above, so the closeness check cannot pass by chance.
  EXPECT_GT(std::abs(*s - by_hand(all_ones)), 1e-5);
}

TEST_F(PairModelTest, OutputsWithoutALogitFail) {
  // Both models open without an error; the lack of a logit shows only when a score is asked for.
  for (const char* model : {"pair_empty.onnx", "pair_no_output.onnx"}) {
    SCOPED_TRACE(model);
    auto m = PairModel::load(models() / model, generated().dir / "bpe.json");
    ASSERT_TRUE(m.has_value()) << m.error().text();
    auto s = m->score("a", "b");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, RerankError::Kind::Inference);
    EXPECT_EQ(s.error().text(), "local reranker inference failed: pair model produced no logit");
    EXPECT_FALSE(m->score_pair("a", "b").has_value());
  }
  auto typed = PairModel::load(models() / "pair_int_out.onnx", generated().dir / "bpe.json");
  ASSERT_TRUE(typed.has_value());
  auto t = typed->score("a", "b");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "local reranker inference failed: the tensor does not hold 32-bit floats");

  // The cross-encoder's model takes type ids too: the run fails with the engine's text.
  auto wrong = PairModel::load(models() / "cross_formula.onnx", generated().dir / "bpe.json");
  // Loading succeeds although the inputs do not match, so the mismatch first shows in the run.
  ASSERT_TRUE(wrong.has_value());
  auto r = wrong->score("a", "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RerankError::Kind::Inference);
}

TEST_F(PairModelTest, SharedBetweenThreads) {
  const PairModel m = load("pair_formula.onnx", generated().dir / "bpe.json");
  const double want = *m.score_pair("How old are you?", "What is your age?");
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. A slot left at -1 was not written, and -2 marks a failed call.
  std::vector<double> got(4, -1.0);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run; the model
    // and the results are shared by reference and must outlive the joins below.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) got[i] = m.score_pair("How old are you?", "What is your age?").value_or(-2.0);
    });
  }
  for (auto& t : threads) t.join();
  for (double g : got) EXPECT_EQ(g, want);
}

TEST_F(PairModelTest, LoadErrors) {
  TempDir dir;
  write_bytes(dir / "tokenizer.json", "this is not tokenizer JSON");
  auto bad = PairModel::load(models() / "pair_formula.onnx", dir / "tokenizer.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, RerankError::Kind::Load);
  // rfind from position 0 tests for a prefix, so the parser's own detail may follow.
  EXPECT_EQ(bad.error().text().rfind("could not load local reranker model: tokenizer.json is not valid JSON", 0), 0u)
      << bad.error().text();
  auto no_model = PairModel::load(dir / "absent.onnx", generated().dir / "bpe.json");
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error().kind, RerankError::Kind::Load);
}

TEST_F(PairModelTest, MegabyteTextsAreCutByTheFilesTruncation) {
  json doc = json::parse(read_bytes(generated().dir / "bpe.json"));
  doc["truncation"] = {{"max_length", 512}, {"strategy", "LongestFirst"}, {"stride", 0}, {"direction", "Right"}};
  TempDir dir;
  write_bytes(dir / "tokenizer.json", doc.dump());
  const PairModel m = load("pair_formula.onnx", dir / "tokenizer.json");
  // Twelve bytes a round: 87382 rounds give 1048584 bytes, just over 1 MiB.
  std::string words;
  while (words.size() < (1u << 20)) words += "how are you ";
  const std::string one_word(1u << 20, 'z');
  auto s = m.score(words, one_word);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  const Encoding e = *m.tokenizer().encode_pair(words, one_word);
  // The expected score below comes from the model's own tokenizer, so it cannot show a missing
  // cut; this size check does.
  EXPECT_EQ(e.ids.size(), 512u);
  EXPECT_NEAR(*s, by_hand(e), 1e-7);
}

int closed_gate_refuses_the_pair_model() {
  // kVocab is a plain vocabulary and not tokenizer JSON, so getting the gate text also shows that
  // the gate is checked before the tokenizer's content is judged.
  auto m = PairModel::load(models() / "pair_formula.onnx", kVocab);
  if (m || m.error().text() != "could not load local reranker model: " + std::string(kNotReadyText)) return 1;
  return 0;
}

TEST(PairModelGate, ClosedGateGivesTheGateText) {
  // The threadsafe style starts the test binary again for this one test, so an engine made ready
  // by an earlier test in this process does not open the gate in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(closed_gate_refuses_the_pair_model()), ::testing::ExitedWithCode(0), "");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::inference
