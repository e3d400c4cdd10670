#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "private-stores/private_sessions.hpp"
#include "sql.hpp"

namespace bv::private_stores {

namespace {

using sql::Stmt;

Result<std::uint32_t> practice_page_size(std::optional<std::uint32_t> limit) {
  std::uint32_t size = limit.value_or(kMaxSessionPage);
  if (size < 1 || size > kMaxSessionPage) return fail(fmt::format("a page is 1 to {}", kMaxSessionPage));
  return size;
}

}  // namespace

Result<records::PracticeFeedback> insert_practice_attempt(PrivateSessionsDb& db,
                                                          const records::PracticeQuestionDto& question,
                                                          const records::PracticeFeedback& feedback,
                                                          unsigned __int128& elapsed_ms) {
  auto started = std::chrono::steady_clock::now();
  auto stored = [&]() -> Result<void> {
    auto guard = lock_private_sessions(db);
    if (!guard) return fail(guard.error());
    auto st = Stmt::prepare((*guard)->handle(),
                            "INSERT INTO practice_attempts (question_id, question, origin, source_id, relative_path, "
                            "topic, coverage, no_answer, practised_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!st) return fail(st.error());
    st->bind(1, std::string_view(question.id)).bind(2, std::string_view(question.text));
    st->bind(3, std::string_view(question.origin)).bind(4, question.source_id);
    st->bind(5, question.relative_path).bind(6, question.topic);
    if (feedback.no_answer) {
      st->bind_null(7);
    } else {
      st->bind(7, feedback.coverage);
    }
    st->bind(8, std::int64_t{feedback.no_answer ? 1 : 0}).bind(9, (*guard)->now_ms());
    auto done = st->run();
    if (!done) return fail(done.error());
    return {};
  }();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  elapsed_ms += static_cast<unsigned __int128>(std::max<std::int64_t>(took.count(), 0));
  if (!stored) return fail(stored.error());
  return feedback;
}

Result<std::map<std::string, LastPracticeAttempt>> last_practice_attempt(PrivateSessionsConnection& conn,
                                                                         std::span<const std::string> ids) {
  auto prepared = conn.last_attempt_statement();
  if (!prepared) return fail(prepared.error());
  std::map<std::string, LastPracticeAttempt> found;
  for (const auto& id : ids) {
    if (found.contains(id)) continue;
    auto st = Stmt::borrow(conn.handle(), *prepared);
    st.bind(1, std::string_view(id));
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) continue;
    LastPracticeAttempt last{st.opt_real(0), st.integer(1) != 0, st.integer(2), st.integer(3)};
    if (auto ok = st.check(); !ok) return fail(ok.error());
    found.emplace(id, last);
  }
  return found;
}

Result<std::vector<records::PracticeQuestionStats>> load_practice_weak_spots(PrivateSessionsDb& db,
                                                                           std::optional<std::uint32_t> limit) {
  auto size = practice_page_size(limit);
  if (!size) return fail(size.error());
  auto guard = lock_private_sessions(db);
  if (!guard) return fail(guard.error());
  // The latest row of each question, later rows winning within one millisecond.
  auto st = Stmt::prepare(
      (*guard)->handle(),
      "SELECT a.question_id, a.question, a.origin, a.source_id, a.relative_path, a.topic, a.coverage, "
      "a.practised_at_ms, (SELECT COUNT(*) FROM practice_attempts c WHERE c.question_id = a.question_id) "
      "FROM practice_attempts a WHERE a.no_answer = 0 AND a.id = (SELECT l.id FROM practice_attempts l "
      "WHERE l.question_id = a.question_id ORDER BY l.practised_at_ms DESC, l.id DESC LIMIT 1) "
      "ORDER BY a.coverage ASC, a.practised_at_ms ASC, a.question_id ASC LIMIT ?1");
  if (!st) return fail(st.error());
  st->bind(1, static_cast<std::int64_t>(*size));
  std::vector<records::PracticeQuestionStats> spots;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    records::PracticeQuestionStats stats;
    stats.question = {st->text(0), st->text(1), st->text(2), st->opt_text(3), st->opt_text(4), st->opt_text(5)};
    stats.last_coverage = st->opt_real(6);
    stats.last_practised_at_ms = st->integer(7);
    stats.attempts = st->integer(8);
    if (auto ok = st->check(); !ok) return fail(ok.error());
    spots.push_back(std::move(stats));
  }
  return spots;
}

}  // namespace bv::private_stores
