// Embedding, reranking and indexing on models of the shipped shapes, measured
// through three paths in one run so that their ratios stand on a loaded
// machine: ours (Embedder and CrossEncoder with the program's session recipe),
// the floor (the same engine library driven directly, ids made in advance,
// only the engine's run timed) and a peer (Transformers.js in Node over the
// same model files and vocabulary). Each path runs the fp32 build and the
// int8 build of the generated models (the program ships int8 builds), and
// the int8/fp32 speed ratios and the closeness of the two builds' vectors and
// scores are printed beside them. Prints Markdown tables and writes the
// figures as JSON beside the generated models.
//
// usage: bv_model_speed [--out DIR] [--node PATH] [--engine PATH]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "inference/embedder.hpp"
#include "inference/engine.hpp"
#include "inference/reranking.hpp"
#include "inference/runtime.hpp"
#include "inference/bench/bench_support.hpp"

#ifdef BV_MODEL_SPEED_INDEX
#include "doc-extract/worker.hpp"
#include "local-retrieval/indexer/index_pass.hpp"
#include "local-retrieval/store/sources.hpp"
#endif

namespace bv::model_speed {
namespace {

namespace fs = std::filesystem;
using inference::CrossEncoder;
using inference::Embedder;
namespace ort = inference::ort;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using inference::bench::run_program;

// The program's session recipe: 2 intra-op threads, 1 inter-op thread.
constexpr int kIntraThreads = 2;
// Both thread counts go to the floor's session options and, as arguments, to the peer's script, so
// that the paths compare on equal threads.
constexpr int kInterThreads = 1;
// Untimed rounds before the timed ones. The embedding warm-up indexes the passages directly, so
// texts.json must hold at least this many.
constexpr int kWarmup = 5;
// With 21 values the nearest-rank p50 is the 11th in sorted order and the p95 the 20th (0.95 * 21
// = 19.95, rounded up).
constexpr int kRerankRepeats = 21;
constexpr int kPerPairRepeats = 5;
// Used when the index inputs are generated. A folder left by an earlier run is used as it is, so a
// new size takes effect once index-inputs/folder is deleted.
constexpr std::uint64_t kFolderBytes = 10'000'000;

// The steady clock cannot jump when the system time is set, and the double keeps fractions of a
// millisecond.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Nearest-rank quantile.
double quantile(std::vector<double> v, double q) {
  // No values give 0, which is what an absent peer's figures turn into. The list is taken by value
  // because the next step sorts it.
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  // Adding just under 1 and cutting off the fraction rounds up but leaves whole products alone:
  // 0.5 of 4 values is 2.999999, so rank 2, while 0.95 of 30 is 28.5, so rank 29.
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
  // Ranks count from 1. The clamp keeps the index within the list, for example when q is 0 and the
  // rank comes out as 0.
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// Keeps the first three fields as text, since they are printed and not calculated with. If the
// file cannot be read, the strings stay empty and the result is "unknown".
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a.empty() ? "unknown" : a + " " + b + " " + c;
}

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run,
// and callers may treat the line after a failed check as unreachable.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bv_model_speed: %s\n", message.c_str());
  std::exit(2);
}

// The generator's texts. The question is paired with each of rerank_passages; passages and queries
// are embedded one by one.
struct Texts {
  std::vector<std::string> passages, queries, rerank_passages;
  std::string question;
};

Texts read_texts(const fs::path& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path.string());
  // With exceptions turned off here, bad JSON comes back as a discarded value, caught on the next
  // line. Missing keys and wrong types still throw in the block below, where the message gains the
  // path.
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) fail(path.string() + " is not the generator's JSON");
  Texts t;
  try {
    t.passages = j.at("passages").get<std::vector<std::string>>();
    t.queries = j.at("queries").get<std::vector<std::string>>();
    t.rerank_passages = j.at("rerank_passages").get<std::vector<std::string>>();
    t.question = j.at("question").get<std::string>();
  } catch (const json::exception& e) {
    fail(path.string() + ": " + e.what());
  }
  return t;
}

// The figures of one path; absent where the path does not do that work.
struct Figures {
  // A total over the passages, whereas the lists below hold one time per query or per repeat.
  double embed_ms = 0;  // all passages, one text a call as the index pass embeds
  std::vector<double> query_ms;
  std::vector<double> rerank_batch_ms;  // 30 pairs in one call
  std::vector<double> rerank_each_ms;   // 30 pairs, one run each
  double tokenize_ms = 0;               // the tokenizer alone over all passages
  // The vector of the first passage and the first set of rerank scores, kept to check that ours
  // and the peer did the same work. The floor leaves them empty.
  std::vector<float> first_vector;
  std::vector<double> first_scores;
  std::vector<std::vector<float>> passage_vectors;  // ours: every passage's vector, for the closeness of builds
};

// The two builds of each generated model: the file in onnx/ and the peer's name for it.
struct Build {
  // Serves as table heading, as key in the JSON report and as part of the peer's file name;
  // run_peer also compares it with "fp32".
  const char* name;
  const char* file;
  const char* peer_name;
};
// The order matters: run() takes index 0 as fp32 and index 1 as int8 when it compares the builds.
constexpr Build kBuilds[] = {{"fp32", "model.onnx", "model"}, {"int8", "generated_int8.onnx", "generated_int8"}};

// The keys written here are the ones the table rows in run() look up, so the two must change
// together. Throughput comes from the total time: 1,000 passages in 5,000 ms are 200 a second.
// Each entry of rerank_each_ms covers 30 runs, so a median of 60 ms is 2 ms a pair.
json figures_json(const Figures& f, std::size_t passages) {
  return {{"embed_ms", f.embed_ms},
          {"passages_per_s", passages * 1000.0 / f.embed_ms},
          {"query_p50_ms", quantile(f.query_ms, 0.5)},
          {"query_p95_ms", quantile(f.query_ms, 0.95)},
          {"rerank_batch_p50_ms", quantile(f.rerank_batch_ms, 0.5)},
          {"rerank_batch_p95_ms", quantile(f.rerank_batch_ms, 0.95)},
          {"rerank_each_p50_ms", quantile(f.rerank_each_ms, 0.5)},
          {"rerank_per_pair_p50_ms", quantile(f.rerank_each_ms, 0.5) / 30.0},
          {"tokenize_passages_ms", f.tokenize_ms}};
}

// --- the floor: the engine's own time ----------------------------------------

class FloorSession {
 public:
  // The engine must be loaded before this runs, because the runtime pointer is dereferenced at
  // once; run() calls load_onnxruntime first. Each engine call goes through check(), which ends
  // the program on an error.
  explicit FloorSession(const fs::path& model) : rt_(*inference::engine_runtime()), api_(rt_.api) {
    check(api_.CreateSessionOptions(&options_));
    check(api_.SetIntraOpNumThreads(options_, kIntraThreads));
    check(api_.SetInterOpNumThreads(options_, kInterThreads));
    // Without this, idle engine threads would busy-wait for more work and take processor time from
    // the path whose turn comes next.
    check(api_.AddSessionConfigEntry(options_, "session.intra_op.allow_spinning", "0"));
    check(api_.AddSessionConfigEntry(options_, "session.inter_op.allow_spinning", "0"));
    check(api_.CreateSession(rt_.env, model.c_str(), options_, &session_));
  }
  // The tensors point into buffers_ without owning that memory. Members are destroyed after this
  // body, so the buffers outlive the tensors released here.
  ~FloorSession() {
    for (ort::OrtValue* v : values_) api_.ReleaseValue(v);
    if (session_ != nullptr) api_.ReleaseSession(session_);
    if (options_ != nullptr) api_.ReleaseSessionOptions(options_);
  }
  // The session holds raw engine handles, and a copy would release them a second time.
  FloorSession(const FloorSession&) = delete;
  FloorSession& operator=(const FloorSession&) = delete;

  // The three inputs of one run, made before any timing; the buffers stay here.
  struct Inputs {
    // Borrowed from values_, so an Inputs must not be used after its FloorSession is gone.
    const ort::OrtValue* values[3];
  };
  // Turns three flat lists into tensors of rows by width. Each list must hold rows * width
  // numbers, row after row.
  Inputs prepare(std::size_t rows, std::size_t width, std::vector<std::int64_t> ids, std::vector<std::int64_t> mask,
                 std::vector<std::int64_t> types) {
    Inputs in{};
    const std::int64_t shape[2] = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)};
    std::vector<std::int64_t>* sources[3] = {&ids, &mask, &types};
    for (int k = 0; k < 3; ++k) {
      // The list has to reach its final place before its address is taken: the tensor made below
      // uses this memory directly and copies nothing.
      buffers_.push_back(std::move(*sources[k]));
      std::vector<std::int64_t>& b = buffers_.back();
      ort::OrtValue* v = nullptr;
      check(api_.CreateTensorWithDataAsOrtValue(rt_.cpu_memory, b.data(), b.size() * sizeof(std::int64_t), shape, 2,
                                                ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v));
      values_.push_back(v);
      // Position ties a tensor to its input: ids, mask and types stand here in the same order as
      // the names in run().
      in.values[k] = v;
    }
    return in;
  }

  // One run, its output released unread but for its first value.
  float run(const Inputs& in, const char* output) {
    // The engine matches names and values by position, so this order must follow the one in
    // prepare().
    static const char* const names[] = {"input_ids", "attention_mask", "token_type_ids"};
    ort::OrtValue* out = nullptr;
    // Because out is null, the engine allocates the output itself, and this code must release it.
    // The output name must be one the model has: "last_hidden_state" for the embedder, "logits"
    // for the reranker.
    check(api_.Run(session_, nullptr, names, in.values, 3, &output, 1, &out));
    void* data = nullptr;
    check(api_.GetTensorMutableData(out, &data));
    const float first = *static_cast<const float*>(data);
    // Released on each run; otherwise the outputs of thousands of runs would pile up in memory.
    api_.ReleaseValue(out);
    return first;
  }

 private:
  // An empty result from take_status means success. Otherwise the program ends here, so code after
  // a check can rely on the handle it asked for.
  void check(ort::OrtStatus* status) {
    if (auto e = inference::take_status(rt_, status)) fail("the engine: " + *e);
  }
  const inference::Runtime& rt_;
  const ort::Api& api_;
  ort::OrtSessionOptions* options_ = nullptr;
  ort::OrtSession* session_ = nullptr;
  std::vector<ort::OrtValue*> values_;
  // Moving an inner list keeps its storage, so the values stay valid as this grows.
  std::vector<std::vector<std::int64_t>> buffers_;
};

// Ids of one text as the embedder makes them, ready for the floor.
FloorSession::Inputs embed_inputs(FloorSession& s, const inference::WordPieceTokenizer& tok, const std::string& text) {
  auto ids = tok.encode(text);
  if (!ids) fail(ids.error());
  // Longer texts are cut to the token limit. Without the cut the floor would run wider inputs than
  // the embedder's limit and the times would not compare.
  const std::size_t n = std::min(ids->size(), inference::kMaxEmbedTokens);
  // One row needs no padding, so the mask is all ones; a single text has no second segment, so the
  // types are all zeros.
  return s.prepare(1, n, std::vector<std::int64_t>(ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(n)),
                   std::vector<std::int64_t>(n, 1), std::vector<std::int64_t>(n, 0));
}

// Lays several pairs out as one rectangle, as wide as the longest pair. The lists start out filled
// with the pad id and a zero mask, so whatever the loop does not overwrite is already padding.
FloorSession::Inputs pair_inputs(FloorSession& s, const CrossEncoder& ce, std::span<const inference::EncodedPair> pairs) {
  std::size_t width = 0;
  for (const auto& p : pairs) width = std::max(width, p.ids.size());
  std::vector<std::int64_t> ids(pairs.size() * width, ce.pad_id()), mask(pairs.size() * width, 0),
      types(pairs.size() * width, 0);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    for (std::size_t k = 0; k < pairs[i].ids.size(); ++k) {
      // Row i starts at i * width. For pairs of 5 and 8 ids the width is 8: the first pair fills 0
      // to 4, 5 to 7 stay padding, and the second pair starts at 8.
      ids[i * width + k] = pairs[i].ids[k];
      mask[i * width + k] = 1;
      types[i * width + k] = pairs[i].type_ids[k];
    }
  }
  return s.prepare(pairs.size(), width, std::move(ids), std::move(mask), std::move(types));
}

// Ours and the floor take turns item by item, the order swapped every item,
// so that a change of the machine's load falls on both alike.
template <typename Ours, typename Floor>
void take_turns(std::size_t i, Ours&& ours, Floor&& floor, std::vector<double>& ours_ms,
                std::vector<double>& floor_ms) {
  // The time goes to the list of whoever did the work, so swapping the order does not mix up the
  // two paths.
  auto time = [](auto&& work, std::vector<double>& into) {
    const auto started = Clock::now();
    work();
    into.push_back(ms_since(started));
  };
  // Even items run ours first and odd items the floor first, so neither side gains from coming
  // second, for example from a warm cache.
  if (i % 2 == 0) {
    time(ours, ours_ms);
    time(floor, floor_ms);
  } else {
    time(floor, floor_ms);
    time(ours, ours_ms);
  }
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

struct Pair {
  Figures ours, floor;
};

// Measures the embedder and then the reranker of one build. For each model the floor's inputs are
// made up front, both paths are warmed up, and then they are timed in turns.
Pair run_ours_and_floor(const fs::path& models, const Texts& t, const Build& build) {
  Pair r;
  const fs::path embedder_model = models / "embedder" / "onnx" / build.file;
  auto embedder = Embedder::load(embedder_model, models / "embedder" / "vocab.txt");
  if (!embedder) fail(embedder.error().text());
  const inference::WordPieceTokenizer& tok = embedder->tokenizer();
  auto embed = [&](const std::string& text, bool passage) {
    auto v = embedder->embed(text);
    if (!v) fail(v.error().text());
    // This copy must come before the move below, which empties the vector. Passages are embedded
    // before queries, so it holds the vector of passage 1.
    if (r.ours.first_vector.empty()) r.ours.first_vector = *v;
    if (passage) r.ours.passage_vectors.push_back(std::move(*v));
  };
  {
    // The inner block ends the floor's embedder session before the tokenizer and the reranker are
    // measured. The prepared inputs live in the same block because they point into the session.
    FloorSession s(embedder_model);
    std::vector<FloorSession::Inputs> passages, queries;
    for (const std::string& p : t.passages) passages.push_back(embed_inputs(s, tok, p));
    for (const std::string& q : t.queries) queries.push_back(embed_inputs(s, tok, q));
    // Calls the embedder directly and not through embed(), so warm-up results are not stored and
    // passage_vectors keeps one entry per passage in passage order.
    for (int i = 0; i < kWarmup; ++i) {
      (void)embedder->embed(t.passages[i]);
      s.run(passages[i], "last_hidden_state");
    }
    // Single passage times serve just for the sums below; the report has throughput for passages
    // and quantiles for queries.
    std::vector<double> ours_ms, floor_ms;
    for (std::size_t i = 0; i < t.passages.size(); ++i) {
      take_turns(i, [&] { embed(t.passages[i], true); }, [&] { s.run(passages[i], "last_hidden_state"); }, ours_ms,
                 floor_ms);
    }
    r.ours.embed_ms = sum(ours_ms);
    r.floor.embed_ms = sum(floor_ms);
    for (std::size_t i = 0; i < t.queries.size(); ++i) {
      take_turns(i, [&] { embed(t.queries[i], false); }, [&] { s.run(queries[i], "last_hidden_state"); }, r.ours.query_ms,
                 r.floor.query_ms);
    }
  }
  // Our own work beside the engine's: the tokenizer over every passage.
  const auto started = Clock::now();
  // Timed apart from the turns above, since the floor gets ready ids and has nothing to set
  // against it.
  for (const std::string& p : t.passages) {
    if (!tok.encode(p)) fail("the tokenizer failed");
  }
  r.ours.tokenize_ms = ms_since(started);

  // The floor's pairs are built by our code, so both paths run the same ids.
  const fs::path reranker_model = models / "reranker" / "onnx" / build.file;
  auto ce = CrossEncoder::load(reranker_model, models / "reranker" / "vocab.txt");
  if (!ce) fail(ce.error().text());
  // The question is encoded once and joined to each passage's ids below.
  auto query = inference::encode_text_ids(ce->tokenizer(), t.question);
  if (!query) fail(query.error());
  std::vector<inference::EncodedPair> pairs;
  for (const std::string& p : t.rerank_passages) {
    auto ids = inference::encode_text_ids(ce->tokenizer(), p);
    if (!ids) fail(ids.error());
    pairs.push_back(inference::build_pair_ids(ce->cls_id(), ce->sep_id(), *query, *ids));
  }
  FloorSession s(reranker_model);
  // Batch mode runs the pairs in groups of similar length, so the floor runs
  // the same groups.
  std::vector<std::size_t> lengths;
  // Lengths count the ids of the whole pair, question and special tokens included, because that is
  // what sets a run's width.
  for (const auto& p : pairs) lengths.push_back(p.ids.size());
  std::vector<FloorSession::Inputs> batch;
  // A group lists indexes into pairs. Each group becomes one input padded to its own longest
  // member, so short pairs are not padded to the longest of all.
  for (const auto& group : inference::pair_run_groups(lengths)) {
    std::vector<inference::EncodedPair> members;
    for (std::size_t i : group) members.push_back(pairs[i]);
    batch.push_back(pair_inputs(s, *ce, members));
  }
  // One call runs all the groups, that is the full set of pairs, and so matches one score_texts
  // call.
  auto run_batch = [&] {
    for (const auto& in : batch) s.run(in, "logits");
  };
  std::vector<FloorSession::Inputs> each;
  // A span of one pair is as wide as that pair, so these inputs have no padding.
  for (std::size_t i = 0; i < pairs.size(); ++i) each.push_back(pair_inputs(s, *ce, std::span(pairs).subspan(i, 1)));
  // Views into t, which outlives every use below.
  const std::vector<std::string_view> texts(t.rerank_passages.begin(), t.rerank_passages.end());
  auto score = [&](bool batch_mode) {
    // Mind the names: score_texts is the batch mode with grouped pairs, while score_batch is what
    // this program times as one run per pair.
    auto got = batch_mode ? ce->score_texts(t.question, texts) : ce->score_batch(t.question, texts);
    if (!got) fail(got.error().text());
    // The first call, in the warm-up, sets the scores; later calls do the same work and their
    // results are dropped.
    if (r.ours.first_scores.empty()) r.ours.first_scores = std::move(*got);
  };
  for (int i = 0; i < kWarmup; ++i) {
    score(true);
    run_batch();
  }
  for (int i = 0; i < kRerankRepeats; ++i) {
    take_turns(static_cast<std::size_t>(i), [&] { score(true); }, run_batch, r.ours.rerank_batch_ms,
               r.floor.rerank_batch_ms);
  }
  // One timed item is a pass over all the pairs, not a single pair. figures_json divides by 30 to
  // get the time per pair.
  for (int i = 0; i < kPerPairRepeats; ++i) {
    take_turns(
        static_cast<std::size_t>(i), [&] { score(false); },
        [&] {
          for (const auto& in : each) s.run(in, "logits");
        },
        r.ours.rerank_each_ms, r.floor.rerank_each_ms);
  }
  return r;
}

// --- the peer ----------------------------------------------------------------

struct Peer {
  Figures figures;
  std::string engine_version;
  std::string module_version;
};

// The peer on one build; none when it cannot run that build (the fp32 build must run).
std::optional<Peer> run_peer(const std::string& node, const fs::path& out, const fs::path& models, const Build& build) {
  const fs::path figures = out / fmt::format("peer-figures-{}.json", build.name);
  // Removes the figures of an earlier run, so that a script that writes nothing cannot leave old
  // numbers to be read as new.
  fs::remove(figures);
  // The script receives these by position, so their order is a contract with it. The last one
  // names the model file as the peer knows it.
  if (!run_program({node, BV_PEER_SCRIPT, BV_TRANSFORMERS_MODULE, models.string(), (models / "texts.json").string(),
                    figures.string(), std::to_string(kIntraThreads), std::to_string(kInterThreads),
                    std::to_string(kWarmup), std::to_string(kRerankRepeats), std::to_string(kPerPairRepeats),
                    build.peer_name})) {
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address.
    if (std::string_view(build.name) != "fp32") return std::nullopt;
    fail("the peer under node failed (its message is above)");
  }
  std::ifstream in(figures);
  json j = json::parse(in, nullptr, false);
  // Covers an unreadable file and bad JSON too, since both give a discarded value, which is not an
  // object.
  if (!j.is_object()) fail("the peer wrote no figures");
  Peer p;
  try {
    p.figures.embed_ms = j.at("embed_ms").get<double>();
    p.figures.query_ms = j.at("query_ms").get<std::vector<double>>();
    p.figures.rerank_batch_ms = j.at("rerank_batch_ms").get<std::vector<double>>();
    p.figures.rerank_each_ms = j.at("rerank_each_ms").get<std::vector<double>>();
    p.figures.first_vector = j.at("first_vector").get<std::vector<float>>();
    p.figures.first_scores = j.at("first_scores").get<std::vector<double>>();
    p.figures.tokenize_ms = j.at("tokenize_ms").get<double>();
    p.engine_version = j.at("engine").get<std::string>();
    p.module_version = j.at("peer").get<std::string>();
  } catch (const json::exception& e) {
    fail(std::string("the peer's figures: ") + e.what());
  }
  return p;
}

// --- the index pass ------------------------------------------------------------

struct IndexFigures {
  // While this is false the numbers below are zeros without meaning, and note says why the pass
  // did not run.
  bool ran = false;
  std::string note;
  double seconds = 0, model_seconds = 0;
  std::uint64_t bytes = 0, files = 0, chunks = 0;
};

#ifdef BV_MODEL_SPEED_INDEX
// Indexes the generated folder into a fresh store with this build's embedder and measures the
// whole pass as well as the part spent in the model.
IndexFigures run_index(const fs::path& out, const fs::path& models, const Build& build) {
  IndexFigures r;
  const fs::path inputs = out / "index-inputs";
  // The folder is generated once and then reused, so both builds index the same files.
  if (!fs::exists(inputs / "folder")) {
    fs::create_directories(inputs);
    if (!run_program({BV_PYTHON, BV_INDEX_INPUTS, BV_TEST_SOURCE_DIR, BV_PDF_WRITER_DIR, inputs.string(),
                      std::to_string(kFolderBytes)})) {
      fail("the index pass inputs could not be generated");
    }
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(inputs / "folder")) {
    files.push_back(e.path().filename().string());
    r.bytes += e.file_size();
  }
  // A directory iterator gives no fixed order; sorting makes each pass take the files in the same
  // order.
  std::sort(files.begin(), files.end());
  doc_extract::set_worker_settings({BV_EXTRACT_WORKER, false});
  auto model = Embedder::load(models / "embedder" / "onnx" / build.file, models / "embedder" / "vocab.txt");
  if (!model) fail(model.error().text());
  const local_retrieval::ModelChunkEmbedder embedder(*model);
  const fs::path db = out / "index-run.sqlite3";
  // SQLite keeps its write-ahead log and shared memory in files beside the database. All three go,
  // so the pass starts from an empty store and no old log sits next to a new database.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  auto opened = local_retrieval::store_open(db);
  if (!opened) fail("the index store: " + local_retrieval::to_string(opened.error()));
  local_retrieval::StoreMutex store("local index", std::move(*opened));
  // The source must exist under the id "bench", which index_pass is given below. The guard from
  // lock() is a temporary that ends with this call, so the store is free again for the pass.
  if (auto added = local_retrieval::store_upsert_source(store.lock()->get(), "bench", "bench", "local_only"); !added) {
    fail("the index store: " + local_retrieval::to_string(added.error()));
  }
  // The counter runs on across passes, so the difference from this starting value leaves out the
  // time of an earlier build.
  const std::uint64_t model_ns = local_retrieval::embedding_nanoseconds_total();
  const auto started = Clock::now();
  auto stats = local_retrieval::index_pass(store, embedder, "bench", inputs / "folder", files, {});
  // Read before the result is checked, so that nothing but the pass is in the time.
  r.seconds = ms_since(started) / 1000.0;
  if (!stats) fail("the index pass: " + stats.error().text());
  r.model_seconds = static_cast<double>(local_retrieval::embedding_nanoseconds_total() - model_ns) / 1e9;
  r.files = files.size();
  r.chunks = stats->chunks_written;
  // Set at the end: every failure above ends the program, so a returned result is a complete one.
  r.ran = true;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  return r;
}
#else
// Stands in when the index library is not configured, so run() needs no conditional code: it
// prints the note, and the indexing target counts as not met.
IndexFigures run_index(const fs::path&, const fs::path&, const Build&) {
  return {false, "not built: the local index library is not configured in this build", 0, 0, 0, 0, 0};
}
#endif

// --- the table -------------------------------------------------------------------

std::string cell(double v, int digits = 1) { return fmt::format("{:.{}f}", v, digits); }
// A zero divisor gives "-" in the table in place of infinity.
std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "-"; }

// The largest gap between values at the same position. Lists of different length cannot be
// compared and count as infinitely far apart; two empty lists give 0.
double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(static_cast<double>(a[i]) - b[i]));
  return m;
}

double max_difference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return INFINITY;
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// The dot product over the product of the lengths: (3, 4) and (6, 8) give 50 / sqrt(25 * 100) = 1.
// Different sizes, empty lists and zero vectors give 0, so they show up as far apart and cause no
// division by zero.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// Checks the tools, generates the models, loads the engine, measures the builds one after the
// other, and then forms the tables and the JSON from the collected figures. A missed target is
// reported but does not change the exit status.
int run(int argc, char** argv) {
  fs::path out = BV_MODEL_SPEED_DIR;
  std::string node = BV_NODE;
  fs::path engine = fs::path(BV_BUILD_RESOURCE_DIR) / "onnxruntime" / "libonnxruntime.so";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // An option counts only when a value follows it, so a trailing "--out" ends in the usage
    // message.
    if (i + 1 < argc && a == "--out") {
      out = argv[++i];
    } else if (i + 1 < argc && a == "--node") {
      node = argv[++i];
    } else if (i + 1 < argc && a == "--engine") {
      engine = argv[++i];
    } else {
      fail("usage: bv_model_speed [--out DIR] [--node PATH] [--engine PATH]");
    }
  }
  // Everything that can be missing is checked before any work starts.
  if (!fs::is_regular_file(engine)) {
    fail("the inference library is missing at " + engine.string() +
         " (run scripts/bootstrap, then build the inference library)");
  }
  // CMake leaves a value ending in "-NOTFOUND" when its search fails. access() does not look
  // through PATH, so --node needs a path and not a bare command name.
  if (node.empty() || node.ends_with("-NOTFOUND") || ::access(node.c_str(), X_OK) != 0) {
    fail("Node is missing" + (node.empty() || node.ends_with("-NOTFOUND") ? std::string() : " at " + node) +
         "; the peer runs under node (install Debian's nodejs)");
  }
  if (!fs::is_regular_file(BV_TRANSFORMERS_MODULE)) {
    fail(std::string("Transformers.js is missing at ") + BV_TRANSFORMERS_MODULE + " (run scripts/bootstrap)");
  }
  fs::create_directories(out);
  const fs::path models = out / "models";
  // Runs on every start and also leaves texts.json in the models folder, which is read below and
  // by the peer.
  if (!run_program({BV_PYTHON, BV_GENERATOR, models.string()})) fail("the model generator failed (its message is above)");

  inference::LibraryDownload none;  // the library at hand must serve; nothing is fetched
  // Must come before the first FloorSession and before the version is printed, as both dereference
  // the runtime this call sets up.
  if (auto loaded = inference::load_onnxruntime(engine, out / "engine-cache", none); !loaded) {
    fail("the inference library did not load: " + loaded.error());
  }
  const Texts texts = read_texts(models / "texts.json");

  // One build through the three paths and the index pass, with the load around it.
  struct BuildRun {
    Figures ours, floor;
    std::optional<Peer> peer;
    IndexFigures index;
    std::string load_before, load_after;
  };
  std::vector<BuildRun> runs;
  // Runs are added in the order of kBuilds, so the same index later selects a build and its
  // figures.
  for (const Build& build : kBuilds) {
    BuildRun b;
    b.load_before = load_average();
    std::fprintf(stderr, "bv_model_speed: %s: ours and the floor...\n", build.name);
    Pair both = run_ours_and_floor(models, texts, build);
    b.ours = std::move(both.ours);
    b.floor = std::move(both.floor);
    std::fprintf(stderr, "bv_model_speed: %s: the peer...\n", build.name);
    b.peer = run_peer(node, out, models, build);
    std::fprintf(stderr, "bv_model_speed: %s: the index pass...\n", build.name);
    b.index = run_index(out, models, build);
    // Taken after the index pass, so the two load averages enclose all the work of this build.
    b.load_after = load_average();
    runs.push_back(std::move(b));
  }

  const std::size_t n = texts.passages.size();
  // Zero figures for an absent peer. They pass through the same formulas, and the output then
  // shows "-" or null in their place.
  const Figures no_peer;
  std::string md;
  md += fmt::format("## Model speed: ours, the floor and the peer ({} intra-op, {} inter-op threads)\n\n",
                    kIntraThreads, kInterThreads);
  md += fmt::format("Engine {} for ours and the floor{}; {} cores. Load averages are 1, 5 and 15 minutes.\n\n",
                    inference::engine_runtime()->version,
                    runs[0].peer ? fmt::format("; the peer Transformers.js {} on onnxruntime-node {}",
                                               runs[0].peer->module_version, runs[0].peer->engine_version)
                                 : std::string(),
                    ::sysconf(_SC_NPROCESSORS_ONLN));
  // The verdict is stored apart from the printed text, so rounding in the text cannot change it.
  struct Target {
    std::string what, measured;
    bool met;
  };
  struct Row {
    const char* name;
    const char* key;
    bool higher_better;
  };
  // Each key must be one that figures_json writes: the comparison of builds below reads const JSON
  // objects with [], which requires the key to be there. The flag says whether a larger figure is
  // the better one.
  const Row rows[] = {
      {"embed 1,000 passages, one a call (passages/s)", "passages_per_s", true},
      {"query embedding p50 (ms)", "query_p50_ms", false},
      {"query embedding p95 (ms)", "query_p95_ms", false},
      {"rerank 30 pairs in batch mode, p50 (ms)", "rerank_batch_p50_ms", false},
      {"rerank 30 pairs in batch mode, p95 (ms)", "rerank_batch_p95_ms", false},
      {"rerank 30 pairs one run each, p50 (ms)", "rerank_each_p50_ms", false},
      {"rerank, per pair in per-pair mode (ms)", "rerank_per_pair_p50_ms", false},
  };
  json jbuilds = json::object();
  std::vector<json> jo(runs.size()), jf(runs.size()), jp(runs.size());
  std::vector<double> kbps(runs.size(), 0.0);
  for (std::size_t b = 0; b < runs.size(); ++b) {
    const BuildRun& r = runs[b];
    const Build& build = kBuilds[b];
    jo[b] = figures_json(r.ours, n);
    jf[b] = figures_json(r.floor, n);
    jp[b] = figures_json(r.peer ? r.peer->figures : no_peer, n);
    const bool peer = r.peer.has_value();
    const IndexFigures& index = r.index;
    // A KB is 1,000 bytes here: 10,000,000 bytes in 80 seconds are 125 KB/s.
    kbps[b] = index.ran ? static_cast<double>(index.bytes) / 1000.0 / index.seconds : 0;
    const double share = index.ran ? index.model_seconds / index.seconds : 0;
    md += fmt::format("### The {} build (onnx/{})\n\nLoad average {} before, {} after.\n\n", build.name, build.file,
                      r.load_before, r.load_after);
    md += "| work | ours | floor | peer | ours / floor | ours / peer |\n|---|---:|---:|---:|---:|---:|\n";
    // Throughputs are divided ours by other, times other by ours. With 8 ms for ours and 10 ms for
    // the peer, the last column shows 1.25.
    for (const Row& row : rows) {
      const double o = jo[b][row.key], f = jf[b][row.key], p = jp[b][row.key];
      // Ratios read as "how many times as fast as": above 1 is ours ahead.
      md += fmt::format("| {} | {} | {} | {} | {} | {} |\n", row.name, cell(o, 2), cell(f, 2),
                        peer ? cell(p, 2) : "-", row.higher_better ? ratio(o, f) : ratio(f, o),
                        !peer ? "-" : row.higher_better ? ratio(o, p) : ratio(p, o));
    }
    // The floor has no tokenizing step, hence the fixed dashes. These are times, so the peer's
    // goes on top.
    md += fmt::format("| tokenize the 1,000 passages alone (ms) | {} | - | {} | - | {} |\n",
                      cell(jo[b]["tokenize_passages_ms"], 2), peer ? cell(jp[b]["tokenize_passages_ms"], 2) : "-",
                      peer ? ratio(jp[b]["tokenize_passages_ms"], jo[b]["tokenize_passages_ms"]) : "-");
    md += "\nRatios are speed ratios: above 1, ours is ahead.";
    if (!peer) md += " The peer could not run this build (its message is above).";
    md += "\n\n";
    if (index.ran) {
      md += fmt::format("Index pass over a generated mixed folder ({:.1f} MB, {} files, {} chunks) with the full-size "
                        "embedder: {:.1f} s, **{:.1f} KB/s**, {:.0f}% of the time in the model.\n\n",
                        static_cast<double>(index.bytes) / 1e6, index.files, index.chunks, index.seconds, kbps[b],
                        share * 100);
    } else {
      md += "Index pass: " + index.note + ".\n\n";
    }
    double vector_gap = 0, score_gap = 0;
    if (peer) {
      // Vectors of different size give infinity, which the table prints as such and the JSON
      // library writes as null.
      vector_gap = max_difference(r.ours.first_vector, r.peer->figures.first_vector);
      score_gap = max_difference(r.ours.first_scores, r.peer->figures.first_scores);
      md += fmt::format("Same work: the peer's vector of passage 1 is within {:.1e} of ours, its 30 rerank scores "
                        "within {:.1e}.\n\n",
                        vector_gap, score_gap);
    }
    const double o_tp = jo[b]["passages_per_s"], f_tp = jf[b]["passages_per_s"], p_tp = jp[b]["passages_per_s"];
    const double o_q = jo[b]["query_p50_ms"], f_q = jf[b]["query_p50_ms"], o_rb = jo[b]["rerank_batch_p50_ms"];
    // Verdicts use the unrounded figures: a ratio of 1.296 prints as 1.30x and still misses the
    // 1.3 target. Work that did not run counts as not met.
    const std::vector<Target> targets = {
        {"embedding throughput at least 1.3 times the peer's", peer ? ratio(o_tp, p_tp) + "x" : "not run",
         peer && o_tp >= 1.3 * p_tp},
        {"embedding throughput within 15% of the floor", fmt::format("{:.0f}% of the floor", 100 * o_tp / f_tp),
         o_tp >= 0.85 * f_tp},
        {"query p50 within 20% of the floor", fmt::format("{:.2f} ms against {:.2f} ms", o_q, f_q), o_q <= 1.2 * f_q},
        {"rerank of 30 pairs in batch mode at most 60 ms p50", cell(o_rb) + " ms", o_rb <= 60.0},
        {"indexing of the 10 MB folder at least 100 KB/s", index.ran ? cell(kbps[b]) + " KB/s" : "not run",
         index.ran && kbps[b] >= 100.0},
    };
    md += "| target | measured | met |\n|---|---|---|\n";
    json jt = json::array();
    for (const Target& t : targets) {
      md += fmt::format("| {} | {} | {} |\n", t.what, t.measured, t.met ? "yes" : "**no**");
      jt.push_back({{"target", t.what}, {"measured", t.measured}, {"met", t.met}});
    }
    md += "\n";
    jbuilds[build.name] = {
        {"model_file", build.file},
        {"load_average", {{"before", r.load_before}, {"after", r.load_after}}},
        {"ours", jo[b]},
        {"floor", jf[b]},
        {"peer_figures", peer ? jp[b] : json(nullptr)},
        {"index", {{"ran", index.ran},
                   {"bytes", index.bytes},
                   {"files", index.files},
                   {"chunks", index.chunks},
                   {"seconds", index.seconds},
                   {"kb_per_s", kbps[b]},
                   {"model_share", share}}},
        {"peer_vector_max_difference", peer ? json(vector_gap) : json(nullptr)},
        {"peer_score_max_difference", peer ? json(score_gap) : json(nullptr)},
        {"targets", jt},
    };
  }

  // int8 against fp32: speed ratios per path, and how far the int8 build's results move.
  md += "### int8 against fp32\n\n| work | ours | floor | peer |\n|---|---:|---:|---:|\n";
  json jratios = json::object();
  // The peer's int8/fp32 ratio needs its figures from both builds; if one is absent, the column
  // shows "-" and the JSON null.
  const bool both_peers = runs[0].peer && runs[1].peer;
  for (const Row& row : rows) {
    // Gives how many times as fast int8 is. A query that takes 20 ms on fp32 and 10 ms on int8
    // gives 2. Figures of zero or less give 0 and are not divided.
    auto speed = [&](const json& i8, const json& f32) -> double {
      const double a = i8[row.key], b = f32[row.key];
      if (a <= 0 || b <= 0) return 0.0;
      return row.higher_better ? a / b : b / a;
    };
    const double o = speed(jo[1], jo[0]), f = speed(jf[1], jf[0]), p = both_peers ? speed(jp[1], jp[0]) : 0.0;
    md += fmt::format("| {} | {} | {} | {} |\n", row.name, cell(o, 2), cell(f, 2), both_peers ? cell(p, 2) : "-");
    jratios[row.key] = {{"ours", o}, {"floor", f}, {"peer", both_peers ? json(p) : json(nullptr)}};
  }
  if (runs[0].index.ran && runs[1].index.ran) {
    md += fmt::format("| index pass (KB/s) | {} | - | - |\n", ratio(kbps[1], kbps[0]));
    jratios["index_kb_per_s"] = kbps[1] / kbps[0];
  }
  md += "\nRatios are the int8 build's speed over the fp32 build's: above 1, int8 is faster.\n\n";

  std::vector<double> cosines;
  const auto& v32 = runs[0].ours.passage_vectors;
  const auto& v8 = runs[1].ours.passage_vectors;
  // Compares the two builds' vectors of the same passage, which works because both lists are in
  // passage order.
  for (std::size_t i = 0; i < std::min(v32.size(), v8.size()); ++i) cosines.push_back(cosine(v32[i], v8[i]));
  // min_element on an empty list returns its end, which must not be dereferenced, hence the check.
  const double cos_min = cosines.empty() ? 0.0 : *std::min_element(cosines.begin(), cosines.end());
  const double cos_p50 = quantile(cosines, 0.5);
  const double int8_score_gap = max_difference(runs[0].ours.first_scores, runs[1].ours.first_scores);
  md += fmt::format("Closeness of the builds (ours): the int8 vectors of the {} passages are at cosine **{:.6f}** or "
                    "more to their fp32 vectors (median {:.6f}); the 30 int8 rerank scores are within **{:.1e}** of "
                    "the fp32 scores.\n\n",
                    cosines.size(), cos_min, cos_p50, int8_score_gap);

  // Holds the measured values unrounded, while the Markdown tables round them for reading.
  const json report = {
      {"threads", {{"intra_op", kIntraThreads}, {"inter_op", kInterThreads}}},
      {"engine", inference::engine_runtime()->version},
      {"peer", runs[0].peer ? json{{"transformers", runs[0].peer->module_version},
                                   {"onnxruntime_node", runs[0].peer->engine_version}}
                            : json(nullptr)},
      {"cores", ::sysconf(_SC_NPROCESSORS_ONLN)},
      {"builds", jbuilds},
      {"int8_over_fp32", jratios},
      {"closeness", {{"passages", cosines.size()},
                     {"vector_cosine_min", cos_min},
                     {"vector_cosine_p50", cos_p50},
                     {"rerank_score_max_difference", int8_score_gap}}},
  };
  const fs::path json_path = out / "model-speed.json";
  {
    // Written under a temporary name first, so that a failed write leaves an earlier report in
    // place. The block closes the stream before the rename, which then replaces the old file in
    // one step.
    std::ofstream f(json_path.string() + ".tmp", std::ios::trunc);
    f << report.dump(2) << '\n';
    if (!f) fail("cannot write " + json_path.string());
  }
  fs::rename(json_path.string() + ".tmp", json_path);
  // The tables go to standard output and the progress lines to standard error, so the output can
  // be redirected into a Markdown file.
  std::fputs(md.c_str(), stdout);
  std::printf("\nFigures as JSON: %s\n", json_path.c_str());
  return 0;
}

}  // namespace
}  // namespace bv::model_speed

// Exceptions that run() does not handle itself, such as filesystem errors, end with the same
// prefix and exit status 2 as fail().
int main(int argc, char** argv) {
  try {
    return bv::model_speed::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bv_model_speed: %s\n", e.what());
    return 2;
  }
}
