// Every question but a heading one is scored against the card the live
// answer would show over the passages found for it: the source filter, the
// card's outcomes, the material list, the embedding batches, the failures
// that store nothing and the "[PR-01]" line.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core-algo/quiz/practice_questions.hpp"
#include "support/practice_fixture.hpp"

namespace bv::practice::testing {
namespace {
namespace BV_UNITY_ID {

using records::PracticeFeedbackArgs;
using records::PracticeQuestionDto;

// Three sentences on one topic, of which only the first answers when deploys run; the tests below
// rely on the other two being left out of the checklist.
constexpr const char* kNightly =
    "Deploys run every night at two o'clock. The release team owns the deploy pipeline. "
    "Rollbacks take five minutes after a failed deploy.";

// The id is taken from the text while it is still whole; the move comes after.
PracticeQuestionDto asked_question(std::string text = "When do deploys run every night?") {
  PracticeQuestionDto q;
  q.id = core_algo::asked_question_id(text);
  q.text = std::move(text);
  q.origin = "asked";
  return q;
}

struct PrLine {
  std::string name;
  std::uint64_t hits = 0, n = 0;
  std::string outcome;
};

// The fields of the one "[PR-01]" line, in their order.
std::optional<PrLine> pr_line(const std::string& err) {
  // The pattern fixes the order of the fields and the closing line break, so a renamed, missing or
  // reordered field gives no match. The times are matched but not captured, since they differ from
  // run to run. It is compiled once and reused.
  static const std::regex line(
      "\\[PR-01\\] (\\w+) t1=\\d+ t2=\\d+ t3=\\d+ t4=\\d+ t5=\\d+ total_ms=\\d+ hits=(\\d+) n=(\\d+) "
      "outcome=(\\w+)\n");
  std::smatch m;
  // A search rather than a full match, because other output may surround the line in what was
  // captured.
  if (!std::regex_search(err, m, line)) return std::nullopt;
  return PrLine{m[1], std::stoull(m[2]), std::stoull(m[3]), m[4]};
}

TEST_F(PracticeTest, ShownCardIsScoredWithItsSourceAndMaterial) {
  // The first passage gives the card. The second is the same text with padding, the third is a
  // different text within the first three, and the fourth lies just beyond them.
  stand_in_.passages = {passage("kept", "deploys.md", kNightly, "local_folder", "Deploys"),
                        passage("kept", "copy.md", std::string("  ") + kNightly + "\n"),
                        passage("kept", "review.md", "The salary review happens every March with the managers."),
                        passage("kept", "fourth.md", "Quarterly planning sessions gather every engineering lead.")};
  auto result = feedback({asked_question(), "Deploys run every night at two o'clock.", {}, {}});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_FALSE(result->no_answer);
  ASSERT_TRUE(result->source.has_value());
  EXPECT_EQ(result->source->source_id, "kept");
  EXPECT_EQ(result->source->relative_path, "deploys.md");
  EXPECT_EQ(result->source->context_header, "Deploys");
  EXPECT_TRUE(result->source->kept_local);
  EXPECT_GT(result->coverage, 0.0);
  EXPECT_EQ(result->covered.front(), "Deploys run every night at two o'clock.");
  // The material: the card's passage, then of the first three passages
  // those with another text (the padded copy counts but adds nothing).
  const auto& sent = stand_in_.embedded;
  auto embedded = [&](std::string_view s) { return std::ranges::find(sent, s) != sent.end(); };
  EXPECT_TRUE(embedded("The salary review happens every March with the managers."));
  EXPECT_FALSE(embedded("Quarterly planning sessions gather every engineering lead."));
  // Among the source sentences only: the checklist is what the card says, and
  // the padded copy of the card's passage adds it no second time.
  EXPECT_EQ(std::ranges::count(sent, std::string("Rollbacks take five minutes after a failed deploy.")), 1);
  ASSERT_EQ(stand_in_.searches.size(), 1u);
  // Without a source argument the search asks for six passages.
  EXPECT_EQ(stand_in_.searches[0].second, 6u);
  // The row's source is the question's own, and an asked question has none, so the column is NULL
  // although the result names the passage's source.
  EXPECT_EQ(scalar("SELECT no_answer || '|' || (coverage > 0) || '|' || (source_id IS NULL) FROM practice_attempts"),
            "0|1|1");
}

TEST_F(PracticeTest, AnAnswerThatSaysWhatTheCardSaysIsCompleteWhateverElseItsSmallFileHolds) {
  // Each note is one passage: its other sentences are about other things.
  const struct {
    const char* what;
    const char* note;
    const char* question;
    const char* answer;
    bool complete;
  } cases[] = {
      {"the deploy note, answered", kNightly, "When do deploys run every night?",
       "Deploys run every night at two o'clock.", true},
      {"the beaver note, answered", "Beavers build dams from branches and mud. Their lodges have underwater "
       "entrances. Beaver teeth never stop growing. A family holds about six animals.",
       "What do beavers build dams from?", "Beavers build dams from branches and mud.", true},
      {"the beaver note, answered off the point", "Beavers build dams from branches and mud. Their lodges have "
       "underwater entrances. Beaver teeth never stop growing.",
       "What do beavers build dams from?", "Their lodges have underwater entrances.", false},
  };
  for (const auto& c : cases) {
    stand_in_.passages = {passage("kept", "note.txt", c.note)};
    auto result = feedback({asked_question(c.question), c.answer, {}, {}});
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
    ASSERT_FALSE(result->no_answer) << c.what;
    if (c.complete) {
      EXPECT_DOUBLE_EQ(result->coverage, 1.0) << c.what;
      EXPECT_TRUE(result->not_mentioned.empty()) << c.what;
    } else {
      // This answer is a true sentence of the same note, but not the one the card gives, so being
      // found in the notes does not earn coverage.
      EXPECT_LT(result->coverage, 0.5) << c.what;
    }
  }
}

TEST_F(PracticeTest, NoCardOrAWithheldCardIsTheNoAnswerRecord) {
  struct Case {
    const char* name;
    std::vector<records::PassageHit> passages;
    double score;
  };
  // The first two cases keep a high score, so the lack of a usable passage is what stops them. The
  // third has a passage that could answer, and only its score of 0.0 withholds the card.
  const std::vector<Case> cases = {
      {"no passages", {}, 0.9},
      {"nothing to answer with", {passage("kept", "a.md", "# Heading only")}, 0.9},
      {"withheld for weak scores", {passage("kept", "a.md", kNightly)}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.passages = c.passages;
    // The score is copied into the closure, so the fixture's hook does not depend on the loop
    // variable.
    stand_in_.score = [s = c.score](std::string_view, std::string_view) { return s; };
    // The fixture is shared by the cases; clearing the record ties the emptiness check to the
    // present one.
    stand_in_.embedded.clear();
    auto result = feedback({asked_question(), "Deploys run at night.", {}, {}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->no_answer);
    EXPECT_FALSE(result->source.has_value());
    EXPECT_TRUE(stand_in_.embedded.empty());
  }
  // Having no answer is still an attempt: each of the three cases leaves a row, with coverage NULL
  // rather than zero.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM practice_attempts WHERE no_answer = 1 AND coverage IS NULL"), "3");
}

TEST_F(PracticeTest, SourceArgumentAsksForFiftyAndKeepsOnlyThatSource) {
  DiagnosticsOn diagnostics;
  std::vector<records::PassageHit> found;
  // All fifty places go to another source, so the filter leaves nothing although the search itself
  // found plenty.
  for (int i = 0; i < 50; ++i) found.push_back(passage("other", "o" + std::to_string(i) + ".md", kNightly));
  stand_in_.passages = found;
  PracticeQuestionDto q{std::string(64, 'e'), "When do deploys run every night?", "symbol", std::string("kept"),
                        std::string("deploys.md"), std::string("deploys")};
  Result<records::PracticeFeedback> result;
  std::string err = stderr_of([&] { result = feedback({q, "At night.", std::string("kept"), {}}); });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->no_answer);
  // Filtering happens after the search, so a source argument raises the request from six to fifty
  // to leave enough passages of that source.
  EXPECT_EQ(stand_in_.searches.at(0).second, 50u);
  auto line = pr_line(err);
  ASSERT_TRUE(line) << err;
  EXPECT_EQ(line->hits, 0u);
  EXPECT_EQ(line->outcome, "no_answer");

  // With eight of that source among them, six are kept.
  for (int i = 0; i < 8; ++i) found[10 + i * 3].source_id = "kept";
  stand_in_.passages = found;
  err = stderr_of([&] { result = feedback({q, "Deploys run every night at two.", std::string("kept"), {}}); });
  ASSERT_TRUE(result.has_value()) << result.error();
  line = pr_line(err);
  ASSERT_TRUE(line) << err;
  EXPECT_EQ(line->hits, 6u);
  EXPECT_EQ(line->outcome, "checked");
  // The run before had no answer and embedded nothing, so the record holds only the texts of this
  // run and must agree with the count in the line.
  EXPECT_EQ(line->n, stand_in_.embedded.size());
  EXPECT_EQ(result->source->source_id, "kept");
}

// The 35 texts are 10 checklist points, 12 answer sentences and 13 material sentences, the last
// being the 10 points again and 3 extra facts. Four batches of eight make 32 and a last one
// carries the other 3.
TEST_F(PracticeTest, ThirtyFiveTextsEmbedInBatchesOfEight) {
  std::vector<std::string> checklist;
  std::string answer, material;
  for (int i = 0; i < 10; ++i) checklist.push_back(fmt::format("Checklist point {} names the widget number {}.", i, i));
  for (int i = 0; i < 12; ++i) answer += fmt::format("Answer sentence {} mentions gadget count {}. ", i, i);
  for (const auto& s : checklist) material += s + " ";
  material += "Extra fact one about blue turbines. Extra fact two about green turbines. Extra fact three about red "
              "turbines.";
  PracticeTimings timings;
  // Starting from 4 shows that the count is added to and not overwritten: 4 + 35 = 39.
  timings.n = 4;
  const std::vector<std::string> texts{material};
  auto result = measure_practice_coverage(stand_in_.models(), "What about widgets?", checklist, answer, texts, timings);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(stand_in_.batches, (std::vector<std::size_t>{8, 8, 8, 8, 3}));
  EXPECT_EQ(timings.n, 39u);
  // Each checklist point ends up in one of the two lists, so together they account for all ten.
  EXPECT_EQ(result->covered.size() + result->not_mentioned.size(), 10u);
}

// The failures are taken one stage after another, each switched off before the next, so that the
// error seen belongs to the stage under test.
TEST_F(PracticeTest, EmbeddingFailuresAndAFailedInsertStoreNothing) {
  DiagnosticsOn diagnostics;
  stand_in_.passages = {passage("kept", "deploys.md", kNightly)};
  const PracticeFeedbackArgs args{asked_question(), "Deploys run every night at two o'clock.", {}, {}};

  // Too few vectors is an error of its own: pairing them with the sentences would otherwise match
  // sentences to the wrong vectors or run past the end.
  stand_in_.short_vectors = true;
  auto result = feedback(args);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the embedder returned a vector per sentence short");
  stand_in_.short_vectors = false;

  stand_in_.embed_failure = "the embedder is not on this computer yet";
  std::string err = stderr_of([&] { result = feedback(args); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the embedder is not on this computer yet");
  auto line = pr_line(err);
  ASSERT_TRUE(line) << err;
  EXPECT_EQ(line->outcome, "error");
  // The search had succeeded before the embedder failed, so the line still reports its one hit.
  EXPECT_EQ(line->hits, 1u);
  EXPECT_EQ(attempts(), "0");
  stand_in_.embed_failure.reset();

  {
    // The block releases the lock before the next feedback, which needs it to store the attempt
    // and would otherwise wait for this thread.
    auto guard = private_stores::lock_private_sessions(*sessions_);
    ASSERT_TRUE(guard);
    // The trigger aborts each insert with its own message, which makes the last step fail after
    // the search and the scoring have succeeded.
    ASSERT_EQ(sqlite3_exec((*guard)->handle(),
                           "CREATE TRIGGER refuse BEFORE INSERT ON practice_attempts "
                           "BEGIN SELECT RAISE(ABORT, 'attempts are read-only'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  err = stderr_of([&] { result = feedback(args); });
  ASSERT_FALSE(result.has_value());
  // Only part of the error is compared, so text added around the database's message does not
  // matter.
  EXPECT_NE(result.error().find("attempts are read-only"), std::string::npos) << result.error();
  line = pr_line(err);
  ASSERT_TRUE(line) << err;
  EXPECT_EQ(line->outcome, "error");
  EXPECT_EQ(attempts(), "0");

  // This comes last because the stages before it need a working lock.
  poison_sessions();
  result = feedback(args);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "private sessions lock poisoned");
}

TEST_F(PracticeTest, FailedSearchWritesAnErrorLineWithNoHitsAndNoUserText) {
  DiagnosticsOn diagnostics;
  stand_in_.search_failure = "local index lock poisoned";
  Result<records::PracticeFeedback> result;
  const std::string err =
      stderr_of([&] { result = feedback({asked_question(), "My secret answer text.", std::string("kept"), {}}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "local index lock poisoned");
  auto line = pr_line(err);
  ASSERT_TRUE(line) << err;
  EXPECT_EQ(line->name, "practice_feedback");
  EXPECT_EQ(line->hits, 0u);
  EXPECT_EQ(line->n, 0u);
  EXPECT_EQ(line->outcome, "error");
  // The first word is from the answer and the second from the question. Both are sought in
  // everything captured, not only in the matched line.
  EXPECT_EQ(err.find("secret"), std::string::npos);
  EXPECT_EQ(err.find("deploys"), std::string::npos);
  EXPECT_EQ(attempts(), "0");
}

TEST_F(PracticeTest, SpokenAnswerStaysAsGivenWhileNoHeardTermVocabularyIsBuilt) {
  // The expectations below hold only while there is no vocabulary, so its absence is asserted
  // first; once one is built, this test has to change.
  ASSERT_EQ(retrieval::heard_term_vocabulary(), nullptr);
  const std::vector<std::string> material{"Kubernetes clusters run the deploys."};
  // The material holds a word that sounds like the answer's first three, so a repair would have
  // something to put in. Without the vocabulary the text comes back unchanged for either value of
  // the last argument.
  EXPECT_EQ(repair_spoken_answer("cooper net ease clusters", material, true), "cooper net ease clusters");
  EXPECT_EQ(repair_spoken_answer("cooper net ease clusters", material, false), "cooper net ease clusters");
}

TEST_F(PracticeTest, SeveralFeedbacksAtOnceAndHostileAnswersFinish) {
  stand_in_.passages = {passage("kept", "deploys.md", kNightly)};
  // Four shapes that strain sentence and word splitting: one unbroken word, thousands of tiny
  // sentences, a line break after every character, and numbers whose commas and points are not
  // sentence ends. Each stays within the 8000-character limit.
  std::vector<std::string> answers = {std::string(8000, 'a'), "", "", ""};
  for (int i = 0; i < 2000; ++i) answers[1] += "a. ";
  // The loop gives 6000 bytes; resizing fills the rest with zero bytes, so the answer also carries
  // characters that are not text.
  answers[1].resize(8000);
  // Each round adds four bytes but two characters, so the answer has 8000 bytes and 4000
  // characters.
  for (int i = 0; i < 8000 / 4; ++i) answers[2] += "\u20ac\n";  // 2 characters each
  for (int i = 0; i < 800; ++i) answers[3] += "1,000.5 ";
  answers[3].resize(8000);
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes only its own element, and the vector must not
  // grow while they hold references into it.
  std::vector<Result<records::PracticeFeedback>> results(answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { results[i] = feedback({asked_question(), answers[i], {}, {}}); });
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error();
  // One row for each answer, so no attempt was lost while the threads competed for the store.
  EXPECT_EQ(attempts(), "4");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::practice::testing
