#pragma once
// Kept folders: the picks the folder chooser handed out, the estimate before
// keeping, keeping (record, first index, watcher, rescan worker), dropping,
// and the two workers that keep kept folders current: the folder rescan
// worker and the launch catch-up.
//
// Locks: "folder picks lock" alone; "watcher registry lock" before "local
// index lock" (only spawn_folder_rescan holds both); "measured chunk time
// lock" alone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "folder-index/watch.hpp"
#include "local-retrieval/indexer/catch_up.hpp"
#include "local-retrieval/store/index_runs.hpp"
#include "records/results.hpp"
#include "records/writer.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::retrieval {

inline constexpr std::size_t PREVIEW_ROWS = 20;
// The first guesses, until this computer has measured its model or kept a
// folder: a folder of 3,000 one-passage notes keeps in under 20 s on an
// ordinary laptop, and these say about 30 s.
inline constexpr double CHUNK_SECONDS_DEFAULT = 0.008;
inline constexpr double IMAGE_SECONDS_DEFAULT = 0.8;
// A scanned image takes this many times a passage's measured embedding.
inline constexpr double IMAGE_PER_CHUNK_MEASURED = 20;
// What a file costs beyond embedding its passages (reading, extracting,
// chunking, writing).
inline constexpr double FILE_SECONDS_DEFAULT = 0.002;
inline constexpr std::chrono::seconds WATCH_DEBOUNCE{2};
// A kept folder whose root is out of reach at launch is looked at again
// after this, then after twice as long each time up to the last: a disk
// spinning up or a share mounted on first use is back within a minute of
// answering, and a look costs a stat (or nothing, while one is still out).
inline constexpr std::chrono::seconds REACH_RECHECK_FIRST{10};
inline constexpr std::chrono::seconds REACH_RECHECK_MAX{60};

inline constexpr std::string_view kNotPickedText = "choose the folder with the folder picker first";
inline constexpr std::string_view kNotAFolderText = "that is not a folder";
inline constexpr std::string_view kRevokeRefusedText = "Only a folder kept on this computer can be revoked.";

// A folder the user kept while the search model was not on this computer:
// it is kept once the model is here, also after a quit or a sign-out.
struct FolderForLater {
  std::string root_path;  // canonical, as picked
  std::string display_path;
  bool operator==(const FolderForLater&) const = default;
};
// The folders kept for later, oldest first, and why their file could not be
// read, when it could not (then none are held from it).
struct FoldersForLater {
  std::vector<FolderForLater> folders;
  std::optional<std::string> unreadable;
};
inline constexpr std::string_view kFoldersForLaterFileName = "folders-for-later.json";
inline constexpr std::size_t FOLDERS_FOR_LATER_MAX = 16;
inline constexpr std::size_t FOLDERS_FOR_LATER_BYTES_MAX = 256 * 1024;
inline constexpr std::size_t FOLDER_FOR_LATER_PATH_MAX = 4096;
inline constexpr std::string_view kLaterFileDamagedText = "its file is damaged";
// A file that held no folder is set aside under its name and this.
inline constexpr std::string_view kLaterSetAsideSuffix = ".unreadable";
inline constexpr std::string_view kLaterFileUnreadableText = "its file couldn't be read";
inline constexpr std::string_view kLaterFileTooLargeText = "its file is larger than Brisvander writes";
inline constexpr std::string_view kLaterTooManyText = "16 folders already wait for the search model";
inline constexpr std::string_view kLaterNotKeptText = "this computer keeps no folder for later";

// The canonical folder paths the chooser answered during this run, and the
// folders kept for later, which hold over from earlier runs as picks do.
// Locks: "folder picks lock" and "folders for later lock" are never held
// together; the latter is held across its file's reading and writing.
struct FolderPicks {
  FolderPicks() = default;
  explicit FolderPicks(std::filesystem::path later_file) : later_file(std::move(later_file)) {}
  Guarded<std::set<std::filesystem::path>> picks{"folder picks"};
  // Where the folders kept for later are written; none: nothing is kept for later.
  std::optional<std::filesystem::path> later_file;
  // Read from the file on first use.
  Guarded<std::optional<FoldersForLater>> later{"folders for later"};
};

// The desktop's folder chooser (no title, no filters, no start folder).
// `done` is called once, on any thread: the chosen local path, none when the
// user cancelled, or an error text.
using FolderChoice = Result<std::optional<std::string>>;
class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  virtual void ask(std::function<void(FolderChoice)> done) = 0;
};

// Deletes a source's practice attempts from the private sessions database.
using PracticeAttemptsRemover = std::function<Result<void>(std::string_view source_id)>;

// How long after start the launch catch-up of kept folders waits: 30 s. A
// test program may set another before setup runs.
std::chrono::nanoseconds launch_catch_up_delay();
void set_launch_catch_up_delay(std::chrono::nanoseconds delay);

// What the folder workers take from the shell; setup registers one, tests
// register their own with manual clocks and short waits.
struct FolderServices {
  std::function<bool()> on_low_battery;
  // Set once the private sessions database is open; absent, nothing is deleted.
  PracticeAttemptsRemover remove_practice_attempts;
  // Starts the hidden text-recognition reader; absent while there is none.
  std::function<void()> spawn_kept_ocr_reader;
  const Clock* clock = &system_clock();
  Sleeper* sleeper = &system_sleeper();
  local_retrieval::MachineProfile profile = local_retrieval::FLOOR_PROFILE;
  std::chrono::nanoseconds debounce = WATCH_DEBOUNCE;
  std::chrono::nanoseconds receive_wait = std::chrono::seconds(2);
  std::chrono::nanoseconds launch_delay = launch_catch_up_delay();
  // Pauses between embedder loads after a failed one, doubling up to the last.
  std::chrono::nanoseconds load_retry_first = std::chrono::seconds(2);
  std::chrono::nanoseconds load_retry_max = std::chrono::seconds(300);
  // How the workers and keeping get the embedder.
  std::function<Result<EmbedderHandle>(RetrievalState&, const AppHandle&)> embedder_loader =
      [](RetrievalState& state, const AppHandle& app) { return load_embedder(state, app); };
  // The index runs' clock, sleeper and limits.
  local_retrieval::IndexRunEnv run_env{};
};

// The registered services, or the defaults when none are registered.
std::shared_ptr<FolderServices> folder_services(const AppHandle& app);

// Why reading and indexing wait now, as the shell answers: a live session
// runs (the application environment's answer), or the battery is low (the
// folder services'). Either empty: never.
struct WorkHolds {
  std::function<bool()> live_session;
  std::function<bool()> low_battery;
};
WorkHolds work_holds(const AppHandle& app);

// ---- picks ----

// The path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// sha256_hex of the canonical path's text.
std::string folder_source_id(const std::filesystem::path& canonical);

Result<std::string> record_folder_pick(FolderPicks& picks, const std::filesystem::path& path);
Result<std::filesystem::path> require_picked_folder(FolderPicks& picks, std::string_view root_path);
// Waits for the chooser (never on the event loop), then records the choice.
Result<std::optional<std::string>> folder_pick(FolderChooser& chooser, FolderPicks& picks);

// ---- folders kept for later ----

// {"folders":[{"root_path","display_path"}...],"unreadable":text or null}
void write_json(records::JsonWriter& w, const FoldersForLater& r);

// The folders kept for later. A file that is damaged or too large holds none,
// says why in this run, and is set aside; the next change writes it anew.
Result<FoldersForLater> folders_for_later(FolderPicks& picks);
// Keeps a folder picked in this run for later (again: its display path is
// replaced), written atomically before it answers.
Result<FoldersForLater> keep_folder_for_later(FolderPicks& picks, std::string_view root_path,
                                              std::string_view display_path);
// A folder picked in this run, or else one kept for later (then it is
// picked from now on).
Result<std::filesystem::path> require_picked_or_later_folder(FolderPicks& picks, std::string_view root_path);
// Lets go of a folder kept for later; one not held changes nothing.
Result<FoldersForLater> cancel_folder_for_later(FolderPicks& picks, std::string_view root_path);
// Lets go of every folder kept for later, and of a file set aside, as this
// computer's kept folders go.
Result<void> forget_folders_for_later(FolderPicks& picks);

// ---- status pieces ----

// A group of skipped files of an index run, by its issue reason code.
struct IssueGroup {
  std::string reason;
  std::string description;
  std::vector<std::string> files;  // at most 20, ascending
  std::uint64_t count = 0;
  bool operator==(const IssueGroup&) const = default;
};

std::string_view issue_reason_text(std::string_view code);
std::vector<IssueGroup> group_skipped_files(std::span<const local_retrieval::SkippedEntry> skipped);
std::vector<std::string> collect_failed_files(std::span<const local_retrieval::FailedEntry> failed);
// The status record's groups: those whose reason is a walk skip kind.
std::vector<records::SkippedFileGroup> status_skipped_groups(const std::vector<IssueGroup>& groups);

Result<std::pair<std::vector<records::MaskedFile>, std::uint64_t>> masked_files_preview(
    local_retrieval::RetrievalStore& store, std::string_view source_id);

struct OcrQueueStatus {
  std::optional<records::ReadingFiles> reading;
  std::vector<records::HardFile> hard_files;  // the first 20
  std::uint64_t hard_file_count = 0;
};
// The caller holds the local index lock and passes its store.
Result<OcrQueueStatus> ocr_queue_status(local_retrieval::RetrievalStore& store, std::string_view source_id,
                                        const WorkHolds& holds);

// ---- the estimate ----

// How many times longer this computer's recorded first indexes took than
// those speeds say, weighting each run by its size; 1 without a run to go by.
double measured_index_pace(std::span<const local_retrieval::IndexRunTiming> runs, double seconds_per_file,
                           double seconds_per_chunk);

// ---- the commands' bodies ----

Result<records::FolderGrantEstimate> dry_run_folder_grant(const AppHandle& app, RetrievalState& state,
                                                          FolderPicks& picks, std::string_view root_path);

struct FolderGrantCreated {
  records::FolderGrantStatus status;
  std::vector<IssueGroup> skipped_groups;  // every group of the first run
};
// A folder kept for later passes as picked; once kept, it is no longer held
// for later.
Result<FolderGrantCreated> create_folder_grant(const AppHandle& app, std::shared_ptr<RetrievalState> state,
                                               FolderPicks& picks, std::string_view root_path,
                                               std::string_view display_path);

// Stops the worker, revokes in the index, then removes the practice attempts
// (skipped with no remover: services set up without the private sessions
// database, as some tests make them).
Result<void> revoke_folder_grant(RetrievalState& state, const PracticeAttemptsRemover& remove_practice,
                                 std::string_view source_id);
// The same with the registered services' remover.
Result<void> revoke_folder_grant(const AppHandle& app, RetrievalState& state, std::string_view source_id);

// ---- watcher and workers ----

Result<folder_index::FolderWatch> start_folder_watcher(const std::filesystem::path& root,
                                                       std::chrono::nanoseconds debounce = WATCH_DEBOUNCE);

// Starts and registers the folder's rescan worker; an earlier worker of the
// same folder is told to stop, and one revoked meanwhile is stopped again.
Result<void> spawn_folder_rescan(std::shared_ptr<RetrievalState> state, const AppHandle& app, std::string source_id,
                                 std::filesystem::path root, folder_index::FolderWatch watch);

// Registers a folder's worker as spawn_folder_rescan does, in the one place
// both kinds of worker go through.
Result<void> register_folder_worker(RetrievalState& state, const std::string& source_id, const WatcherEntry& entry);

// Starts and registers the worker of a kept folder whose root was out of
// reach (gone, or not answering) at launch: it looks again on a timer with
// backoff (REACH_RECHECK_FIRST to REACH_RECHECK_MAX, on the services'
// clock), keeps the folder's mark current, and once the root answers
// catches the folder up as the launch does and hands over to its watcher
// and rescan worker. It stops as a rescan worker does: on its flag, which a
// revoke, keeping again or the hand-over sets.
Result<void> spawn_folder_wait(std::shared_ptr<RetrievalState> state, const AppHandle& app, std::string source_id,
                               std::filesystem::path root);

// The sleep detector and six-hourly period of one rescan worker.
struct CatchUpClock {
  Instant last_mono{};
  WallTime last_wall{};
  Instant period_start{};
};
enum class CatchUpReason : std::uint8_t { Wake, Periodic };
inline constexpr std::chrono::seconds WAKE_SKEW{60};
inline constexpr std::chrono::seconds PERIODIC_RESCAN{21'600};
CatchUpClock catch_up_clock_start(Instant mono, WallTime wall);
std::optional<CatchUpReason> catch_up_clock_reason(CatchUpClock& clock, Instant mono, WallTime wall);

struct RescanWorker {
  std::shared_ptr<RetrievalState> state;
  AppHandle app;
  std::string source_id;
  std::filesystem::path root;
  folder_index::FolderWatch watch;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<RescanStatus> status;
  // Read when the worker is made, so a clock change after spawning is seen.
  CatchUpClock catch_up_clock{};
};
// The worker's loop on the calling thread; ends on its stop flag or when the
// watcher's channel closes.
void folder_rescan_worker(RescanWorker worker);

// One pass over every kept folder at start-up, after the launch delay.
void launch_catch_up_worker(const AppHandle& app, std::shared_ptr<RetrievalState> state);
// Looks at every kept folder's root and the drives the index recorded below
// it, all at once with env's bound, so that each one missing, away or not
// answering now is out of searches from the first.
void mark_launch_reach(RetrievalState& state, const local_retrieval::IndexRunEnv& env);
// Starts it on the thread "kept-folder-resume", which first marks the
// folders out of reach; the searches and the folders' list wait for that
// (state.launch_look), the caller does not. Throws std::system_error when no
// thread can be made.
std::thread spawn_launch_catch_up(const AppHandle& app, std::shared_ptr<RetrievalState> state);

}  // namespace bv::retrieval
