#pragma once
// A fresh private sessions file per test with a clock set by hand, and raw
// SQL access for what the tests plant or inspect behind the store's back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "private-stores/private_sessions.hpp"
#include "../support/private_stores_fixture.hpp"

namespace bv::private_stores::testing {

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)));
    auto opened = open_private_sessions_db(file(), clock_);
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }

  std::filesystem::path file() const { return dir_ / std::string(kPrivateSessionsFile); }

  // Runs SQL on the store's own connection, under its lock.
  void raw(const std::string& text) {
    auto guard = lock_private_sessions(*db_);
    ASSERT_TRUE(guard);
    char* error = nullptr;
    int rc = sqlite3_exec((*guard)->handle(), text.c_str(), nullptr, nullptr, &error);
    std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // The store opened anew on a file an earlier version made with this SQL.
  void reopen_made_by(const char* made) {
    db_.reset();
    std::filesystem::remove(file());
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &old), SQLITE_OK);
    const int rc = sqlite3_exec(old, made, nullptr, nullptr, nullptr);
    sqlite3_close(old);
    ASSERT_EQ(rc, SQLITE_OK);
    auto opened = open_private_sessions_db(file(), clock_);
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }

  std::int64_t count(const std::string& query) {
    auto guard = lock_private_sessions(*db_);
    EXPECT_TRUE(guard);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2((*guard)->handle(), query.c_str(), -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }

  static records::NewPrivateSession session(std::int64_t ended, std::vector<records::PrivateSessionItem> items = {}) {
    records::NewPrivateSession s;
    s.ended_at_ms = ended;
    s.started_at_ms = ended - 1000;
    s.duration_seconds = 1;
    for (const auto& item : items) (item.kind == "answered" ? s.answered : s.skipped) += 1;
    s.questions = s.answered + s.skipped;
    s.items = std::move(items);
    return s;
  }

  std::string save(const records::NewPrivateSession& s) {
    auto id = save_private_session(*db_, s);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }

  // One attempt planted with its time and origin.
  void attempt(const std::string& question_id, const std::string& origin, std::optional<double> coverage,
               std::int64_t at, const std::string& source = "NULL") {
    std::string cov = coverage ? std::to_string(*coverage) : "NULL";
    raw("INSERT INTO practice_attempts (question_id, question, origin, source_id, coverage, no_answer, "
        "practised_at_ms) VALUES ('" + question_id + "', 'q " + question_id + "', '" + origin + "', " + source +
        ", " + cov + ", " + (coverage ? "0" : "1") + ", " + std::to_string(at) + ")");
  }

  static constexpr std::int64_t kNow = 1'700'000'000'000;
  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<PrivateSessionsDb> db_;
};

}  // namespace bv::private_stores::testing
