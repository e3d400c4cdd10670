// The reranker, the answer check and the pair model on generated models of
// their shipped models' shapes (random fp32 weights; vocabulary tables cut to
// 30,522 rows, which does not change the cost of a pair), and tokenizer.json
// encoding per text. Single calls are timed as repetitions of one iteration,
// so the median line is the p50 of a call.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "inference/json_tokenizer.hpp"
#include "inference/pair_model.hpp"
#include "inference/reranking.hpp"

namespace bv::inference {
namespace {

using namespace bv::inference::bench;

constexpr int kVocabRows = 30'522;

const char* const kWords[] = {"the", "quick", "brown", "fox", "hello", "world", "unwanted", "running", "cafe", "naive",
                              "resume", "don", "t", "a", ",", "."};

std::string words(std::size_t n, std::size_t seed) {
  std::string s;
  for (std::size_t w = 0; w < n; ++w) {
    if (w > 0) s += ' ';
    s += kWords[(seed * 7 + w * 3) % 16];
  }
  return s;
}

// 30 passages of about the given number of word pieces (plus up to 29).
std::vector<std::string> passages(std::size_t pieces) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 30; ++i) out.push_back(words(pieces + i, i));
  return out;
}

const std::string kQuestion = "how did the quick brown fox handle the unwanted running resume ?";

// ms-marco-MiniLM-L-6's shape: 6 layers, hidden 384, 12 heads, feed-forward 1536.
std::optional<CrossEncoder> reranker() {
  const fs::path model = encoder_model("minilm-l6", 6, 384, 12, 1536, kVocabRows, false);
  if (model.empty()) return std::nullopt;
  auto m = CrossEncoder::load(model, fixture_vocab());
  if (!m) return std::nullopt;
  return std::move(*m);
}

void rerank(benchmark::State& state, bool batch) {
  auto model = reranker();
  if (!model) {
    state.SkipWithError("engine or model unavailable");
    return;
  }
  const std::vector<std::string> all = passages(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string_view> texts(all.begin(), all.end());
  for (auto _ : state) {
    auto scores = batch ? model->score_texts(kQuestion, texts) : model->score_batch(kQuestion, texts);
    if (!scores) state.SkipWithError(scores.error().text().c_str());
    benchmark::DoNotOptimize(scores);
  }
}

void BM_Rerank30PairsBatch(benchmark::State& state) { rerank(state, true); }
void BM_Rerank30PairsPerPair(benchmark::State& state) { rerank(state, false); }
// Passages of about 24 and about 120 word pieces.
BENCHMARK(BM_Rerank30PairsBatch)->Arg(24)->Arg(120)->Iterations(1)->Repetitions(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rerank30PairsPerPair)->Arg(24)->Arg(120)->Iterations(1)->Repetitions(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// qnli-electra-base's shape: 12 layers, hidden 768, 12 heads, feed-forward
// 3072, opened through its optimised copy.
void BM_AnswerCheckOneCandidate(benchmark::State& state) {
  const fs::path model = encoder_model("electra-base", 12, 768, 12, 3072, kVocabRows, false);
  if (model.empty()) {
    state.SkipWithError("engine or model unavailable");
    return;
  }
  auto check = AnswerCheckModel::load(model, fixture_vocab(), model.parent_path());
  if (!check) {
    state.SkipWithError(check.error().text().c_str());
    return;
  }
  const std::string candidate = words(24, 3);
  const std::string_view one[] = {candidate};
  for (auto _ : state) {
    auto scores = check->score_texts(kQuestion, one);
    if (!scores) state.SkipWithError(scores.error().text().c_str());
    benchmark::DoNotOptimize(scores);
  }
}
BENCHMARK(BM_AnswerCheckOneCandidate)->Iterations(1)->Repetitions(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// quora-distilroberta-base's shape: 6 layers, hidden 768, 12 heads,
// feed-forward 3072, no type ids; the byte-level BPE file of the tests.
void BM_PairModelScorePair(benchmark::State& state) {
  const fs::path model = encoder_model("distilroberta", 6, 768, 12, 3072, kVocabRows, true);
  if (model.empty() || tokenizer_dir().empty()) {
    state.SkipWithError("engine or model unavailable");
    return;
  }
  auto pair = PairModel::load(model, tokenizer_dir() / "bpe.json");
  if (!pair) {
    state.SkipWithError(pair.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto s = pair->score_pair("How did you handle a difficult colleague on your last project?",
                              "Tell me about a time you dealt with a hard coworker.");
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PairModelScorePair)->Iterations(1)->Repetitions(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// One question-length text through each tokenizer file (0: byte-level BPE, 1: Unigram).
void BM_TokenizerJsonEncodeText(benchmark::State& state) {
  if (tokenizer_dir().empty()) {
    state.SkipWithError("tokenizer files unavailable");
    return;
  }
  auto t = build_json_tokenizer(tokenizer_dir() / (state.range(0) == 0 ? "bpe.json" : "unigram.json"));
  if (!t) {
    state.SkipWithError(t.error().c_str());
    return;
  }
  const std::string text = "Tell me about your experience with distributed systems, databases and façades in 2024?";
  for (auto _ : state) benchmark::DoNotOptimize(t->encode(text));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TokenizerJsonEncodeText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bv::inference
