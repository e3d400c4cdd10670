#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <unordered_map>

#include "core-algo/quiz/practice_questions.hpp"
#include "private-stores/private_sessions.hpp"
#include "sql.hpp"
#include "steps/practice.hpp"

namespace bv::private_stores {

namespace {

using sql::Stmt;

// The asked list reads this many history groups, whatever the page.
constexpr std::int64_t kAskedHistoryGroups = 1000;

Result<std::uint32_t> practice_page_size(std::optional<std::uint32_t> limit) {
  std::uint32_t size = limit.value_or(kMaxSessionPage);
  if (size < 1 || size > kMaxSessionPage) return fail(fmt::format("a page is 1 to {}", kMaxSessionPage));
  return size;
}

// A question's latest attempt so far, with how many it has.
struct LatestRow {
  std::int64_t id = 0;
  std::int64_t practised_at_ms = 0;
  bool no_answer = false;
  std::optional<double> coverage;
  std::int64_t attempts = 0;
};

// The greater time wins; within one millisecond the row stored later.
bool later_than(const LatestRow& a, const LatestRow& b) {
  return a.practised_at_ms != b.practised_at_ms ? a.practised_at_ms > b.practised_at_ms : a.id > b.id;
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct WeakSpot {
  double coverage = 0;
  const std::string* question_id = nullptr;
  const LatestRow* row = nullptr;
};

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
  sqlite3* h = (*guard)->handle();
  // One pass over the table finds each question's latest row: a lookup per
  // row of the latest attempt cost a seek for every attempt, not every question.
  std::unordered_map<std::string, LatestRow, TextHash, std::equal_to<>> latest;
  {
    auto scan = Stmt::prepare(h, "SELECT id, question_id, practised_at_ms, no_answer, coverage FROM practice_attempts");
    if (!scan) return fail(scan.error());
    for (;;) {
      auto row = scan->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      LatestRow seen{scan->integer(0), scan->integer(2), scan->integer(3) != 0, scan->opt_real(4), 1};
      std::string_view question_id = scan->text_view(1);
      if (auto ok = scan->check(); !ok) return fail(ok.error());
      auto it = latest.find(question_id);
      if (it == latest.end()) {
        latest.emplace(std::string(question_id), seen);
        continue;
      }
      LatestRow& kept = it->second;
      std::int64_t attempts = kept.attempts + 1;
      if (later_than(seen, kept)) kept = seen;
      kept.attempts = attempts;
    }
  }
  std::vector<WeakSpot> answered;
  answered.reserve(latest.size());
  for (const auto& [question_id, row] : latest)
    if (!row.no_answer) answered.push_back({row.coverage.value_or(0.0), &question_id, &row});
  // Lowest coverage first, then the longest unpractised, then the id.
  auto before = [](const WeakSpot& a, const WeakSpot& b) {
    if (a.coverage != b.coverage) return a.coverage < b.coverage;
    if (a.row->practised_at_ms != b.row->practised_at_ms) return a.row->practised_at_ms < b.row->practised_at_ms;
    return *a.question_id < *b.question_id;
  };
  std::size_t shown = std::min<std::size_t>(*size, answered.size());
  std::partial_sort(answered.begin(), answered.begin() + static_cast<std::ptrdiff_t>(shown), answered.end(), before);
  answered.resize(shown);

  auto st = Stmt::prepare(h,
                          "SELECT question_id, question, origin, source_id, relative_path, topic, coverage, "
                          "practised_at_ms FROM practice_attempts WHERE id = ?1");
  if (!st) return fail(st.error());
  std::vector<records::PracticeQuestionStats> spots;
  spots.reserve(shown);
  for (const WeakSpot& spot : answered) {
    st->bind(1, spot.row->id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("a practice attempt vanished while it was read");
    records::PracticeQuestionStats stats;
    stats.question = {st->text(0), st->text(1), st->text(2), st->opt_text(3), st->opt_text(4), st->opt_text(5)};
    stats.last_coverage = st->opt_real(6);
    stats.last_practised_at_ms = st->integer(7);
    stats.attempts = spot.row->attempts;
    if (auto ok = st->check(); !ok) return fail(ok.error());
    if (auto again = st->reset(); !again) return fail(again.error());
    spots.push_back(std::move(stats));
  }
  return spots;
}

Result<records::PracticeQuestionPage> list_asked_practice_questions(PrivateSessionsDb& db,
                                                                    std::optional<std::uint32_t> offset,
                                                                    std::optional<std::uint32_t> limit) {
  auto size = practice_page_size(limit);
  if (!size) return fail(size.error());
  auto guard = lock_private_sessions(db);
  if (!guard) return fail(guard.error());
  // The history by the database's own trim and lower case; with one MAX the
  // bare question comes from a row that holds the group's latest end time.
  std::vector<steps::AskedRow> history;
  {
    auto st = Stmt::prepare((*guard)->handle(),
                            "SELECT i.question, MAX(s.ended_at_ms) AS asked_at FROM private_session_items i "
                            "JOIN private_sessions s ON s.id = i.session_id GROUP BY lower(trim(i.question)) "
                            "ORDER BY asked_at DESC LIMIT ?1");
    if (!st) return fail(st.error());
    st->bind(1, kAskedHistoryGroups);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      steps::AskedRow asked{st->text(0), st->integer(1)};
      if (auto ok = st->check(); !ok) return fail(ok.error());
      history.push_back(std::move(asked));
    }
  }
  auto asked = steps::collect_asked_records(std::move(history), [](std::string_view text) {
    return core_algo::asked_question_id(text);
  });
  std::vector<std::string> ids;
  ids.reserve(asked.size());
  for (const auto& question : asked) ids.push_back(question.id);
  auto found = last_practice_attempt(**guard, ids);
  if (!found) return fail(found.error());
  std::vector<std::optional<steps::LastAttempt>> attempts;
  attempts.reserve(asked.size());
  for (const auto& question : asked) {
    auto it = found->find(question.id);
    if (it == found->end()) {
      attempts.emplace_back();
    } else {
      const LastPracticeAttempt& last = it->second;
      attempts.push_back(steps::LastAttempt{last.coverage, last.no_answer, last.practised_at_ms, last.attempts});
    }
  }
  auto listed = steps::collect_unasked_questions(
      std::move(asked), attempts,
      [](const steps::AskedQuestion& question,
         const std::optional<steps::LastAttempt>& last) -> std::optional<records::PracticeQuestionStats> {
        if (last && last->no_answer) return std::nullopt;
        records::PracticeQuestionStats stats;
        stats.question = {question.id, question.text, "asked", std::nullopt, std::nullopt, std::nullopt};
        if (last) {
          stats.attempts = last->attempts;
          stats.last_coverage = last->coverage;
          stats.last_practised_at_ms = last->practised_at_ms;
        }
        return stats;
      });
  steps::sort_asked_question_records(listed);
  records::PracticeQuestionPage page;
  page.total = listed.size();
  page.questions = steps::collect_asked_question_rows(std::move(listed), offset, *size);
  return page;
}

Result<std::int64_t> delete_source_practice_attempts(PrivateSessionsConnection& conn, std::string_view source_id) {
  auto st = Stmt::prepare(conn.handle(), "DELETE FROM practice_attempts WHERE source_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, source_id);
  return st->run();
}

}  // namespace bv::private_stores
