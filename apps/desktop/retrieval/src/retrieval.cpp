// The retrieval state: construction, the live-session pin, the wipe of the
// local index and the egress ledger rows.
#include "retrieval/retrieval.hpp"

#include <limits>

#include <fmt/format.h>

#include "egress/ledger.hpp"
#include "local-retrieval/store/bundles.hpp"
#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"

namespace bv::retrieval {

namespace lr = local_retrieval;

std::string store_error_text(const lr::DbError& error) { return error.message; }

RetrievalState::RetrievalState(lr::RetrievalStore store, const Clock& clock, lr::DenseCacheOptions dense)
    : local_index("local index", std::move(store)),
      embedder(clock),
      reranker(clock),
      answer_check(clock),
      repeat_check(clock),
      multilingual(std::make_shared<IdleCache<inference::PairModel>>(clock)),
      watcher_registry("watcher registry"),
      session_pin("session pin"),
      session_folders("session folders"),
      session_files("session files"),
      dense_cache(clock, dense),
      rerank_scores("score cache", lr::RERANK_SCORES_CAPACITY),
      answer_check_scores("score cache", lr::ANSWER_CHECK_SCORES_CAPACITY),
      measured_chunk_seconds("measured chunk time"),
      front_end_egress_rows("front-end egress rows"),
      launch_unseen("launch unseen folders") {}

Result<void> RetrievalState::begin_live_session() {
  auto session = open_live_session();
  if (!session) return fail(session.error());
  return pin_live_versions(*session);
}

Result<void> RetrievalState::end_live_session() {
  auto pinned = close_live_session();
  if (!pinned) return fail(pinned.error());
  return purge_after_live_session(*pinned);
}

Result<std::uint64_t> RetrievalState::open_live_session() {
  std::uint64_t session = 0;
  {
    auto pin = lock_part(session_pin);
    if (!pin) return fail(pin.error());
    session = ++live_sessions_opened;
    **pin = lr::SourcePins{};
  }
  if (auto dropped = set_session_files(std::nullopt); !dropped) return fail(dropped.error());
  return session;
}

Result<void> RetrievalState::pin_live_versions(std::uint64_t session) {
  lr::SourcePins versions;
  {
    auto index = lock_part(local_index);
    if (!index) return fail(index.error());
    auto live = lr::store_live_source_versions(**index);
    if (!live) return fail(store_error_text(live.error()));
    versions.insert(live->begin(), live->end());
  }
  {
    auto pin = lock_part(session_pin);
    if (!pin) return fail(pin.error());
    // Ended, or followed by another, while the index was read: not this one's.
    if (live_sessions_opened == session && (*pin)->has_value()) **pin = std::move(versions);
  }
  return clear_session_folders();
}

Result<bool> RetrievalState::close_live_session() {
  bool had_pin = false;
  {
    auto pin = lock_part(session_pin);
    if (!pin) return fail(pin.error());
    had_pin = (*pin)->has_value();
    (*pin)->reset();
  }
  if (auto dropped = set_session_files(std::nullopt); !dropped) return fail(dropped.error());
  return had_pin;
}

Result<void> RetrievalState::purge_after_live_session(bool was_pinned) {
  if (auto cleared = clear_session_folders(); !cleared) return cleared;
  if (!was_pinned) return {};
  auto index = lock_part(local_index);
  if (!index) return fail(index.error());
  if (auto purged = lr::store_purge_removed_chunks(**index); !purged) return fail(store_error_text(purged.error()));
  return {};
}

std::optional<std::int64_t> RetrievalState::pinned_version(std::string_view source_id) {
  auto pin = session_pin.lock();
  if (!pin || !(*pin)->has_value()) return std::nullopt;
  const lr::SourcePins& versions = ***pin;
  auto it = versions.find(source_id);
  if (it == versions.end()) return std::nullopt;
  return it->second;
}

Result<void> RetrievalState::clear_session_folders() {
  auto folders = lock_part(session_folders);
  if (!folders) return fail(folders.error());
  (*folders)->entries.clear();
  return {};
}

Result<void> RetrievalState::set_session_files(std::optional<lr::SessionDocs> documents) {
  auto files = lock_part(session_files);
  if (!files) return fail(files.error());
  **files = documents ? std::make_shared<const lr::SessionDocs>(std::move(*documents)) : nullptr;
  return {};
}

Result<void> RetrievalState::wipe_local_index(std::span<const std::string> keep_tables) {
  {
    auto registry = lock_part(watcher_registry);
    if (!registry) return fail(registry.error());
    WatcherRegistry taken = std::exchange(**registry, {});
    for (auto& [source_id, entry] : taken)
      if (entry.stop) entry.stop->store(true);
  }
  {
    auto pin = lock_part(session_pin);
    if (!pin) return fail(pin.error());
    (*pin)->reset();
  }
  lr::QuantIndex::clear(dense_cache);
  for (Guarded<ScoreCache>* cache : {&rerank_scores, &answer_check_scores})
    if (auto held = cache->lock()) (*held)->clear();
  auto index = lock_part(local_index);
  if (!index) return fail(index.error());
  const std::vector<std::string> keep(keep_tables.begin(), keep_tables.end());
  if (auto wiped = lr::store_wipe_all(**index, keep); !wiped) return fail(store_error_text(wiped.error()));
  return {};
}

Result<std::int64_t> RetrievalState::record_egress(std::string_view destination, std::string_view direction,
                                                   std::uint64_t byte_count, std::string_view purpose,
                                                   std::string_view category) {
  // The ledger column is signed; a larger count would read back negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return record_egress_as_given(destination, direction, static_cast<std::int64_t>(std::min(byte_count, kMax)), purpose,
                                category);
}

Result<std::int64_t> RetrievalState::record_egress_as_given(std::string_view destination, std::string_view direction,
                                                            std::int64_t stored_count, std::string_view purpose,
                                                            std::string_view category) {
  if (!egress::egress_category_from_name(category)) return fail(fmt::format("unknown egress category: {}", category));
  auto index = lock_part(local_index);
  if (!index) return fail(index.error());
  auto stored = lr::store_record_egress(**index, destination, direction, stored_count, purpose, category);
  if (!stored) return fail(store_error_text(stored.error()));
  return *stored;
}

Result<void> RetrievalState::mark_egress_not_sent(std::int64_t id, egress::NotSent why) {
  auto index = lock_part(local_index);
  if (!index) return fail(index.error());
  if (auto marked = lr::store_mark_egress_not_sent(**index, id, static_cast<std::int64_t>(why)); !marked)
    return fail(store_error_text(marked.error()));
  return {};
}

Result<std::uint64_t> RetrievalState::forget_synced_bundles() {
  std::uint64_t forgotten = 0;
  {
    auto index = lock_part(local_index);
    if (!index) return fail(index.error());
    auto done = lr::store_forget_all_bundles(**index);
    if (!done) return fail(store_error_text(done.error()));
    forgotten = *done;
  }
  lr::QuantIndex::clear(dense_cache);
  return forgotten;
}

Result<std::vector<std::string>> RetrievalState::synced_bundle_ids() {
  auto index = lock_part(local_index);
  if (!index) return fail(index.error());
  auto ids = lr::store_bundle_source_ids(**index);
  if (!ids) return fail(store_error_text(ids.error()));
  return std::move(*ids);
}

egress::EgressRowStore egress_ledger_store(std::shared_ptr<RetrievalState> state) {
  return [state = std::move(state)](const egress::EgressRow& row) -> Result<std::int64_t> {
    const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(row.byte_count, 0));
    if (row.marks != 0) {
      if (auto marked = state->mark_egress_not_sent(row.marks, row.not_sent); !marked) return fail(marked.error());
      return row.marks;
    }
    return state->record_egress(row.destination, row.direction, count, row.purpose, row.category);
  };
}

}  // namespace bv::retrieval
