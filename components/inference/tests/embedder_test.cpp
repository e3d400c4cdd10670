// The sentence embedder over a generated BERT-shaped model whose hidden row of
// a real token is E[id] + M (see make_models.py); the expected vectors are
// pooled and normalised here by hand.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "inference/embedder.hpp"
#include "support.hpp"

namespace bv::inference {
namespace {
namespace BV_UNITY_ID {

using namespace bv::inference::testing;
using Ids = std::vector<std::uint32_t>;

double table(std::uint32_t v, std::size_t d) { return (static_cast<double>((31 * v + 17 * d) % 101) - 50.0) / 64.0; }
double mask_bias(std::size_t d) { return (static_cast<double>((7 * d) % 13) - 6.0) / 32.0; }

std::vector<double> by_hand(const Ids& ids) {
  std::vector<double> v(kEmbeddingDim, 0.0);
  for (std::uint32_t id : ids) {
    for (std::size_t d = 0; d < kEmbeddingDim; ++d) v[d] += table(id, d) + mask_bias(d);
  }
  double squares = 0.0;
  for (double& x : v) {
    x /= static_cast<double>(ids.size());
    squares += x * x;
  }
  for (double& x : v) x /= std::sqrt(squares);
  return v;
}

void expect_vector(const Embedding& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t d = 0; d < want.size(); ++d) ASSERT_NEAR(got[d], want[d], 2e-5) << "component " << d;
}

class EmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_engine();
    auto loaded = Embedder::load(models().bert384, kVocab);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    embedder_.emplace(std::move(*loaded));
  }
  std::optional<Embedder> embedder_;
};

TEST_F(EmbedderTest, PooledNormalisedVectorsMatchTheHandComputation) {
  const struct {
    const char* name;
    std::string text;
    Ids ids;
  } cases[] = {
      {"sentence", "Hello world!", {2, 9, 10, 13, 3}},
      {"empty text pools [CLS] and [SEP]", "", {2, 3}},
      {"word pieces", "unwanted fox", {2, 16, 17, 18, 8, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = embedder_->embed(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    expect_vector(*v, by_hand(c.ids));
  }
}

TEST_F(EmbedderTest, BatchPadsToItsLongestTextAndPoolsOnlyRealTokens) {
  // 3 tokens beside 10 tokens: the short text must not take in padding rows.
  const std::string_view texts[] = {"fox", "the quick brown fox , hello world ."};
  auto batch = embedder_->embed_batch(texts);
  ASSERT_TRUE(batch.has_value()) << batch.error().text();
  ASSERT_EQ(batch->size(), 2u);
  expect_vector((*batch)[0], by_hand({2, 8, 3}));
  expect_vector((*batch)[1], by_hand({2, 5, 6, 7, 8, 11, 9, 10, 12, 3}));
  for (const Embedding& v : *batch) {
    double squares = 0.0;
    for (float x : v) squares += static_cast<double>(x) * x;
    EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-5);
  }
}

TEST_F(EmbedderTest, LongTextKeepsItsFirst512Tokens) {
  std::string text;
  for (int i = 0; i < 598; ++i) text += i == 0 ? "the" : " fox";  // 600 tokens with [CLS] and [SEP]
  Ids first(1, 2);
  first.push_back(5);
  first.insert(first.end(), 510, 8);  // [CLS] the fox×510: the closing [SEP] is cut off
  const std::string_view texts[] = {"hello", text};
  auto batch = embedder_->embed_batch(texts);
  ASSERT_TRUE(batch.has_value()) << batch.error().text();
  expect_vector((*batch)[1], by_hand(first));
  expect_vector((*batch)[0], by_hand({2, 9, 3}));
}

TEST_F(EmbedderTest, EmptyListGivesNothing) {
  auto none = embedder_->embed_batch({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(EmbedderTest, SharedBetweenThreads) {
  const std::vector<double> want = by_hand({2, 9, 10, 3});
  std::vector<std::thread> threads;
  std::vector<Embedding> got(4);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto v = embedder_->embed("hello world");
      if (v) got[i] = std::move(*v);
    });
  }
  for (auto& t : threads) t.join();
  for (const Embedding& v : got) expect_vector(v, want);
}

TEST_F(EmbedderTest, ModelErrors) {
  auto wide = Embedder::load(models().bert768, kVocab);
  ASSERT_TRUE(wide.has_value()) << wide.error().text();
  auto r = wide->embed("hello");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, EmbedError::Kind::Dimension);
  EXPECT_EQ(r.error().got, 768u);
  EXPECT_EQ(r.error().text(), "model produced 768-dim vectors, expected 384");

  auto other = Embedder::load(models().bert_no_hidden, kVocab);
  ASSERT_TRUE(other.has_value()) << other.error().text();
  auto missing = other->embed("hello");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "local embedding inference failed: local embedding model produced no 'last_hidden_state' output");

  auto tiny = Embedder::load(models().tiny, kVocab);
  ASSERT_TRUE(tiny.has_value());
  auto wrong_inputs = tiny->embed("hello");
  ASSERT_FALSE(wrong_inputs.has_value());
  EXPECT_EQ(wrong_inputs.error().kind, EmbedError::Kind::Inference);
}

TEST_F(EmbedderTest, LoadErrors) {
  TempDir dir;
  write_bytes(dir / "vocab.txt", "[PAD]\n[UNK]\n[CLS]\n");
  auto no_sep = Embedder::load(models().bert384, dir / "vocab.txt");
  ASSERT_FALSE(no_sep.has_value());
  EXPECT_EQ(no_sep.error().kind, EmbedError::Kind::Load);
  EXPECT_EQ(no_sep.error().text(), "could not load local embedding model: vocab.txt has no [SEP] token");

  auto no_model = Embedder::load(dir / "model_int8.onnx", kVocab);
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error().kind, EmbedError::Kind::Load);
  EXPECT_EQ(no_model.error().text().rfind("could not load local embedding model: ", 0), 0u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::inference
