// The application's one passage search: embed, search the local index as of
// the session's pins, widen and rerank code-looking results, blend in the
// session documents, then read neighbours and grants into passages.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/utf8.hpp"
#include "local-retrieval/indexer/index_runs.hpp"
#include "local-retrieval/kept_file/kept_file.hpp"
#include "local-retrieval/search/classifiers.hpp"
#include "local-retrieval/search/hybrid.hpp"
#include "local-retrieval/session_docs/search.hpp"
#include "local-retrieval/store/sources.hpp"
#include "folder_try.hpp"
#include "passages_internal.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/folder_status.hpp"
#include "retrieval/passages.hpp"
#include "steps/retrieval.hpp"

namespace bv::retrieval {

namespace fs = std::filesystem;
namespace lr = local_retrieval;

namespace {

constexpr std::size_t kWidenedHits = 20;
constexpr std::size_t kRecentFolderHits = 400;

using IndexGuard = Guarded<lr::RetrievalStore>::Guard;

std::vector<std::string> texts_of(const std::vector<lr::SearchHit>& hits) {
  std::vector<std::string> texts;
  texts.reserve(hits.size());
  for (const auto& hit : hits) texts.push_back(hit.text);
  return texts;
}

// The widened search, reranked and reshaped. Takes over the index lock and
// lets it go before reranking; the session folders stay held through the
// rerank and the recent-folder update. The first search's arms stand for the
// wider searches: the index lock has been held since, and the arms do not
// depend on the number of hits.
Result<std::vector<lr::SearchHit>> widened_hits(RetrievalState& state, const AppHandle& app,
                                                std::optional<IndexGuard>& index, const lr::SearchArms& arms,
                                                std::string_view query, std::size_t k, const lr::Pins& pins) {
  const std::size_t k2 = std::max(k, kWidenedHits);
  std::vector<lr::SearchHit> hits = lr::search_arms_hits(arms, k2);
  auto folders = lock_part(state.session_folders);
  if (!folders) return fail(folders.error());
  const bool pinned = pins.has_value();
  if (pinned && !(*folders)->entries.empty()) {
    const auto extra = lr::search_arms_hits(arms, kRecentFolderHits);
    hits = lr::search_merge_extra_hits(std::move(hits), extra, (*folders)->entries);
  }
  index.reset();
  // Only installed files: a download here would stall every widened search
  // waiting on the session folders. Any failure leaves the search order.
  Result<CrossEncoderHandle> reranker = fail(std::string(kRerankerShedText));
  if (!state.models_shed.load()) reranker = load_installed_reranker(state, app);
  auto scores = detail::rerank_with(state, std::move(reranker), query, texts_of(hits), true);
  const std::vector<double> order = scores ? std::move(*scores) : std::vector<double>{};
  auto shaped = lr::search_demote_test_paths(lr::search_attach_scores(std::move(hits), order, k2), query);
  if (pinned) (*folders)->touch_top_hit(shaped);
  return steps::take_search_hits(std::move(shaped), k);
}

// The looks a search's passages of folders not yet looked at since the start
// ask for, one per file, with the passage each stands for.
Result<std::pair<std::vector<lr::KeptFileAsk>, std::vector<std::size_t>>> unconfirmed_files(
    lr::RetrievalStore& store, const std::vector<records::PassageHit>& passages,
    const std::set<std::string, std::less<>>& unseen) {
  std::map<std::string, std::optional<std::pair<fs::path, std::optional<lr::RecordedRoot>>>, std::less<>> roots;
  std::pair<std::vector<lr::KeptFileAsk>, std::vector<std::size_t>> out;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    const records::PassageHit& p = passages[i];
    if (p.origin != "local_folder" || !unseen.contains(p.source_id)) continue;
    auto at = roots.find(p.source_id);
    if (at == roots.end()) {
      auto root = lr::store_folder_root(store, p.source_id);
      if (!root) return fail(store_error_text(root.error()));
      std::optional<std::pair<fs::path, std::optional<lr::RecordedRoot>>> entry;
      if (*root) {
        auto recorded = lr::store_recorded_root(store, p.source_id);
        if (!recorded) return fail(store_error_text(recorded.error()));
        entry.emplace(fs::path(**root), std::move(*recorded));
      }
      at = roots.emplace(p.source_id, std::move(entry)).first;
    }
    if (!at->second) continue;
    const auto& [root, recorded] = *at->second;
    const std::string drive = lr::indexer_file_drive(recorded, p.relative_path);
    out.first.push_back({root, p.relative_path, drive.empty() ? root : root / drive});
    out.second.push_back(i);
  }
  return out;
}

}  // namespace

Result<std::vector<records::PassageHit>> retrieve_passages(RetrievalState& state, const AppHandle& app,
                                                           std::string_view query, std::uint32_t k,
                                                           bool allow_code_widening) {
  // Without the embedder on this computer the keyword arms answer alone, at
  // once, while it downloads beside the search.
  inference::Embedding vector;
  {
    auto embedder = embedder_here(state, app);
    if (!embedder) return fail(embedder.error());
    if (*embedder) {
      auto embedded = (**embedder)->embed(query);
      if (!embedded) return fail(embedded.error().text());
      vector = std::move(*embedded);
    }
  }
  return retrieve_passages_for_vector(state, app, query, vector, k, allow_code_widening);
}

Result<std::vector<records::PassageHit>> retrieve_passages_for_vector(RetrievalState& state, const AppHandle& app,
                                                                      std::string_view query,
                                                                      std::span<const float> vector, std::uint32_t k32,
                                                                      bool allow_code_widening) {
  const std::size_t k = k32;
  // A folder missing since the last run is out of the first search.
  state.launch_look.wait();
  lr::Pins pins;
  steps::GrantMap grants;
  std::vector<lr::SearchHit> hits;
  {
    std::optional<IndexGuard> index;
    {
      auto locked = lock_part(state.local_index);
      if (!locked) return fail(locked.error());
      index.emplace(std::move(*locked));
    }
    {
      auto pin = lock_part(state.session_pin);
      if (!pin) return fail(pin.error());
      pins = **pin;
    }
    auto read_grants = lr::store_cloud_read_grants(**index);
    if (!read_grants) return fail(store_error_text(read_grants.error()));
    grants = std::move(*read_grants);
    auto arms = lr::search_arms(**index, &state.dense_cache, query, vector, pins);
    if (!arms) return fail(store_error_text(arms.error()));
    hits = lr::search_arms_hits(*arms, k);
    if (allow_code_widening && lr::hits_suggest_code_query(query, hits)) {
      auto widened = widened_hits(state, app, index, *arms, query, k, pins);
      if (!widened) return fail(widened.error());
      hits = std::move(*widened);
    }
  }

  std::shared_ptr<const lr::SessionDocs> documents;
  if (pins.has_value()) {
    // A poisoned lock reads as no documents.
    if (auto held = state.session_files.lock()) documents = **held;
    if (documents && documents->size() > 0) {
      auto session_hits = lr::session_docs_search(*documents, query, vector, k);
      hits = lr::session_docs_merge_hits(std::move(hits), std::move(session_hits), k);
    }
  }

  // Taken before the index, as the folder list takes them.
  BV_TRY_ASSIGN(auto unseen, folders_not_looked_at_since_start(state));
  std::vector<records::PassageHit> passages;
  std::vector<lr::KeptFileAsk> asks;
  std::vector<std::size_t> asked;  // the passage of each ask
  {
    auto index = lock_part(state.local_index);
    if (!index) return fail(index.error());
    passages = steps::collect_passage_hits(std::move(hits), **index, grants, documents.get(), pins);
    if (!unseen.empty()) {
      BV_TRY_ASSIGN(auto looks, unconfirmed_files(**index, passages, unseen));
      asks = std::move(looks.first);
      asked = std::move(looks.second);
    }
  }
  if (asks.empty()) return passages;
  // Not yet looked at since the start: a file deleted while the program was
  // closed is not shown as found, and a drive that does not answer costs
  // the search one bound, not a hang.
  const auto found = lr::kept_files_present_within(asks, folder_services(app)->run_env.root_check_timeout);
  std::vector<bool> drop(passages.size(), false);
  for (std::size_t i = 0; i < asks.size(); ++i)
    if (found[i] != lr::KeptFilePresence::Present) drop[asked[i]] = true;
  std::vector<records::PassageHit> kept;
  kept.reserve(passages.size());
  for (std::size_t i = 0; i < passages.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(passages[i]));
  return kept;
}

Result<void> check_search_query(std::string_view query) {
  if (query.size() <= kMaxSearchQueryChars) return {};
  // A character takes at most four bytes.
  if (query.size() > 4 * kMaxSearchQueryChars) return fail(std::string(kQueryTooLongText));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < query.size(); i += utf8_step(query, i).len)
    if (++chars > kMaxSearchQueryChars) return fail(std::string(kQueryTooLongText));
  return {};
}

Result<std::vector<records::PassageHit>> search_local_retrieval(const AppHandle& app, RetrievalState& state,
                                                                std::string_view query, std::uint32_t top_k) {
  if (auto ok = check_search_query(query); !ok) return fail(ok.error());
  return retrieve_passages(state, app, query, top_k, true);
}

}  // namespace bv::retrieval
