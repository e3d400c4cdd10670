// The model slots' loading roads, their eviction, statistics and residency
// instances, the lazy embedder of one catch-up and the heard-term vocabulary.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/diagnostics.hpp"
#include "base/utf8.hpp"
#include "retrieval/models.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::retrieval {

namespace fs = std::filesystem;
using inference::CrossEncoder;
using inference::Embedder;
using inference::PairModel;

namespace {

// The enum's value is the index into the catalogue, so the catalogue must keep one entry per
// ModelId in the enum's order. A new id without its entry would read past the end or pick another
// model's files.
ModelSpec spec_of(const AppHandle& app, ModelId id) { return model_services(app)->catalogue[static_cast<std::size_t>(id)]; }

// Turns a loader's own error type into the text error used throughout this module; the model
// itself is moved through.
template <typename M, typename E>
Result<M> or_text(std::expected<M, E> loaded) {
  if (!loaded) return fail(loaded.error().text());
  return std::move(*loaded);
}

Result<CrossEncoder> reranker_from(const ModelPaths& paths) {
  return or_text(CrossEncoder::load(paths.model, paths.second));
}

// Uses only files already on this computer. Whatever keeps installed_model_files from giving paths
// is reported as the model not being installed, while a load that fails keeps the loader's own
// text.
Result<PairModel> installed_pair_model(const AppHandle& app, ModelId id, std::string_view name) {
  auto paths = installed_model_files(app, spec_of(app, id));
  if (!paths) return fail(model_not_installed_text(name));
  return or_text(PairModel::load(paths->model, paths->second));
}

}  // namespace

// The name is put in as it stands: "reranker" gives "the reranker is not on this computer yet".
std::string model_not_installed_text(std::string_view name) {
  return fmt::format("the {} is not on this computer yet", name);
}

// The loader also wants the folder of the model file. The result is handed on as a CrossEncoder,
// which lets the answer check share the reranker's handle type, eviction and statistics functions.
Result<CrossEncoder> load_answer_check_model(const fs::path& model_file, const fs::path& tokenizer_file) {
  return or_text(inference::AnswerCheckModel::load(model_file, tokenizer_file, model_file.parent_path()));
}

// Goes past the slot: each call loads a model that belongs to the caller. load_installed_reranker
// runs this same function inside the slot to share one.
Result<CrossEncoder> installed_reranker(const AppHandle& app) {
  auto paths = installed_model_files(app, spec_of(app, ModelId::Reranker));
  if (!paths) return fail(model_not_installed_text("reranker"));
  return reranker_from(*paths);
}

Result<CrossEncoder> installed_answer_check(const AppHandle& app) {
  auto paths = installed_model_files(app, spec_of(app, ModelId::AnswerCheck));
  if (!paths) return fail(model_not_installed_text("answer check"));
  return load_answer_check_model(paths->model, paths->second);
}

namespace {
Result<Embedder> embedder_from(const ModelPaths& paths) {
  // The embedder's second file doubles as the heard-term word list, so every road that loads the
  // embedder also publishes that vocabulary. A list that can't be read is only a diagnostics line
  // and does not stop the embedder.
  warm_live_pipeline(paths.second);
  return or_text(Embedder::load(paths.model, paths.second));
}
}  // namespace

// Uses ensure_model_files, so the caller may wait while files are fetched. Callers that must not
// wait use load_installed_embedder or embedder_here. All of them share one slot, so a model loaded
// by one road serves the others.
Result<EmbedderHandle> load_embedder(RetrievalState& state, const AppHandle& app) {
  return state.embedder.get_or_load([&]() -> Result<Embedder> {
    auto paths = ensure_model_files(app, spec_of(app, ModelId::Embedder));
    if (!paths) return fail(paths.error());
    return embedder_from(*paths);
  });
}

Result<EmbedderHandle> load_installed_embedder(RetrievalState& state, const AppHandle& app) {
  return state.embedder.get_or_load([&]() -> Result<Embedder> {
    auto paths = installed_model_files(app, spec_of(app, ModelId::Embedder));
    // The installed-only roads give this fixed text, where the ensure road passes on the reason
    // its files could not be had.
    if (!paths) return fail(model_not_installed_text("embedder"));
    return embedder_from(*paths);
  });
}

Result<CrossEncoderHandle> load_reranker(RetrievalState& state, const AppHandle& app) {
  return state.reranker.get_or_load([&]() -> Result<CrossEncoder> {
    auto paths = ensure_model_files(app, spec_of(app, ModelId::Reranker));
    if (!paths) return fail(paths.error());
    return reranker_from(*paths);
  });
}

Result<CrossEncoderHandle> load_answer_check(RetrievalState& state, const AppHandle& app) {
  return state.answer_check.get_or_load([&]() -> Result<CrossEncoder> {
    auto paths = ensure_model_files(app, spec_of(app, ModelId::AnswerCheck));
    if (!paths) return fail(paths.error());
    return load_answer_check_model(paths->model, paths->second);
  });
}

namespace {
// The slot's model from this computer. One not here yet has its download
// asked for beside the caller, which goes on without it (none) instead of
// waiting on the attempts; only a model that is here and fails to load is
// an error.
template <typename M, typename From>
Result<std::optional<typename IdleCache<M>::Handle>> here_or_asked(IdleCache<M>& slot, const AppHandle& app,
                                                                  ModelId id, std::string_view name, From from) {
  // Set only inside the loader, to tell files that are absent from files that are here but fail to
  // load. When the slot already holds a model the loader has nothing to do and this stays false.
  bool missing = false;
  auto loaded = slot.get_or_load([&]() -> Result<M> {
    auto paths = installed_model_files(app, spec_of(app, id));
    if (!paths) {
      missing = true;
      return fail(model_not_installed_text(name));
    }
    return from(*paths);
  });
  if (loaded) return std::optional(std::move(*loaded));
  // Files that are here but do not load are an error for the caller, and no download is asked for
  // them.
  if (!missing) return fail(loaded.error());
  // Asked after get_or_load has returned, not from inside the loader.
  models_download_beside(app, id);
  return std::nullopt;
}

// Folds the three outcomes into two for callers that can't go on without the model: a load error
// stays as it is, and none becomes the not-installed text. The outer star opens the result, the
// inner one the optional.
template <typename Handle>
Result<Handle> or_missing(Result<std::optional<Handle>> got, std::string_view name) {
  if (!got) return fail(got.error());
  if (!*got) return fail(model_not_installed_text(name));
  return std::move(**got);
}
}  // namespace

// Keeps none apart from an error, so a search can go on with its keyword arms while the embedder
// downloads.
Result<std::optional<EmbedderHandle>> embedder_here(RetrievalState& state, const AppHandle& app) {
  return here_or_asked(state.embedder, app, ModelId::Embedder, "embedder", embedder_from);
}

Result<EmbedderHandle> embedder_here_or_missing(RetrievalState& state, const AppHandle& app) {
  return or_missing(embedder_here(state, app), "embedder");
}

// Fails at once when the reranker is missing, but the download has been asked for by then, so a
// later call may succeed.
Result<CrossEncoderHandle> reranker_here(RetrievalState& state, const AppHandle& app) {
  return or_missing(here_or_asked(state.reranker, app, ModelId::Reranker, "reranker", reranker_from), "reranker");
}

Result<CrossEncoderHandle> answer_check_here(RetrievalState& state, const AppHandle& app) {
  return or_missing(here_or_asked(state.answer_check, app, ModelId::AnswerCheck, "answer check",
                                  [](const ModelPaths& paths) { return load_answer_check_model(paths.model, paths.second); }),
                    "answer check");
}

// Unlike reranker_here, a missing model is only reported and no download starts, which suits the
// warm-up and the widened search.
Result<CrossEncoderHandle> load_installed_reranker(RetrievalState& state, const AppHandle& app) {
  return state.reranker.get_or_load([&] { return installed_reranker(app); });
}

Result<CrossEncoderHandle> load_installed_answer_check(RetrievalState& state, const AppHandle& app) {
  return state.answer_check.get_or_load([&] { return installed_answer_check(app); });
}

// Installed files only: neither this nor the multilingual road asks for a download.
Result<PairModelHandle> load_repeat_check(RetrievalState& state, const AppHandle& app) {
  return state.repeat_check.get_or_load([&] { return installed_pair_model(app, ModelId::RepeatCheck, "repeat check"); });
}

// This slot is reached through a pointer, unlike the others here, so the pointer must be set
// before the call.
Result<PairModelHandle> load_multilingual(RetrievalState& state, const AppHandle& app) {
  return state.multilingual->get_or_load(
      [&] { return installed_pair_model(app, ModelId::MultilingualRerank, "multilingual model"); });
}

bool evict_idle_embedder(IdleCache<Embedder>& slot, std::chrono::nanoseconds idle) { return slot.evict_if_idle(idle); }
// The reranker and the answer check are both CrossEncoder slots, so this serves either one; so do
// the two cross-encoder functions below.
bool evict_idle_cross_encoder(IdleCache<CrossEncoder>& slot, std::chrono::nanoseconds idle) { return slot.evict_if_idle(idle); }
bool evict_idle_pair_model(IdleCache<PairModel>& slot, std::chrono::nanoseconds idle) { return slot.evict_if_idle(idle); }
LoadStats take_embedder_load_stats(IdleCache<Embedder>& slot) { return slot.take_load_stats(); }
LoadStats take_cross_encoder_load_stats(IdleCache<CrossEncoder>& slot) { return slot.take_load_stats(); }
bool embedder_is_loaded(IdleCache<Embedder>& slot) { return slot.is_loaded(); }
bool cross_encoder_is_loaded(IdleCache<CrossEncoder>& slot) { return slot.is_loaded(); }

// The slot is shared because a provider can be copied: all copies then use the one handle, which
// stays alive until the last copy is gone, even if the model's own slot lets go of it meanwhile.
EmbedderProvider lazy_embedder_slot(std::function<Result<EmbedderHandle>()> loader) {
  auto slot = std::make_shared<Guarded<EmbedderHandle>>("embedder slot");
  return [slot, loader = std::move(loader)]() -> Result<EmbedderHandle> {
    // Held while the loader runs, so first calls made at the same time load once and the rest wait
    // for that handle.
    auto held = slot->lock();
    if (!held) return fail("embedder slot poisoned");
    if (**held) return **held;
    auto loaded = loader();
    // Only a success is kept. After a failure the slot stays empty and the next call runs the
    // loader again.
    if (loaded) **held = *loaded;
    return loaded;
  };
}

// The provider shares ownership of the state, so it may outlive the caller. Nothing is loaded
// until its first call, which goes by load_embedder and may therefore wait on a download.
EmbedderProvider lazy_embedder_slot(std::shared_ptr<RetrievalState> state, AppHandle app) {
  return lazy_embedder_slot([state = std::move(state), app] { return load_embedder(*state, app); });
}

// ---- vocabularies ----

namespace {
// Published once and never freed: readers hold no lock.
std::atomic<const core_algo::VocabularySet*> g_heard_term_vocabulary{nullptr};

// Reads the whole file in blocks of 65536 bytes, in binary mode so that no byte is changed. An
// empty file gives an empty text, not an error.
Result<std::string> read_text_file(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(fmt::format("could not read {}: {}", path.string(), std::strerror(errno)));
  std::string text;
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  // A read of zero bytes ends the loop both at the end of the file and on an error; only this flag
  // tells them apart. errno is saved next, since fclose may overwrite it.
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) return fail(fmt::format("could not read {}: {}", path.string(), std::strerror(error)));
  return text;
}
}  // namespace

// Any obstacle (no models folder, no pinned hash, a file that does not match it, a failed read)
// gives the default options without an error, so opening the index does not depend on the embedder
// being installed.
local_retrieval::StoreOptions index_store_options(const AppHandle& app) {
  local_retrieval::StoreOptions options;
  const ModelSpec spec = spec_of(app, ModelId::Embedder);
  // The second file of the embedder's entry is its vocabulary, so the order of files in the
  // catalogue matters and the entry must have at least two.
  const ModelFile& vocabulary = spec.files[1];
  auto folder = models_dir(app, spec);
  if (!folder || vocabulary.sha256.empty()) return options;
  const fs::path path = *folder / vocabulary.local_name;
  // The vocabulary is used only when the file on disk matches the catalogue's hash; a partial or
  // different file counts as none.
  if (!file_matches_pin(path, vocabulary.sha256)) return options;
  if (auto text = read_text_file(path)) options.vocabulary = core_algo::CodeVocabulary(std::move(*text));
  return options;
}

void load_heard_term_vocabulary(const fs::path& vocabulary_file) {
  // Once a set is published, later calls return here without reading their file, even if it is
  // another one. The acquire pairs with the release in the exchange below, so a reader that sees
  // the pointer also sees the finished set.
  if (g_heard_term_vocabulary.load(std::memory_order_acquire) != nullptr) return;
  auto text = read_text_file(vocabulary_file);
  // A word list must be text: bytes that are not UTF-8 install nothing.
  if (text && !is_valid_utf8(*text)) text = fail(fmt::format("{} is not UTF-8 text", vocabulary_file.string()));
  if (!text) {
    // Asked first so that the line is not even built when diagnostics are off. The failure ends
    // here and a later call may try again.
    if (diagnostics_enabled()) {
      const std::string line = fmt::format("[LA-02] {}\n", text.error());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return;
  }
  // Owned until it is published: the thread that loses the exchange frees its own set on return,
  // and the winner releases it to the global pointer.
  auto set = std::make_unique<const core_algo::VocabularySet>(core_algo::vocabulary_line_set(*text));
  // The exchange needs a variable for the expected null, because it writes the pointer it found
  // there when it fails.
  const core_algo::VocabularySet* none = nullptr;
  // Another thread's set may have won meanwhile; the first one stays.
  if (g_heard_term_vocabulary.compare_exchange_strong(none, set.get(), std::memory_order_acq_rel)) (void)set.release();
}

void warm_live_pipeline(const fs::path& vocabulary_file) { load_heard_term_vocabulary(vocabulary_file); }

// Null until a vocabulary has been loaded, so callers must check. A pointer once returned stays
// valid for the rest of the run and may be kept.
const core_algo::VocabularySet* heard_term_vocabulary() {
  return g_heard_term_vocabulary.load(std::memory_order_acquire);
}

}  // namespace bv::retrieval
