// Practice attempts: storing one with its elapsed time, the latest attempt of
// questions, the weak spots with their ordering rules, and the questions
// asked in earlier sessions.
#include <random>
#include <thread>

#include "core-algo/quiz/practice_questions.hpp"
#include "sessions_fixture.hpp"

namespace bv::private_stores::testing {
namespace {
namespace BV_UNITY_ID {

// The text is built from the id, so two calls with the same id give equal records and a test can
// compare a whole stored question with a fresh one. The default origin is one the table accepts.
records::PracticeQuestionDto question(const std::string& id, const std::string& origin = "heading") {
  return {id, "text of " + id, origin, "src", "notes/a.md", "Topic"};
}

// The coverage is passed on unchecked, so a test can hand in 1.5 and see the table itself refuse
// it.
records::PracticeFeedback answered(double coverage) {
  records::PracticeFeedback f;
  f.coverage = coverage;
  return f;
}

// Sets just the flag and leaves the coverage at its default; the flag is what takes a question off
// the weak spots.
records::PracticeFeedback unanswered() {
  records::PracticeFeedback f;
  f.no_answer = true;
  return f;
}

class PracticeTest : public SessionsTest {
 protected:
  // The insert takes its time from the test clock, so rows stored here share the time kNow and the
  // order of insertion decides which is the latest. Tests that need other times use attempt(),
  // which is given one. A failed ASSERT leaves this helper, not the calling test.
  void store(const std::string& id, const records::PracticeFeedback& f) {
    unsigned __int128 elapsed = 0;
    auto done = insert_practice_attempt(*db_, question(id), f, elapsed);
    ASSERT_TRUE(done) << done.error();
  }
  // A failed load is recorded by the EXPECT and then read as an empty list, so a test that expects
  // no weak spots still fails on an error.
  std::vector<std::string> weak_ids() {
    auto spots = load_practice_weak_spots(*db_, std::nullopt);
    EXPECT_TRUE(spots) << spots.error();
    std::vector<std::string> ids;
    for (const auto& s : spots.value_or(std::vector<records::PracticeQuestionStats>{})) ids.push_back(s.question.id);
    return ids;
  }
};

TEST_F(PracticeTest, InsertGivesTheFeedbackBackAndCountsItsTimeEvenOnFailure) {
  // Starting at the largest 64-bit value means that a total kept in 64 bits would wrap to a small
  // number as soon as time was added, and the check below would catch it.
  unsigned __int128 elapsed = std::numeric_limits<std::uint64_t>::max();
  auto ok = insert_practice_attempt(*db_, question("q1"), answered(0.25), elapsed);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->coverage, 0.25);
  EXPECT_GE(elapsed, static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max()));
  // Each pair breaks one rule: "Asked" has the wrong case beside a valid coverage, and 1.5 is out
  // of range beside a valid origin. Both must be refused by the table's CHECK constraints.
  for (auto [origin, coverage] : {std::pair{"Asked", 0.5}, std::pair{"heading", 1.5}}) {
    auto refused = insert_practice_attempt(*db_, question("q2", origin), answered(coverage), elapsed);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("CHECK constraint failed"), std::string::npos) << refused.error();
  }
  // The count of one shows that neither refused insert left a row, which also lets the next query
  // read a single time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts"), 1);
  EXPECT_EQ(count("SELECT practised_at_ms FROM practice_attempts"), kNow);
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts WHERE source_id = 'src' AND topic = 'Topic'"), 1);
}

TEST_F(PracticeTest, WeakSpotsFollowTheLatestAttemptAndCountEveryAttempt) {
  EXPECT_EQ(load_practice_weak_spots(*db_, 51).error(), "a page is 1 to 50");
  // Both rows carry the time kNow, so the later insert counts as the latest. It has no answer, and
  // the question drops out although its earlier coverage was a low 0.2.
  store("q", answered(0.2));
  store("q", unanswered());
  EXPECT_TRUE(weak_ids().empty());
  // An answered attempt brings the question back. The coverage comes from this row alone, while
  // the count of 3 includes the unanswered one.
  store("q", answered(0.9));
  auto spots = load_practice_weak_spots(*db_, 50);
  ASSERT_TRUE(spots);
  ASSERT_EQ(spots->size(), 1u);
  EXPECT_EQ((*spots)[0].attempts, 3);
  EXPECT_EQ((*spots)[0].last_coverage, 0.9);
  EXPECT_EQ((*spots)[0].last_practised_at_ms, kNow);
  EXPECT_EQ((*spots)[0].question, question("q"));
}

TEST_F(PracticeTest, WeakSpotsTieByTimeThenIdAndOneMillisecondKeepsInsertionOrder) {
  // The lowest coverage leads, so d with 0.1 comes first. The others tie at 0.5: c is older (5
  // against 10), and a and b tie on time too, so the id decides although b was stored first.
  attempt("b", "heading", 0.5, 10);
  attempt("a", "heading", 0.5, 10);
  attempt("c", "heading", 0.5, 5);
  attempt("d", "heading", 0.1, 20);
  EXPECT_EQ(weak_ids(), (std::vector<std::string>{"d", "c", "a", "b"}));
  // Same millisecond: the row stored later is the latest.
  attempt("d", "heading", std::nullopt, 20);
  // The new row for d ties at time 20 with its 0.1 row and has no answer, so d leaves the list
  // instead of falling back to the older coverage.
  EXPECT_EQ(weak_ids(), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(PracticeTest, LastAttemptAnswersARepeatedIdOnceAndAnUnknownIdNotAtAll) {
  attempt("x", "heading", 0.3, 1);
  attempt("x", "heading", std::nullopt, 2);
  // The lookup takes the locked connection, not the database object, so the caller must hold the
  // guard for as long as it uses it.
  auto guard = lock_private_sessions(*db_);
  ASSERT_TRUE(guard);
  // The repeated "x" must give one entry and "none" no entry, hence the expected size of 1 for
  // three ids.
  std::vector<std::string> ids{"x", "none", "x"};
  for (int round = 0; round < 2; ++round) {  // the kept statement serves again
    auto last = last_practice_attempt(**guard, ids);
    ASSERT_TRUE(last) << last.error();
    ASSERT_EQ(last->size(), 1u);
    // The row at time 2 is the latest, so the coverage of 0.3 from time 1 must not show through.
    EXPECT_EQ(last->at("x"), (LastPracticeAttempt{std::nullopt, true, 2, 2}));
  }
}

// One weak spot as the comparison reads it.
struct Spot {
  std::string id;
  double coverage = 0;
  std::int64_t at = 0;
  std::int64_t attempts = 0;
  // Coverages are compared exactly. That works here because the test stores quarters from 0 to 1,
  // which a double holds without rounding.
  bool operator==(const Spot&) const = default;
};

// The weak spots as one query would give them: the latest row per question
// by a correlated lookup, then the ordering.
std::vector<Spot> weak_spots_by_query(sqlite3* db, int limit) {
  const std::string text =
      "SELECT a.question_id, a.coverage, a.practised_at_ms, "
      "(SELECT COUNT(*) FROM practice_attempts c WHERE c.question_id = a.question_id) "
      "FROM practice_attempts a WHERE a.no_answer = 0 AND a.id = (SELECT l.id FROM practice_attempts l "
      "WHERE l.question_id = a.question_id ORDER BY l.practised_at_ms DESC, l.id DESC LIMIT 1) "
      "ORDER BY a.coverage ASC, a.practised_at_ms ASC, a.question_id ASC LIMIT " + std::to_string(limit);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr), SQLITE_OK);
  std::vector<Spot> rows;
  // SQLite's text pointer lasts until the next step, so it is copied into the Spot's string at
  // once. The loop also ends on an error, which would show as too few rows in the caller's size
  // check.
  while (sqlite3_step(st) == SQLITE_ROW)
    rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_double(st, 1),
                    sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3)});
  sqlite3_finalize(st);
  return rows;
}

TEST_F(PracticeTest, WeakSpotsMatchTheLatestRowQueryOverCrowdedTies) {
  // Few times and coverages, so ties of every kind occur, with times that run
  // backwards against the row ids; enough questions to grow the scan's table.
  std::mt19937 random(7);
  // One transaction around all the inserts spares a commit for each of the 8000 rows.
  raw("BEGIN");
  for (int i = 0; i < 8000; ++i) {
    // 8000 rows over 2000 ids give about four attempts per question, so picking the latest one
    // matters.
    std::string id = "q" + std::to_string(random() % 2000);
    // The times run from 961 to 1000, so many rows of different questions, and some of the same
    // one, share a millisecond.
    std::int64_t at = 1000 - static_cast<std::int64_t>(random() % 40);
    std::optional<double> coverage;
    // About one attempt in four stays without a coverage, and the rest take one of the five values
    // 0, 0.25, 0.5, 0.75 and 1.
    if (random() % 4 != 0) coverage = static_cast<double>(random() % 5) / 4.0;
    attempt(id, "heading", coverage, at);
  }
  raw("COMMIT");
  // 1 and 50 are the ends of the allowed page size, and 17 cuts somewhere inside the ties.
  for (std::uint32_t limit : {1u, 17u, 50u}) {
    auto spots = load_practice_weak_spots(*db_, limit);
    ASSERT_TRUE(spots) << spots.error();
    std::vector<Spot> got;
    for (const auto& s : *spots) {
      // A missing value becomes -1, which no stored row has here, so it shows as a difference from
      // the query.
      got.push_back({s.question.id, s.last_coverage.value_or(-1), s.last_practised_at_ms.value_or(-1), s.attempts});
      EXPECT_EQ(s.question.text, "q " + s.question.id);
    }
    auto guard = lock_private_sessions(*db_);
    ASSERT_TRUE(guard);
    auto expected = weak_spots_by_query((*guard)->handle(), static_cast<int>(limit));
    // A full page from the reference rules out two empty or short lists passing as equal.
    EXPECT_EQ(expected.size(), limit);
    EXPECT_EQ(got, expected) << limit;
  }
}

class AskedTest : public PracticeTest {
 protected:
  static records::PrivateSessionItem item(const std::string& question) { return {"answered", question, "answer"}; }
  // Attempts are tied to asked questions by this id, so tests must derive it from the text with
  // the same function the stores' questions are matched by.
  static std::string id_of(std::string_view text) { return core_algo::asked_question_id(text); }

  // After an error the page is empty with the EXPECT already failed, so callers can go on reading
  // it without a check of their own.
  records::PracticeQuestionPage page(std::optional<std::uint32_t> offset = std::nullopt,
                                     std::optional<std::uint32_t> limit = std::nullopt) {
    auto got = list_asked_practice_questions(*db_, offset, limit);
    EXPECT_TRUE(got) << got.error();
    return got.value_or(records::PracticeQuestionPage{});
  }
  std::vector<std::string> texts(const records::PracticeQuestionPage& p) {
    std::vector<std::string> out;
    for (const auto& q : p.questions) out.push_back(q.question.text);
    return out;
  }
};

TEST_F(AskedTest, ANeverPractisedQuestionShowsNoHistoryAndSortsFirst) {
  save(session(100, {item("Why this team?"), item("What is a mutex?")}));
  save(session(200, {item("How do you test?")}));
  // The attempt counts become 0 for the mutex question, 1 for the team one and 2 for the test one.
  // The last was asked latest, at 200, yet sorts last because the count goes before the asked
  // time.
  attempt(id_of("Why this team?"), "asked", 0.4, 50);
  attempt(id_of("How do you test?"), "asked", 0.9, 60);
  attempt(id_of("How do you test?"), "asked", 0.2, 70);
  auto got = page();
  EXPECT_EQ(got.total, 3u);
  // Fewer attempts first, then the later asked time.
  EXPECT_EQ(texts(got), (std::vector<std::string>{"What is a mutex?", "Why this team?", "How do you test?"}));
  const auto& fresh = got.questions[0];
  EXPECT_EQ(fresh.question.id, id_of("What is a mutex?"));
  EXPECT_EQ(fresh.question.origin, "asked");
  EXPECT_EQ(fresh.question.source_id, std::nullopt);
  EXPECT_EQ(fresh.attempts, 0);
  EXPECT_EQ(fresh.last_coverage, std::nullopt);
  EXPECT_EQ(fresh.last_practised_at_ms, std::nullopt);
  EXPECT_EQ(got.questions[2].attempts, 2);
  // The newer attempt, at 70, gives the coverage, not the better one of 0.9 at 60.
  EXPECT_EQ(got.questions[2].last_coverage, 0.2);
  EXPECT_EQ(got.questions[2].last_practised_at_ms, 70);
}

TEST_F(AskedTest, CaseAndTrailingSpacesMergeIntoOneEntryWithTheLaterText) {
  save(session(100, {item("Tell me about yourself")}));
  save(session(300, {item("tell me about yourself  ")}));
  // The blank question makes no entry, so the total is 2, while a skipped question counts as asked
  // like an answered one. This session is saved last but ended at 200, so its question sorts after
  // the one from 300.
  save(session(200, {item("  "), {"skipped", "A skipped one?", std::nullopt}}));
  auto got = page();
  EXPECT_EQ(got.total, 2u);
  EXPECT_EQ(texts(got), (std::vector<std::string>{"tell me about yourself", "A skipped one?"}));
}

TEST_F(AskedTest, TextsTheGroupingKeepsApartMergeByTheirIdWithTheLatestAskedForm) {
  // A tab is no space to the database's trim, but the id trims all white space.
  save(session(100, {item("Why Rust?\t")}));
  // The two texts differ in case and in the tab, but share one id, so the total is 1 and the text
  // of the later session is shown.
  save(session(200, {item("why rust?")}));
  auto got = page();
  ASSERT_EQ(got.total, 1u);
  EXPECT_EQ(texts(got), std::vector<std::string>{"why rust?"});
}

TEST_F(AskedTest, AQuestionWhoseLatestAttemptHadNoAnswerLeavesTheListAndTheTotal) {
  save(session(100, {item("First?"), item("Second?")}));
  attempt(id_of("First?"), "asked", 0.5, 10);
  attempt(id_of("First?"), "asked", std::nullopt, 20);
  auto got = page();
  EXPECT_EQ(got.total, 1u);
  EXPECT_EQ(texts(got), std::vector<std::string>{"Second?"});
  // The newer answered attempt brings the question back, so leaving the list lasts just as long as
  // the unanswered attempt is the latest.
  attempt(id_of("First?"), "asked", 0.7, 30);
  EXPECT_EQ(page().total, 2u);
}

TEST_F(AskedTest, PagesCutTheSortedListAndAnOffsetPastTheTotalGivesNone) {
  // The sessions end at 100 to 104 and nothing is practised, so the order is 4, 3, 2, 1, 0.
  // Skipping one and taking two gives 3 and 2.
  for (int i = 0; i < 5; ++i) save(session(100 + i, {item("Question " + std::to_string(i) + "?")}));
  EXPECT_EQ(texts(page(1, 2)), (std::vector<std::string>{"Question 3?", "Question 2?"}));
  // The total still counts the whole list, so a caller can tell an offset that is too far from an
  // empty history.
  auto past = page(7, std::nullopt);
  EXPECT_TRUE(past.questions.empty());
  EXPECT_EQ(past.total, 5u);
  for (std::uint32_t bad : {0u, 51u}) EXPECT_EQ(list_asked_practice_questions(*db_, 0, bad).error(), "a page is 1 to 50");
}

TEST_F(AskedTest, OnlyTheLatestThousandHistoryGroupsAreRead) {
  raw("BEGIN");
  // The ends run from 0 to 1004 with a different question each, so the oldest five, Q0 to Q4, fall
  // outside the thousand and the newest is Q1004.
  for (int i = 0; i < 1005; ++i) {
    std::string id = "s" + std::to_string(i);
    raw("INSERT INTO private_sessions (id, started_at_ms, ended_at_ms, duration_seconds, questions, answered, skipped) "
        "VALUES ('" + id + "', NULL, " + std::to_string(i) + ", NULL, 1, 1, 0)");
    raw("INSERT INTO private_session_items (session_id, position, kind, question, answer) VALUES ('" + id + "', 0, 'answered', 'Q" + std::to_string(i) +
        "?', NULL)");
  }
  raw("COMMIT");
  auto got = page(std::nullopt, 1);
  EXPECT_EQ(got.total, 1000u);
  EXPECT_EQ(texts(got), std::vector<std::string>{"Q1004?"});
}

TEST_F(AskedTest, AStoredValueOfAnotherClassFailsTheListWithTheTypeError) {
  save(session(100, {item("Fine?")}));
  // SQLite lets an integer column hold 2.5 as a real, since it cannot be turned into an integer
  // without loss. The raw insert is needed because the normal save takes an integer.
  raw("INSERT INTO private_sessions (id, started_at_ms, ended_at_ms, duration_seconds, questions, answered, skipped) "
      "VALUES ('real-end', NULL, 2.5, NULL, 1, 1, 0)");
  raw("INSERT INTO private_session_items (session_id, position, kind, question, answer) VALUES ('real-end', 0, 'answered', 'Real?', NULL)");
  EXPECT_EQ(list_asked_practice_questions(*db_, std::nullopt, std::nullopt).error(),
            "Invalid column type Real at index: 1, name: asked_at");
  // With the bad end time gone, the next error can come from the planted coverage alone.
  raw("DELETE FROM private_sessions WHERE id = 'real-end'");
  // Planted past the table's checks, as a damaged file could hold it.
  raw("PRAGMA ignore_check_constraints = ON");
  // 'much' is no number, so the column keeps it as text. The row uses the id of "Fine?" so that
  // the asked list looks it up.
  raw("INSERT INTO practice_attempts (question_id, question, origin, coverage, no_answer, practised_at_ms) "
      "VALUES ('" + id_of("Fine?") + "', 'Fine?', 'asked', 'much', 0, 5)");
  raw("PRAGMA ignore_check_constraints = OFF");
  EXPECT_EQ(list_asked_practice_questions(*db_, std::nullopt, std::nullopt).error(),
            "Invalid column type Text at index: 0, name: coverage");
  // The same bad value is met by another query, where coverage is the column at index 4, so the
  // message names a different index.
  EXPECT_EQ(load_practice_weak_spots(*db_, std::nullopt).error(),
            "Invalid column type Text at index: 4, name: coverage");
}

TEST_F(PracticeTest, InsertsFromEightThreadsWhileListsRunAreAllStored) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        unsigned __int128 elapsed = 0;
        // Failures are counted and checked after the join, not asserted inside the threads. The
        // elapsed total is local to each pass, so the threads share just the database and the
        // counter.
        if (!insert_practice_attempt(*db_, question("t" + std::to_string(t)), answered(0.5), elapsed)) ++failures;
        if (!load_practice_weak_spots(*db_, 10) || !list_private_sessions(*db_, std::nullopt, 5) ||
            !list_asked_practice_questions(*db_, std::nullopt, 5))
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Eight threads with 25 inserts each make 200 rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts"), 200);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores::testing
