// Practice attempts: storing one with its elapsed time, the latest attempt of
// questions, and the weak spots with their ordering rules.
#include <thread>

#include "sessions_fixture.hpp"

namespace bv::private_stores::testing {
namespace {

records::PracticeQuestionDto question(const std::string& id, const std::string& origin = "heading") {
  return {id, "text of " + id, origin, "src", "notes/a.md", "Topic"};
}

records::PracticeFeedback answered(double coverage) {
  records::PracticeFeedback f;
  f.coverage = coverage;
  return f;
}

records::PracticeFeedback unanswered() {
  records::PracticeFeedback f;
  f.no_answer = true;
  return f;
}

class PracticeTest : public SessionsTest {
 protected:
  void store(const std::string& id, const records::PracticeFeedback& f) {
    unsigned __int128 elapsed = 0;
    auto done = insert_practice_attempt(*db_, question(id), f, elapsed);
    ASSERT_TRUE(done) << done.error();
  }
  std::vector<std::string> weak_ids() {
    auto spots = load_practice_weak_spots(*db_, std::nullopt);
    EXPECT_TRUE(spots) << spots.error();
    std::vector<std::string> ids;
    for (const auto& s : spots.value_or(std::vector<records::PracticeQuestionStats>{})) ids.push_back(s.question.id);
    return ids;
  }
};

TEST_F(PracticeTest, InsertGivesTheFeedbackBackAndCountsItsTimeEvenOnFailure) {
  unsigned __int128 elapsed = std::numeric_limits<std::uint64_t>::max();
  auto ok = insert_practice_attempt(*db_, question("q1"), answered(0.25), elapsed);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->coverage, 0.25);
  EXPECT_GE(elapsed, static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max()));
  for (auto [origin, coverage] : {std::pair{"Asked", 0.5}, std::pair{"heading", 1.5}}) {
    auto refused = insert_practice_attempt(*db_, question("q2", origin), answered(coverage), elapsed);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("CHECK constraint failed"), std::string::npos) << refused.error();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts"), 1);
  EXPECT_EQ(count("SELECT practised_at_ms FROM practice_attempts"), kNow);
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts WHERE source_id = 'src' AND topic = 'Topic'"), 1);
}

TEST_F(PracticeTest, WeakSpotsFollowTheLatestAttemptAndCountEveryAttempt) {
  EXPECT_EQ(load_practice_weak_spots(*db_, 51).error(), "a page is 1 to 50");
  store("q", answered(0.2));
  store("q", unanswered());
  EXPECT_TRUE(weak_ids().empty());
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
  attempt("b", "heading", 0.5, 10);
  attempt("a", "heading", 0.5, 10);
  attempt("c", "heading", 0.5, 5);
  attempt("d", "heading", 0.1, 20);
  EXPECT_EQ(weak_ids(), (std::vector<std::string>{"d", "c", "a", "b"}));
  // Same millisecond: the row stored later is the latest.
  attempt("d", "heading", std::nullopt, 20);
  EXPECT_EQ(weak_ids(), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(PracticeTest, LastAttemptAnswersARepeatedIdOnceAndAnUnknownIdNotAtAll) {
  attempt("x", "heading", 0.3, 1);
  attempt("x", "heading", std::nullopt, 2);
  auto guard = lock_private_sessions(*db_);
  ASSERT_TRUE(guard);
  std::vector<std::string> ids{"x", "none", "x"};
  for (int round = 0; round < 2; ++round) {  // the kept statement serves again
    auto last = last_practice_attempt(**guard, ids);
    ASSERT_TRUE(last) << last.error();
    ASSERT_EQ(last->size(), 1u);
    EXPECT_EQ(last->at("x"), (LastPracticeAttempt{std::nullopt, true, 2, 2}));
  }
}

TEST_F(PracticeTest, InsertsFromEightThreadsWhileListsRunAreAllStored) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        unsigned __int128 elapsed = 0;
        if (!insert_practice_attempt(*db_, question("t" + std::to_string(t)), answered(0.5), elapsed)) ++failures;
        if (!load_practice_weak_spots(*db_, 10) || !list_private_sessions(*db_, std::nullopt, 5)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts"), 200);
}

}  // namespace
}  // namespace bv::private_stores::testing
