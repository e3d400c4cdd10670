/*
 * Scores texts against a query with a cross-encoder, and keeps an optimised on-disk copy of the
 * answer-check model. Texts become id pairs, pairs are grouped into runs of similar length, and
 * each run is padded, sent through the locked session and its logits written back in the caller's
 * order. Models opened with basic optimisation run one pair at a time instead. AnswerCheckModel
 * reuses the copy while its stamp matches the source model's size and modification time, rebuilds
 * it otherwise, and falls back to the source model when that fails.
 */
#include "inference/reranking.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/guarded.hpp"
#include "inference/engine.hpp"
#include "inference/runtime.hpp"
#include "logit.hpp"

namespace bv::inference {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLogits = "logits";
constexpr const char* kPoisoned = "reranker session mutex poisoned by a prior panic";
constexpr const char* kCopyName = "answer-check-fp32.onnx";
constexpr const char* kDataName = "answer-check-fp32.onnx.data";
constexpr const char* kStampName = "answer-check-fp32.stamp";
constexpr const char* kTemporaryName = "answer-check-fp32.tmp.onnx";
// A stamp is one short line; anything longer is not ours.
constexpr std::size_t kMaxStampBytes = 256;

// Digits come out lowest first and are reversed at the end: 305 is collected as 5, 0, 3. Zero
// needs its own case because the loop would leave the string empty.
std::string decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}
}  // namespace

std::string RerankError::text() const {
  switch (kind) {
    case Kind::Load:
      return fmt::format("could not load local reranker model: {}", message);
    case Kind::Inference:
      return fmt::format("local reranker inference failed: {}", message);
  }
  return message;
}

Result<std::vector<std::uint32_t>> encode_text_ids(const WordPieceTokenizer& tokenizer, std::string_view text) {
  return tokenizer.encode(text, false);
}

// Lays out cls, query, sep, text, sep. The query is cut first, to kMaxQueryPieces, and the text
// gets what is left of kMaxPairIds after the three special ids. The subtraction is unsigned, so
// kMaxQueryPieces + 3 must not exceed kMaxPairIds.
EncodedPair build_pair_ids(std::uint32_t cls_id, std::uint32_t sep_id, std::span<const std::uint32_t> query_ids,
                           std::span<const std::uint32_t> text_ids) {
  const std::size_t q = std::min(query_ids.size(), kMaxQueryPieces);
  const std::size_t p = std::min(text_ids.size(), kMaxPairIds - 3 - q);
  EncodedPair pair;
  pair.ids.reserve(q + p + 3);
  pair.ids.push_back(cls_id);
  pair.ids.insert(pair.ids.end(), query_ids.begin(), query_ids.begin() + static_cast<std::ptrdiff_t>(q));
  pair.ids.push_back(sep_id);
  pair.ids.insert(pair.ids.end(), text_ids.begin(), text_ids.begin() + static_cast<std::ptrdiff_t>(p));
  pair.ids.push_back(sep_id);
  // Type 0 covers cls, the query and the first sep; resize then fills only the new tail with 1.
  // With q = 2 and p = 3 that gives four zeros and four ones, matching the eight ids.
  pair.type_ids.assign(q + 2, 0);
  pair.type_ids.resize(q + p + 3, 1);
  return pair;
}

struct CrossEncoder::Impl {
  Impl(WordPieceTokenizer t, Session s) : tokenizer(std::move(t)), session("reranker session", std::move(s)) {}
  WordPieceTokenizer tokenizer;
  mutable Guarded<Session> session;
  // The ids and the flag below are placeholders until open fills them in, before the CrossEncoder
  // is handed out.
  std::uint32_t cls = 0;
  std::uint32_t sep = 0;
  std::uint32_t pad = 0;
  // Set for models opened with basic optimisation; score_texts reads it to choose between grouped
  // runs and single ones.
  bool one_pair_per_run = false;
};

CrossEncoder::CrossEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete. A moved-from encoder has a null impl_, which the
// accessors below would dereference.
CrossEncoder::CrossEncoder(CrossEncoder&&) noexcept = default;
CrossEncoder& CrossEncoder::operator=(CrossEncoder&&) noexcept = default;
CrossEncoder::~CrossEncoder() = default;

bool CrossEncoder::one_pair_per_run() const { return impl_->one_pair_per_run; }
std::uint32_t CrossEncoder::cls_id() const { return impl_->cls; }
std::uint32_t CrossEncoder::sep_id() const { return impl_->sep; }
std::uint32_t CrossEncoder::pad_id() const { return impl_->pad; }
const WordPieceTokenizer& CrossEncoder::tokenizer() const { return impl_->tokenizer; }

namespace {
SessionOptions basic_optimisation() {
  SessionOptions o;
  o.graph_optimization = ort::ORT_ENABLE_BASIC;
  return o;
}

// The tokenizer and the three special ids, as every cross-encoder load needs them.
struct Vocabulary {
  WordPieceTokenizer tokenizer;
  std::uint32_t cls, sep, pad;
};

Result<Vocabulary> read_vocabulary(const fs::path& vocab_path) {
  auto tokenizer = build_wordpiece_tokenizer(vocab_path);
  if (!tokenizer) return fail(tokenizer.error());
  std::uint32_t ids[3] = {};
  // The order must match the cls, sep, pad order of the Vocabulary built at the end, since ids are
  // carried over by position.
  const char* names[3] = {"[CLS]", "[SEP]", "[PAD]"};
  for (int i = 0; i < 3; ++i) {
    auto id = tokenizer->token_to_id(names[i]);
    if (!id) return fail(fmt::format("vocab.txt has no {} token", names[i]));
    ids[i] = *id;
  }
  return Vocabulary{std::move(*tokenizer), ids[0], ids[1], ids[2]};
}
}  // namespace

// The session is opened before the vocabulary is read, so when both are bad the caller sees the
// session's error. The optimised flag decides two things together: the graph optimisation level
// and whether score_texts runs pairs singly.
RerankResult<CrossEncoder> CrossEncoder::open(const fs::path& model_path, const fs::path& vocab_path,
                                              bool optimised) {
  auto session = Session::open(model_path, optimised ? basic_optimisation() : SessionOptions{});
  if (!session) return std::unexpected(RerankError::load(session.error()));
  auto vocab = read_vocabulary(vocab_path);
  if (!vocab) return std::unexpected(RerankError::load(vocab.error()));
  auto impl = std::make_unique<Impl>(std::move(vocab->tokenizer), std::move(*session));
  impl->cls = vocab->cls;
  impl->sep = vocab->sep;
  impl->pad = vocab->pad;
  impl->one_pair_per_run = optimised;
  return CrossEncoder(std::move(impl));
}

RerankResult<CrossEncoder> CrossEncoder::load(const fs::path& model_path, const fs::path& vocab_path) {
  return open(model_path, vocab_path, false);
}

RerankResult<CrossEncoder> CrossEncoder::load_from_files(const fs::path& model_path, const fs::path& vocab_path) {
  return open(model_path, vocab_path, true);
}

// Splits pairs into runs so that the summed cost is lowest, trading the overhead of another run
// against padding short pairs to a long one's width. The groups hold indices into lengths,
// shortest first, and together contain every index once. No lengths give no groups.
std::vector<std::vector<std::size_t>> pair_run_groups(std::span<const std::size_t> lengths) {
  const std::size_t n = lengths.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Sorting indices leaves the caller's order recoverable, and the stable sort keeps pairs of
  // equal length in that order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
  // What a run of `rows` rows padded to `width` costs, in token positions: a
  // run's own overhead, then each row's layers, whose attention grows with
  // the width.
  auto cost = [](std::size_t rows, std::size_t width) {
    const double w = static_cast<double>(width);
    // A row as wide as kAttentionWidth costs twice its width; at half that width it costs one and
    // a half times its width.
    return kRunOverheadPositions + static_cast<double>(rows) * w * (1.0 + w / kAttentionWidth);
  };
  // best[j]: the cheapest split of the j shortest pairs; cut[j]: where its
  // last group begins. Groups are runs of neighbours in length order.
  std::vector<double> best(n + 1, 0.0);
  std::vector<std::size_t> cut(n + 1, 0);
  // Tries each start i for a last group holding sorted pairs i to j - 1. best[i] is already final
  // because i < j, so one pass suffices, with work growing as the square of n.
  for (std::size_t j = 1; j <= n; ++j) {
    best[j] = std::numeric_limits<double>::infinity();
    // Lengths ascend, so the last pair in the group is the longest and sets the width whatever the
    // start.
    const std::size_t width = lengths[order[j - 1]];
    for (std::size_t i = 0; i < j; ++i) {
      const double c = best[i] + cost(j - i, width);
      // The strict comparison keeps the earliest start on a tie, which means the larger last
      // group.
      if (c < best[j]) {
        best[j] = c;
        cut[j] = i;
      }
    }
  }
  std::vector<std::vector<std::size_t>> groups;
  // Walks back from the end, and stops because cut[j] is below j. For lengths 30, 10, 20 the order
  // is 1, 2, 0; if cut[3] is 2 and cut[2] is 0, this collects {0} and then {1, 2}, and the reverse
  // puts the short group first.
  for (std::size_t j = n; j > 0; j = cut[j]) groups.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(cut[j]),
                                                                  order.begin() + static_cast<std::ptrdiff_t>(j));
  std::reverse(groups.begin(), groups.end());
  return groups;
}

namespace {
// The three inputs of one run: its rows padded to the longest of them.
struct RunInputs {
  Tensor ids, mask, types;
};

RerankResult<RunInputs> padded_inputs(std::span<const EncodedPair* const> rows, std::uint32_t pad) {
  const std::size_t n = rows.size();
  std::size_t width = 0;
  for (const EncodedPair* p : rows) width = std::max(width, p->ids.size());
  // The buffers start out as pure padding, with attention 0, and the loop overwrites only real
  // tokens. Rows of 3 and 5 ids give width 5 and ten positions: the second row starts at 5, while
  // positions 3 and 4 stay padding.
  std::vector<std::int64_t> input_ids(n * width, static_cast<std::int64_t>(pad));
  std::vector<std::int64_t> attention(n * width, 0);
  std::vector<std::int64_t> token_types(n * width, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const EncodedPair& p = *rows[i];
    for (std::size_t t = 0; t < p.ids.size(); ++t) {
      input_ids[i * width + t] = static_cast<std::int64_t>(p.ids[t]);
      attention[i * width + t] = 1;
      // A pair with fewer type ids than ids gets type 0 for the rest rather than a read past the
      // end.
      token_types[i * width + t] = t < p.type_ids.size() ? p.type_ids[t] : 0;
    }
  }
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(n), static_cast<std::int64_t>(width)};
  auto ids_tensor = Tensor::int64(std::move(input_ids), shape);
  if (!ids_tensor) return std::unexpected(RerankError::inference(ids_tensor.error()));
  auto mask_tensor = Tensor::int64(std::move(attention), shape);
  if (!mask_tensor) return std::unexpected(RerankError::inference(mask_tensor.error()));
  auto type_tensor = Tensor::int64(std::move(token_types), shape);
  if (!type_tensor) return std::unexpected(RerankError::inference(type_tensor.error()));
  return RunInputs{std::move(*ids_tensor), std::move(*mask_tensor), std::move(*type_tensor)};
}
}  // namespace

// Runs the groups in turn and puts each score at its pair's own index, so callers get their order
// back however the pairs were grouped. The groups must contain every index once: one left out
// would keep a score of 0. Any failed run discards the whole call.
RerankResult<std::vector<double>> CrossEncoder::run_groups(std::span<const EncodedPair> pairs,
                                                           const std::vector<std::vector<std::size_t>>& groups) const {
  const std::size_t n = pairs.size();
  // Every input is made before the session is taken.
  std::vector<RunInputs> inputs;
  inputs.reserve(groups.size());
  std::vector<const EncodedPair*> rows;
  for (const auto& group : groups) {
    rows.clear();
    // These pointers only need to last for this pass, as padded_inputs copies the ids into buffers
    // of its own.
    for (std::size_t i : group) rows.push_back(&pairs[i]);
    auto made = padded_inputs(rows, impl_->pad);
    if (!made) return std::unexpected(made.error());
    inputs.push_back(std::move(*made));
  }

  std::vector<double> scores(n, 0.0);
  // One lock covers all the groups, so another caller's runs cannot come between them.
  auto guard = impl_->session.lock();
  if (!guard) return std::unexpected(RerankError::inference(kPoisoned));
  Session& session = **guard;
  if (!session.has_output(kLogits)) {
    return std::unexpected(RerankError::inference("reranker model produced no 'logits' output"));
  }
  const char* const outputs[] = {kLogits};
  // A model that gives other than one logit a pair is told over the whole
  // call, as one run over every pair would tell it.
  std::size_t logits = 0;
  bool counted_wrong = false;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Session::Input in[] = {
        {"input_ids", &inputs[g].ids}, {"attention_mask", &inputs[g].mask}, {"token_type_ids", &inputs[g].types}};
    auto ran = session.run(in, outputs);
    if (!ran) return std::unexpected(RerankError::inference(ran.error()));
    auto values = ran->front().floats();
    if (!values) return std::unexpected(RerankError::inference(values.error()));
    logits += values->size();
    if (values->size() != groups[g].size()) counted_wrong = true;
    // Once a count is wrong the remaining groups still run, but only to complete the total. Five
    // pairs in groups of 2 and 3, with two logits a pair, give 4 + 6 and the message "expected 5
    // logits, got 10". Skipping the store also keeps k within the values returned.
    if (counted_wrong) continue;
    for (std::size_t k = 0; k < groups[g].size(); ++k) scores[groups[g][k]] = logit_score((*values)[k]);
  }
  if (counted_wrong) return std::unexpected(RerankError::inference(fmt::format("expected {} logits, got {}", n, logits)));
  return scores;
}

// Group widths follow from the id counts, so lengths must list the pairs in the order given here.
RerankResult<std::vector<double>> CrossEncoder::run(std::span<const EncodedPair> pairs) const {
  if (pairs.empty()) return std::vector<double>{};
  std::vector<std::size_t> lengths;
  lengths.reserve(pairs.size());
  for (const EncodedPair& p : pairs) lengths.push_back(p.ids.size());
  return run_groups(pairs, pair_run_groups(lengths));
}

// Puts all pairs in a single run in the caller's order, padded to the longest, without weighing
// the cost.
RerankResult<std::vector<double>> CrossEncoder::run_padded(std::span<const EncodedPair> pairs) const {
  if (pairs.empty()) return std::vector<double>{};
  std::vector<std::size_t> all(pairs.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return run_groups(pairs, {all});
}

// Scores come back in the order of texts. The query is encoded once and reused for all of them,
// and the first text that fails to encode fails the call before any run starts.
RerankResult<std::vector<double>> CrossEncoder::score_texts(std::string_view query,
                                                            std::span<const std::string_view> texts) const {
  if (texts.empty()) return std::vector<double>{};
  if (impl_->one_pair_per_run) return score_batch(query, texts);
  auto query_ids = encode_text_ids(impl_->tokenizer, query);
  if (!query_ids) return std::unexpected(RerankError::inference(query_ids.error()));
  std::vector<EncodedPair> pairs;
  pairs.reserve(texts.size());
  for (std::string_view text : texts) {
    auto text_ids = encode_text_ids(impl_->tokenizer, text);
    if (!text_ids) return std::unexpected(RerankError::inference(text_ids.error()));
    pairs.push_back(build_pair_ids(impl_->cls, impl_->sep, *query_ids, *text_ids));
  }
  return run(pairs);
}

// Runs each text alone, so its row has no padding and its score does not depend on the other
// texts. An error part way through drops the scores already made.
RerankResult<std::vector<double>> CrossEncoder::score_batch(std::string_view query,
                                                            std::span<const std::string_view> texts) const {
  if (texts.empty()) return std::vector<double>{};
  auto query_ids = encode_text_ids(impl_->tokenizer, query);
  if (!query_ids) return std::unexpected(RerankError::inference(query_ids.error()));
  std::vector<double> scores;
  scores.reserve(texts.size());
  for (std::string_view text : texts) {
    auto text_ids = encode_text_ids(impl_->tokenizer, text);
    if (!text_ids) return std::unexpected(RerankError::inference(text_ids.error()));
    const EncodedPair pair[] = {build_pair_ids(impl_->cls, impl_->sep, *query_ids, *text_ids)};
    auto one = run(pair);
    if (!one) return std::unexpected(one.error());
    // front() is valid because run_groups returns an error unless a run of one pair gives exactly
    // one logit.
    scores.push_back(one->front());
  }
  return scores;
}

// --- answer check -------------------------------------------------------------

fs::path AnswerCheckFiles::temporary() const { return copy.parent_path() / kTemporaryName; }

AnswerCheckFiles answer_check_file_names(const fs::path& derived_dir) {
  return {derived_dir / kCopyName, derived_dir / kDataName, derived_dir / kStampName};
}

// The stamp goes first, so a removal cut short cannot leave a stamp beside a copy that is partly
// gone. Errors are ignored: a file that is already missing is the usual case.
void remove_answer_check_copy(const AnswerCheckFiles& files) {
  std::error_code ec;
  fs::remove(files.stamp, ec);
  fs::remove(files.copy, ec);
  fs::remove(files.data, ec);
  fs::remove(files.temporary(), ec);
  // A stamp write cut short leaves its partial file; it goes with the rest.
  fs::remove(partial_path_for(files.stamp), ec);
}

// Joins seconds and nanoseconds into one count: size 10, 2 seconds and 5 nanoseconds give "v1
// len=10 modified=2000000005". The seconds are widened before the multiplication so that it cannot
// wrap. They must not be negative, as the cast would turn them into a huge value; load checks this
// first.
std::string answer_check_stamp(std::uint64_t size, std::int64_t seconds, std::uint32_t nanoseconds) {
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(static_cast<std::uint64_t>(seconds)) * 1'000'000'000u + nanoseconds;
  return fmt::format("v1 len={} modified={}\n", size, decimal(ns));
}

namespace {
bool readable(const fs::path& p) {
  struct stat st {};
  // Success means only that the path can be looked up; whether the file opens as a model is found
  // out when load opens it.
  return ::stat(p.c_str(), &st) == 0;
}

// Makes the engine write the optimised copy and its data file, then moves the
// copy into place and stamps it. Any failure leaves the caller to clean up.
Result<void> rebuild_copy(const fs::path& model_path, const fs::path& vocab_path, const AnswerCheckFiles& files,
                          const std::string& stamp) {
  std::error_code ec;
  const fs::path dir = files.copy.parent_path();
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // Clears what an interrupted rebuild may have left. The error is ignored, since usually there is
  // nothing to remove.
  fs::remove(files.temporary(), ec);
  if (auto ready = require_local_ai_engine(); !ready) return fail(ready.error());
  SessionOptions options = basic_optimisation();
  // The engine writes the optimised graph here as a side effect of creating the session, so no run
  // is needed.
  options.optimized_model_path = files.temporary();
  // The large weights go to a separate file that the model refers to by name. It is therefore
  // written under its final name from the start, and only the model file is renamed later.
  options.config_entries = {{"session.optimized_model_external_initializers_file_name", kDataName},
                            {"session.optimized_model_external_initializers_min_size_in_bytes", "1024"}};
  {
    // The session is opened just for the file it writes, and the block closes it before the
    // rename. The vocabulary is read only as a check, so an unusable one stops the rebuild before
    // anything is stamped.
    auto session = Session::open(model_path, options);
    if (!session) return fail(session.error());
    auto vocab = read_vocabulary(vocab_path);
    if (!vocab) return fail(vocab.error());
  }
  // The temporary name is in the copy's own directory, so this is a plain rename. It must come
  // before the stamp, which declares the copy complete.
  fs::rename(files.temporary(), files.copy, ec);
  if (ec) return fail(ec.message());
  // Written whole or not at all, so a stamp never vouches for a half-made copy.
  return write_file_atomic(files.stamp, stamp, kPublicFileMode);
}

// The text must match exactly, so a change in the source's size or modification time forces a
// rebuild. Both files are checked too, because a stamp can outlive what it describes.
bool stamp_matches(const AnswerCheckFiles& files, const std::string& expected) {
  auto text = read_file(files.stamp, kMaxStampBytes);
  return text && *text == expected && readable(files.copy) && readable(files.data);
}
}  // namespace

RerankResult<CrossEncoder> AnswerCheckModel::load(const fs::path& model_path, const fs::path& vocab_path,
                                                  const fs::path& derived_dir) {
  const AnswerCheckFiles files = answer_check_file_names(derived_dir);
  struct stat st {};
  // Without a usable size and time there is nothing to stamp, so the source model is loaded
  // directly and derived_dir is left alone.
  if (::stat(model_path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) {
    return CrossEncoder::load_from_files(model_path, vocab_path);
  }
  const std::string stamp = answer_check_stamp(static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                                               static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  if (!stamp_matches(files, stamp)) {
    remove_answer_check_copy(files);
    // A failed rebuild is not reported: its leftovers are removed and the source model is used, so
    // only a failure to load that model reaches the caller.
    if (!rebuild_copy(model_path, vocab_path, files, stamp)) {
      remove_answer_check_copy(files);
      return CrossEncoder::load_from_files(model_path, vocab_path);
    }
  }
  auto copy = CrossEncoder::load_from_files(files.copy, vocab_path);
  if (copy) return copy;
  // The stamp matched or was just written, yet the copy did not load. Removing it makes the next
  // load rebuild instead of meeting the same failure again.
  remove_answer_check_copy(files);
  return CrossEncoder::load_from_files(model_path, vocab_path);
}

}  // namespace bv::inference
