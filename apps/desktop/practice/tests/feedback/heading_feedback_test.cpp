// A heading question is scored against its section read from the file's
// chunks in the local index: the section's source, the no-answer cases, the
// stored attempt and the locks it takes one after the other.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "practice/questions.hpp"
#include "support/practice_fixture.hpp"

namespace bv::practice::testing {
namespace {
namespace BV_UNITY_ID {

using records::PracticeFeedbackArgs;
using records::PracticeQuestionDto;

// Three sentences under the heading, each a checklist point, so an answer that gives one of them
// scores one third.
constexpr const char* kDeploySection =
    "# Deploy pipeline\n"
    "Deploys run every night at two o'clock in the morning.\n"
    "The release team owns the deploy pipeline and its alerts.\n"
    "Rollbacks take five minutes after a failed deploy.";

class HeadingFeedbackTest : public PracticeTest {
 protected:
  // The heading question the note page offers for the file.
  PracticeQuestionDto heading_question(const std::string& source = "kept") {
    records::PracticeNoteQuestionsArgs args;
    args.source_id = source;
    auto page = build_note_practice_questions(*state_, *sessions_, args);
    EXPECT_TRUE(page.has_value());
    for (const auto& q : page->questions)
      if (q.question.origin == "heading" && q.question.topic == "Deploy pipeline") return q.question;
    ADD_FAILURE() << "no heading question";
    return {};
  }
};

TEST_F(HeadingFeedbackTest, SectionIsScoredWithItsSourceAndStored) {
  add_source("kept");
  // Two chunks of one file: only the second holds the section, so the source header must come from
  // it and not from the file's start.
  put_file("kept", "notes.md", {{"# Guide\nA short guide to the team's work and habits.", "Guide"},
                                {kDeploySection, "Guide \u203A Deploy pipeline"}});
  const PracticeQuestionDto q = heading_question();
  ASSERT_EQ(q.topic, "Deploy pipeline");
  // The answer repeats the first of the section's three sentences: one covered, two not mentioned,
  // coverage 1/3.
  auto result = feedback({q, "Deploys run every night at two o'clock in the morning.", {}, {}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->no_answer);
  EXPECT_EQ(result->covered, std::vector<std::string>{"Deploys run every night at two o'clock in the morning."});
  EXPECT_EQ(result->not_mentioned.size(), 2u);
  EXPECT_NEAR(result->coverage, 1.0 / 3.0, 1e-9);
  ASSERT_TRUE(result->source.has_value());
  EXPECT_EQ(result->source->source_id, "kept");
  EXPECT_EQ(result->source->relative_path, "notes.md");
  // The first chunk whose header holds the topic.
  EXPECT_EQ(result->source->context_header, "Guide \u203A Deploy pipeline");
  EXPECT_FALSE(result->source->page.has_value());
  EXPECT_TRUE(result->source->kept_local);
  // A heading question never searches.
  EXPECT_TRUE(stand_in_.searches.empty());
  // In SQLite joining with NULL gives NULL, so the comparison also proves that none of these
  // columns was left unset. The 0 before the time is the no-answer flag.
  EXPECT_EQ(scalar("SELECT question_id || '|' || origin || '|' || source_id || '|' || relative_path || '|' || topic || "
                   "'|' || no_answer || '|' || practised_at_ms FROM practice_attempts"),
            q.id + "|heading|kept|notes.md|Deploy pipeline|0|" + std::to_string(kNow));
  EXPECT_NEAR(std::stod(scalar("SELECT coverage FROM practice_attempts")), 1.0 / 3.0, 1e-9);
}

TEST_F(HeadingFeedbackTest, SyncedBaseIsNotKeptLocalAndTopicNamesAHeaderlessSection) {
  add_source("base", "full");
  // The chunk has an empty header, so the expected context header can come only from the
  // question's topic.
  put_file("base", "handbook.md", {{kDeploySection, ""}}, "synced_bundle");
  const PracticeQuestionDto q = heading_question("base");
  auto result = feedback({q, "The release team owns the deploy pipeline.", {}, {}});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->source.has_value());
  EXPECT_FALSE(result->source->kept_local);
  EXPECT_EQ(result->source->context_header, "Deploy pipeline");
}

TEST_F(HeadingFeedbackTest, NoTopicNoSectionOrNoChecklistGiveTheStoredNoAnswerRecord) {
  add_source("kept");
  // The section exists, but its sentences are too slight to become checklist points, so there is
  // nothing to score against.
  put_file("kept", "thin.md", {{"# Thin heading\nYes.\nNo.\nOK then.", "Thin heading"}});
  // Built by hand, because these cases need questions the note page need not offer. Each case but
  // the last spoils the topic; the last leaves the question whole and relies on the thin section.
  PracticeQuestionDto base{std::string(64, 'c'), "Tell me about it.", "heading", std::string("kept"),
                           std::string("thin.md"), std::string("Thin heading")};
  struct Case {
    const char* name;
    PracticeQuestionDto q;
  };
  std::vector<Case> cases;
  {
    auto q = base;
    q.topic.reset();
    cases.push_back({"no topic", q});
  }
  {
    auto q = base;
    q.topic = "Not a heading here";
    cases.push_back({"no such section", q});
  }
  cases.push_back({"a section without a substantive sentence", base});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = feedback({c.q, "Some answer about it.", {}, {}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->no_answer);
    EXPECT_FALSE(result->source.has_value());
    EXPECT_EQ(result->coverage, 0.0);
    EXPECT_TRUE(result->covered.empty() && result->not_mentioned.empty() && result->not_in_notes.empty());
  }
  // All three cases end before any measuring, so no text reaches the embedder.
  EXPECT_TRUE(stand_in_.embedded.empty());
  EXPECT_EQ(attempts(), "3");
  // The row keeps NULL for coverage while the returned result says 0.0, so stored attempts without
  // an answer stay distinct from answers that scored nothing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM practice_attempts WHERE no_answer = 1 AND coverage IS NULL"), "3");
}

TEST_F(HeadingFeedbackTest, HostileSourceIdReachesTheStoreOnlyAsAValue) {
  add_source("kept");
  put_file("kept", "notes.md", {{kDeploySection, "Deploy pipeline"}});
  // Pasted into a statement, the quote would end the literal and the OR would match every row,
  // including the section put under "kept". Bound as a value it names no source, so the result is
  // no answer.
  const std::string hostile = "kept' OR '1'='1";
  PracticeQuestionDto q{std::string(64, 'd'), "Tell me about the deploy pipeline.", "heading", hostile,
                        std::string("notes.md"), std::string("Deploy pipeline")};
  auto result = feedback({q, "Deploys run at night.", {}, {}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->no_answer);
  // The text is stored character for character, quotes included.
  EXPECT_EQ(scalar("SELECT source_id FROM practice_attempts"), hostile);
  // The note page filtered by the same text reads nothing.
  records::PracticeNoteQuestionsArgs args;
  args.source_id = hostile;
  auto page = build_note_practice_questions(*state_, *sessions_, args);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->questions.empty());
}

TEST_F(HeadingFeedbackTest, PoisonedLocalIndexLockIsAnErrorAndStoresNothing) {
  add_source("kept");
  put_file("kept", "notes.md", {{kDeploySection, "Deploy pipeline"}});
  // The question is fetched while the lock still works, so the poisoning affects only the feedback
  // call.
  const PracticeQuestionDto q = heading_question();
  poison(state_->local_index);
  auto result = feedback({q, "An answer.", {}, {}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "local index lock poisoned");
  EXPECT_EQ(attempts(), "0");
}

TEST_F(HeadingFeedbackTest, ChunksAreReadWhileAnotherThreadHoldsThePrivateSessionsLock) {
  add_source("kept");
  put_file("kept", "notes.md", {{kDeploySection, "Deploy pipeline"}});
  const PracticeQuestionDto q = heading_question();
  std::promise<void> embedding;
  std::atomic<bool> signalled{false};
  stand_in_.on_embed = [&] {
    // The hook may run for more than one batch, and setting a promise twice throws, so only the
    // first call signals.
    if (!signalled.exchange(true)) embedding.set_value();
  };
  // Declared outside the block so that the lock is released before this future is waited on or
  // destroyed. The future of an async task waits for it when destroyed, and the task needs that
  // lock to finish.
  std::future<Result<records::PracticeFeedback>> done;
  {
    auto held = private_stores::lock_private_sessions(*sessions_);
    ASSERT_TRUE(held);
    done = std::async(std::launch::async, [&] { return feedback({q, "Deploys run at night.", {}, {}}); });
    // The section was read and is being measured while the lock is held here.
    embedding.get_future().wait();
    // A zero wait only asks for the state. The feedback cannot be done yet, because storing the
    // attempt needs the lock held here.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  // The block has ended and released the lock, so the attempt can be stored and the result
  // arrives.
  auto result = done.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->no_answer);
  EXPECT_EQ(attempts(), "1");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::practice::testing
