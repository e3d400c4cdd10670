// Note questions, one page of chunks at a time: the page size, the cursor,
// the offering rule after attempts without material, and each question's
// history.
#include <gtest/gtest.h>

#include "core-algo/quiz/practice_questions.hpp"
#include "practice/questions.hpp"
#include "support/practice_fixture.hpp"

namespace bv::practice::testing {
namespace {
namespace BV_UNITY_ID {

using records::PracticeNoteQuestionsArgs;

// Pages through chunks of a small local index and checks which questions are built from them and
// what history each carries. SetUp indexes two prose chunks and one code chunk; page() asks for
// one page over that index and the private sessions store, and find() picks a question out by its
// origin. store_attempt() writes history for a question that an earlier page returned, so tests
// that need history fetch a page first, store attempts, then fetch again. Attempt times come from
// the fixture's manual clock.
class NoteQuestionsTest : public PracticeTest {
 protected:
  void SetUp() override {
    add_source("kept");
    put_file("kept", "deploys.md",
             {{"# Deploy pipeline\nDeploys run every night at two o'clock in the morning. The release team owns the "
               "deploy pipeline and its alerts.",
               "Deploy pipeline"},
              {"A canary is a small release that reaches a few users first.", "Deploy pipeline"}});
    add_source("code");
    // The code flag makes put_file attach a code span; the tests expect a "symbol" question from
    // this chunk and no "heading" one.
    put_file("code", "src/lexer.rs", {{"fn parse_token(input: &str) -> Token {\n  let t = lex(input);\n  t\n}", "lexer.rs \u203A parse_token", true}});
  }

  Result<records::PracticeNotePage> page(PracticeNoteQuestionsArgs args = {}) {
    return build_note_practice_questions(*state_, *sessions_, args);
  }

  // Coverage is set on a no-answer feedback too, so a later check that last_coverage is empty
  // shows that the 0.5 given here does not surface in the history.
  void store_attempt(const records::PracticeQuestionDto& q, bool no_answer, double coverage = 0.5) {
    records::PracticeFeedback f = no_answer ? no_answer_feedback() : records::PracticeFeedback{};
    f.coverage = coverage;
    unsigned __int128 took = 0;
    ASSERT_TRUE(private_stores::insert_practice_attempt(*sessions_, q, f, took));
  }

  // Gives the first match, or null when the page has none. The pointer leads into the page, so the
  // page must outlive it.
  static const records::PracticeQuestionStats* find(const records::PracticeNotePage& p, std::string_view origin) {
    for (const auto& q : p.questions)
      if (q.question.origin == origin) return &q;
    return nullptr;
  }
};

TEST_F(NoteQuestionsTest, PageSizeIsOneToTwoHundred) {
  for (std::uint32_t bad : {0u, 201u}) {
    PracticeNoteQuestionsArgs args;
    args.chunk_limit = bad;
    auto p = page(args);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), "a page is 1 to 200");
  }
}

TEST_F(NoteQuestionsTest, FullPageGivesTheLastChunksCursorAndAShortPageNone) {
  PracticeNoteQuestionsArgs args;
  args.chunk_limit = 3;  // exactly the three chunks there are
  auto full = page(args);
  ASSERT_TRUE(full.has_value()) << full.error();
  ASSERT_TRUE(full->next.has_value());
  // Ordinals count from 0 within a file, so 1 is the second chunk of deploys.md.
  EXPECT_EQ(*full->next, (records::PracticeCursorDto{"kept", "deploys.md", 1}));
  ASSERT_NE(find(*full, "heading"), nullptr);
  ASSERT_NE(find(*full, "symbol"), nullptr);

  args.after = full->next;
  // The cursor is exclusive. A full page carries one even when nothing follows, so a caller learns
  // of the end from this extra, empty page.
  auto after = page(args);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->questions.empty());
  EXPECT_FALSE(after->next.has_value());

  // Without a limit the page holds 200 chunks, so three is short.
  auto whole = page();
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->next.has_value());
  EXPECT_EQ(whole->questions.size(), full->questions.size());

  args = {};
  args.chunk_limit = 1;
  auto first = page(args);
  ASSERT_TRUE(first.has_value());
  // Chunks of "code" come before those of "kept" although they were added later, so a page of one
  // holds just the lexer chunk.
  EXPECT_EQ(first->next, (records::PracticeCursorDto{"code", "src/lexer.rs", 0}));
  EXPECT_EQ(find(*first, "heading"), nullptr);
}

TEST_F(NoteQuestionsTest, SourceWithoutChunksGivesAnEmptyPage) {
  PracticeNoteQuestionsArgs args;
  args.source_id = "nothing-here";
  auto p = page(args);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->questions.empty());
  EXPECT_FALSE(p->next.has_value());
  args.source_id = "";
  p = page(args);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->questions.empty());
}

TEST_F(NoteQuestionsTest, NoMaterialHidesASymbolQuestionButNeverAHeadingOne) {
  auto before = page();
  ASSERT_TRUE(before.has_value());
  const auto* heading = find(*before, "heading");
  const auto* symbol = find(*before, "symbol");
  ASSERT_TRUE(heading && symbol);
  // Never practised.
  EXPECT_EQ(symbol->attempts, 0);
  EXPECT_FALSE(symbol->last_coverage.has_value());
  EXPECT_FALSE(symbol->last_practised_at_ms.has_value());
  const records::PracticeQuestionDto heading_q = heading->question, symbol_q = symbol->question;
  EXPECT_EQ(symbol_q.source_id, "code");
  EXPECT_EQ(symbol_q.relative_path, "src/lexer.rs");

  // Both questions get the same kind of attempt, so the difference on the next page comes from
  // their origin alone.
  store_attempt(heading_q, true);
  store_attempt(symbol_q, true);
  auto after = page();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(find(*after, "symbol"), nullptr);
  const auto* again = find(*after, "heading");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->attempts, 1);
  EXPECT_FALSE(again->last_coverage.has_value());
  EXPECT_EQ(again->last_practised_at_ms, kNow);

  // A later attempt with material offers the symbol question again.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow + 5)));
  // The clock has moved 5 ms on, which makes this the latest attempt. The earlier one without
  // material still counts, hence two attempts below.
  store_attempt(symbol_q, false, 0.75);
  auto later = page();
  ASSERT_TRUE(later.has_value());
  const auto* back = find(*later, "symbol");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->attempts, 2);
  EXPECT_EQ(back->last_coverage, 0.75);
  EXPECT_EQ(back->last_practised_at_ms, kNow + 5);
}

TEST_F(NoteQuestionsTest, PoisonedLocksAreErrors) {
  poison_sessions();
  auto p = page();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "private sessions lock poisoned");
  // The sessions lock is still poisoned here, so the changed message shows that the index lock is
  // checked first.
  poison(state_->local_index);
  p = page();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "local index lock poisoned");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::practice::testing
