// Answer attempts over the retrieval service: searches, the builder and its
// failures, the scorer choice and the session-document card.
#include <atomic>
#include <string>
#include <vector>

#include "answer_fixture.hpp"
#include "core-algo/extract/answer_names.hpp"
#include "core-algo/instant/bridge_terms.hpp"
#include "core-algo/text/language.hpp"
#include "steps/answer.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

// Splits on newlines and returns the lines that begin with the prefix, in order and without their
// newline. A last line with no newline still counts, and "a\n" gives just "a", since the loop
// stops once start reaches the size. The tests compare the whole vector, so a missing line and a
// repeated one both fail.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Needed for an unterminated last line: npos + 1 wraps to 0, so start would go back to the
    // beginning and the loop would never end.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

using AnswerAttemptTest = AnswerTest;

TEST_F(AnswerAttemptTest, NoPassagesGiveNoAnswerNoCardAndOnlyTheRefinePath) {
  run_in_child([this] {
    load_engine();
    auto attempt = assemble_live_answer(context(), "When do deploys run?", "When do deploys run?");
    // Finding nothing is a success with an empty attempt, not an error.
    ASSERT_TRUE(attempt.has_value()) << attempt.error();
    EXPECT_FALSE(attempt->answer_present);
    EXPECT_FALSE(attempt->card);
    EXPECT_EQ(attempt->flags, kNoAnswerFlags);
    EXPECT_TRUE(attempt->match_bands.empty());
    EXPECT_TRUE(attempt->passages.empty());
    EXPECT_EQ(attempt->main_count, 0u);
  });
}

TEST_F(AnswerAttemptTest, AnAnswerOverTheMaterialCarriesItsPassagesBandsAndCard) {
  put_material();
  run_in_child([this] {
    load_engine();
    const std::string question = "When do deploys run every night?";
    // The same search with the same limit is run by hand, so the attempt's passages can be
    // compared with it by position.
    const auto main = retrieve(question, kMainSearchPassages);
    auto attempt = assemble_live_answer(context(), question, question);
    ASSERT_TRUE(attempt.has_value()) << attempt.error();
    EXPECT_EQ(attempt->main_count, main.size());
    // At least, not exactly: heading searches may append passages after the main ones. It also
    // keeps the indexing in the next loop in range.
    ASSERT_GE(attempt->passages.size(), main.size());
    for (std::size_t i = 0; i < main.size(); ++i) EXPECT_EQ(attempt->passages[i].chunk_id, main[i].chunk_id);
    // The bands run parallel to the passages: entry i names the chunk of passage i and gives it a
    // band of at most 2. The sizes must agree before the loop indexes both.
    ASSERT_EQ(attempt->match_bands.size(), attempt->passages.size());
    for (std::size_t i = 0; i < attempt->passages.size(); ++i) {
      EXPECT_EQ(attempt->match_bands[i].first, attempt->passages[i].chunk_id);
      EXPECT_LE(attempt->match_bands[i].second, 2);
    }
    ASSERT_TRUE(attempt->card);
    // The card must quote one of the attempt's own passages. The check against end() comes before
    // chosen is dereferenced.
    const auto chosen = std::ranges::find(attempt->passages, attempt->card->chunk_id, &PassageHit::chunk_id);
    ASSERT_NE(chosen, attempt->passages.end());
    EXPECT_EQ(attempt->card->kept_local, chosen->origin != "synced_bundle");
    EXPECT_EQ(attempt->normalized_question, question);
    EXPECT_FALSE(attempt->canonical_question);
  });
}

TEST_F(AnswerAttemptTest, AFailedMainSearchGivesItsErrorText) {
  put_material();
  run_in_child([this] {
    load_engine();
    poison(retrieval().local_index);
    // The direct call proves that the poisoned index really fails, and it supplies the expected
    // error text, so the test need not spell it out. It uses the query given to the attempt.
    auto direct = retrieval::retrieve_passages(retrieval(), *app_, "deploys", 6, true);
    ASSERT_FALSE(direct.has_value());
    auto attempt = assemble_live_answer(context(), "deploys", "When do deploys run?");
    ASSERT_FALSE(attempt.has_value());
    EXPECT_EQ(attempt.error(), direct.error());
  });
}

TEST_F(AnswerAttemptTest, ABuilderThatFailsAfterChoosingPartsWritesOneLineAndKeepsTheCard) {
  put_material();
  run_in_child([this] {
    load_engine();
    diagnostics_on();
    // Shed models refuse the reranker, so the first scoring fails.
    retrieval().models_shed = true;
    // The starting value is a failure, so if the lambda never assigned an attempt, the has_value
    // check would stop the test with "not run".
    Result<AnswerAttempt> attempt = fail("not run");
    const std::string written = stderr_of([&] {
      attempt = assemble_live_answer(context(), "When do deploys run?", "When do deploys run?");
    });
    ASSERT_TRUE(attempt.has_value()) << attempt.error();
    // Equality with a one-element vector proves that the line is written once, and its text shows
    // that the shed reranker was the cause.
    EXPECT_EQ(lines_starting(written, "[LA-03]"),
              std::vector<std::string>{"[LA-03] " + std::string(retrieval::kRerankerShedText)})
        << written;
    // The failed scoring costs only the answer: the attempt itself succeeds with the no-answer
    // flags, and the card still points into its passages.
    EXPECT_FALSE(attempt->answer_present);
    EXPECT_EQ(attempt->flags, kNoAnswerFlags);
    ASSERT_TRUE(attempt->card);
    EXPECT_TRUE(std::ranges::any_of(attempt->passages,
                                    [&](const PassageHit& p) { return p.chunk_id == attempt->card->chunk_id; }));
  });
}

TEST_F(AnswerAttemptTest, AFailedHeadingSearchWritesOneLineAndTheAttemptGoesOn) {
  const std::vector<PassageHit> main = {
      passage("a", "local_folder", "Deploys are approved by Dana Smith from the platform group."),
      passage("b", "synced_bundle", "Approvals are written down in the release log."),
  };
  const std::string question = "Who approves deploys?";
  {
    // Checks the test's own input: if these passages gave no bridge terms, there would be no
    // reason for a heading search and the failure below could not occur.
    const auto keys = steps::passage_path_keys(main);
    const auto views = steps::passage_summaries(main, keys, 0, main.size());
    ASSERT_FALSE(core_algo::answer_bridge_terms(views, question, core_algo::answer_name_phrases).empty());
  }
  run_in_child([&, this] {
    load_engine();
    diagnostics_on();
    // The script holds one reply, which serves the main search; the next search is the one that
    // fails, with the text expected in the [LA-01] line.
    ScriptedSearch scripted{{main}};
    Result<AnswerAttempt> attempt = fail("not run");
    const std::string written =
        stderr_of([&] { attempt = assemble_answer(scripted.as_search(), scorers(), question, question); });
    ASSERT_TRUE(attempt.has_value()) << attempt.error();
    EXPECT_EQ(lines_starting(written, "[LA-01]"), std::vector<std::string>{"[LA-01] the store is busy"}) << written;
    // The first heading search failed, so no other was made.
    ASSERT_EQ(scripted.asked.size(), 2u);
    EXPECT_EQ(scripted.asked[0], (std::pair<std::string, std::uint32_t>{question, kMainSearchPassages}));
    EXPECT_EQ(scripted.asked[1].second, kHeadingSearchPassages);
    // Both counts equal the two scripted passages, so the failed search added nothing and lost
    // nothing.
    EXPECT_EQ(attempt->main_count, 2u);
    EXPECT_EQ(attempt->passages.size(), 2u);
  });
}

TEST(HeadingSearchTest, HeadingPassagesAreAddedOnceAndNeverRepeatTheGivenOnes) {
  const std::vector<PassageHit> main = {
      passage("a", "local_folder", "Deploys are approved by Dana Smith from the platform group."),
      passage("b", "synced_bundle", "Approvals are written down in the release log."),
  };
  // The reply repeats "b" from the given passages under another text and holds "c" twice. Only one
  // "c" may come back, so passages are told apart by chunk id, not by text.
  ScriptedSearch scripted{{{passage("b", "synced_bundle", "again"), passage("c", "local_folder", "Dana leads."),
                            passage("c", "local_folder", "Dana leads.")}}};
  const auto extra = heading_search_passages(main, "Who approves deploys?", scripted.as_search());
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0].chunk_id, "c");
  ASSERT_FALSE(scripted.asked.empty());
  // The heading search asks for a name taken from passage "a", not for the question.
  EXPECT_EQ(scripted.asked[0].first, "Dana Smith");
}

TEST_F(AnswerAttemptTest, OnlySessionFilesAQuestionAboutTheListenerAndNoConfidentAnswerGiveTheSessionCard) {
  run_in_child([this] {
    load_engine();
    put_session_files(
        "Education\nI studied computer science at the University of Leeds.\nI graduated with honours in 2018.\n\n"
        "Experience\nI built a parser library for a compiler team.\n");
    const std::string question = "Where did you study computer science?";
    const auto main = retrieve(question, kMainSearchPassages);
    ASSERT_FALSE(main.empty());
    // The session card is for the case where the main search finds session files alone, so one hit
    // of another origin would make the checks below meaningless.
    for (const auto& p : main) ASSERT_EQ(p.origin, "session_file");
    auto attempt = assemble_live_answer(context(), question, question);
    ASSERT_TRUE(attempt.has_value()) << attempt.error();
    ASSERT_TRUE(attempt->card);
    EXPECT_EQ(attempt->card->chunk_id, main[0].chunk_id);
    // The card takes its id from the first hit, but its text is composed from the main hits around
    // that one.
    EXPECT_EQ(attempt->card->text, steps::session_file_items(main, main[0]));
    EXPECT_TRUE(attempt->answer_present);
    EXPECT_EQ(attempt->score, kConfidentAnswerScore);
    EXPECT_EQ(attempt->flags,
              (AnswerFlags{.relevant = true, .answer_path = records::AnswerPath::KeptLocalOnly}));
    EXPECT_EQ(attempt->match_bands.size(), attempt->passages.size());
  });
}

TEST_F(AnswerAttemptTest, ANonEnglishQuestionUsesTheMultilingualModelWhenOneIsAtHand) {
  put_material();
  install(ModelId::MultilingualRerank);
  const std::string spanish = "¿Cuándo se ejecutan los despliegues cada noche?";
  ASSERT_TRUE(core_algo::sentence_looks_non_english(spanish));
  run_in_child([&, this] {
    load_engine();
    // One counter serves all three attempts, so the expected values are running totals: 1 after
    // the first, 2 after the second, and still 2 after the English question.
    std::atomic<int> asked{0};
    auto getter = [&]() -> std::optional<retrieval::PairModelHandle> {
      ++asked;
      return retrieval::load_multilingual_pair_model(retrieval(), *app_);
    };
    // The multilingual model scores both stages: no reranker pair is scored.
    std::uint64_t before = pairs();
    auto multilingual = assemble_live_answer(context(getter), spanish, spanish);
    ASSERT_TRUE(multilingual.has_value()) << multilingual.error();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(pairs(), before);
    EXPECT_TRUE(multilingual->card);

    // Without a model the standard scorer runs.
    auto none = [&]() -> std::optional<retrieval::PairModelHandle> {
      ++asked;
      return std::nullopt;
    };
    // Read again just before the standard run, so the comparison covers that run alone.
    before = pairs();
    auto standard = assemble_live_answer(context(none), spanish, spanish);
    ASSERT_TRUE(standard.has_value()) << standard.error();
    EXPECT_EQ(asked.load(), 2);
    EXPECT_GT(pairs(), before);

    // An English question never asks for the model.
    auto english = assemble_live_answer(context(getter), "When do deploys run?", "When do deploys run?");
    ASSERT_TRUE(english.has_value()) << english.error();
    EXPECT_EQ(asked.load(), 2);
  });
}

TEST_F(AnswerAttemptTest, AnEmptyAndAOneMegabyteQueryAreAnswered) {
  put_material();
  run_in_child([this] {
    load_engine();
    // The phrase is 32 bytes long, so 31,250 rounds give exactly 1,000,000 bytes.
    std::string huge;
    while (huge.size() < 1'000'000) huge += "when do deploys run every night ";
    for (const std::string& query : {std::string(), huge}) {
      auto attempt = assemble_live_answer(context(), query, query);
      // Either outcome is accepted for these extreme queries, but it must be consistent: a success
      // keeps the bands parallel and the main count within its limit, and a failure carries a
      // text.
      if (attempt) {
        EXPECT_EQ(attempt->match_bands.size(), attempt->passages.size());
        EXPECT_LE(attempt->main_count, kMainSearchPassages);
      } else {
        EXPECT_FALSE(attempt.error().empty());
      }
    }
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
