// The live answer as shipped, end to end: from the final transcript line of a
// question to "live-answer-context-event" (the answer card) through the real
// question cascade (question detection, the trigger policy, passage retrieval,
// the sentence scorers' reranking and answer checks, the card), with the
// full-size int8 builds of the generated embedder and reranker (the answer
// check runs the reranker's model, as the program's does its own), each
// session on the program's recipe of 2 intra-op threads and 1 inter-op
// thread, over a folder index of about 10,000 chunks made by the index pass
// with the int8 embedder. Prints p50 and p95 over 50 questions and the split
// between the steps, with the load, for the shipped path (the exact vector
// arm from its resident copy, the question embedded once for the cascade and
// its searches) and today's (the arm's statement on every search, the
// question embedded again by each search), each question asked both ways in
// turn (which goes first alternating), and checks that both give the same
// card text; then all of it again beside `stress-ng --cpu N`, one worker a
// core this benchmark may run on.
//
// The models come from the model-speed generator and the index from a
// generated folder; both are kept under the build folder between runs, the
// index with a stamp of the embedder it was made with and the chunks it holds
// (runs that share the folder take turns).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "../tests/answer/answer_fixture.hpp"
#include "base/sha256.hpp"
#include "doc-extract/worker.hpp"
#include "live/question_cascade.hpp"
#include "local-retrieval/indexer/index_pass.hpp"
#include "local-retrieval/store/sources.hpp"
#include "test-support/cpu_stress.hpp"
#include "test-support/helper_spawn.hpp"
#include "test-support/kept_file.hpp"

namespace {

using namespace bv;
using namespace bv::live;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kQuestions = 50;
constexpr int kFiles = 500;
constexpr int kSectionsPerFile = 20;  // one chunk a section: about 10,000 chunks
constexpr int kIndexThreads = 3;
constexpr int kIndexRecipe = 3;
const char* const kInt8File = "generated_int8.onnx";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a.empty() ? "unknown" : a + " " + b + " " + c;
}

using bv::testing::CpuStress;

// Nearest-rank quantile.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// The sentences of the generator's passages, the material of the folder and the questions.
std::vector<std::string> sentence_pool(const fs::path& texts_json) {
  std::ifstream in(texts_json);
  const json j = json::parse(in, nullptr, false);
  std::vector<std::string> pool;
  if (!j.is_object() || !j.contains("passages")) return pool;
  for (const auto& p : j["passages"]) {
    const std::string text = p.get<std::string>();
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((text[i] == '.' || text[i] == '!' || text[i] == ';') && (i + 1 == text.size() || text[i + 1] == ' ')) {
        pool.push_back(text.substr(start, i + 1 - start));
        start = i + 2;
      }
    }
  }
  return pool;
}

std::size_t words_in(std::string_view s) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : s) {
    const bool space = c == ' ';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> words;
  std::string w;
  for (char c : s) {
    if (c == ' ') {
      if (!w.empty()) words.push_back(std::move(w));
      w.clear();
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  return words;
}

// Markdown files of headed sections of 205 to 240 words, each a chunk of its own.
void write_folder(const fs::path& folder, const std::vector<std::string>& pool) {
  fs::create_directories(folder);
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  for (int f = 0; f < kFiles; ++f) {
    std::string doc = fmt::format("# Notes {}\n\n", f);
    for (int s = 0; s < kSectionsPerFile; ++s) {
      const auto heading = words_of(pool[pick(rng)]);
      doc += "## ";
      for (std::size_t k = 0; k < std::min<std::size_t>(3, heading.size()); ++k) doc += (k ? " " : "") + heading[k];
      doc += "\n\n";
      std::size_t words = 0;
      const std::size_t want = 205 + rng() % 36;
      while (words < want) {
        const std::string& sentence = pool[pick(rng)];
        doc += sentence + " ";
        words += words_in(sentence);
      }
      doc += "\n\n";
    }
    std::ofstream(folder / fmt::format("notes-{:03}.md", f)) << doc;
  }
}

std::string file_sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return sha256_hex(std::string_view(bytes));
}

// The folder index, made once per embedder build and kept beside its stamp.
struct CachedIndex {
  bv::testing::KeptFile kept;  // held until the index is copied
  double build_seconds = 0;  // 0 when it came from the cache
  std::string error;
};

// The chunks the index file holds, as its stamp counts them.
Result<std::uint64_t> chunks_in(const fs::path& db_file) {
  sqlite3* db = nullptr;
  // Read-write, though only read: the last connection to close takes the
  // write-ahead log and its index along, which a read-only one leaves.
  const int opened = sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::uint64_t n = 0;
  std::string error;
  sqlite3_stmt* count = nullptr;
  if (opened != SQLITE_OK || sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM chunks", -1, &count, nullptr) != SQLITE_OK ||
      sqlite3_step(count) != SQLITE_ROW)
    error = db ? sqlite3_errmsg(db) : "out of memory";
  else
    n = static_cast<std::uint64_t>(sqlite3_column_int64(count, 0));
  sqlite3_finalize(count);
  sqlite3_close(db);
  if (!error.empty()) return fail("the index " + db_file.string() + ": " + error);
  return n;
}

// Builds the index at `file` from a generated folder in `work`.
Result<std::uint64_t> build_index(const fs::path& file, const fs::path& work, const fs::path& models,
                                  const std::vector<std::string>& pool) {
  const fs::path model = models / "embedder" / "onnx" / kInt8File;
  const fs::path folder = work / "folder";
  write_folder(folder, pool);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());

  doc_extract::set_worker_settings({BV_EXTRACT_WORKER, false});
  auto opened = local_retrieval::store_open(file);
  if (!opened) return fail("the index store: " + local_retrieval::to_string(opened.error()));
  local_retrieval::StoreMutex store("local index", std::move(*opened));
  if (auto added = local_retrieval::store_upsert_source(store.lock()->get(), "bench", "/kept/bench", "local_only");
      !added)
    return fail("the index store: " + local_retrieval::to_string(added.error()));
  // Three embedders at once, each on its share of the files: only the first build waits for this.
  std::vector<std::string> errors(kIndexThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kIndexThreads; ++t) {
    threads.emplace_back([&, t] {
      auto embedder = inference::Embedder::load(model, models / "embedder" / "vocab.txt");
      if (!embedder) {
        errors[t] = embedder.error().text();
        return;
      }
      const local_retrieval::ModelChunkEmbedder chunk_embedder(*embedder);
      for (std::size_t i = static_cast<std::size_t>(t) * 10; i < files.size(); i += kIndexThreads * 10) {
        const std::vector<std::string> batch(files.begin() + i, files.begin() + std::min(files.size(), i + 10));
        auto stats = local_retrieval::index_pass(store, chunk_embedder, "bench", folder, batch, {});
        if (!stats) {
          errors[t] = stats.error().text();
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& e : errors)
    if (!e.empty()) return fail("the index pass: " + e);
  // The store's own count, and every page in the main file so that the file alone is the index.
  sqlite3* db = store.lock()->get().db();
  const std::uint64_t chunks = std::stoull(local_retrieval::testing::scalar(db, "SELECT COUNT(*) FROM chunks"));
  if (sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(std::string("the index store's checkpoint: ") + sqlite3_errmsg(db));
  return chunks;
}

CachedIndex cached_index(const fs::path& cache, const fs::path& models, const std::vector<std::string>& pool) {
  CachedIndex r;
  const json key = {{"recipe", kIndexRecipe},
                    {"embedder_sha256", file_sha256(models / "embedder" / "onnx" / kInt8File)},
                    {"files", kFiles},
                    {"sections", kSectionsPerFile}};
  Clock::time_point started{};
  const auto build = [&](const fs::path& file, const fs::path& work) {
    std::fprintf(stderr, "live answer latency: building the folder index (once; kept in %s)...\n", cache.c_str());
    started = Clock::now();
    return build_index(file, work, models, pool);
  };
  auto kept = bv::testing::kept_file({cache, "index.sqlite3", key.dump()}, chunks_in, build);
  if (!kept) {
    r.error = kept.error();
    return r;
  }
  if (kept->built) r.build_seconds = ms(Clock::now() - started) / 1000.0;
  r.kept = std::move(*kept);
  return r;
}

// The retrieval service over a copy of the cached index, with the full-size
// int8 models pinned and installed as a finished download leaves them.
class Material : public live::testing::AnswerTest {
 public:
  void TestBody() override {}
  bool prepare(const fs::path& models, const fs::path& index_db) {
    const fs::path store_dir = dir_ / "index";
    fs::create_directories(store_dir);
    const fs::path store_file = store_dir / std::string(local_retrieval::STORE_FILE_NAME);
    fs::copy_file(index_db, store_file);
    auto store = local_retrieval::store_open(store_file);
    if (!store) return false;
    RetrievalStateTest::state_ = std::make_shared<RetrievalState>(std::move(*store), state_clock_);
    use_generated_models();  // the pair models stay the small ones: English questions never run them
    const fs::path embedder = models / "embedder", reranker = models / "reranker";
    using retrieval::ModelId;
    set_model_file(ModelId::Embedder, 0, retrieval::testing::read_bytes(embedder / "onnx" / kInt8File));
    set_model_file(ModelId::Embedder, 1, retrieval::testing::read_bytes(embedder / "vocab.txt"));
    for (ModelId id : {ModelId::Reranker, ModelId::AnswerCheck}) {
      set_model_file(id, 0, retrieval::testing::read_bytes(reranker / "onnx" / kInt8File));
      set_model_file(id, 1, retrieval::testing::read_bytes(reranker / "vocab.txt"));
    }
    for (ModelId id : {ModelId::Embedder, ModelId::Reranker, ModelId::AnswerCheck}) install(id);
    if (!ModelsTest::state_->manage(RetrievalStateTest::state_)) return false;
    retrieval::testing::load_engine();
    auto loaded = load_embedder(retrieval(), *app_);
    if (!loaded) return false;
    embedder_handle = std::move(*loaded);
    return !::testing::Test::HasFailure();
  }
  using AnswerTest::app_;
  using AnswerTest::context;
  using AnswerTest::retrieval;
  retrieval::EmbedderHandle embedder_handle;
};

// Questions about the indexed sections, in the form a speaker asks them.
std::vector<std::string> questions(const std::vector<std::string>& pool, std::size_t count) {
  static const char* const forms[] = {"What is {}?", "How does {} work?", "Why do we need {}?",
                                      "Can you explain {}?", "Where is {} used?"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::vector<std::string> out;
  while (out.size() < count) {
    const auto words = words_of(pool[pick(rng)]);
    if (words.size() < 6) continue;
    std::string subject = "the";
    for (std::size_t k = 0; k < 5; ++k) subject += " " + words[k];
    out.push_back(fmt::format(fmt::runtime(forms[out.size() % std::size(forms)]), subject));
  }
  return out;
}

// Notes when the context event goes out, and its card.
struct ContextClock final : EventEmitter {
  Clock::time_point sent{};
  bool had_card = false;
  std::string card;
  Result<void> emit(std::string_view event, std::string payload) override {
    if (event == "live-answer-context-event") {
      sent = Clock::now();
      const json j = json::parse(payload, nullptr, false);
      had_card = j.is_object() && j.contains("instantCard") && !j["instantCard"].is_null();
      card = had_card ? j["instantCard"].dump() : std::string();
    }
    return {};
  }
};

// Time spent in one kind of step during the current question.
struct Step {
  Clock::duration spent{};
  int calls = 0;
  template <typename F>
  auto time(F&& f) {
    const auto started = Clock::now();
    auto result = f();
    spent += Clock::now() - started;
    ++calls;
    return result;
  }
};

void BM_LiveAnswerLatency(benchmark::State& state) {
  const fs::path models = fs::path(BV_FULL_SIZE_MODELS);
  if (inference::testing::run_program({BV_PYTHON, BV_FULL_SIZE_GENERATOR, models.string()}) != 0) {
    state.SkipWithError("the full-size model generator failed");
    return;
  }
  const std::vector<std::string> pool = sentence_pool(models / "texts.json");
  if (pool.size() < 1000) {
    state.SkipWithError("the generator's texts gave too few sentences");
    return;
  }
  retrieval::testing::load_engine();
  CachedIndex index = cached_index(fs::path(BV_LIVE_BENCH_CACHE), models, pool);
  if (!index.error.empty()) {
    state.SkipWithError(index.error.c_str());
    return;
  }
  // Its folder (the models' copies, the index's copy) goes with it at the end.
  const auto m = std::make_unique<Material>();
  if (index.kept.count < 9'000) {
    state.SkipWithError("the folder index holds fewer chunks than it should");
    return;
  }
  if (!m->prepare(models, index.kept.path)) {
    state.SkipWithError("the retrieval service could not be set up");
    return;
  }
  // Copied: another run may replace the kept index now.
  index.kept.release();

  Step embed_step, search_step, rerank_step, check_step;
  RetrievalState& retrieval = m->retrieval();
  const AppHandle& app = *m->app_;
  SentenceScorers scorers;
  scorers.standard = [&](std::string_view q, std::span<const std::string> texts) {
    return two_stage_scores(
        [&](std::string_view q1, std::span<const std::string> t1) {
          return rerank_step.time([&] { return retrieval::rerank_passages(retrieval, app, q1, t1, false); });
        },
        [&](std::string_view q2, std::span<const std::string> t2) {
          return check_step.time([&] { return retrieval::check_answers(retrieval, app, q2, t2); });
        },
        q, texts);
  };
  // The path the question takes: the shipped one, or today's behind the switch.
  bool shipped = true;
  std::shared_ptr<SessionEmbeddings> embeddings;
  const PassageSearch timed_search = [&](std::string_view query, std::uint32_t k) {
    const PassageSearch search =
        shipped ? retrieval_search(retrieval, app, embeddings) : retrieval_search(retrieval, app);
    return search_step.time([&] { return search(query, k); });
  };
  int attempts = 0;
  auto events = std::make_shared<ContextClock>();
  CascadeContext cascade{.live_answer = {.context = m->context(),
                                         .attempt = [&](const LiveAnswerContext&, std::string_view search_text,
                                                        std::string_view question) {
                                           ++attempts;
                                           return assemble_answer(timed_search, scorers, search_text, question);
                                         }}};
  cascade.cascade_emitter = cascade.context_emitter = cascade.trigger_emitter = events;
  cascade.repeat_checker = retrieval_repeat_checker(app);
  const inference::Embedder& model = *m->embedder_handle;
  const QuestionEmbedFn embed = [&](std::string_view text) {
    return embed_step.time([&] {
      return shipped ? question_embedder(model, embeddings)(text) : question_embedder(model)(text);
    });
  };
  auto use_path = [&](bool on) {
    shipped = on;
    retrieval.dense_cache.set_resident_vectors(on);
    // A fresh session's embeddings for each question, as asked once.
    embeddings = std::make_shared<SessionEmbeddings>();
  };

  // A question about to be asked one way, as the first of a fresh conversation.
  auto prepare = [&](bool path) {
    use_path(path);
    cascade.history = std::make_shared<core_algo::ConversationHistory>();
    cascade.live_clock = Clock::now();
  };
  // Warm-up before timing: every session opened and the resident vectors read.
  auto warm_up = [&] {
    for (const std::string& q : questions(pool, 3)) {
      for (bool path : {true, false}) {
        prepare(path);
        (void)run_question_cascade(cascade, transcription::AudioSource::Loopback, q, embed);
      }
    }
  };
  warm_up();

  struct Sample {
    double total, embed, search, rerank, check;
    int attempts, search_calls, rerank_calls, check_calls, embed_calls;
    std::uint64_t pairs;
    bool card;
  };
  const std::vector<std::string> asked = questions(pool, kQuestions * 3);
  // One measurement: the questions asked both ways in turn, then its tables.
  auto measure = [&](std::string_view condition, std::string_view counter_prefix) -> std::string {
    std::vector<Sample> samples[2];  // shipped, today's
    int not_triggered = 0, other_cards = 0;
    const std::string load_before = load_average();
    std::size_t turn = 0;
    for (const std::string& q : asked) {
      if (samples[0].size() == static_cast<std::size_t>(kQuestions)) break;
      Sample got[2];
      std::string cards[2];
      bool triggered = true;
      for (int k = 0; k < 2 && triggered; ++k) {
        const bool path = (turn + static_cast<std::size_t>(k)) % 2 == 0;
        (*retrieval.rerank_scores.lock())->clear();
        (*retrieval.answer_check_scores.lock())->clear();
        embed_step = search_step = rerank_step = check_step = Step{};
        attempts = 0;
        prepare(path);
        events->sent = {};
        const auto final_at = Clock::now();
        const CascadeTiming timing = run_question_cascade(cascade, transcription::AudioSource::Loopback, q, embed);
        if (timing.outcome != "trig" || events->sent == Clock::time_point{}) {
          triggered = false;
          break;
        }
        got[path ? 0 : 1] = {ms(events->sent - final_at), ms(embed_step.spent), ms(search_step.spent),
                             ms(rerank_step.spent), ms(check_step.spent), attempts, search_step.calls,
                             rerank_step.calls, check_step.calls, embed_step.calls, timing.pairs.value_or(0),
                             events->had_card};
        cards[path ? 0 : 1] = events->card;
      }
      ++turn;
      if (!triggered) {
        ++not_triggered;
        continue;
      }
      if (cards[0] != cards[1]) ++other_cards;
      samples[0].push_back(got[0]);
      samples[1].push_back(got[1]);
    }
    const std::string load_after = load_average();
    if (samples[0].size() < static_cast<std::size_t>(kQuestions)) return {};
    auto mean = [](const std::vector<double>& v) {
      double s = 0;
      for (double x : v) s += x;
      return v.empty() ? 0.0 : s / static_cast<double>(v.size());
    };
    std::string md = fmt::format(
        "\n## Live answer {}, final line to answer card ({} questions asked both ways in turn, full-size int8 "
        "models, {} chunks{})\n\n"
        "Load average {} before, {} after (1, 5, 15 min). {} of those asked were not triggered and are left out. "
        "{} of {} questions gave another card text one way than the other.\n",
        condition, samples[0].size(), index.kept.count,
        index.build_seconds > 0 ? fmt::format(", index built in {:.0f} s", index.build_seconds)
                                : ", index from the cache",
        load_before, load_after, not_triggered, other_cards, samples[0].size());
    for (int path = 0; path < 2; ++path) {
      const std::vector<Sample>& rows = samples[path];
      auto column = [&](double Sample::*field) {
        std::vector<double> v;
        for (const Sample& s : rows) v.push_back(s.*field);
        return v;
      };
      const auto total = column(&Sample::total), embed_ms = column(&Sample::embed),
                 search_ms = column(&Sample::search), rerank_ms = column(&Sample::rerank),
                 check_ms = column(&Sample::check);
      std::vector<double> rest;
      for (const Sample& s : rows) rest.push_back(s.total - s.embed - s.search - s.rerank - s.check);
      double pairs = 0, tries = 0, searches = 0, reranks = 0, checks = 0, embeds = 0, cards = 0;
      for (const Sample& s : rows) {
        pairs += static_cast<double>(s.pairs);
        tries += s.attempts;
        searches += s.search_calls;
        reranks += s.rerank_calls;
        checks += s.check_calls;
        embeds += s.embed_calls;
        cards += s.card ? 1 : 0;
      }
      const double n = static_cast<double>(rows.size());
      const char* name = path == 0 ? "shipped" : "today";
      state.counters[fmt::format("{}{}_p50_ms", counter_prefix, name)] = quantile(total, 0.5);
      state.counters[fmt::format("{}{}_p95_ms", counter_prefix, name)] = quantile(total, 0.95);
      md += fmt::format("\n### {}\n\n",
                        path == 0 ? "Shipped: the exact arm from its resident copy, the question embedded once"
                                  : "Today's: the exact arm's statement, each search embedding its query");
      md += "| step | mean (ms) | p50 (ms) | p95 (ms) | share of mean |\n|---|---:|---:|---:|---:|\n";
      const double whole = mean(total);
      auto row = [&](const char* step, const std::vector<double>& v) {
        md += fmt::format("| {} | {:.1f} | {:.1f} | {:.1f} | {:.0f}% |\n", step, mean(v), quantile(v, 0.5),
                          quantile(v, 0.95), whole > 0 ? 100 * mean(v) / whole : 0.0);
      };
      row("question embedding (detection, trigger)", embed_ms);
      row("passage retrieval (embedding, hybrid search, heading searches)", search_ms);
      row("sentence scorer: reranking", rerank_ms);
      row("sentence scorer: answer checks", check_ms);
      row("the rest (policy, instant answer, card)", rest);
      row("**final line to answer card**", total);
      md += fmt::format(
          "\nPer question: {:.1f} answer attempts, {:.1f} cascade embedding calls, {:.1f} passage searches, {:.1f} "
          "rerank calls, {:.1f} answer-check calls, {:.1f} pairs scored; {:.0f}% gave a card.\n",
          tries / n, embeds / n, searches / n, reranks / n, checks / n, pairs / n, 100 * cards / n);
    }
    return md;
  };

  // The loop's one iteration always runs to its end: a benchmark that leaves
  // it early is aborted by the framework, and a status that says so would
  // read as a failed measurement where only the loaded part could not run.
  std::string md;
  bool beside_load_left_out = false;
  for (auto _ : state) {
    md = measure("on this machine as it is", "");
    if (md.empty()) continue;
    // Once more beside a CPU-bound worker a core, when stress-ng is
    // installed; the first questions warm up under the load.
    const int workers = bv::testing::usable_cores();
    CpuStress stress(workers);
    if (!stress.running()) {
      beside_load_left_out = true;
      continue;
    }
    warm_up();
    const std::string loaded = measure(fmt::format("beside `stress-ng --cpu {}`", workers), "stress_");
    if (loaded.empty()) {
      md.clear();
      continue;
    }
    md += loaded;
  }
  if (md.empty()) {
    state.SkipWithError("fewer than 50 of the questions were triggered");
    return;
  }
  if (beside_load_left_out) {
    md += "\nstress-ng is not installed: the measurement beside it is left out.\n";
    state.SetLabel("beside stress-ng: left out (stress-ng is not installed)");
  }
  std::fputs(md.c_str(), stdout);
  std::fflush(stdout);
}
BENCHMARK(BM_LiveAnswerLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
