/*
 * Keeps practice sessions and practice attempts in one SQLite database, and lists, expires and
 * deletes them. open_private_sessions_db creates or extends the tables before handing out the
 * shared value. Functions given that value lock its connection through lock_private_sessions;
 * those given a connection expect the caller to hold the lock. insert_session writes a session in
 * one transaction, and its items and end mark leave with it by foreign-key cascade. Attempts have
 * no such link, so each path that deletes sessions also calls prune_asked_attempts.
 */
#include "private-stores/private_sessions.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <limits>
#include <set>

#include "base/utf8.hpp"
#include "core-algo/quiz/practice_questions.hpp"
#include "private-stores/copies.hpp"
#include "private-stores/originals_state.hpp"
#include "sql.hpp"

namespace bv::private_stores {

namespace {

using sql::Stmt;

// Items and end marks can't exist without their session and go when it is deleted. session_id is
// the key of the marks, so a session has at most one. Start, duration and type may be missing, but
// the end time may not, because listing and retention both work by it.
constexpr const char* kSessionSchema = R"(
CREATE TABLE IF NOT EXISTS private_sessions (
  id TEXT PRIMARY KEY,
  started_at_ms INTEGER,
  ended_at_ms INTEGER NOT NULL,
  duration_seconds INTEGER,
  questions INTEGER NOT NULL CHECK (questions >= 0),
  answered INTEGER NOT NULL CHECK (answered >= 0),
  skipped INTEGER NOT NULL CHECK (skipped >= 0),
  session_type TEXT
);
CREATE INDEX IF NOT EXISTS private_sessions_by_end ON private_sessions (ended_at_ms);
CREATE TABLE IF NOT EXISTS private_session_unexpected_ends (
  session_id TEXT PRIMARY KEY REFERENCES private_sessions (id) ON DELETE CASCADE,
  cause TEXT CHECK (cause IS NULL OR cause = 'page')
);
CREATE TABLE IF NOT EXISTS private_session_items (
  session_id TEXT NOT NULL REFERENCES private_sessions (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('answered', 'skipped')),
  question TEXT NOT NULL,
  answer TEXT,
  source TEXT,
  PRIMARY KEY (session_id, position)
);
)";

// The last check ties the two result columns together: with no_answer 1 and coverage 0.5 it
// compares 1 = 0 and the row is refused, and no_answer 0 needs a coverage. AUTOINCREMENT keeps ids
// rising even after deletions, so the id tells which of two attempts in one millisecond is later.
constexpr const char* kPracticeSchema = R"(
CREATE TABLE IF NOT EXISTS practice_attempts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  question_id TEXT NOT NULL,
  question TEXT NOT NULL,
  origin TEXT NOT NULL CHECK (origin IN ('asked', 'heading', 'symbol', 'definition')),
  source_id TEXT,
  relative_path TEXT,
  topic TEXT,
  coverage REAL CHECK (coverage IS NULL OR (coverage >= 0 AND coverage <= 1)),
  no_answer INTEGER NOT NULL CHECK (no_answer IN (0, 1)),
  practised_at_ms INTEGER NOT NULL,
  CHECK ((no_answer = 1) = (coverage IS NULL))
);
CREATE INDEX IF NOT EXISTS practice_attempts_by_question ON practice_attempts (question_id, practised_at_ms);
CREATE INDEX IF NOT EXISTS practice_attempts_by_source ON practice_attempts (source_id);
)";

// The columns, then whether the session ended unexpectedly (kept from its
// last record so far at a later start) because the program or its window
// ended, or because its page stopped (a mark without a cause is the former).
constexpr std::string_view kSummaryColumns =
    "id, started_at_ms, ended_at_ms, duration_seconds, questions, answered, skipped, session_type, "
    "EXISTS (SELECT 1 FROM private_session_unexpected_ends e WHERE e.session_id = private_sessions.id "
    "AND e.cause IS NULL), "
    "EXISTS (SELECT 1 FROM private_session_unexpected_ends e WHERE e.session_id = private_sessions.id "
    "AND e.cause = 'page')";

// Reads by position, so the order here must stay that of kSummaryColumns; 8 and 9 are its two
// EXISTS results. With at most one mark per session, the two flags are never both true.
records::PrivateSessionSummary read_summary(Stmt& row) {
  records::PrivateSessionSummary s;
  s.id = row.text(0);
  s.started_at_ms = row.opt_integer(1);
  s.ended_at_ms = row.integer(2);
  s.duration_seconds = row.opt_integer(3);
  s.questions = row.integer(4);
  s.answered = row.integer(5);
  s.skipped = row.integer(6);
  s.session_type = row.opt_text(7);
  s.ended_unexpectedly = row.integer(8) != 0;
  s.page_stopped = row.integer(9) != 0;
  return s;
}

Result<std::int64_t> run_fixed(sqlite3* db, std::string_view text) {
  auto st = Stmt::prepare(db, text);
  if (!st) return fail(st.error());
  return st->run();
}

// A place in the session list, which runs by end time and then id. The id is needed because
// several sessions can end in the same millisecond.
struct Cursor {
  std::int64_t ended_at_ms = 0;
  std::string id;
};

// "<endedAtMs>|<id>": a signed decimal time without overflow, then 1 to 64
// ASCII letters, digits or '-'.
std::optional<Cursor> parse_cursor(std::string_view text) {
  auto bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view time = text.substr(0, bar);
  std::string_view id = text.substr(bar + 1);
  // One optional sign, then digits only.
  std::string_view digits = time;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Refusing an empty digit part also covers an empty time, which keeps time.front() below valid.
  // Checking the digits while the '+' is still in place stops "+-5" from being read as -5.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes '-' but not '+'.
  if (time.front() == '+') time.remove_prefix(1);
  Cursor cursor;
  auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), cursor.ended_at_ms);
  if (ec != std::errc() || end != time.data() + time.size()) return std::nullopt;
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  cursor.id = std::string(id);
  return cursor;
}

// A database made before a table had this column gets it, empty in its old
// rows, which keep reading as before.
Result<void> add_column(sqlite3* db, std::string_view table, std::string_view column, std::string_view declared) {
  // ALTER TABLE fails on a column that is already there, so the table's own column list is asked
  // first. Names and declarations can't be bound as values and go into the text as they are, so
  // callers pass fixed literals.
  auto columns = Stmt::prepare(db, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?1", table));
  if (!columns) return fail(columns.error());
  columns->bind(1, column);
  auto found = columns->step();
  if (!found) return fail(found.error());
  if (*found) return {};
  const std::string alter = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declared);
  return sql::exec(db, alter.c_str());
}

// The columns later versions added: a session's kind; an end's cause (empty
// in old marks: each of those ended with the program or its window); the
// line naming the file an answer came from.
Result<void> add_later_columns(sqlite3* db) {
  if (auto added = add_column(db, "private_sessions", "session_type", "TEXT"); !added) return added;
  if (auto added = add_column(db, "private_session_unexpected_ends", "cause", "TEXT CHECK (cause IS NULL OR cause = 'page')"); !added)
    return added;
  return add_column(db, "private_session_items", "source", "TEXT");
}

// Sent only inside a transaction, so a failed BEGIN leaves nothing to undo.
void roll_back(sqlite3* db) {
  // SQLite ends the transaction itself after some errors; autocommit is then back on and nothing
  // is sent. The rollback's own error is dropped so that the caller still sees the one that led
  // here.
  if (sqlite3_get_autocommit(db) == 0) (void)sql::exec(db, "ROLLBACK");
}

// How a session is written: as the page finished it, or from its record so
// far as one that ended unexpectedly, which a session already stored under
// the id (finished after all) is not.
// Late: kept at a later start, as Unexpected is, without the mark.
// PageStopped: as Unexpected, the mark saying its page stopped.
enum class Ending { Finished, Unexpected, PageStopped, Late };

// The session under the id, or nothing when an unexpected end finds one there.
Result<bool> insert_session(sqlite3* db, const std::string& id, const records::NewPrivateSession& s, Ending ending) {
  // The session, its items and its mark are stored together or not at all, and the check for an
  // existing id belongs to the same transaction.
  if (auto begun = sql::exec(db, "BEGIN DEFERRED"); !begun) return fail(begun.error());
  auto body = [&]() -> Result<bool> {
    // A finished session skips this check, so an id already stored breaks the primary key and
    // comes back as an error. For the other endings the stored session wins and the result is
    // false.
    if (ending != Ending::Finished) {
      auto there = Stmt::prepare(db, "SELECT COUNT(*) FROM private_sessions WHERE id = ?1");
      if (!there) return fail(there.error());
      there->bind(1, std::string_view(id));
      if (auto row = there->step(); !row) return fail(row.error());
      if (there->integer(0) > 0) {
        // Only errors reach the rollback, so this path has to close the transaction itself. Left
        // open, it would make the next BEGIN on the connection fail.
        if (auto done = sql::exec(db, "COMMIT"); !done) return fail(done.error());
        return false;
      }
    }
    auto row = Stmt::prepare(db,
                             "INSERT INTO private_sessions (id, started_at_ms, ended_at_ms, duration_seconds, "
                             "questions, answered, skipped, session_type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!row) return fail(row.error());
    row->bind(1, std::string_view(id)).bind(2, s.started_at_ms).bind(3, s.ended_at_ms).bind(4, s.duration_seconds);
    row->bind(5, s.questions).bind(6, s.answered).bind(7, s.skipped).bind(8, s.session_type);
    if (auto done = row->run(); !done) return fail(done.error());
    auto item = Stmt::prepare(db,
                              "INSERT INTO private_session_items (session_id, position, kind, question, answer, source) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!item) return fail(item.error());
    // Positions count from 0 in the order given, so three items are stored as 0, 1 and 2, and
    // get_private_session reads them back in that order.
    std::int64_t position = 0;
    for (const auto& it : s.items) {
      item->bind(1, std::string_view(id)).bind(2, position++).bind(3, std::string_view(it.kind));
      item->bind(4, std::string_view(it.question)).bind(5, it.answer).bind(6, it.source);
      if (auto done = item->run(); !done) return fail(done.error());
      // A statement that has run must be reset before SQLite accepts new values for it.
      if (auto again = item->reset(); !again) return fail(again.error());
    }
    // Late and Finished leave no mark, so read_summary gives false for both flags and the stored
    // rows don't tell the two apart.
    if (ending == Ending::Unexpected || ending == Ending::PageStopped) {
      auto mark = Stmt::prepare(db, "INSERT INTO private_session_unexpected_ends (session_id, cause) VALUES (?1, ?2)");
      if (!mark) return fail(mark.error());
      mark->bind(1, std::string_view(id));
      if (ending == Ending::PageStopped) {
        mark->bind(2, std::string_view("page"));
      } else {
        mark->bind_null(2);
      }
      if (auto done = mark->run(); !done) return fail(done.error());
    }
    if (auto done = sql::exec(db, "COMMIT"); !done) return fail(done.error());
    return true;
  };
  auto done = body();
  if (!done) roll_back(db);
  return done;
}

}  // namespace

// The kept statement goes before the handle, because sqlite3_close_v2 puts off the real close
// while a statement is alive. Both calls accept null.
PrivateSessionsConnection::~PrivateSessionsConnection() {
  sqlite3_finalize(last_attempt_);
  sqlite3_close_v2(db_);
}

std::int64_t PrivateSessionsConnection::now_ms() const {
  return static_cast<std::int64_t>(private_stores::now_ms(*clock_));
}

// Prepared on first use and kept until the destructor finalizes it, so a caller must not do so.
// Calls share it, and it has to be reset before ?1 is bound anew. A question without attempts
// yields no row, rather than a count of 0.
Result<sqlite3_stmt*> PrivateSessionsConnection::last_attempt_statement() {
  if (last_attempt_ != nullptr) return last_attempt_;
  // The row of the greatest time, later rows winning within one millisecond.
  constexpr std::string_view kText =
      "SELECT coverage, no_answer, practised_at_ms, "
      "(SELECT COUNT(*) FROM practice_attempts c WHERE c.question_id = ?1) "
      "FROM practice_attempts WHERE question_id = ?1 ORDER BY practised_at_ms DESC, id DESC LIMIT 1";
  int rc = sqlite3_prepare_v3(db_, kText.data(), static_cast<int>(kText.size()), SQLITE_PREPARE_PERSISTENT,
                              &last_attempt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(last_attempt_);
    last_attempt_ = nullptr;
    return fail(sql::error_text(db_));
  }
  return last_attempt_;
}

Result<std::shared_ptr<PrivateSessionsDb>> open_private_sessions_db(const std::filesystem::path& path,
                                                                    const Clock& clock) {
  sqlite3* db = nullptr;
  // With NOMUTEX SQLite does no locking of its own around this connection, so use from several
  // threads relies on lock_private_sessions.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string error = db != nullptr ? sql::error_text(db) : "out of memory";
    sqlite3_close_v2(db);
    return fail(error);
  }
  // From here the shared value owns the handle and closes it on any failure.
  auto shared = std::make_shared<PrivateSessionsDb>(db, clock);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // SQLite sets foreign keys per connection, usually off; without this step deleted sessions would
  // leave their items behind. secure_delete overwrites deleted content with zeros. The schema
  // texts use IF NOT EXISTS, so tables that are already there stay as they are.
  for (const char* step : {"PRAGMA foreign_keys = ON", "PRAGMA secure_delete = ON", kSessionSchema, kPracticeSchema}) {
    if (auto done = sql::exec(db, step); !done) return fail(done.error());
  }
  // Comes after the schemas, since the tables have to exist before a column can be added.
  if (auto added = add_later_columns(db); !added) return fail(added.error());
  return shared;
}

// The connection is held for as long as the guard lives, so a function that keeps it through
// several statements lets no other holder of the lock in between.
Result<PrivateSessionsGuard> lock_private_sessions(PrivateSessionsDb& db) {
  auto guard = db.conn_.lock();
  if (!guard) return fail(std::string(kPrivateSessionsLockPoisoned));
  return std::move(*guard);
}

// The summary and the items are read under one hold of the lock, so a deletion through the same
// value can't fall between them. An unknown id gives an empty result, not an error.
Result<std::optional<records::PrivateSessionDetail>> get_private_session(PrivateSessionsDb& db, std::string_view id) {
  auto guard = lock_private_sessions(db);
  if (!guard) return fail(guard.error());
  sqlite3* h = (*guard)->handle();
  auto head = Stmt::prepare(h, fmt::format("SELECT {} FROM private_sessions WHERE id = ?1", kSummaryColumns));
  if (!head) return fail(head.error());
  head->bind(1, id);
  auto found = head->step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<records::PrivateSessionDetail>();
  records::PrivateSessionDetail detail;
  detail.summary = read_summary(*head);
  if (auto ok = head->check(); !ok) return fail(ok.error());
  auto items = Stmt::prepare(
      h, "SELECT kind, question, answer, source FROM private_session_items WHERE session_id = ?1 ORDER BY position ASC");
  if (!items) return fail(items.error());
  items->bind(1, id);
  for (;;) {
    auto row = items->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    records::PrivateSessionItem item{items->text(0), items->text(1), items->opt_text(2), items->opt_text(3)};
    if (auto ok = items->check(); !ok) return fail(ok.error());
    detail.items.push_back(std::move(item));
  }
  return std::optional<records::PrivateSessionDetail>(std::move(detail));
}

// Newest sessions come first, and a cursor asks for those after it in that order. With rows (200,
// b), (200, a) and (100, c), the cursor "200|b" leaves out the first, takes (200, a) because a <
// b, and takes (100, c) for its earlier time. A size outside the range is refused, not adjusted.
Result<records::PrivateSessionPage> list_private_sessions(PrivateSessionsDb& db,
                                                          const std::optional<std::string>& before,
                                                          std::optional<std::uint32_t> limit) {
  std::uint32_t size = limit.value_or(kMaxSessionPage);
  if (size < 1 || size > kMaxSessionPage) return fail(fmt::format("a page is 1 to {} sessions", kMaxSessionPage));
  std::optional<Cursor> cursor;
  if (before) {
    cursor = parse_cursor(*before);
    if (!cursor) return fail("before is '<endedAtMs>|<id>'");
  }
  auto guard = lock_private_sessions(db);
  if (!guard) return fail(guard.error());
  sqlite3* h = (*guard)->handle();
  // The cursor's bound is a range on the end-time index, not a scan; the
  // two statement texts are fixed and every value is bound.
  auto page_rows = Stmt::prepare(
      h, fmt::format("SELECT {} FROM private_sessions {} ORDER BY ended_at_ms DESC, id DESC LIMIT ?3",
                     kSummaryColumns,
                     cursor ? "WHERE ended_at_ms <= ?2 AND (ended_at_ms < ?2 OR id < ?1)" : "WHERE ?1 IS NULL"));
  if (!page_rows) return fail(page_rows.error());
  // Without a cursor ?1 is NULL, so "?1 IS NULL" holds for each row and the page starts at the
  // newest; ?2 is not in that text.
  if (cursor) {
    page_rows->bind(1, std::string_view(cursor->id)).bind(2, cursor->ended_at_ms);
  } else {
    page_rows->bind_null(1);
  }
  page_rows->bind(3, static_cast<std::int64_t>(size));
  records::PrivateSessionPage page;
  for (;;) {
    auto row = page_rows->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto summary = read_summary(*page_rows);
    if (auto ok = page_rows->check(); !ok) return fail(ok.error());
    page.sessions.push_back(std::move(summary));
  }
  // Counts the whole table, not what is left after the cursor.
  auto count = Stmt::prepare(h, "SELECT COUNT(*) FROM private_sessions");
  if (!count) return fail(count.error());
  if (auto row = count->step(); !row) return fail(row.error());
  page.total = count->integer(0);
  return page;
}

// An id that is already stored makes this fail and leaves that session as it was. The session is
// checked before the lock is taken, so a bad one costs no wait.
Result<std::string> save_private_session(PrivateSessionsDb& db, const records::NewPrivateSession& session,
                                         std::optional<std::string_view> id) {
  if (auto ok = records::check_new_private_session(session); !ok) return fail(ok.error());
  std::string new_id = id ? std::string(*id) : random_uuid();
  auto guard = lock_private_sessions(db);
  if (!guard) return fail(guard.error());
  auto inserted = insert_session((*guard)->handle(), new_id, session, Ending::Finished);
  if (!inserted) return fail(inserted.error());
  return new_id;
}

// True when the session was stored, false when one was already there under the id, so repeating
// the call for the same record does no harm.
Result<bool> keep_unfinished_private_session(PrivateSessionsDb& db, std::string_view id,
                                             const records::NewPrivateSession& session, UnfinishedEnd end) {
  if (auto ok = records::check_new_private_session(session); !ok) return fail(ok.error());
  auto guard = lock_private_sessions(db);
  if (!guard) return fail(guard.error());
  const Ending ending = end == UnfinishedEnd::Unexpected    ? Ending::Unexpected
                        : end == UnfinishedEnd::PageStopped ? Ending::PageStopped
                                                            : Ending::Late;
  return insert_session((*guard)->handle(), std::string(id), session, ending);
}

Result<bool> delete_private_session(PrivateSessionsDb& db, std::string_view id) {
  auto guard = lock_private_sessions(db);
  if (!guard) return fail(guard.error());
  auto st = Stmt::prepare((*guard)->handle(), "DELETE FROM private_sessions WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto changed = st->run();
  if (!changed) return fail(changed.error());
  // Has to follow the delete: the session's items are then gone by cascade, and questions that no
  // other session holds no longer protect their attempts.
  if (auto pruned = prune_asked_attempts(**guard); !pruned) return fail(pruned.error());
  return *changed > 0;
}

// Takes the connection rather than the database value so that a caller already holding the lock
// can use it, as wipe_private_sessions does.
Result<std::int64_t> delete_all_private_session_rows(PrivateSessionsConnection& conn) {
  auto deleted = run_fixed(conn.handle(), "DELETE FROM private_sessions");
  if (!deleted) return fail(deleted.error());
  if (auto pruned = prune_asked_attempts(conn); !pruned) return fail(pruned.error());
  return *deleted;
}

Result<std::int64_t> delete_all_private_sessions(PrivateSessionsDb& db) {
  auto guard = lock_private_sessions(db);
  if (!guard) return fail(guard.error());
  return delete_all_private_session_rows(**guard);
}

// Removes both sessions and attempts by age but returns only the number of sessions. Negative days
// count as 0, which puts the cutoff at the present moment. For 30 days the span is 30 * 86,400,000
// = 2,592,000,000 ms.
Result<std::int64_t> apply_private_session_retention(PrivateSessionsDb& db, std::int64_t days) {
  auto guard = lock_private_sessions(db);
  if (!guard) return fail(guard.error());
  std::int64_t now = (*guard)->now_ms();
  // A span past the 64-bit range saturates: nothing is older than its cutoff.
  std::int64_t span = 0;
  std::int64_t cutoff = 0;
  // The product first leaves the range at 106,751,991,168 days. The cutoff is then the smallest
  // 64-bit value, and as no time lies below it, neither DELETE by age removes a row.
  if (__builtin_mul_overflow(std::max<std::int64_t>(days, 0), std::int64_t{86'400'000}, &span) ||
      __builtin_sub_overflow(now, span, &cutoff)) {
    cutoff = std::numeric_limits<std::int64_t>::min();
  }
  sqlite3* h = (*guard)->handle();
  auto sessions = Stmt::prepare(h, "DELETE FROM private_sessions WHERE ended_at_ms < ?1");
  if (!sessions) return fail(sessions.error());
  sessions->bind(1, cutoff);
  auto deleted = sessions->run();
  if (!deleted) return fail(deleted.error());
  auto attempts = Stmt::prepare(h, "DELETE FROM practice_attempts WHERE practised_at_ms < ?1");
  if (!attempts) return fail(attempts.error());
  attempts->bind(1, cutoff);
  if (auto done = attempts->run(); !done) return fail(done.error());
  if (auto pruned = prune_asked_attempts(**guard); !pruned) return fail(pruned.error());
  return *deleted;
}

Result<void> wipe_private_sessions(PrivateSessionsDb& db) {
  auto guard = lock_private_sessions(db);
  if (!guard) return fail(guard.error());
  if (auto done = delete_all_private_session_rows(**guard); !done) return fail(done.error());
  if (auto done = delete_all_practice_attempts(**guard); !done) return fail(done.error());
  // VACUUM can't run inside a transaction, and it comes last so that the file is rebuilt without
  // the pages the deletes have freed.
  return sql::exec((*guard)->handle(), "VACUUM");
}

// Deletes asked attempts whose question is no longer in a stored session. If sessions A and B hold
// the same question, deleting A leaves its attempts in place and deleting B then removes them.
Result<std::int64_t> prune_asked_attempts(PrivateSessionsConnection& conn) {
  sqlite3* h = conn.handle();
  std::set<std::string> kept;
  {
    auto questions = Stmt::prepare(h, "SELECT DISTINCT question FROM private_session_items");
    if (!questions) return fail(questions.error());
    for (;;) {
      auto row = questions->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      std::string text = questions->text(0);
      if (auto ok = questions->check(); !ok) return fail(ok.error());
      // The id is worked out in code from the trimmed text, so SQL can't make the comparison. It
      // must match the way question_id was made for the attempt, or pruning would delete attempts
      // still in use.
      kept.insert(core_algo::asked_question_id(trim_unicode_white_space(text)));
    }
  }
  // Ids are gathered first and deleted afterwards, so the table is not changed while it is being
  // read.
  std::vector<std::string> gone;
  {
    auto ids = Stmt::prepare(h, "SELECT DISTINCT question_id FROM practice_attempts WHERE origin = 'asked'");
    if (!ids) return fail(ids.error());
    for (;;) {
      auto row = ids->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      std::string id = ids->text(0);
      if (auto ok = ids->check(); !ok) return fail(ok.error());
      if (!kept.contains(id)) gone.push_back(std::move(id));
    }
  }
  std::int64_t deleted = 0;
  if (gone.empty()) return deleted;
  // The origin is tested again because an attempt of another origin with the same question_id has
  // to stay.
  auto del = Stmt::prepare(h, "DELETE FROM practice_attempts WHERE origin = 'asked' AND question_id = ?1");
  if (!del) return fail(del.error());
  for (const auto& id : gone) {
    del->bind(1, std::string_view(id));
    auto changed = del->run();
    if (!changed) return fail(changed.error());
    deleted += *changed;
    if (auto again = del->reset(); !again) return fail(again.error());
  }
  return deleted;
}

// Also clears the heading, symbol and definition attempts, which pruning leaves alone.
Result<std::int64_t> delete_all_practice_attempts(PrivateSessionsConnection& conn) {
  return run_fixed(conn.handle(), "DELETE FROM practice_attempts");
}

}  // namespace bv::private_stores
