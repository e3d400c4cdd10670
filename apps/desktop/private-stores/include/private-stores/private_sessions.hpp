#pragma once
// The history of private sessions and the practice attempts: one SQLite file
// in the data folder, one connection behind one lock. Every statement binds
// its values; nothing from outside is spliced into SQL.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "records/args.hpp"
#include "records/results.hpp"
#include "steps/practice.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace bv::private_stores {

inline constexpr std::string_view kPrivateSessionsFile = "private-sessions.sqlite3";
inline constexpr std::string_view kPrivateSessionsLockPoisoned = "private sessions lock poisoned";
inline constexpr std::uint32_t kMaxSessionPage = 50;

// The one connection; statements run only while its lock is held.
class PrivateSessionsConnection {
 public:
  PrivateSessionsConnection(sqlite3* db, const Clock& clock) : db_(db), clock_(&clock) {}
  PrivateSessionsConnection(const PrivateSessionsConnection&) = delete;
  PrivateSessionsConnection& operator=(const PrivateSessionsConnection&) = delete;
  ~PrivateSessionsConnection();

  sqlite3* handle() const { return db_; }
  const Clock& clock() const { return *clock_; }
  // Milliseconds since the Unix epoch by the connection's clock; 0 before it.
  std::int64_t now_ms() const;
  // The latest-attempt lookup, prepared on first use and kept.
  Result<sqlite3_stmt*> last_attempt_statement();

 private:
  sqlite3* db_;
  const Clock* clock_;
  sqlite3_stmt* last_attempt_ = nullptr;
};

class PrivateSessionsDb {
 public:
  PrivateSessionsDb(sqlite3* db, const Clock& clock) : conn_("private sessions", db, clock) {}

 private:
  friend Result<Guarded<PrivateSessionsConnection>::Guard> lock_private_sessions(PrivateSessionsDb& db);
  Guarded<PrivateSessionsConnection> conn_;
};

using PrivateSessionsGuard = Guarded<PrivateSessionsConnection>::Guard;

// Opens (creating when missing) the file with its settings and schema.
Result<std::shared_ptr<PrivateSessionsDb>> open_private_sessions_db(const std::filesystem::path& path,
                                                                    const Clock& clock = system_clock());
// The connection's guard, or "private sessions lock poisoned".
Result<PrivateSessionsGuard> lock_private_sessions(PrivateSessionsDb& db);

Result<std::optional<records::PrivateSessionDetail>> get_private_session(PrivateSessionsDb& db, std::string_view id);
// Newest first; before is "<endedAtMs>|<id>" of the last summary of the previous page.
Result<records::PrivateSessionPage> list_private_sessions(PrivateSessionsDb& db,
                                                          const std::optional<std::string>& before,
                                                          std::optional<std::uint32_t> limit);
// All or nothing; gives the new session's id: `id` when given (the id its
// record so far was kept under), else a new one.
Result<std::string> save_private_session(PrivateSessionsDb& db, const records::NewPrivateSession& session,
                                         std::optional<std::string_view> id = std::nullopt);
// How a session kept from its record so far at a later start had ended:
// with the program or its window while it ran, with its page while it ran,
// or as it was ended (its end under way, or its finished save failed).
enum class UnfinishedEnd { Unexpected, PageStopped, AsEnded };
// A session's record so far, kept at a later start under the id it was kept
// as it grew, marked as its end says. All or nothing; false (and nothing
// written) when a session has the id already: it was finished.
Result<bool> keep_unfinished_private_session(PrivateSessionsDb& db, std::string_view id,
                                             const records::NewPrivateSession& session,
                                             UnfinishedEnd end = UnfinishedEnd::Unexpected);
Result<bool> delete_private_session(PrivateSessionsDb& db, std::string_view id);
Result<std::int64_t> delete_all_private_sessions(PrivateSessionsDb& db);
// Deletes what ended (or was practised) more than the given days ago.
Result<std::int64_t> apply_private_session_retention(PrivateSessionsDb& db, std::int64_t days);
// Every session and attempt, then the freed pages leave the file.
Result<void> wipe_private_sessions(PrivateSessionsDb& db);
// With the lock held: every session and its items, then the orphaned asked attempts.
Result<std::int64_t> delete_all_private_session_rows(PrivateSessionsConnection& conn);

// ---- practice attempts (with the lock held unless said otherwise) ----

// The latest attempt of one question, and how many it has in all.
struct LastPracticeAttempt {
  std::optional<double> coverage;  // absent for an attempt without an answer
  bool no_answer = false;
  std::int64_t practised_at_ms = 0;
  std::int64_t attempts = 0;
  bool operator==(const LastPracticeAttempt&) const = default;
};

// Takes the lock itself. The milliseconds it took are added to elapsed on
// success and failure alike; the feedback comes back unchanged.
Result<records::PracticeFeedback> insert_practice_attempt(PrivateSessionsDb& db,
                                                          const records::PracticeQuestionDto& question,
                                                          const records::PracticeFeedback& feedback,
                                                          unsigned __int128& elapsed_ms);
// Ids without any attempt are absent; a repeated id is looked up once.
Result<std::map<std::string, LastPracticeAttempt>> last_practice_attempt(PrivateSessionsConnection& conn,
                                                                         std::span<const std::string> ids);
// The latest attempt of each id, in the ids' order, as the practice list
// steps read it (none where the id was never practised).
Result<std::vector<std::optional<steps::LastAttempt>>> last_attempts_in_order(PrivateSessionsConnection& conn,
                                                                               std::span<const std::string> ids);
// Takes the lock itself: the questions whose latest attempt was answered, lowest coverage first.
Result<std::vector<records::PracticeQuestionStats>> load_practice_weak_spots(PrivateSessionsDb& db,
                                                                           std::optional<std::uint32_t> limit);

// Takes the lock itself: the questions asked in the latest 1,000 history
// groups (least practised first), without those whose latest attempt had no
// answer; total counts them all before the page is cut.
Result<records::PracticeQuestionPage> list_asked_practice_questions(PrivateSessionsDb& db,
                                                                    std::optional<std::uint32_t> offset,
                                                                    std::optional<std::uint32_t> limit);

// Removes the 'asked' attempts whose question no session holds any longer.
Result<std::int64_t> prune_asked_attempts(PrivateSessionsConnection& conn);
Result<std::int64_t> delete_all_practice_attempts(PrivateSessionsConnection& conn);
// The attempts of questions from one indexed source (a kept folder or a synced base).
Result<std::int64_t> delete_source_practice_attempts(PrivateSessionsConnection& conn, std::string_view source_id);

}  // namespace bv::private_stores
