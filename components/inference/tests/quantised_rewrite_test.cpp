// The generator's int8 rewrite on small encoders: the rewritten file holds
// the dynamic int8 pattern in place of every weight MatMul and the mark that
// keeps it from being taken for a published model; our Embedder and
// CrossEncoder open it, and its vectors and scores stay close to those of the
// fp32 model it came from (the closeness the model-speed benchmark prints).
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "inference/embedder.hpp"
#include "inference/reranking.hpp"
#include "support.hpp"

namespace bv::inference {
namespace {
namespace BV_UNITY_ID {

using namespace bv::inference::testing;

const std::string kGenerator = std::string(BV_TEST_SOURCE_DIR) + "/make_full_size_models.py";
const std::string kModels = std::string(BV_TEST_SOURCE_DIR) + "/make_models.py";

// Exits 0 when the file has no MatMul left on a constant weight, one
// MatMulInteger per former weight MatMul, int8 weights with a scalar scale and
// zero point each, and the generated-model mark.
constexpr const char* kInspect = R"(
import sys, onnx
m = onnx.load(sys.argv[1])
g = m.graph
init = {t.name: t for t in g.initializer}
ops = [n.op_type for n in g.node]
left = [n for n in g.node if n.op_type == "MatMul" and n.input[1] in init]
ints = [n for n in g.node if n.op_type == "MatMulInteger"]
ok = not left and len(ints) == int(sys.argv[2]) and ops.count("DynamicQuantizeLinear") >= 1
for n in ints:
    w, zero = init.get(n.input[1]), init.get(n.input[3])
    scale = init.get(n.input[1][:-len("_int8")] + "_scale")
    ok = ok and w is not None and w.data_type == onnx.TensorProto.INT8
    ok = ok and zero is not None and len(zero.dims) == 0 and scale is not None and len(scale.dims) == 0
marks = {p.key: p.value for p in m.metadata_props}
ok = ok and "not a published model" in marks.get("bv.generated", "")
sys.exit(0 if ok else 1)
)";

// A one-layer encoder of the embedder's width over the fixture vocabulary,
// in fp32 and its int8 rewrite.
struct SmallPair {
  TempDir dir;
  bool made = false;
  fs::path fp32() const { return dir / "model.onnx"; }
  fs::path int8() const { return dir / "model_int8_generated.onnx"; }
};

void make_pair(SmallPair& p, const char* head) {
  std::vector<std::string> args = {BV_PYTHON, kModels, "--encoder", p.fp32().string(), "2", "384", "12", "128",
                                   std::to_string(kVocabSize)};
  if (*head != '\0') args.push_back(head);
  p.made = run_program(args) == 0 && run_program({BV_PYTHON, kGenerator, "--int8", p.fp32().string(),
                                                  p.int8().string()}) == 0;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

double correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i] / n, my += y[i] / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0.0;
}

const std::vector<std::string> kTexts = {
    "the quick brown fox", "hello world!", "unwanted running cafe", "a naive resume, don't", "中国 the fox?",
    "quick quick quick brown brown fox fox hello world the the a",
};

TEST(Int8Rewrite, EveryWeightMatMulBecomesTheDynamicPatternAndTheFileIsMarked) {
  struct Case {
    const char* head;
    int weight_matmuls;  // per layer q, k, v, o and two feed-forward; the reranker's head
  };
  for (const Case c : {Case{"hidden", 12}, Case{"", 13}}) {
    SCOPED_TRACE(c.head);
    SmallPair p;
    make_pair(p, c.head);
    ASSERT_TRUE(p.made);
    EXPECT_EQ(run_program({BV_PYTHON, "-c", kInspect, p.int8().string(), std::to_string(c.weight_matmuls)}), 0);
    // The weights of the linear layers shrink to a quarter.
    EXPECT_LT(fs::file_size(p.int8()), fs::file_size(p.fp32()) * 6 / 10);
  }
}

TEST(Int8Rewrite, RefusesAModelWithoutWeightMatMulsAndWritesNothing) {
  TempDir t;
  ASSERT_EQ(run_program({BV_PYTHON, kModels, t.path().string(), std::to_string(kVocabSize)}), 0);
  EXPECT_NE(run_program({BV_PYTHON, kGenerator, "--int8", (t / "bert384.onnx").string(), (t / "out.onnx").string()}),
            0);
  EXPECT_FALSE(fs::exists(t / "out.onnx"));
  EXPECT_FALSE(fs::exists(t / "out.onnx.tmp"));
}

TEST(Int8Rewrite, EmbedderGivesVectorsCloseToTheFp32Model) {
  ensure_engine();
  SmallPair p;
  make_pair(p, "hidden");
  ASSERT_TRUE(p.made);
  auto fp32 = Embedder::load(p.fp32(), kVocab);
  ASSERT_TRUE(fp32.has_value()) << fp32.error().text();
  auto int8 = Embedder::load(p.int8(), kVocab);
  ASSERT_TRUE(int8.has_value()) << int8.error().text();
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    auto a = fp32->embed(text);
    auto b = int8->embed(text);
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(b->size(), kEmbeddingDim);
    const double c = cosine(*a, *b);
    EXPECT_GE(c, 0.999);
    // Run-time quantisation leaves its trace: the int8 model is not the fp32 one.
    EXPECT_LT(c, 1.0 - 1e-9);
  }
}

TEST(Int8Rewrite, CrossEncoderGivesScoresCloseToTheFp32Model) {
  ensure_engine();
  SmallPair p;
  make_pair(p, "");
  ASSERT_TRUE(p.made);
  auto fp32 = CrossEncoder::load(p.fp32(), kVocab);
  ASSERT_TRUE(fp32.has_value()) << fp32.error().text();
  auto int8 = CrossEncoder::load(p.int8(), kVocab);
  ASSERT_TRUE(int8.has_value()) << int8.error().text();
  const std::vector<std::string_view> texts(kTexts.begin() + 1, kTexts.end());
  auto a = fp32->score_texts(kTexts[0], texts);
  auto b = int8->score_texts(kTexts[0], texts);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(b->size(), texts.size());
  // The logits, not the squashed scores, so that a wrong head shows: each
  // within 3% of the fp32 logit, and the differences between texts kept
  // (their correlation), which a rescaled or scrambled head would lose.
  auto logit = [](double s) { return std::log(s / (1.0 - s)); };
  std::vector<double> x, y;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    x.push_back(logit((*a)[i]));
    y.push_back(logit((*b)[i]));
    EXPECT_NEAR((*b)[i], (*a)[i], 0.01);
    EXPECT_LE(std::abs(y.back() - x.back()), 0.03 * std::abs(x.back())) << x.back() << " against " << y.back();
  }
  EXPECT_GE(correlation(x, y), 0.9);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::inference
