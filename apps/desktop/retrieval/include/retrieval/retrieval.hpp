#pragma once
// The application's one retrieval object, RetrievalState: the local index
// behind its lock, the resident dense cache, five on-device model slots that
// load on first use and unload when idle, two score caches, the live-session
// pin, the session folders and files and the registry of folder workers.
//
// Locks where they nest: "watcher registry lock" before "local index lock";
// "local index lock" before "session pin lock" and "session folders lock";
// "session folders lock" before the reranker slot and the rerank score cache.
// The operations here take one lock at a time. A poisoned lock of the state
// answers "<name> lock poisoned" ("session pin lock poisoned"); a poisoned
// model slot panics with "idle-unload cache mutex poisoned".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "core-algo/policy/live/heard_terms.hpp"
#include "egress/ledger_writer.hpp"
#include "inference/embedder.hpp"
#include "inference/pair_model.hpp"
#include "inference/reranking.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/idle_cache/idle_cache.hpp"
#include "local-retrieval/probe/probe.hpp"
#include "local-retrieval/search/hits.hpp"
#include "local-retrieval/search/shaping.hpp"
#include "local-retrieval/session_docs/sections.hpp"
#include "local-retrieval/store/store.hpp"
#include "retrieval/app_environment.hpp"

namespace bv::retrieval {

using local_retrieval::IdleCache;
using local_retrieval::LoadStats;
using local_retrieval::ScoreCache;

using EmbedderHandle = IdleCache<inference::Embedder>::Handle;
using CrossEncoderHandle = IdleCache<inference::CrossEncoder>::Handle;
using PairModelHandle = IdleCache<inference::PairModel>::Handle;

// A running folder worker's progress, written by the worker field by field
// without a lock and read by the folder list.
struct RescanStatus {
  std::atomic<std::uint64_t> pending_files{0};
  std::atomic<bool> whole_folder{false};
  std::atomic<std::uint8_t> held_for{0};  // 0 none, 1 a live session, 2 a low battery
};

// Shared between the registry and the folder's worker.
struct WatcherEntry {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<RescanStatus> status;
};
using WatcherRegistry = std::map<std::string, WatcherEntry, std::less<>>;

// The text of a store error as the front end sees it: the database's own.
std::string store_error_text(const local_retrieval::DbError& error);

// Locks a part of the state; a poisoned lock answers "<name> lock poisoned".
template <typename T>
std::expected<typename Guarded<T>::Guard, std::string> lock_part(Guarded<T>& part) {
  auto guard = part.lock();
  if (!guard) return std::unexpected(part.name() + " lock poisoned");
  return guard;
}

// The launch's first look at the kept folders' roots and the drives the
// index recorded below them. Start-up only begins it; the searches and the
// folders' cards wait for its end (within its bound) so a folder or a drive
// missing since the last run is out of them from the first, while the
// window's loop is never held by a root that hangs.
class LaunchLook {
 public:
  // Every waiter waits until `bound` from now at most, the same deadline for
  // all, so a look that overruns it holds no later caller.
  void begin(std::chrono::nanoseconds bound);
  void end();
  // At once when no look began, it ended or its deadline passed.
  void wait();
  // Called by a waiter as it starts to wait (tests).
  void set_wait_hook(std::function<void()> hook);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool out_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  std::function<void()> wait_hook_;
};

struct RetrievalState {
  // Every slot empty with its last use now, the caches empty, no pin.
  explicit RetrievalState(local_retrieval::RetrievalStore store, const Clock& clock = system_clock(),
                          local_retrieval::DenseCacheOptions dense = {});
  RetrievalState(const RetrievalState&) = delete;
  RetrievalState& operator=(const RetrievalState&) = delete;

  Guarded<local_retrieval::RetrievalStore> local_index;  // "local index lock"
  IdleCache<inference::Embedder> embedder;
  IdleCache<inference::CrossEncoder> reranker;
  IdleCache<inference::CrossEncoder> answer_check;
  IdleCache<inference::PairModel> repeat_check;
  std::shared_ptr<IdleCache<inference::PairModel>> multilingual;
  Guarded<WatcherRegistry> watcher_registry;                       // "watcher registry lock"
  Guarded<local_retrieval::Pins> session_pin;                      // "session pin lock"; absent outside a session
  Guarded<local_retrieval::RecentFolders> session_folders;         // "session folders lock"
  Guarded<std::shared_ptr<const local_retrieval::SessionDocs>> session_files;  // "session files lock"
  local_retrieval::DenseCache dense_cache;
  Guarded<ScoreCache> rerank_scores;        // "score cache lock", 64 entries
  Guarded<ScoreCache> answer_check_scores;  // "score cache lock", 2048 entries
  Guarded<std::optional<double>> measured_chunk_seconds;  // "measured chunk time lock"
  std::atomic<bool> models_shed{false};  // set while the optional models are shed for low memory
  // "front-end egress rows lock": the ids of the last outbound rows the page
  // recorded itself and has not marked, oldest first, the only rows its mark
  // may touch. Taken before the local index lock, never after it.
  Guarded<std::deque<std::int64_t>> front_end_egress_rows;
  LaunchLook launch_look;
  // The folders kept when the program started, from the launch catch-up's
  // first look until it has looked at every one: one of them it has not
  // handed to a worker yet was not looked at since the start. A folder kept
  // since is not among them.
  Guarded<std::set<std::string, std::less<>>> launch_unseen;
  // The sessions opened so far; under the session pin lock.
  std::uint64_t live_sessions_opened = 0;

  // ---- the live-session pin and local data maintenance ----

  // Pins every live source's current version (synced bases included),
  // replacing a pin left by a session that never ended, and drops the
  // session folders and files of an earlier session.
  Result<void> begin_live_session();
  // Drops the pin, session folders and files; only when a pin was set,
  // deletes the soft-removed chunks and bumps the sources that had some.
  Result<void> end_live_session();
  // The same in two steps each, for a caller that must not wait on the
  // index (which indexing holds across its writes, on a disk that may not
  // answer). The first is memory only: the session's pin taken, holding no
  // version yet, and its files dropped; or the pin and the files dropped,
  // and whether a pin was held. The second reads or writes the index: the
  // versions that session's pin holds, taken only while that same session
  // runs; or the purge after a pin. Both drop the session folders.
  Result<std::uint64_t> open_live_session();
  Result<void> pin_live_versions(std::uint64_t session);
  Result<bool> close_live_session();
  Result<void> purge_after_live_session(bool was_pinned);
  std::optional<std::int64_t> pinned_version(std::string_view source_id);
  Result<void> clear_session_folders();
  // Replaces the held session documents, or drops them for none; readers
  // holding the previous documents keep them until they let go.
  Result<void> set_session_files(std::optional<local_retrieval::SessionDocs> documents);
  // Stops every folder worker, drops the pin, the dense cache and both score
  // caches (a poisoned cache is skipped), then empties the store but for the
  // listed tables. A step that fails returns at once; earlier steps stay done.
  Result<void> wipe_local_index(std::span<const std::string> keep_tables);
  // One egress ledger row; the category is "content", "account", "model" or
  // "encrypted", else "unknown egress category: <name>". Byte counts beyond
  // the largest signed 64-bit value are stored as that value. The row's id.
  Result<std::int64_t> record_egress(std::string_view destination, std::string_view direction,
                                     std::uint64_t byte_count, std::string_view purpose, std::string_view category);
  // The same with the count stored as given, negative ones included: the
  // transfers the front end reports itself.
  Result<std::int64_t> record_egress_as_given(std::string_view destination, std::string_view direction,
                                              std::int64_t byte_count, std::string_view purpose,
                                              std::string_view category);
  // Marks the outbound row `id` as never sent, for the reason given.
  Result<void> mark_egress_not_sent(std::int64_t id, egress::NotSent why);
  // Forgets every synced knowledge base and empties their staging; the
  // dense cache is cleared only when that succeeded. The number forgotten.
  Result<std::uint64_t> forget_synced_bundles();
  // The ids of the live synced bases, sorted.
  Result<std::vector<std::string>> synced_bundle_ids();

  // Loads the installed reranker, answer check and repeat check ahead of a
  // live session (prewarm: the first two only); never downloads, nothing
  // while shed, a failure is one "[RT-02]" diagnostics line.
  void warm_up_models(const AppHandle& app);
  void prewarm_cross_encoders(const AppHandle& app);
};

// The egress ledger writer's store: each row through record_egress, each
// mark of a request that never left through mark_egress_not_sent.
egress::EgressRowStore egress_ledger_store(std::shared_ptr<RetrievalState> state);

// ---- model slots ----

// "the <name> is not on this computer yet".
std::string model_not_installed_text(std::string_view name);

// Loads through the catalogue's pinned files (ensure_model_files, which
// downloads what is missing, or installed_model_files, which never does).
// Load errors come back as their display text.
Result<EmbedderHandle> load_embedder(RetrievalState& state, const AppHandle& app);
Result<CrossEncoderHandle> load_reranker(RetrievalState& state, const AppHandle& app);
Result<CrossEncoderHandle> load_answer_check(RetrievalState& state, const AppHandle& app);
// The embedder from files already on this computer, for a caller that must
// not wait on a download (a live start): "the embedder is not on this
// computer yet" when they are not.
Result<EmbedderHandle> load_installed_embedder(RetrievalState& state, const AppHandle& app);
Result<CrossEncoderHandle> load_installed_reranker(RetrievalState& state, const AppHandle& app);
Result<CrossEncoderHandle> load_installed_answer_check(RetrievalState& state, const AppHandle& app);
Result<PairModelHandle> load_repeat_check(RetrievalState& state, const AppHandle& app);
// For a caller that goes on without the model and never waits on its
// download (a search, a live answer, a practice check): the one on this
// computer; when it is not here yet its download is asked for beside the
// caller (models_download_beside) and embedder_here answers none, the others
// "the <name> is not on this computer yet". A model that is here and fails
// to load answers its load error.
Result<std::optional<EmbedderHandle>> embedder_here(RetrievalState& state, const AppHandle& app);
Result<EmbedderHandle> embedder_here_or_missing(RetrievalState& state, const AppHandle& app);
Result<CrossEncoderHandle> reranker_here(RetrievalState& state, const AppHandle& app);
Result<CrossEncoderHandle> answer_check_here(RetrievalState& state, const AppHandle& app);
Result<PairModelHandle> load_multilingual(RetrievalState& state, const AppHandle& app);

// The reranker and answer check from files already on this computer.
Result<inference::CrossEncoder> installed_reranker(const AppHandle& app);
Result<inference::CrossEncoder> installed_answer_check(const AppHandle& app);
// The answer check with the folder of the model file for its derived copy.
Result<inference::CrossEncoder> load_answer_check_model(const std::filesystem::path& model_file,
                                                        const std::filesystem::path& tokenizer_file);

bool evict_idle_embedder(IdleCache<inference::Embedder>& slot, std::chrono::nanoseconds idle);
bool evict_idle_cross_encoder(IdleCache<inference::CrossEncoder>& slot, std::chrono::nanoseconds idle);
bool evict_idle_pair_model(IdleCache<inference::PairModel>& slot, std::chrono::nanoseconds idle);
LoadStats take_embedder_load_stats(IdleCache<inference::Embedder>& slot);
LoadStats take_cross_encoder_load_stats(IdleCache<inference::CrossEncoder>& slot);
bool embedder_is_loaded(IdleCache<inference::Embedder>& slot);
bool cross_encoder_is_loaded(IdleCache<inference::CrossEncoder>& slot);

// The embedder getter of one launch catch-up: remembers the handle of the
// first successful load; a failed load is returned unchanged and tried again
// on the next call. A poisoned slot answers "embedder slot poisoned".
using EmbedderProvider = std::function<Result<EmbedderHandle>()>;
EmbedderProvider lazy_embedder_slot(std::function<Result<EmbedderHandle>()> loader);
EmbedderProvider lazy_embedder_slot(std::shared_ptr<RetrievalState> state, AppHandle app);

// The local index's options: the embedder's vocabulary file, when it is on
// this computer and matches its pin, is the dictionary of the code
// readability counts (read without hashing the model file).
local_retrieval::StoreOptions index_store_options(const AppHandle& app);

// ---- the heard-term vocabulary ----

// Once per process: reads the vocabulary file and installs its plain-word
// lines as the heard-term vocabulary; the first installed set stays. A read
// failure writes "[LA-02] <error>" (diagnostics on) and installs nothing, so
// the next call tries again.
void load_heard_term_vocabulary(const std::filesystem::path& vocabulary_file);
// What the embedder load runs before the model itself.
void warm_live_pipeline(const std::filesystem::path& vocabulary_file);
// The installed vocabulary, or null before the first successful load.
const core_algo::VocabularySet* heard_term_vocabulary();

// ---- idle unload ----

inline constexpr std::chrono::seconds IDLE_UNLOAD_PERIOD{10};

// 30 s when memory is low now; 60 s on a machine low on memory, with fewer
// than 8 processors or less than 16 GiB; else 300 s.
std::chrono::seconds idle_unload_limit(const local_retrieval::MemoryProbe& memory_now,
                                       const local_retrieval::MachineProfile& profile);

// One pass: nothing while a live session runs (none); otherwise evicts the
// embedder, reranker, answer check, repeat check and multilingual slots, in
// that order, then drops the dense cache, each when idle for the limit.
std::optional<std::chrono::seconds> idle_unload_pass(RetrievalState& state, bool live_session,
                                                     const local_retrieval::MemoryProbe& memory_now,
                                                     const local_retrieval::MachineProfile& profile);

struct IdleUnloadInputs {
  std::function<bool()> live_session_runs;  // the shell's answer; empty: never
  std::function<local_retrieval::MemoryProbe()> probe_memory = [] { return local_retrieval::probe_memory(); };
  local_retrieval::MachineProfile profile;
};

// The idle-unload loop: a pass every 10 s, for ever. Runs on the calling thread.
[[noreturn]] void dense_cache_idle_unload(RetrievalState& state, const IdleUnloadInputs& inputs, Sleeper& sleeper);
// Starts the loop on an unnamed thread inside the panic boundary (a panic
// ends the thread, not the process). Throws std::system_error when no thread
// can be made.
std::thread spawn_idle_unload(std::shared_ptr<RetrievalState> state, IdleUnloadInputs inputs,
                              Sleeper& sleeper = system_sleeper());

}  // namespace bv::retrieval
