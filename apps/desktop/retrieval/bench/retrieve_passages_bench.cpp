// retrieve_passages over a store of 100,000 and 1,000,000 chunks with the
// query's embedding made beforehand: a prose question (one search, no
// reranker) and a code question widened to 20 passages and reranked by the
// generated cross-encoder on the real engine. p50 and p99 per query kind.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include "base/sha256.hpp"
#include "inference/engine.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "retrieval/models.hpp"
#include "retrieval/passages.hpp"
#include "webview-shell/state.hpp"
#include "webview-shell/tasks.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace bv;
using namespace bv::retrieval;
namespace lr = bv::local_retrieval;

constexpr std::size_t kDim = 384;
constexpr std::size_t kChunksPerFile = 10;

fs::path temp_folder(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  double norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += double(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

const char* const kWords[] = {"budget", "meeting", "holiday", "schedule", "review", "project", "customer", "report",
                              "release", "planning", "office", "contract", "invoice", "travel", "training", "design"};

// One store, application and installed reranker per chunk count, made once.
struct Corpus {
  fs::path root;
  webview_shell::StateRegistry registry;
  webview_shell::TaskRuntime runtime;
  std::unique_ptr<ModelRegistry> models;
  std::unique_ptr<AppHandle> app;
  std::shared_ptr<RetrievalState> state;
  std::vector<float> query_vector;
  bool ok = false;

  explicit Corpus(std::size_t chunks) : root(temp_folder("bv-passages-bench")) {
    auto engine = inference::load_onnxruntime(fs::path(BV_BUILD_RESOURCE_DIR) / "onnxruntime" / "libonnxruntime.so",
                                              root / "ort", inference::LibraryDownload{});
    const fs::path generated = root / "generated";
    fs::create_directories(generated);
    if (!engine || !run({BV_PYTHON, std::string(BV_INFERENCE_TEST_DIR) + "/make_models.py", generated.string(), "32"}))
      return;
    ModelCatalogue catalogue = default_model_catalogue(egress::default_egress_hosts());
    ModelSpec& reranker = catalogue[static_cast<std::size_t>(ModelId::Reranker)];
    const std::vector<std::uint8_t> files[2] = {read_all(generated / "cross_formula.onnx"),
                                                read_all(fs::path(BV_INFERENCE_TEST_DIR) / "fixtures" / "vocab.txt")};
    const fs::path model_dir = root / "data" / "models" / reranker.id;
    fs::create_directories(model_dir);
    for (std::size_t f = 0; f < 2; ++f) {
      reranker.files[f].sha256 = sha256_hex(files[f]);
      reranker.files[f].size = files[f].size();
      std::ofstream(model_dir / reranker.files[f].local_name, std::ios::binary)
          .write(reinterpret_cast<const char*>(files[f].data()), static_cast<std::streamsize>(files[f].size()));
    }
    models = std::make_unique<ModelRegistry>(catalogue);
    auto services = std::make_shared<ModelServices>();
    services->catalogue = catalogue;
    services->registry = models.get();
    registry.manage(services);
    auto env = std::make_shared<AppEnvironment>();
    env->data_dir = root / "data";
    registry.manage(env);
    app = std::make_unique<AppHandle>(registry, runtime);

    auto store = lr::store_open(root / std::string(lr::STORE_FILE_NAME));
    if (!store) return;
    state = std::make_shared<RetrievalState>(std::move(*store));
    std::mt19937 rng(7);
    auto index = state->local_index.lock();
    if (!lr::store_upsert_source(**index, "kept", "/kept", "local_only")) return;
    for (std::size_t file = 0; file * kChunksPerFile < chunks; ++file) {
      // One file in a hundred is source code about token parsing.
      const bool code = file % 100 == 7;
      const std::string path = code ? "src/parser" + std::to_string(file) + ".rs"
                                    : "notes/n" + std::to_string(file) + ".md";
      std::vector<lr::ChunkInput> items;
      for (std::size_t k = 0; k < kChunksPerFile; ++k) {
        lr::ChunkInput c;
        c.id = std::to_string(file) + "-" + std::to_string(k);
        c.source_id = "kept";
        c.relative_path = path;
        c.ordinal = static_cast<std::int64_t>(k);
        c.context_header = path;
        if (code) {
          c.text = "fn parse_token_" + std::to_string(k) + "(input: &str) -> Token { lex(input).next() }";
          c.code_span = lr::CodeSpan{"rust", 1, 3};
        } else {
          for (int w = 0; w < 40; ++w) c.text += std::string(kWords[rng() % std::size(kWords)]) + " ";
        }
        c.embedding = unit_vector(rng);
        items.push_back(std::move(c));
      }
      if (!lr::store_write_file_chunks(**index, "kept", path, items, std::nullopt)) return;
    }
    query_vector = unit_vector(rng);
    ok = true;
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Corpus& corpus(std::size_t chunks) {
  static std::map<std::size_t, std::unique_ptr<Corpus>> made;
  auto& slot = made[chunks];
  if (!slot) slot = std::make_unique<Corpus>(chunks);
  return *slot;
}

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void retrieve(benchmark::State& state, std::string_view query, bool drop_rerank_cache) {
  Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  if (!c.ok) {
    state.SkipWithError("the corpus or the generated models could not be made");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    if (drop_rerank_cache) (*c.state->rerank_scores.lock())->clear();
    const auto start = std::chrono::steady_clock::now();
    auto hits = retrieve_passages_for_vector(*c.state, *c.app, query, c.query_vector, 6, true);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!hits) {
      state.SkipWithError(hits.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(hits);
  }
  report_percentiles(state, ms);
}

void BM_RetrieveProse(benchmark::State& state) { retrieve(state, "budget review for the holiday schedule", false); }
// The rerank cache is dropped before each round (outside the timing) so every
// code round runs the model over its 20 passages.
void BM_RetrieveCodeReranked(benchmark::State& state) {
  const std::uint64_t before = cross_encoder_pairs_scored.load();
  retrieve(state, "parse_token", true);
  state.counters["pairs_per_query"] =
      static_cast<double>(cross_encoder_pairs_scored.load() - before) / std::max<double>(1, state.iterations());
}

BENCHMARK(BM_RetrieveProse)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_RetrieveCodeReranked)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
