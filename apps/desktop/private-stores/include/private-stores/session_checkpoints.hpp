#pragma once
// A running live session's record, kept as it grows, so that an end the page
// never reaches (the display gone, the process or its page killed) loses at
// most the last few seconds: one sealed file per session,
// "<root>/<workspace>/<id>.bsc", under the workspace's store key, replaced
// whole at each keep. A private session's record is its summary and items as
// private_session_save takes them; an ordinary one's is its id on the
// account, whose end call is still to be made.
//
// What a record says of its session (its outcome), written as the session
// goes, so that what a later start does with it is read from it:
//   running     the session runs: a later start finds that the program or
//               its window ended while it ran
//   ending      its end began, for its reason ("user", "inactivity", ...,
//               or "page_gone": its page stopped while it ran)
//   saveFailed  a private session ended and its finished save failed; the
//               record holds the whole session
//   endOwed     an ordinary session ended and the account did not take its
//               end, whose reason it keeps
//
// Each record this run keeps is in one state:
//   Held     - the page that keeps it runs; a recovery leaves it alone.
//   Ending   - that page is ending it (and has a private one's finished
//              save still to try); a recovery leaves it alone.
//   Ended    - its private session ended and its finished save failed: the
//              record stays for the next start, a save tried again still
//              replaces it, a keep saying so is taken, and a recovery of this
//              run leaves it alone.
//   Left     - that page is gone (its web process ended), or its ordinary
//              session ended with its end owed: a recovery takes it as it
//              takes a record an earlier run left. One let go while held is
//              made to say so (`settle_let_go`).
//   Removing - finished, but its file could not be removed (a read-only
//              folder): tried again (`remove_owed`), and marked ended beside
//              it for the next start meanwhile.
// The finished save, a drop or the recovery of a private one ends it; a keep
// that comes after the session ended is refused, so a late one never brings
// it back.
//
// A record that outlives its session (any outcome but running) is written
// wherever it can be: where the disk is full, into room the folder holds in
// reserve for it; where the folder cannot take it still, into the fallback
// folder (the user's cache), which a recovery reads beside the records. A
// keep of a running session is not: it fails and says why, and the page keeps
// it again later.
//
// A recovery (the page's, at its start) keeps each private record it finds in
// History as its outcome says: ended unexpectedly (its last keep's time as
// its end) where it ran, ended when its page stopped, or as it ended; and
// gives back the ordinary ones, with how they ended, for their end calls;
// their records stay until dropped. A record whose key is missing or
// another, or that does not open, stays as it is.
//
// Nothing is written while the data folder is gone (deleted or moved): the
// folder is never made again with only a record in it.
//
// A keep is refused while an item of the workspace is sealed under another
// key than the slot's (sealing.hpp): its kept items, as the kept store tells,
// or a record an earlier run left that the key does not open.
//
// Locks: the table, then the private sessions database; the store key is
// asked for (a prompt may wait for the user), and the kept store asked
// whether it holds another key's items, before the table is taken.
// Keeps and recoveries block on the secret store: call them from the
// blocking pool, never from the event loop.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "keychain/originals_key_store.hpp"
#include "kept-conversations/sealed_file.hpp"
#include "private-stores/data_folder.hpp"
#include "private-stores/private_sessions.hpp"
#include "private-stores/sealing.hpp"
#include "records/args.hpp"
#include "records/results.hpp"

namespace bv::private_stores {

inline constexpr std::string_view kCheckpointsFolderName = "live-checkpoints";
inline constexpr std::string_view kCheckpointsLockPoisoned = "live session records lock poisoned";
inline constexpr std::string_view kNoSuchCheckpoint = "no such live session record";
inline constexpr std::string_view kCheckpointHoldsOne =
    "a live session record holds a private session or an account session";
inline constexpr std::string_view kCheckpointTooLarge = "the live session's record is too large to keep as it grows";
// The largest record kept; a session's questions and answers stay far below it.
inline constexpr std::size_t kMaxCheckpointBytes = 8u << 20;
// The records of one workspace a recovery reads at most.
inline constexpr std::size_t kMaxCheckpointsRead = 64;

inline constexpr std::string_view kNotAnOutcome = "not an outcome of a live session's record";
// Where a write failed for want of space, or on a read-only data folder, its
// error text begins with one of these, then ": " and the system's words.
inline constexpr std::string_view kDiskFull = "disk_full";
inline constexpr std::string_view kReadOnly = "read_only";
// The end's reason of a session whose page stopped while it ran.
inline constexpr std::string_view kPageGone = "page_gone";
// The room kept in reserve for records that outlive their session, and the
// free space a disk must have beside it for the room to be taken.
inline constexpr std::uint64_t kReserveBytes = kMaxCheckpointBytes + (256u << 10);
inline constexpr std::uint64_t kReserveRoom = 64u << 20;

// What the page hands over: exactly one of the two, and how the session
// ended so far: "running" (absent), "ending" (its end began, for
// `end_reason`), "saveFailed" (a private session ended and its finished save
// failed) or "endOwed" (an ordinary session ended and the account did not
// take its end, whose reason is `end_reason`).
struct CheckpointRecord {
  std::optional<records::NewPrivateSession> private_session;
  std::optional<std::string> live_session_id;
  std::optional<std::string> outcome = std::nullopt;
  std::optional<std::string> end_reason = std::nullopt;
};

// One session a recovery found unfinished.
using UnfinishedSession = records::UnfinishedLiveSession;

class KeptState;

// Whether a record in the workspace's folder under `root`, other than those
// `skip` names, does not open with `cipher`: sealed under another key (or
// damaged). At most kMaxCheckpointsRead records are read, none larger than a
// keep writes.
bool records_sealed_elsewhere(const std::filesystem::path& root, std::string_view workspace,
                              const kept_conversations::SealCipher& cipher,
                              const std::set<std::string, std::less<>>& skip = {});

// Where else the records go: the fallback folder (empty for none), the data
// folder's own (fallback_records_folder), and the data folder's presence
// (none: always there).
struct CheckpointPlaces {
  std::filesystem::path fallback;
  std::shared_ptr<DataFolderPresence> presence;
};

// The fallback folder of the data folder whose secret-store id is
// `folder_id`, in the user's cache folder `cache`. Data folders that run at
// once share the cache: each reads, removes and wipes only its own records
// there. Empty (no fallback) for an id that is no plain name.
std::filesystem::path fallback_records_folder(const std::filesystem::path& cache, std::string_view folder_id);

class SessionCheckpoints {
 public:
  // `kept`: the kept store whose items a keep also answers to; without it
  // only the records are asked. `places`: where else the records go.
  SessionCheckpoints(std::shared_ptr<keychain::OriginalsKeyStore> keys, std::filesystem::path root,
                     std::shared_ptr<PrivateSessionsDb> sessions, const Clock& clock = system_clock(),
                     std::shared_ptr<KeptState> kept = nullptr, CheckpointPlaces places = {});

  // Seals the record so far over the last one of `id` (a record this run
  // holds), or as a new record without one. Gives its id, or none without a
  // secret store. A running private session's end is taken as now.
  Result<std::optional<std::string>> keep(std::string_view workspace, const std::optional<std::string>& id,
                                          const CheckpointRecord& record);
  // The end of this run's record `id` began, for `reason`: said at once in
  // a small mark beside the fallback folder's records, as the record itself
  // may wait behind a data folder whose drive does not answer. A recovery
  // reads a record that still says it ran as ending so; the mark goes once
  // the record says its end, or goes. Neither the data folder nor the table
  // is touched; nothing is written without a fallback folder.
  Result<void> mark_end(std::string_view workspace, std::string_view id, std::string_view reason);
  // The finished private session replaces its record: saved under the
  // record's id, then the record goes. Without an id, or with one no record
  // of this run has, it is saved under a new id as private_session_save does.
  Result<std::string> finish(const records::NewPrivateSession& session, const std::optional<std::string>& id);
  // The record is not wanted (the session was objected to, or its end call
  // was made); true when there was one.
  Result<bool> drop(std::string_view workspace, std::string_view id);
  // A session deleted: a record of this run under its id goes too.
  Result<void> forget(std::string_view id);
  // The page that keeps this run's records is gone, or a session ended where
  // no page listens: a recovery may take them, and a held one's end is
  // `reason`. No file call: its file is made to say so by settle_let_go.
  void let_go(std::string_view reason = kPageGone);
  // Each record let go while held is made to say how it ended (blocks on the
  // secret store and the disk). One that cannot be written still reads so to
  // a recovery of this run.
  Result<void> settle_let_go();
  // The records whose removal failed are tried again; gives how many are
  // still owed. Blocks on the disk.
  Result<std::size_t> remove_owed();
  bool removals_owed() const { return removing_.load() > 0; }
  // Someone objected and no page answers: this run's records go.
  Result<void> drop_this_run();
  // Whether a record is still to be made: a keep runs now (its store key in
  // hand: the wait for a prompt's answer is not counted), or a private
  // session's record is held or ending and its finished save not tried yet. An
  // ordinary session's record is its id alone, made at its first keep, and
  // a finished save that failed leaves nothing more to make.
  bool keeps_under_way() const { return to_make_.load() > 0 || keeping_.load() > 0; }
  // Takes what the workspace left unfinished, oldest first.
  Result<std::vector<UnfinishedSession>> recover(std::string_view workspace);
  // Every record of every workspace (the removal of local data).
  Result<void> remove_all();
  // What of the workspace can't be opened with its slot's key: the kept
  // items the kept store tells of, and the records an earlier run left that
  // the key does not open (at most kMaxCheckpointsRead read). Then their
  // removal, as the user asks, giving how many went; this run's own records
  // stay. Nothing is counted or removed without a key in the slot.
  Result<SealedElsewhereCount> sealed_elsewhere(std::string_view workspace);
  Result<SealedElsewhereCount> remove_sealed_elsewhere(std::string_view workspace);

  const std::filesystem::path& root() const { return root_; }

 private:
  enum class Stage { Held, Ending, Ended, Left, Removing };
  struct Entry {
    std::string workspace;
    Stage stage = Stage::Held;
    bool private_session = false;
    // Let go while held, its file not yet saying so: the end's reason.
    std::string left_reason{};
  };
  using Table = std::map<std::string, Entry, std::less<>>;
  void count_held(const Table& table);
  // The records of the workspace's folder, other than this run's, that the
  // slot's key does not open: counted, or removed.
  Result<std::uint64_t> other_key_records(std::string_view workspace, bool remove);
  // Why a write under `dir` failed, led by its kind where it has one.
  std::string disk_failure(const std::filesystem::path& dir, std::string error) const;
  bool folder_gone() const;
  // Writes the sealed record where it can be: where it outlives its
  // session, also into the reserve's room or the fallback folder.
  Result<void> write_record(std::string_view workspace, std::string_view id, std::span<const std::uint8_t> sealed,
                            bool outlives);
  // The end mark of the record, read back; none where there is none or it
  // is not one of ours. Removed once the record says its end.
  std::optional<std::string> end_mark(std::string_view workspace, std::string_view id) const;
  void remove_end_mark(std::string_view workspace, std::string_view id) const;
  // Removes every copy of the record; where one stays it is marked ended
  // and owed (Removing). The table's entry goes once none stays.
  Result<void> remove_copies(Table& table, std::string_view workspace, std::string_view id);
  void top_up_reserve();
  bool borrow_reserve(std::size_t bytes);
  void take_back_reserve();

  std::shared_ptr<keychain::OriginalsKeyStore> keys_;
  std::filesystem::path root_;
  std::shared_ptr<PrivateSessionsDb> sessions_;
  const Clock* clock_;
  std::shared_ptr<KeptState> kept_;
  std::filesystem::path fallback_;
  std::shared_ptr<DataFolderPresence> presence_;
  Guarded<Table> table_{"live session records"};
  // Held private records, and the keeps running now; the removals owed.
  std::atomic<int> to_make_{0};
  std::atomic<int> keeping_{0};
  std::atomic<int> removing_{0};
  // The reserve holds all its room (under the table).
  bool reserve_full_ = false;
  // The reason of the last let_go (under the table).
  std::string let_go_reason_{kPageGone};
  // Bumped under the table by let_go, and by drop_this_run and remove_all: a
  // keep that began before one of them and awaited its key meanwhile makes
  // no Held record, and none at all after an objection.
  std::atomic<std::uint64_t> let_go_count_{0};
  std::atomic<std::uint64_t> drop_count_{0};
};

}  // namespace bv::private_stores
