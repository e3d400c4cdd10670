// What every live answer runs after its search: 50 ranked hits from a
// 100,000-chunk index become passages (neighbour reads of the first three,
// the grant map read once, injection checks of every text), then one card's
// evidence is collected from them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "steps/answer.hpp"
#include "steps/retrieval.hpp"

namespace bv::steps {
namespace {

namespace lr = local_retrieval;

constexpr std::size_t kChunks = 100'000;
constexpr std::size_t kChunksPerFile = 50;
constexpr std::size_t kWordsPerChunk = 120;
constexpr std::size_t kHits = 50;

const char* const kSources[] = {"notes", "work", "papers", "code", "team-kb"};

std::string chunk_text(std::mt19937_64& rng) {
  static const char* const words[] = {"the",      "service", "latency", "budget", "deploy",    "canary",
                                      "rollback", "queue",   "payment", "retry",  "consensus", "replica",
                                      "index",    "shard",   "cache",   "token",  "session",   "because",
                                      "we",       "measured", "under",  "load",   "and",       "kept"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::string text;
  for (std::size_t w = 0; w < kWordsPerChunk; ++w) {
    text += words[pick(rng)];
    text += (w % 15 == 14) ? ". " : " ";
  }
  return text;
}

struct BenchIndex {
  std::filesystem::path dir;
  std::optional<lr::RetrievalStore> store;
  std::vector<lr::SearchHit> hits;

  BenchIndex() {
    std::string templ = (std::filesystem::temp_directory_path() / "bv-steps-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    auto opened = lr::store_open(dir / lr::STORE_FILE_NAME);
    if (!opened) std::abort();
    store.emplace(std::move(*opened));
    auto must = [](const auto& r) {
      if (!r) std::abort();
    };
    for (const char* s : kSources) must(lr::store_upsert_source(*store, s, s, s == std::string("team-kb") ? "full" : "local_only"));
    must(lr::store_set_account(*store, std::string("user-1")));
    must(lr::store_set_cloud_read_consent(*store, "notes", std::string("consent-notes")));
    must(lr::store_set_cloud_read_consent(*store, "work", std::string("consent-work")));

    std::mt19937_64 rng(20261216);
    std::vector<lr::SearchHit> all;
    const std::size_t files = kChunks / kChunksPerFile;
    for (std::size_t f = 0; f < files; ++f) {
      const std::string source = kSources[f % std::size(kSources)];
      const std::string path = fmt::format("dir{}/file{}.md", f % 40, f);
      std::vector<lr::ChunkInput> items(kChunksPerFile);
      for (std::size_t i = 0; i < kChunksPerFile; ++i) {
        lr::ChunkInput& c = items[i];
        c.id = fmt::format("{}:{}:{}", source, f, i);
        c.source_id = source;
        c.relative_path = path;
        c.text = chunk_text(rng);
        c.context_header = fmt::format("File {} › Part {}", f, i / 10);
        c.origin = source == std::string("team-kb") ? "synced_bundle" : "local_folder";
        c.ordinal = static_cast<std::int64_t>(i);
        c.embedding = {1.0f, 0.0f, 0.0f, 0.0f};
      }
      must(lr::store_write_file_chunks(*store, source, path, items, std::nullopt));
      // Every 39th file (all five sources in turn) gives one ranked hit from the middle of the file.
      if (f % 39 == 0 && all.size() < kHits) {
        const lr::ChunkInput& c = items[kChunksPerFile / 2];
        lr::SearchHit h;
        h.id = c.id;
        h.source_id = c.source_id;
        h.relative_path = c.relative_path;
        h.text = c.text;
        h.context_header = c.context_header;
        h.origin = c.origin;
        h.score = 1.0 / static_cast<double>(all.size() + 1);
        all.push_back(std::move(h));
      }
    }
    hits = std::move(all);
  }
  ~BenchIndex() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

BenchIndex& bench_index() {
  static BenchIndex index;
  return index;
}

void BM_FiftyHitsToPassagesAndEvidence(benchmark::State& state) {
  BenchIndex& index = bench_index();
  records::InstantCard card;
  card.chunk_id = index.hits[1].id;
  card.passage = index.hits[1].text;
  const std::optional<records::InstantCard> answer_card = card;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<lr::SearchHit> hits = index.hits;
    state.ResumeTiming();
    auto grants = lr::store_cloud_read_grants(*index.store);
    auto passages = collect_passage_hits(std::move(hits), *index.store, grants.value_or(GrantMap{}), nullptr,
                                         std::nullopt);
    auto evidence = collect_evidence_passages(passages, passages.size(), 3, answer_card, {}, "How do we roll back?");
    benchmark::DoNotOptimize(passages.data());
    benchmark::DoNotOptimize(evidence.data());
  }
  state.counters["hits"] = static_cast<double>(index.hits.size());
}
BENCHMARK(BM_FiftyHitsToPassagesAndEvidence)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bv::steps
