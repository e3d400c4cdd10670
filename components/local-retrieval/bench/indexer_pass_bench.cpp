// The index pass end to end over a generated mixed folder of about 10 MB
// (text, Markdown, Python, HTML, PDF): reading, extraction in the helper,
// masking, chunking, embedding and the write phase into a fresh store. Run
// with an encoder of the on-device embedder's shape and with the tiny
// formula model of the inference tests, to show the model's share.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "doc-extract/worker.hpp"
#include "inference/embedder.hpp"
#include "inference/bench/bench_support.hpp"
#include "local-retrieval/indexer/index_pass.hpp"
#include "local-retrieval/store/sources.hpp"

namespace bv::local_retrieval {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFolderBytes = 10'000'000;

struct Inputs {
  fs::path dir;
  std::vector<std::string> files;
  std::uint64_t bytes = 0;
  std::string error;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs out;
    // The engine and the inference tests' models, in the inference benchmarks' folder.
    if (!inference::bench::setup().ok) return out.error = "the inference engine or its models failed", out;
    out.dir = inference::bench::setup().dir;
    doc_extract::set_worker_settings({BV_EXTRACT_WORKER, false});
    if (!inference::bench::run_program({BV_PYTHON, (fs::path(BV_BENCH_SOURCE_DIR) / "indexer_make_inputs.py").string(),
                                        BV_TEST_SOURCE_DIR, BV_PDF_WRITER_DIR, out.dir.string(),
                                        std::to_string(kFolderBytes)})) {
      return out.error = "the benchmark's input generator failed", out;
    }
    for (const auto& e : fs::directory_iterator(out.dir / "folder")) {
      out.files.push_back(e.path().filename().string());
      out.bytes += e.file_size();
    }
    std::sort(out.files.begin(), out.files.end());
    return out;
  }();
  return in;
}

void run_pass(benchmark::State& state, const fs::path& model_path) {
  const Inputs& in = inputs();
  if (!in.error.empty()) return state.SkipWithError(in.error.c_str());
  auto model = inference::Embedder::load(model_path, fs::path(BV_TEST_SOURCE_DIR) / "fixtures" / "vocab.txt");
  if (!model) return state.SkipWithError(model.error().text().c_str());
  const ModelChunkEmbedder embedder(*model);
  int round = 0;
  IndexStats last;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path db = in.dir / ("store-" + std::to_string(round++) + ".sqlite3");
    auto opened = store_open(db);
    if (!opened) return state.SkipWithError(to_string(opened.error()).c_str());
    StoreMutex store("local index", std::move(*opened));
    (void)store_upsert_source(store.lock()->get(), "bench", "bench", "local_only");
    state.ResumeTiming();
    auto stats = index_pass(store, embedder, "bench", in.dir / "folder", in.files, {});
    if (!stats) return state.SkipWithError(stats.error().text().c_str());
    last = *stats;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(in.bytes) * state.iterations());
  state.counters["files"] = static_cast<double>(in.files.size());
  state.counters["chunks"] = static_cast<double>(last.chunks_written);
  state.counters["embedded"] = static_cast<double>(last.chunks_embedded);
  state.counters["failed"] = static_cast<double>(last.failed.size() + last.skipped.size());
}

void BM_IndexPassMixedFolder_EmbedderShape(benchmark::State& state) {
  if (!inputs().error.empty()) return state.SkipWithError(inputs().error.c_str());
  run_pass(state, inputs().dir / "model.onnx");
}
BENCHMARK(BM_IndexPassMixedFolder_EmbedderShape)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IndexPassMixedFolder_TinyModel(benchmark::State& state) {
  if (!inputs().error.empty()) return state.SkipWithError(inputs().error.c_str());
  run_pass(state, inputs().dir / "bert384.onnx");
}
BENCHMARK(BM_IndexPassMixedFolder_TinyModel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace bv::local_retrieval
