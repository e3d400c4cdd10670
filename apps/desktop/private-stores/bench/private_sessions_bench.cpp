// The private sessions file at size: a page of 50 over 100,000 sessions, the
// first and a deep cursor, and the weak spots over 100,000 attempts.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "private-stores/private_sessions.hpp"

namespace bv::private_stores {
namespace {

namespace fs = std::filesystem;

struct Filled {
  Filled() {
    std::string tmpl = (fs::temp_directory_path() / "bv-sessions-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    db = *open_private_sessions_db(dir / std::string(kPrivateSessionsFile));
    auto guard = lock_private_sessions(*db);
    sqlite3* h = (*guard)->handle();
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO private_sessions VALUES (printf('%08x-0000-4000-8000-000000000000', ?1), "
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
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~Filled() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::shared_ptr<PrivateSessionsDb> db;
};

Filled& filled() {
  static Filled f;
  return f;
}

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

}  // namespace
}  // namespace bv::private_stores
