// Reranking, answer checks, the pair models and the warm-ups: the optional
// on-device models put to work through the score caches, refused or quietly
// empty while they are shed for low memory.
#include <cstdio>

#include <fmt/format.h>

#include "base/diagnostics.hpp"
#include "passages_internal.hpp"
#include "retrieval/passages.hpp"

namespace bv::retrieval {

// Raised before the model runs, so a scoring that fails is counted too. Reranks add the size of
// the passage list on a cache miss and answer checks add one for each candidate not in the cache;
// cache hits and check_repeat_pair add nothing. The additions are relaxed: the number is a plain
// tally and orders nothing between threads.
std::atomic<std::uint64_t> cross_encoder_pairs_scored{0};

namespace {

// The views borrow the strings, so the texts must outlive the model call that reads them.
std::vector<std::string_view> views_of(std::span<const std::string> texts) {
  return {texts.begin(), texts.end()};
}

template <typename Handle>
void warm_one(std::string_view name, const Result<Handle>& loaded) {
  // A model that is not installed ends here as well. The error goes no further than the
  // diagnostics, so one model's failure does not keep the next from warming up.
  if (!loaded) detail::diagnostics_line(fmt::format("[RT-02] {} {}", name, loaded.error()));
}

}  // namespace

namespace detail {

void diagnostics_line(const std::string& line) {
  if (!diagnostics_enabled()) return;
  // Joined first so that the text and its line break go out in one write.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The reranker comes in as a result so that each caller picks its own way of loading it. A failed
// one is returned before the cache is read, so even scores already cached need a loaded model.
Result<std::vector<double>> rerank_with(RetrievalState& state, Result<CrossEncoderHandle> reranker,
                                        std::string_view query, std::span<const std::string> passages, bool each) {
  if (!reranker) return fail(reranker.error());
  // The two modes call different scoring methods, so each has its own key prefix. The key is built
  // from the whole passage list: one changed passage means the full list is scored again.
  const std::string key = local_retrieval::score_cache_key(each ? "rerank-each" : "rerank", query, passages);
  // Held while the model scores, so equal calls wait for the first one's entry.
  auto cache = lock_part(state.rerank_scores);
  if (!cache) return fail(cache.error());
  if (auto cached = (*cache)->get(key)) return std::move(*cached);
  cross_encoder_pairs_scored.fetch_add(passages.size(), std::memory_order_relaxed);
  std::vector<double> scores;
  // An empty list never reaches the model; its empty score list is cached and returned like any
  // other.
  if (!passages.empty()) {
    const std::vector<std::string_view> texts = views_of(passages);
    auto scored = each ? (*reranker)->score_batch(query, texts) : (*reranker)->score_texts(query, texts);
    // Leaves before the put, so a failure is not remembered and the next equal call tries again.
    if (!scored) return fail(scored.error().text());
    scores = std::move(*scored);
  }
  (*cache)->put(key, scores);
  return scores;
}

}  // namespace detail

Result<std::vector<double>> rerank_passages(RetrievalState& state, const AppHandle& app, std::string_view query,
                                            std::span<const std::string> passages, bool each) {
  // Checked before reranker_here, which would otherwise load the model again or ask for its
  // download while memory is low.
  if (state.models_shed.load()) return fail(std::string(kRerankerShedText));
  return detail::rerank_with(state, reranker_here(state, app), query, passages, each);
}

// Scores each candidate on its own under its own key, unlike a rerank, so a list with two known
// candidates and one new one runs the model once. The scores are appended in the order of the
// candidates.
Result<std::vector<double>> check_answers(RetrievalState& state, const AppHandle& app, std::string_view question,
                                          std::span<const std::string> candidates) {
  if (state.models_shed.load()) return fail(std::string(kRerankerShedText));
  auto model = answer_check_here(state, app);
  if (!model) return fail(model.error());
  // Held across the whole loop, so an equal call from another thread waits and then finds the
  // entries made here.
  auto cache = lock_part(state.answer_check_scores);
  if (!cache) return fail(cache.error());
  std::vector<double> scores;
  scores.reserve(candidates.size());
  for (const std::string& candidate : candidates) {
    const std::string_view one[] = {candidate};
    std::string key = local_retrieval::score_cache_key("answer_check", question, std::span<const std::string_view>(one));
    std::optional<std::vector<double>> entry = (*cache)->get(key);
    if (!entry) {
      cross_encoder_pairs_scored.fetch_add(1, std::memory_order_relaxed);
      auto scored = (*model)->score_texts(question, one);
      // One failure gives up the whole answer, but the entries already put stay for the next call.
      if (!scored) return fail(scored.error().text());
      (*cache)->put(std::move(key), *scored);
      // Moved only after the put above has read the scores.
      entry = std::move(*scored);
    }
    scores.insert(scores.end(), entry->begin(), entry->end());
  }
  return scores;
}

// None stands for shed, not installed, failed to load and failed to score alike, so a caller can't
// tell these apart. Nothing is cached and no download is asked for: a missing model stays missing.
std::optional<double> check_repeat_pair(RetrievalState& state, const AppHandle& app, std::string_view first,
                                        std::string_view second) {
  if (state.models_shed.load()) return std::nullopt;
  auto model = load_repeat_check(state, app);
  if (!model) return std::nullopt;
  auto score = (*model)->score_pair(first, second);
  if (!score) return std::nullopt;
  return *score;
}

std::optional<PairModelHandle> load_multilingual_pair_model(RetrievalState& state, const AppHandle& app) {
  if (state.models_shed.load()) return std::nullopt;
  auto model = load_multilingual(state, app);
  if (!model) {
    // A failed load leaves a trace here, while the shed case above returns without one.
    detail::diagnostics_line(fmt::format("[RT-01] {}", model.error()));
    return std::nullopt;
  }
  return std::move(*model);
}

namespace {
// Handles are dropped at once: the slots keep the models resident.
void warm_up(RetrievalState& state, const AppHandle& app, bool with_repeat_check) {
  if (state.models_shed.load()) return;
  warm_one("reranker", load_installed_reranker(state, app));
  warm_one("answer_check", load_installed_answer_check(state, app));
  // Only warm_up_models asks for this one; prewarm_cross_encoders stops after the two
  // cross-encoders.
  if (with_repeat_check) warm_one("repeat_check", load_repeat_check(state, app));
}
}  // namespace

void RetrievalState::warm_up_models(const AppHandle& app) { warm_up(*this, app, true); }
void RetrievalState::prewarm_cross_encoders(const AppHandle& app) { warm_up(*this, app, false); }

}  // namespace bv::retrieval
