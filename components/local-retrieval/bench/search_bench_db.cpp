#include "search_bench_db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>

#include "local-retrieval/search/arms.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"

#ifndef BV_BENCH_DATA_DIR
#define BV_BENCH_DATA_DIR "bench-data"
#endif

namespace bv::local_retrieval::bench {
namespace {

// Raised when the layout of the generated data changes, so a stale cache is not reused.
constexpr int kFormat = 3;
// Rows per transaction of the build.
constexpr std::size_t kRowsPerCommit = 100'000;

// The most frequent ranks are the words everyday questions are made of.
const std::vector<std::string>& everyday_words() {
  static const std::vector<std::string> words = {
      "the",  "of",    "and",  "to",   "a",     "in",    "is",   "that", "for",  "it",   "what", "how",
      "with", "on",    "as",   "this", "be",    "are",   "by",   "from", "does", "when", "we",   "which",
      "can",  "about", "our",  "do",   "there", "where", "why",  "team", "work", "time", "use",  "new"};
  return words;
}

// Pronounceable made-up words for the long tail, distinct by construction.
std::string made_up_word(std::size_t n) {
  static const char* syllables[] = {"ka", "lo", "mi", "ner", "tus", "vo", "qua", "ze", "ri", "pan",
                                    "dol", "fe", "gri", "hu", "jas", "ple", "sor", "tri", "un", "wex"};
  std::string w;
  do {
    w += syllables[n % 20];
    n /= 20;
  } while (n > 0);
  return w;
}

struct Vocabulary {
  std::vector<std::string> words;
  std::discrete_distribution<std::size_t> zipf;
};

Vocabulary make_vocabulary(std::size_t size) {
  Vocabulary v;
  v.words = everyday_words();
  for (std::size_t n = 0; v.words.size() < size; ++n) v.words.push_back(made_up_word(n + 400));
  std::vector<double> weights(size);
  for (std::size_t r = 0; r < size; ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
  v.zipf = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  return v;
}

std::vector<float> unit(std::vector<float> v) {
  double n = 0;
  for (float x : v) n += static_cast<double>(x) * x;
  const float s = n > 0 ? static_cast<float>(1.0 / std::sqrt(n)) : 0.0F;
  for (auto& x : v) x *= s;
  return v;
}

std::vector<std::vector<float>> make_centres(const SearchBenchSpec& spec, std::mt19937_64& rng) {
  std::normal_distribution<float> g(0.0F, 1.0F);
  std::vector<std::vector<float>> centres(spec.clusters, std::vector<float>(spec.dimension));
  for (auto& c : centres) {
    for (auto& x : c) x = g(rng);
    c = unit(std::move(c));
  }
  return centres;
}

std::vector<float> near(const std::vector<float>& centre, float spread, std::mt19937_64& rng) {
  std::normal_distribution<float> g(0.0F, spread);
  std::vector<float> v = centre;
  for (auto& x : v) x += g(rng);
  return unit(std::move(v));
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "search bench database: %s failed\n", what);
  std::abort();
}

template <typename T>
void check_db(const DbResult<T>& r, const char* what) {
  if (!r) std::fprintf(stderr, "search bench database: %s: %s\n", what, to_string(r.error()).c_str());
  check(r.has_value(), what);
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "search bench database: %s: %s\n", sql, err ? err : "");
    std::abort();
  }
}

std::string chunk_text(Vocabulary& v, std::size_t words, std::mt19937_64& rng) {
  std::string t;
  for (std::size_t i = 0; i < words; ++i) {
    if (!t.empty()) t += ' ';
    t += v.words[v.zipf(rng)];
  }
  return t;
}

void build(const SearchBenchSpec& spec, const std::filesystem::path& target) {
  const auto started = std::chrono::steady_clock::now();
  std::fprintf(stderr, "search bench database: building %zu chunks into %s\n", spec.chunks, target.c_str());
  std::filesystem::path partial = target;
  partial += ".partial";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path p = partial;
    p += suffix;
    std::filesystem::remove(p);
  }
  std::mt19937_64 rng(spec.seed);
  Vocabulary vocab = make_vocabulary(50'000);
  const auto centres = make_centres(spec, rng);
  {
    auto opened = store_open(partial);
    check_db(opened, "store_open");
    RetrievalStore& store = *opened;
    // A file that is thrown away if the build fails needs no journal: each
    // page is written once per commit rather than to the log and again to
    // the file, and a large page cache keeps the indexes' pages between
    // commits.
    exec(store.db(), "PRAGMA journal_mode = OFF");
    exec(store.db(), "PRAGMA synchronous = OFF");
    exec(store.db(), "PRAGMA cache_size = -262144");
    // The rows go in by the hundred thousand in raw transactions; their
    // keyword postings are built afterwards in batches, as for a store of an
    // earlier version, rather than noted row by row.
    exec(store.db(),
         "DROP TRIGGER temp.keyword_note_ai; DROP TRIGGER temp.keyword_note_ad; DROP TRIGGER temp.keyword_note_au; "
         "UPDATE keyword_state SET complete = 0, built_through = 0");
    std::vector<std::int64_t> versions;
    for (std::size_t f = 0; f < spec.folders; ++f) {
      const std::string id = "folder-" + std::to_string(f);
      check_db(store_upsert_source(store, id, "/bench/" + id, "local_only"), "store_upsert_source");
      auto v = store_bump_version(store, id);
      check_db(v, "store_bump_version");
      versions.push_back(*v);
    }
    std::uniform_int_distribution<std::size_t> pick_centre(0, spec.clusters - 1);
    std::uniform_int_distribution<std::size_t> pick_word(0, 3999);
    const std::size_t files = (spec.chunks + spec.chunks_per_file - 1) / spec.chunks_per_file;
    std::size_t written = 0;
    exec(store.db(), "BEGIN");
    for (std::size_t file = 0; file < files && written < spec.chunks; ++file) {
      const std::size_t folder = file % spec.folders;
      const bool is_code = file % spec.code_file_every == spec.code_file_every - 1;
      const std::string dir = "area-" + std::to_string(file % 97) + "/topic-" + std::to_string(file % 13);
      const std::string path = dir + "/file-" + std::to_string(file) + (is_code ? ".rs" : ".md");
      const std::size_t centre = pick_centre(rng);
      for (std::size_t i = 0; i < spec.chunks_per_file && written < spec.chunks; ++i, ++written) {
        ChunkInput c;
        c.id = path + "#" + std::to_string(i);
        c.source_id = "folder-" + std::to_string(folder);
        c.relative_path = path;
        c.ordinal = static_cast<std::int64_t>(i);
        c.context_header = path;
        if (is_code) {
          const std::string a = vocab.words[36 + pick_word(rng)], b = vocab.words[36 + pick_word(rng)];
          c.text = "fn " + a + "_" + b + "(input: &str) -> Result<" + b + "> {\n    // " +
                   chunk_text(vocab, spec.words_per_chunk / 3, rng) + "\n    " + a + "(input)\n}\n";
          c.code_span = CodeSpan{"rust", static_cast<std::uint32_t>(i * 10 + 1), static_cast<std::uint32_t>(i * 10 + 4)};
        } else {
          c.text = chunk_text(vocab, spec.words_per_chunk, rng);
        }
        c.embedding = near(centres[(centre + i / 10) % spec.clusters], 0.04F, rng);
        check_db(store_insert_chunk(store, c, versions[folder]), "store_insert_chunk");
        if (written % kRowsPerCommit == kRowsPerCommit - 1) {
          exec(store.db(), "COMMIT");
          exec(store.db(), "BEGIN");
          if (written % 200'000 == 199'999) std::fprintf(stderr, "search bench database: %zu chunks\n", written + 1);
        }
      }
    }
    exec(store.db(), "COMMIT");
    std::fprintf(stderr, "search bench database: rows written in %.0f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    for (std::size_t f = 0; f < spec.folders; ++f) {
      check_db(store_refresh_counts(store, "folder-" + std::to_string(f)), "store_refresh_counts");
    }
    exec(store.db(), "INSERT INTO chunks_fts(chunks_fts) VALUES ('optimize')");
    exec(store.db(), "INSERT INTO code_terms_fts(code_terms_fts) VALUES ('optimize')");
    const auto postings_started = std::chrono::steady_clock::now();
    for (;;) {
      auto done = store_build_keyword_postings(store, 50'000);
      check_db(done, "store_build_keyword_postings");
      if (*done) break;
    }
    std::fprintf(stderr, "search bench database: keyword postings built in %.0f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - postings_started).count());
    exec(store.db(), "PRAGMA journal_mode = WAL");
  }
  std::filesystem::rename(partial, target);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "search bench database: built in %.0f s\n", s);
}

// The keyword postings of a database kept from an earlier build, built again
// when their layout changed since (the store's own migration drops them).
void build_postings(const std::filesystem::path& path) {
  auto opened = store_open(path);
  check_db(opened, "store_open");
  const auto started = std::chrono::steady_clock::now();
  bool built = false;
  for (;;) {
    auto done = store_build_keyword_postings(*opened, 50'000);
    check_db(done, "store_build_keyword_postings");
    if (*done) break;
    built = true;
  }
  if (built) {
    std::fprintf(stderr, "search bench database: keyword postings of %s built again in %.0f s\n", path.c_str(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}

SearchBenchDb describe(const SearchBenchSpec& spec, std::filesystem::path path) {
  SearchBenchDb db;
  db.path = std::move(path);
  // Queries from a stream of their own, so they do not depend on the build.
  std::mt19937_64 rng(spec.seed ^ 0x9e3779b97f4a7c15ULL);
  Vocabulary vocab = make_vocabulary(50'000);
  const auto& everyday = everyday_words();
  std::uniform_int_distribution<std::size_t> tail(20'000, 49'999);
  std::uniform_int_distribution<std::size_t> common(0, everyday.size() - 1);
  std::uniform_int_distribution<std::size_t> middle(200, 2'000);
  for (int q = 0; q < 100; ++q) {
    db.rare_queries.push_back(vocab.words[tail(rng)] + " " + vocab.words[tail(rng)] + " " + vocab.words[tail(rng)]);
    db.everyday_queries.push_back("what is the " + vocab.words[middle(rng)] + " of " + everyday[common(rng)] + " " +
                                  vocab.words[middle(rng)] + " and how does it " + everyday[common(rng)]);
  }
  // The build draws the centres first from the seed; so does this.
  std::mt19937_64 centre_rng(spec.seed);
  const auto centres = make_centres(spec, centre_rng);
  for (std::size_t q = 0; q < 50; ++q) db.query_vectors.push_back(near(centres[q % spec.clusters], 0.05F, rng));
  return db;
}

}  // namespace

std::filesystem::path search_bench_data_dir() { return BV_BENCH_DATA_DIR; }

const SearchBenchDb& search_bench_db(const SearchBenchSpec& spec) {
  static std::mutex lock;
  static std::map<std::string, SearchBenchDb> built;
  std::lock_guard guard(lock);
  const std::string name = "search-" + std::to_string(spec.chunks) + "-" + std::to_string(spec.seed) + "-d" +
                           std::to_string(spec.dimension) + "-v" + std::to_string(kFormat) + ".sqlite3";
  if (auto it = built.find(name); it != built.end()) return it->second;
  std::filesystem::create_directories(search_bench_data_dir());
  const auto path = search_bench_data_dir() / name;
  if (!std::filesystem::exists(path)) {
    build(spec, path);
  } else {
    build_postings(path);
  }
  return built.emplace(name, describe(spec, path)).first->second;
}

}  // namespace bv::local_retrieval::bench
