// The full-size model generator of the speed benchmark: it refuses folders
// that are not its own and leaves them untouched; the folder it makes holds
// models our embedder and reranker open, and a tokenizer.json that the
// reference tokenizer reads to the same ids as our WordPiece from vocab.txt.
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inference/embedder.hpp"
#include "inference/reranking.hpp"
#include "support.hpp"

namespace bv::inference {
namespace {
namespace BV_UNITY_ID {

using namespace bv::inference::testing;

const std::string kGenerator = std::string(BV_TEST_SOURCE_DIR) + "/make_full_size_models.py";

int generate(const fs::path& out) { return run_program({BV_PYTHON, kGenerator, out.string()}); }

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(fs::relative(e.path(), dir).string());
  return names;
}

TEST(FullSizeModels, RefusesAPlaceThatIsNotItsOwnAndWritesNothing) {
  TempDir t;
  fs::create_directories(t / "someone" / "work");
  write_bytes(t / "someone" / "work" / "notes.txt", "keep me");
  fs::create_directories(t / "empty");
  write_bytes(t / "file", "a file");
  fs::create_directories(t / "target");
  fs::create_directory_symlink(t / "target", t / "link");
  // A mark that is a folder, not the generator's file.
  fs::create_directories(t / "fake" / ".bv-full-size-models");

  for (const char* name : {"someone", "empty", "file", "link", "fake"}) {
    SCOPED_TRACE(name);
    const auto before = listing(t.path());
    EXPECT_EQ(generate(t / name), 2);
    EXPECT_EQ(listing(t.path()), before);
  }
  EXPECT_EQ(read_bytes(t / "someone" / "work" / "notes.txt"), "keep me");
  EXPECT_EQ(read_bytes(t / "file"), "a file");
}

// One generation shared by the checks below (two models of about 90 MB).
struct Made {
  TempDir dir;
  int status = -1;
  fs::path out() const { return dir / "models"; }
};

const Made& made() {
  static Made m;
  static const bool once = [] {
    m.status = generate(m.out());
    return true;
  }();
  (void)once;
  return m;
}

TEST(FullSizeModels, MakesModelsOurLoadersOpenAndLeavesThemOnASecondRun) {
  ensure_engine();
  const Made& m = made();
  ASSERT_EQ(m.status, 0);
  const fs::path embedder_dir = m.out() / "embedder", reranker_dir = m.out() / "reranker";

  auto tokenizer = build_wordpiece_tokenizer(embedder_dir / "vocab.txt");
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  EXPECT_EQ(tokenizer->vocab_size(), 30'522u);
  EXPECT_EQ(tokenizer->cls_id(), 101u);
  EXPECT_EQ(tokenizer->sep_id(), 102u);

  const nlohmann::json texts = nlohmann::json::parse(read_bytes(m.out() / "texts.json"));
  ASSERT_EQ(texts["passages"].size(), 1000u);
  ASSERT_EQ(texts["queries"].size(), 200u);
  ASSERT_EQ(texts["rerank_passages"].size(), 30u);

  auto embedder = Embedder::load(embedder_dir / "onnx" / "model.onnx", embedder_dir / "vocab.txt");
  ASSERT_TRUE(embedder.has_value()) << embedder.error().text();
  const std::string passage = texts["passages"][0].get<std::string>();
  auto v = embedder->embed(passage);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_EQ(v->size(), kEmbeddingDim);
  double squares = 0;
  for (float x : *v) squares += static_cast<double>(x) * x;
  EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-5);
  // A passage of about 120 words is far more than one piece a word and below the cap.
  auto ids = tokenizer->encode(passage);
  ASSERT_TRUE(ids.has_value());
  EXPECT_GT(ids->size(), 130u);
  EXPECT_LT(ids->size(), 256u);

  auto reranker = CrossEncoder::load(reranker_dir / "onnx" / "model.onnx", reranker_dir / "vocab.txt");
  ASSERT_TRUE(reranker.has_value()) << reranker.error().text();
  const std::string question = texts["question"].get<std::string>();
  const std::string_view one[] = {passage};
  auto scores = reranker->score_texts(question, one);
  ASSERT_TRUE(scores.has_value()) << scores.error().text();
  ASSERT_EQ(scores->size(), 1u);
  EXPECT_GT((*scores)[0], 0.0);
  EXPECT_LT((*scores)[0], 1.0);

  const fs::path model = embedder_dir / "onnx" / "model.onnx";
  const auto written = fs::last_write_time(model);
  EXPECT_EQ(generate(m.out()), 0);
  EXPECT_EQ(fs::last_write_time(model), written);
}

// The int8 builds sit beside the fp32 models, open in our loaders and give
// what the fp32 models give, within the closeness the benchmark reports.
TEST(FullSizeModels, WritesInt8BuildsThatOurLoadersOpen) {
  ensure_engine();
  const Made& m = made();
  ASSERT_EQ(m.status, 0);
  const nlohmann::json texts = nlohmann::json::parse(read_bytes(m.out() / "texts.json"));
  const std::string passage = texts["passages"][1].get<std::string>();
  const fs::path e = m.out() / "embedder", r = m.out() / "reranker";
  auto fp32 = Embedder::load(e / "onnx" / "model.onnx", e / "vocab.txt");
  auto int8 = Embedder::load(e / "onnx" / "generated_int8.onnx", e / "vocab.txt");
  ASSERT_TRUE(fp32.has_value() && int8.has_value());
  auto a = fp32->embed(passage);
  auto b = int8->embed(passage);
  ASSERT_TRUE(a.has_value() && b.has_value());
  double ab = 0;
  for (std::size_t i = 0; i < a->size(); ++i) ab += static_cast<double>((*a)[i]) * (*b)[i];  // both of unit length
  EXPECT_GE(ab, 0.999);
  EXPECT_LT(fs::file_size(e / "onnx" / "generated_int8.onnx"), fs::file_size(e / "onnx" / "model.onnx"));

  auto ce32 = CrossEncoder::load(r / "onnx" / "model.onnx", r / "vocab.txt");
  auto ce8 = CrossEncoder::load(r / "onnx" / "generated_int8.onnx", r / "vocab.txt");
  ASSERT_TRUE(ce32.has_value() && ce8.has_value());
  const std::string question = texts["question"].get<std::string>();
  const std::string_view one[] = {passage};
  auto s32 = ce32->score_texts(question, one);
  auto s8 = ce8->score_texts(question, one);
  ASSERT_TRUE(s32.has_value() && s8.has_value());
  EXPECT_NEAR((*s8)[0], (*s32)[0], 0.01);
}

// The benchmark's 30 passages scored in runs of similar length give what one
// run over all of them gives: the same at fp32, where padding is masked out
// of every row. The int8 build quantises each run's activations by that
// run's own range, padding rows included, so its scores move a little with
// the pairs that share a run: about as much as between one batch and one run
// a pair (under 2e-3 on these models).
TEST(FullSizeModels, RerankScoresInRunsOfSimilarLengthEqualOneBatchs) {
  ensure_engine();
  const Made& m = made();
  ASSERT_EQ(m.status, 0);
  const nlohmann::json texts = nlohmann::json::parse(read_bytes(m.out() / "texts.json"));
  const fs::path r = m.out() / "reranker";
  const struct {
    const char* file;
    double tolerance;
  } builds[] = {{"model.onnx", 1e-6}, {"generated_int8.onnx", 5e-3}};
  for (const auto& build : builds) {
    SCOPED_TRACE(build.file);
    auto ce = CrossEncoder::load(r / "onnx" / build.file, r / "vocab.txt");
    ASSERT_TRUE(ce.has_value()) << ce.error().text();
    auto query = encode_text_ids(ce->tokenizer(), texts["question"].get<std::string>());
    ASSERT_TRUE(query.has_value());
    std::vector<EncodedPair> pairs;
    std::vector<std::size_t> lengths;
    for (const auto& passage : texts["rerank_passages"]) {
      auto ids = encode_text_ids(ce->tokenizer(), passage.get<std::string>());
      ASSERT_TRUE(ids.has_value());
      pairs.push_back(build_pair_ids(ce->cls_id(), ce->sep_id(), *query, *ids));
      lengths.push_back(pairs.back().ids.size());
    }
    ASSERT_GT(pair_run_groups(lengths).size(), 1u);
    auto grouped = ce->run(pairs);
    auto one = ce->run_padded(pairs);
    ASSERT_TRUE(grouped.has_value() && one.has_value());
    for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_NEAR((*grouped)[i], (*one)[i], build.tolerance) << "pair " << i;
  }
}

TEST(FullSizeModels, TokenizerFileGivesTheIdsOfOurWordPiece) {
  const Made& m = made();
  ASSERT_EQ(m.status, 0);
  const nlohmann::json texts = nlohmann::json::parse(read_bytes(m.out() / "texts.json"));
  std::vector<std::string> strings;
  for (int i = 0; i < 20; ++i) strings.push_back(texts["passages"][i].get<std::string>());
  for (int i = 0; i < 20; ++i) strings.push_back(texts["queries"][i].get<std::string>());
  strings.push_back(texts["question"].get<std::string>());
  TempDir t;
  write_bytes(t / "strings.json", nlohmann::json(strings).dump());
  const std::string module = std::string(BV_NPM_DIR) + "/@huggingface/tokenizers/dist/tokenizers.mjs";
  ASSERT_EQ(run_program({BV_NODE, std::string(BV_TEST_SOURCE_DIR) + "/reference_ids.mjs", module,
                         (m.out() / "embedder" / "tokenizer.json").string(), (t / "strings.json").string(),
                         (t / "ids.json").string()}),
            0);
  const nlohmann::json reference = nlohmann::json::parse(read_bytes(t / "ids.json"));

  auto tokenizer = build_wordpiece_tokenizer(m.out() / "embedder" / "vocab.txt");
  ASSERT_TRUE(tokenizer.has_value());
  for (std::size_t i = 0; i < strings.size(); ++i) {
    SCOPED_TRACE(strings[i]);
    auto single = tokenizer->encode(strings[i], false);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(*single, reference["single"][i].get<std::vector<std::uint32_t>>());
    // The file's pair template is the reranker's layout.
    auto next = tokenizer->encode(strings[(i + 1) % strings.size()], false);
    ASSERT_TRUE(next.has_value());
    const EncodedPair pair = build_pair_ids(101, 102, *single, *next);
    if (single->size() + next->size() + 3 <= kMaxPairIds && single->size() <= kMaxQueryPieces) {
      EXPECT_EQ(pair.ids, reference["pair"][i].get<std::vector<std::uint32_t>>());
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::inference
