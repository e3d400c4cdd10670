#pragma once
// Keeping kept folders current: the pipeline version that decides when a
// folder is indexed again in full, the catch-up that re-indexes only what
// changed since the recorded content hashes, the launch catch-up over every
// kept folder, and the queue of watched changes between rescans.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "folder-index/watch.hpp"
#include "inference/embedder.hpp"
#include "local-retrieval/indexer/index_runs.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

inline constexpr std::uint32_t PIPELINE_CHUNKER = 11;
inline constexpr std::uint32_t PIPELINE_EXTRACT = 6;
inline constexpr std::uint32_t PIPELINE_OCR = 1;
inline constexpr std::uint32_t PIPELINE_CODE = 1;
inline constexpr std::uint32_t PIPELINE_SECRETS = 1;
inline constexpr std::uint32_t PIPELINE_LANGUAGE = 1;

// "chunker-11+extract-6+ocr-1+code-1+secrets-1+language-1".
std::string indexer_pipeline_version();
std::expected<void, IndexError> indexer_store_pipeline_version(StoreMutex& store, std::string_view source_id,
                                                               std::string_view version);

using SharedEmbedder = std::shared_ptr<const inference::Embedder>;
// Gives the embedding model, loading it when needed, or why it cannot.
using EmbedderProvider = std::function<std::expected<SharedEmbedder, std::string>()>;

// A full index with prune; the run keeps its own share of the model until it
// ends, whatever happens to the caller's.
std::expected<IndexStats, IndexError> indexer_full_reindex_task(StoreMutex& store, SharedEmbedder embedder,
                                                                const RescanSource& row, WalkRules rules,
                                                                const PurgeBound& purge_upto,
                                                                IndexProgressSink& sink, const IndexRunEnv& env = {});

// Walks the folder, removes what vanished and indexes what is new or changed
// against the recorded content hashes. The model is asked for only when
// something needs embedding. An unavailable root fails as a Read error with
// kFolderUnavailableText and changes nothing.
std::expected<IndexStats, IndexError> indexer_catch_up(StoreMutex& store, const EmbedderProvider& embedder,
                                                       std::string_view source_id, const std::filesystem::path& root,
                                                       WalkRules rules, const PurgeBound& purge_upto,
                                                       IndexProgressSink& sink, const IndexRunEnv& env = {});

// A root that is not reachable (see indexer_root_reach) is RootMissing, or
// RootNotAnswering when the look at it did not come back in time.
struct RescanOutcome {
  enum class Kind : std::uint8_t { Reindexed, CaughtUp, RootMissing, Revoked, RootNotAnswering };
  Kind kind = Kind::CaughtUp;
  IndexStats stats;  // Reindexed, CaughtUp
};

std::expected<RescanOutcome, IndexError> indexer_rescan_source(StoreMutex& store, const EmbedderProvider& embedder,
                                                               const RescanSource& row, WalkRules rules,
                                                               const PurgeBound& purge_upto, IndexProgressSink& sink,
                                                               const IndexRunEnv& env = {});

struct CatchUpOutcome {
  enum class Kind : std::uint8_t { Reindexed, CaughtUp, RootMissing, Revoked, AlreadyWatched, Failed, RootNotAnswering };
  std::string source_id;
  Kind kind = Kind::CaughtUp;
  IndexStats stats;                          // Reindexed, CaughtUp
  std::string error;                         // Failed: the error's text
  std::optional<std::string> watcher_error;  // the watcher could not be started
};

// What the launch catch-up asks of the retrieval service.
struct LaunchCatchUpHooks {
  std::function<bool(std::string_view source_id)> is_watched;
  std::function<std::expected<folder_index::FolderWatch, std::string>(const std::filesystem::path& root)>
      start_watcher;
  // The version of the source a running live session pins, if any.
  std::function<std::optional<std::int64_t>(std::string_view source_id)> pinned_version;
  // Registers the watcher and starts the folder's rescan worker.
  std::function<void(std::string source_id, folder_index::FolderWatch watcher)> hand_over;
  // Whether indexing must wait (a live session, a low battery).
  std::function<bool()> should_pause;
};

// Pauses on the caller's predicate, polls every 200 ms, reports nothing.
class LaunchProgressSink final : public SilentProgressSink {
 public:
  LaunchProgressSink(std::function<bool()> should_pause, const MachineProfile& profile)
      : SilentProgressSink(profile), should_pause_(std::move(should_pause)) {}
  bool should_pause() override { return should_pause_ && should_pause_(); }

 private:
  std::function<bool()> should_pause_;
};

// One kept folder as the launch catch-up takes it: AlreadyWatched, its root
// out of reach (RootMissing, RootNotAnswering: no watcher is started), or its
// watcher started and the folder rescanned, the watcher then handed over
// unless the folder was revoked or its root went meanwhile. A store error or
// a poisoned lock is the error; any other failure is Failed.
std::expected<CatchUpOutcome, IndexError> catch_up_kept_folder(StoreMutex& store, const EmbedderProvider& embedder,
                                                               const LaunchCatchUpHooks& hooks,
                                                               const RescanSource& row, IndexProgressSink& sink,
                                                               const IndexRunEnv& env = {});

// Every live kept folder in id order. A store error or a poisoned lock ends
// it; any other failure is that folder's outcome. The model is obtained at
// most once for all folders.
std::expected<std::vector<CatchUpOutcome>, IndexError> launch_folder_catch_up(StoreMutex& store,
                                                                             const EmbedderProvider& embedder,
                                                                             const LaunchCatchUpHooks& hooks,
                                                                             const MachineProfile& profile,
                                                                             const IndexRunEnv& env = {});

// More pending paths than this turn into a whole-folder run.
inline constexpr std::size_t CATCH_UP_MAX_PATHS = 5'000;

// The pending work of one kept folder; only its rescan worker touches it.
struct CatchUpQueue {
  std::set<std::string> pending;
  bool whole_folder = false;
  bool event = false;  // a catch-up is asked for though no path is pending
  std::optional<Instant> first_arrival;
};

struct CatchUpWork {
  enum class Kind : std::uint8_t { WholeFolder, CatchUp, Paths };
  Kind kind = Kind::CatchUp;
  std::vector<std::string> paths;  // Paths, sorted
  Instant first_arrival{};
  bool operator==(const CatchUpWork&) const = default;
};

void catch_up_note_event(CatchUpQueue& queue, Instant now);
// Nothing while hold is true or nothing is pending.
std::optional<CatchUpWork> catch_up_take_due(CatchUpQueue& queue, const std::vector<std::string>& incoming,
                                             bool hold, Instant now);
// Puts taken work back, as when the model could not be loaded.
void catch_up_add_paths(CatchUpQueue& queue, const CatchUpWork& work, Instant arrival);

}  // namespace bv::local_retrieval
