// The private sessions file at size: a page of 50 over 100,000 sessions, the
// first and a deep cursor; the weak spots over 100,000 attempts beside the
// earlier single-query plan (a correlated latest-row lookup per attempt); and
// the asked questions over a history of 2,000 sessions of 5 questions each
// (3,000 distinct texts) with 100,000 attempts at them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core-algo/quiz/practice_questions.hpp"
#include "private-stores/private_sessions.hpp"

namespace bv::private_stores {
namespace {

namespace fs = std::filesystem;

// A fresh file in a folder of its own, filled in one transaction, removed at the end.
struct BenchFile {
  BenchFile() {
    std::string tmpl = (fs::temp_directory_path() / "bv-sessions-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    db = *open_private_sessions_db(dir / std::string(kPrivateSessionsFile));
  }
  ~BenchFile() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  template <class Fill>
  void fill(Fill&& rows) {
    auto guard = lock_private_sessions(*db);
    sqlite3* h = (*guard)->handle();
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    rows(h);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  fs::path dir;
  std::shared_ptr<PrivateSessionsDb> db;
};

struct Filled : BenchFile {
  Filled() { fill(insert); }
  static void insert(sqlite3* h) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO private_sessions (id, started_at_ms, ended_at_ms, duration_seconds, questions, "
                       "answered, skipped) VALUES (printf('%08x-0000-4000-8000-000000000000', ?1), "
                       "NULL, ?1 * 1000, 60, 2, 1, 1)", -1, &s, nullptr);
    sqlite3_stmt* a = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO practice_attempts (question_id, question, origin, coverage, no_answer, "
                       "practised_at_ms) VALUES (printf('%064x', ?1 % 20000), 'q', 'heading', (?1 % 97) / 97.0, 0, ?1)",
                       -1, &a, nullptr);
    for (sqlite3_int64 i = 0; i < 100'000; ++i) {
      sqlite3_bind_int64(s, 1, i);
      sqlite3_step(s);
      sqlite3_reset(s);
      sqlite3_bind_int64(a, 1, i);
      sqlite3_step(a);
      sqlite3_reset(a);
    }
    sqlite3_finalize(s);
    sqlite3_finalize(a);
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

struct AskedHistory : BenchFile {
  AskedHistory() { fill(insert); }
  static void insert(sqlite3* h) {
    std::vector<std::string> texts, ids;
    for (int q = 0; q < 3000; ++q) {
      texts.push_back("How would you explain topic number " + std::to_string(q) + " to a new colleague?");
      ids.push_back(core_algo::asked_question_id(texts.back()));
    }
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO private_sessions (id, started_at_ms, ended_at_ms, duration_seconds, questions, "
                       "answered, skipped) VALUES (printf('%08x-0000-4000-8000-000000000000', ?1), "
                       "NULL, ?1 * 1000, 60, 5, 5, 0)", -1, &s, nullptr);
    sqlite3_stmt* item = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO private_session_items (session_id, position, kind, question, answer) VALUES (printf('%08x-0000-4000-8000-000000000000', ?1), "
                       "?2, 'answered', ?3, NULL)", -1, &item, nullptr);
    for (sqlite3_int64 i = 0; i < 2000; ++i) {
      sqlite3_bind_int64(s, 1, i);
      sqlite3_step(s);
      sqlite3_reset(s);
      for (int k = 0; k < 5; ++k) {
        const std::string& text = texts[static_cast<std::size_t>((i * 7 + k * 601) % 3000)];
        sqlite3_bind_int64(item, 1, i);
        sqlite3_bind_int(item, 2, k);
        sqlite3_bind_text(item, 3, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(item);
        sqlite3_reset(item);
      }
    }
    sqlite3_stmt* a = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO practice_attempts (question_id, question, origin, coverage, no_answer, "
                       "practised_at_ms) VALUES (?2, 'q', 'asked', (?1 % 97) / 97.0, 0, ?1)", -1, &a, nullptr);
    for (sqlite3_int64 i = 0; i < 100'000; ++i) {
      sqlite3_bind_int64(a, 1, i);
      sqlite3_bind_text(a, 2, ids[static_cast<std::size_t>(i % 3000)].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(a);
      sqlite3_reset(a);
    }
    sqlite3_finalize(s);
    sqlite3_finalize(item);
    sqlite3_finalize(a);
  }
};

void BM_SessionPageOf50Over100k(benchmark::State& state) {
  auto& f = filled();
  std::optional<std::string> before;
  if (state.range(0) != 0) before = "50000000|0000c350-0000-4000-8000-000000000000";
  for (auto _ : state) {
    auto page = list_private_sessions(*f.db, before, 50);
    if (!page || page->sessions.size() != 50) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_SessionPageOf50Over100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WeakSpotsOver100kAttempts(benchmark::State& state) {
  auto& f = filled();
  for (auto _ : state) {
    auto spots = load_practice_weak_spots(*f.db, 50);
    if (!spots || spots->size() != 50) state.SkipWithError("weak spots failed");
    benchmark::DoNotOptimize(spots);
  }
}
BENCHMARK(BM_WeakSpotsOver100kAttempts)->Unit(benchmark::kMillisecond);

// The earlier plan, for the ratio: one statement with a latest-row lookup per attempt.
void BM_WeakSpotsPreviousPlanOver100kAttempts(benchmark::State& state) {
  auto& f = filled();
  for (auto _ : state) {
    auto guard = lock_private_sessions(*f.db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2((*guard)->handle(),
                       "SELECT a.question_id, a.question, a.origin, a.source_id, a.relative_path, a.topic, a.coverage, "
                       "a.practised_at_ms, (SELECT COUNT(*) FROM practice_attempts c WHERE c.question_id = "
                       "a.question_id) FROM practice_attempts a WHERE a.no_answer = 0 AND a.id = (SELECT l.id FROM "
                       "practice_attempts l WHERE l.question_id = a.question_id ORDER BY l.practised_at_ms DESC, "
                       "l.id DESC LIMIT 1) ORDER BY a.coverage ASC, a.practised_at_ms ASC, a.question_id ASC LIMIT 50",
                       -1, &st, nullptr);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_finalize(st);
    if (rows != 50) state.SkipWithError("previous plan failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_WeakSpotsPreviousPlanOver100kAttempts)->Unit(benchmark::kMillisecond);

void BM_AskedQuestionsOver100kAttempts(benchmark::State& state) {
  static AskedHistory history;
  for (auto _ : state) {
    auto page = list_asked_practice_questions(*history.db, std::nullopt, 50);
    if (!page || page->questions.size() != 50 || page->total != 1000) state.SkipWithError("asked list failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_AskedQuestionsOver100kAttempts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bv::private_stores
