// Syncing a knowledge base of 20,000 chunks (384-value vectors, about 50
// words each) in 10 parts of 2,000: verifying the signed manifest, staging
// the parts and committing the base, in chunks per second; then the commit
// alone into an empty store beside the same commit into a copy of the
// 1,000,000-chunk benchmark index, with the recount a commit ends with.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "local-retrieval/bundle_parts/sync.hpp"
#include "local-retrieval/store/bundles.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "search_bench_db.hpp"

namespace {

using namespace bv::local_retrieval;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kParts = 10;
constexpr int kChunksPerPart = 2000;
constexpr int kChunks = kParts * kChunksPerPart;
constexpr const char* kBaseId = "bench-kb";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct SignedBase {
  std::string key_hex;
  std::string manifest;
  std::vector<std::string> parts;
};

// A fresh Ed25519 key signs the manifest; the base is built once per process.
const SignedBase& bench_base() {
  static const SignedBase base = [] {
    SignedBase b;
    std::mt19937 rng(11);
    std::normal_distribution<float> value(0.0F, 1.0F);
    static const char* words[] = {"retry", "policy", "cache", "bound", "index", "version", "conversation", "answer",
                                  "release", "budget", "owner", "review", "deploy", "latency", "the", "of", "and"};
    PartsManifest m;
    m.format = 2;
    m.knowledge_base_id = kBaseId;
    m.index_version = 1;
    m.embedding_model_id = "e5-small";
    m.chunk_count = kChunks;
    std::vector<float> vec(384);
    for (int p = 0; p < kParts; ++p) {
      std::string text = "{\"chunks\":[";
      for (int i = 0; i < kChunksPerPart; ++i) {
        int n = p * kChunksPerPart + i;
        std::string words_text;
        for (int w = 0; w < 50; ++w) words_text += std::string(w ? " " : "") + words[rng() % std::size(words)];
        for (auto& x : vec) x = value(rng);
        std::string bytes(vec.size() * sizeof(float), '\0');
        std::memcpy(bytes.data(), vec.data(), bytes.size());
        std::string path = "docs/file-" + std::to_string(n / 25) + ".md";
        text += std::string(i ? "," : "") + "{\"id\":\"" + path + "#" + std::to_string(n % 25) +
                "\",\"relative_path\":\"" + path + "\",\"ordinal\":" + std::to_string(n % 25) + ",\"text\":\"" +
                words_text + "\",\"context_header\":\"" + path + "\",\"embedding_base64\":\"" + bv::base64_encode(bytes) +
                "\"}";
      }
      text += "]}";
      m.parts.push_back(PartEntry{static_cast<std::uint32_t>(p), kChunksPerPart, text.size(), bv::sha256_hex(text)});
      b.parts.push_back(std::move(text));
    }
    m.manifest_hash = bundle_manifest_hash(m);

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                             &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char raw[32];
    unsigned char sig[64];
    std::size_t raw_len = sizeof raw;
    std::size_t sig_len = sizeof sig;
    if (!key || !ctx || EVP_PKEY_get_raw_public_key(key.get(), raw, &raw_len) != 1 ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(m.manifest_hash.data()),
                       m.manifest_hash.size()) != 1) {
      std::fprintf(stderr, "bundle bench: signing failed\n");
      std::abort();
    }
    b.key_hex = bv::to_hex(std::span<const std::uint8_t>(raw, raw_len));
    b.manifest = "{\"manifest\":" + stored_manifest_json(m) + ",\"signature_base64\":\"" +
                 bv::base64_encode(std::span<const std::uint8_t>(sig, sig_len)) + "\"}";
    return b;
  }();
  return base;
}

fs::path temp_dir() {
  std::string templ = (fs::temp_directory_path() / "bv-bundle-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

bool begin_and_stage(RetrievalStore& store, const SignedBase& base, benchmark::State& state) {
  if (!bundle_begin(store, kBaseId, base.manifest, base.key_hex)) {
    state.SkipWithError("bundle_begin failed");
    return false;
  }
  for (std::uint32_t i = 0; i < base.parts.size(); ++i) {
    if (auto r = bundle_stage_part(store, kBaseId, i, base.parts[i]); !r) {
      state.SkipWithError(r.error().message().c_str());
      return false;
    }
  }
  return true;
}

void BM_BundleSync(benchmark::State& state) {
  const auto& base = bench_base();
  double verify_ms = 0, stage_ms = 0, commit_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = temp_dir();
    {
      auto store = store_open(dir / STORE_FILE_NAME);
      if (!store) {
        state.SkipWithError("store_open failed");
        return;
      }
      state.ResumeTiming();
      auto t = Clock::now();
      if (!bundle_begin(*store, kBaseId, base.manifest, base.key_hex)) {
        state.SkipWithError("bundle_begin failed");
        return;
      }
      verify_ms += ms_since(t);
      t = Clock::now();
      for (std::uint32_t i = 0; i < base.parts.size(); ++i) {
        if (auto r = bundle_stage_part(*store, kBaseId, i, base.parts[i]); !r) {
          state.SkipWithError(r.error().message().c_str());
          return;
        }
      }
      stage_ms += ms_since(t);
      t = Clock::now();
      if (auto r = bundle_finish(*store, kBaseId, "Bench base"); !r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      commit_ms += ms_since(t);
      state.PauseTiming();
    }
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["verify_ms"] = verify_ms / n;
  state.counters["stage_chunks_per_s"] = kChunks / (stage_ms / n / 1000.0);
  state.counters["commit_chunks_per_s"] = kChunks / (commit_ms / n / 1000.0);
  state.counters["chunks_per_s"] = kChunks / ((verify_ms + stage_ms + commit_ms) / n / 1000.0);
}
BENCHMARK(BM_BundleSync)->Unit(benchmark::kMillisecond)->Iterations(2);

// range(0): 0 commits into an empty store, 1 into a copy of the
// 1,000,000-chunk benchmark index (copied outside the timing).
void BM_BundleCommitBesideIndex(benchmark::State& state) {
  const bool beside_million = state.range(0) == 1;
  const auto& base = bench_base();
  fs::path dir = beside_million ? bv::local_retrieval::bench::search_bench_data_dir() / "bundle-commit-copy" : temp_dir();
  fs::create_directories(dir);
  const fs::path db = dir / STORE_FILE_NAME;
  double recount_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(db.string() + suffix));
    if (beside_million) fs::copy_file(bv::local_retrieval::bench::search_bench_db().path, db);
    {
      auto store = store_open(db);
      if (!store || !begin_and_stage(*store, base, state)) {
        if (!store) state.SkipWithError("store_open failed");
        return;
      }
      state.ResumeTiming();
      auto t = Clock::now();
      auto done = bundle_finish(*store, kBaseId, "Bench base");
      state.SetIterationTime(ms_since(t) / 1000.0);
      if (!done) {
        state.SkipWithError(done.error().message().c_str());
        return;
      }
      state.PauseTiming();
      // The recount that ends each commit, on its own.
      t = Clock::now();
      if (!store_refresh_counts(*store, kBaseId)) {
        state.SkipWithError("store_refresh_counts failed");
        return;
      }
      recount_ms += ms_since(t);
    }
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["recount_ms"] = recount_ms / static_cast<double>(state.iterations());
  state.counters["commit_chunks_per_s"] =
      benchmark::Counter(static_cast<double>(kChunks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BundleCommitBesideIndex)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
