#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <string>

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

struct QuestionGroup {
  std::string question_id;
  std::size_t hash = 0;
  LatestRow latest;
};

// The questions met in a scan, each once, in one array with an open-address
// table of their positions: one probe per attempt over contiguous memory,
// where a node-based map chased a pointer per row.
class QuestionGroups {
 public:
  // The question's group; a new one has no attempts yet.
  QuestionGroup& at(std::string_view question_id) {
    if ((groups_.size() + 1) * 2 > slots_.size()) grow();
    std::size_t hash = std::hash<std::string_view>{}(question_id);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) {
        slots_[i] = groups_.size();
        return groups_.emplace_back(QuestionGroup{std::string(question_id), hash, {}});
      }
      QuestionGroup& group = groups_[slots_[i]];
      if (group.hash == hash && group.question_id == question_id) return group;
    }
  }
  std::vector<QuestionGroup>& groups() { return groups_; }

 private:
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  void grow() {
    std::vector<std::size_t> bigger(std::max<std::size_t>(slots_.size() * 2, 1024), kEmpty);
    std::size_t mask = bigger.size() - 1;
    for (std::size_t k = 0; k < groups_.size(); ++k) {
      std::size_t i = groups_[k].hash & mask;
      while (bigger[i] != kEmpty) i = (i + 1) & mask;
      bigger[i] = k;
    }
    slots_.swap(bigger);
  }
  std::vector<QuestionGroup> groups_;
  std::vector<std::size_t> slots_;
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

Result<std::vector<std::optional<steps::LastAttempt>>> last_attempts_in_order(PrivateSessionsConnection& conn,
                                                                               std::span<const std::string> ids) {
  auto found = last_practice_attempt(conn, ids);
  if (!found) return fail(found.error());
  std::vector<std::optional<steps::LastAttempt>> attempts;
  attempts.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = found->find(id);
    if (it == found->end()) {
      attempts.emplace_back();
    } else {
      const LastPracticeAttempt& last = it->second;
      attempts.push_back(steps::LastAttempt{last.coverage, last.no_answer, last.practised_at_ms, last.attempts});
    }
  }
  return attempts;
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
  QuestionGroups latest;
  {
    auto scan = Stmt::prepare(h, "SELECT id, question_id, practised_at_ms, no_answer, coverage FROM practice_attempts");
    if (!scan) return fail(scan.error());
    for (;;) {
      auto row = scan->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      LatestRow seen{scan->integer(0), scan->integer(2), scan->integer(3) != 0, scan->opt_real(4), 0};
      std::string_view question_id = scan->text_view(1);
      if (auto ok = scan->check(); !ok) return fail(ok.error());
      LatestRow& kept = latest.at(question_id).latest;
      seen.attempts = kept.attempts + 1;
      if (kept.attempts == 0 || later_than(seen, kept)) {
        kept = seen;
      } else {
        kept.attempts = seen.attempts;
      }
    }
  }
  std::vector<QuestionGroup*> answered;
  for (auto& group : latest.groups())
    if (!group.latest.no_answer) answered.push_back(&group);
  // Lowest coverage first, then the longest unpractised, then the id.
  auto before = [](const QuestionGroup* a, const QuestionGroup* b) {
    double ca = a->latest.coverage.value_or(0.0), cb = b->latest.coverage.value_or(0.0);
    if (ca != cb) return ca < cb;
    if (a->latest.practised_at_ms != b->latest.practised_at_ms)
      return a->latest.practised_at_ms < b->latest.practised_at_ms;
    return a->question_id < b->question_id;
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
  for (const QuestionGroup* spot : answered) {
    st->bind(1, spot->latest.id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("a practice attempt vanished while it was read");
    records::PracticeQuestionStats stats;
    stats.question = {st->text(0), st->text(1), st->text(2), st->opt_text(3), st->opt_text(4), st->opt_text(5)};
    stats.last_coverage = st->opt_real(6);
    stats.last_practised_at_ms = st->integer(7);
    stats.attempts = spot->latest.attempts;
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
  auto attempts = last_attempts_in_order(**guard, ids);
  if (!attempts) return fail(attempts.error());
  auto listed = steps::collect_unasked_questions(
      std::move(asked), *attempts,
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
