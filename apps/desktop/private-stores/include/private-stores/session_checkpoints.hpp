#pragma once
// A running live session's record, kept as it grows, so that an end the page
// never reaches (the display gone, the process or its page killed) loses at
// most the last few seconds: one sealed file per session,
// "<root>/<workspace>/<id>.bsc", under the workspace's store key, replaced
// whole at each keep. A private session's record is its summary and items as
// private_session_save takes them; an ordinary one's is its id on the
// account, whose end call is still to be made.
//
// Each record this run keeps is in one state:
//   Held  - the page that keeps it runs; a recovery leaves it alone.
//   Ended - its private session ended and its finished save failed: the
//           record stays for the next start, a save tried again still
//           replaces it, a keep saying so is taken, and a recovery of this
//           run leaves it alone.
//   Left  - that page is gone (its web process ended), or its ordinary
//           session ended with its end owed: a recovery takes it as it
//           takes a record an earlier run left.
// The finished save, a drop or the recovery of a private one ends it; a keep
// that comes after the session ended is refused, so a late one never brings
// it back.
//
// A recovery (the page's, at its start) keeps each private record it finds in
// History, as a session that ended unexpectedly (its last keep's time as its
// end) unless its record says its finished save failed, and gives back the
// ordinary ones, with how they ended, for their end calls; their records
// stay until dropped. A record whose key is missing or another, or that does
// not open, stays as it is.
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
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "keychain/originals_key_store.hpp"
#include "kept-conversations/sealed_file.hpp"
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

// What the page hands over: exactly one of the two, and how the session
// ended so far: "running" (absent), "saveFailed" (a private session ended
// and its finished save failed) or "endOwed" (an ordinary session ended and
// the account did not take its end, whose reason is `end_reason`).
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

class SessionCheckpoints {
 public:
  // `kept`: the kept store whose items a keep also answers to; without it
  // only the records are asked.
  SessionCheckpoints(std::shared_ptr<keychain::OriginalsKeyStore> keys, std::filesystem::path root,
                     std::shared_ptr<PrivateSessionsDb> sessions, const Clock& clock = system_clock(),
                     std::shared_ptr<KeptState> kept = nullptr);

  // Seals the record so far over the last one of `id` (a record this run
  // holds), or as a new record without one. Gives its id, or none without a
  // secret store. A running private session's end is taken as now.
  Result<std::optional<std::string>> keep(std::string_view workspace, const std::optional<std::string>& id,
                                          const CheckpointRecord& record);
  // The finished private session replaces its record: saved under the
  // record's id, then the record goes. Without an id, or with one no record
  // of this run has, it is saved under a new id as private_session_save does.
  Result<std::string> finish(const records::NewPrivateSession& session, const std::optional<std::string>& id);
  // The record is not wanted (the session was objected to, or its end call
  // was made); true when there was one.
  Result<bool> drop(std::string_view workspace, std::string_view id);
  // A session deleted: a record of this run under its id goes too.
  Result<void> forget(std::string_view id);
  // The page that keeps this run's records is gone: a recovery may take them.
  void let_go();
  // Someone objected and no page answers: this run's records go.
  Result<void> drop_this_run();
  // Whether a record is still to be made: a keep runs now (its store key in
  // hand: the wait for a prompt's answer is not counted), or a private
  // session's record is held and its finished save not tried yet. An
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
  enum class Stage { Held, Ended, Left };
  struct Entry {
    std::string workspace;
    Stage stage = Stage::Held;
    bool private_session = false;
  };
  using Table = std::map<std::string, Entry, std::less<>>;
  void count_held(const Table& table);
  // The records of the workspace's folder, other than this run's, that the
  // slot's key does not open: counted, or removed.
  Result<std::uint64_t> other_key_records(std::string_view workspace, bool remove);

  std::shared_ptr<keychain::OriginalsKeyStore> keys_;
  std::filesystem::path root_;
  std::shared_ptr<PrivateSessionsDb> sessions_;
  const Clock* clock_;
  std::shared_ptr<KeptState> kept_;
  Guarded<Table> table_{"live session records"};
  // Held private records, and the keeps running now.
  std::atomic<int> to_make_{0};
  std::atomic<int> keeping_{0};
  // Bumped under the table by let_go, and by drop_this_run and remove_all: a
  // keep that began before one of them and awaited its key meanwhile makes
  // no Held record, and none at all after an objection.
  std::atomic<std::uint64_t> let_go_count_{0};
  std::atomic<std::uint64_t> drop_count_{0};
};

}  // namespace bv::private_stores
