// The live answer's pipeline over scripted attempts: which rewrites run, the
// keep rules, and every payload field the pipeline itself fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "answer/answer_fixture.hpp"
#include "core-algo/text/unicode.hpp"
#include "live/best_passage.hpp"
#include "live/live_answer_run.hpp"
#include "live_answer/scripted_attempts.hpp"
#include "records/writer.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

using records::AnswerPath;

constexpr std::string_view kMisheard = "the docka image is slow";
constexpr std::string_view kCorrected = "the docker image is slow";
constexpr std::string_view kTrailing =
    "We covered the rollout plan last week in a lot of detail, so what changed since then?";
constexpr std::string_view kTrailingClause = "What changed since then?";
constexpr std::string_view kTopic = "Let's talk about the mobile app for a minute. What is the release date of this app?";
constexpr std::string_view kTopicQuery = "What is the release date of this app? (the mobile app)";
constexpr std::string_view kTopicNoun = "What is the release date of the mobile app?";

core_algo::VocabularySet common_words() {
  core_algo::VocabularySet set;
  for (const char* w : {"the", "image", "is", "slow", "build", "first", "we", "covered", "rollout", "plan"})
    set.emplace(w);
  return set;
}

class LiveAnswerRunTest : public ::testing::Test {
 protected:
  UnusedApp app;
  ScriptedAttempts attempts;
  core_algo::VocabularySet vocabulary = common_words();
  bool with_vocabulary = false;

  LiveAnswerRequest request(std::string_view question) {
    LiveAnswerRequest r{.context = app.context()};
    r.search_text = std::string(question);
    r.question_text = std::string(question);
    r.correlation_id = "q-1";
    r.heard_terms = [this]() -> const core_algo::VocabularySet* { return with_vocabulary ? &vocabulary : nullptr; };
    return r;
  }
  records::LiveAnswerContextPayload run(std::string_view question) {
    auto payload = run_live_answer(request(question), attempts.as_attempt());
    EXPECT_TRUE(payload.has_value()) << payload.error();
    return payload.value_or(records::LiveAnswerContextPayload{});
  }
  // A heard question whose first attempt's passage spells the term right.
  void misheard(double first, double corrected, std::string origin) {
    with_vocabulary = true;
    AnswerAttempt a = answered(first, {passage("m0", std::move(origin), "Build the docker image first.")});
    a.canonical_question = "canonical heard";
    attempts.by_question[std::string(kMisheard)] = a;
    AnswerAttempt b = answered(corrected, {passage("m1", "synced_bundle", "The docker image is small.")});
    b.canonical_question = "canonical corrected";
    attempts.by_question[std::string(kCorrected)] = b;
  }
};

TEST_F(LiveAnswerRunTest, NoPassagesGiveTheEmptyPayload) {
  LiveAnswerRequest r = request("What is the deploy window?");
  r.t2_final = 10;
  r.t3_cascade_resolved = 20;
  r.t3_trigger_resolved = 30;
  r.session_start = Instant{};
  r.now = [] { return Instant{} + std::chrono::seconds(2) + std::chrono::nanoseconds(1999); };
  auto payload = run_live_answer(r, attempts.as_attempt());
  ASSERT_TRUE(payload.has_value()) << payload.error();
  EXPECT_EQ(payload->answer_path, AnswerPath::InstantThenRefine);
  EXPECT_TRUE(payload->retrieval_confidence_marginal);
  EXPECT_TRUE(payload->needs_repair);
  EXPECT_FALSE(payload->retrieval_confidence);
  EXPECT_FALSE(payload->instant_card);
  EXPECT_EQ(records::to_json(*payload),
            R"({"source":"loopback","normalizedText":"What is the deploy window?","correlationId":"q-1",)"
            R"("evidence":[],"matchBands":[],"candidateKeyterms":[],"retrievedTitles":[],"needsRepair":true,)"
            R"("instantCard":null,"closestOnly":false,"closestOnlyInPrivate":false,)"
            R"("answerPath":"instant_then_refine","reasoningHeavy":false,"retrievalConfidence":null,)"
            R"("retrievalConfidenceMarginal":true,"latencyMarks":{"t2Final":10,"t3CascadeResolved":20,)"
            R"("t3TriggerResolved":30,"t4RetrievalStarted":2000001,"t5RetrievalAndRouteDone":2000001}})");
}

TEST_F(LiveAnswerRunTest, HeardTermRewrite) {
  struct Case {
    const char* name;
    double corrected;
    const char* first_origin;
    std::optional<std::string> searched_as;
    std::optional<std::string> asked_as;
  };
  const Case cases[] = {
      // A tie keeps the heard question, and with it the best attempt's canonical form.
      {"tie", 0.5, "synced_bundle", std::nullopt, "canonical heard"},
      // A win whose displaced attempt's shareable passages show the correction.
      {"win, correction shown", 0.6, "synced_bundle", std::string(kCorrected), "canonical corrected"},
      // A win whose displaced attempt read kept passages only.
      {"win, correction not shown", 0.6, "local_folder", std::string(kCorrected), "canonical heard"},
  };
  for (const Case& c : cases) {
    attempts = {};
    misheard(0.5, c.corrected, c.first_origin);
    const auto payload = run(kMisheard);
    EXPECT_EQ(attempts.questions_asked(), (std::vector<std::string>{std::string(kMisheard), std::string(kCorrected)}))
        << c.name;
    EXPECT_EQ(payload.searched_as, c.searched_as) << c.name;
    EXPECT_EQ(payload.asked_as, c.asked_as) << c.name;
  }
}

TEST_F(LiveAnswerRunTest, AskedAsEqualToTheQuestionIsOmitted) {
  misheard(0.5, 0.6, "local_folder");
  attempts.by_question[std::string(kMisheard)].canonical_question = std::string(kMisheard);
  EXPECT_FALSE(run(kMisheard).asked_as);
}

TEST_F(LiveAnswerRunTest, HeardTermsNeedAVocabularyAndEnglish) {
  misheard(0.5, 0.9, "synced_bundle");
  vocabulary.clear();
  EXPECT_FALSE(run(kMisheard).searched_as);
  EXPECT_EQ(attempts.calls.size(), 1u);

  vocabulary = common_words();
  attempts.calls.clear();
  const std::string german = "Wie lange dauert der docka Bau und warum ist das Bild so langsam?";
  attempts.by_question[german] = answered(0.5, {passage("m0", "synced_bundle", "Build the docker image first.")});
  run(german);
  EXPECT_EQ(attempts.questions_asked(), std::vector<std::string>{german});
}

TEST_F(LiveAnswerRunTest, FollowUpAndTopicWinsOmitBothTexts) {
  struct Case {
    std::string_view question;
    std::string_view winner;
  };
  const Case cases[] = {{kTrailing, kTrailingClause}, {kTopic, kTopicQuery}, {kTopic, kTopicNoun}};
  for (const Case& c : cases) {
    attempts = {};
    AnswerAttempt heard = answered(0.3);
    heard.canonical_question = "canonical heard";
    attempts.by_question[std::string(c.question)] = heard;
    AnswerAttempt winner = answered(0.8);
    winner.canonical_question = "canonical winner";
    attempts.by_question[std::string(c.winner)] = winner;
    const auto payload = run(c.question);
    const std::vector<std::string> asked = attempts.questions_asked();
    EXPECT_NE(std::ranges::find(asked, std::string(c.winner)), asked.end()) << c.winner;
    EXPECT_EQ(payload.retrieval_confidence, 0.8) << c.winner;
    EXPECT_FALSE(payload.searched_as) << c.winner;
    EXPECT_FALSE(payload.asked_as) << c.winner;
  }
}

TEST_F(LiveAnswerRunTest, TopicVariantsRunInOrderAfterTheFirstAttempt) {
  run(kTopic);
  const std::vector<std::string> asked = attempts.questions_asked();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked.front(), kTopic);
  EXPECT_EQ(asked[asked.size() - 2], kTopicQuery);
  EXPECT_EQ(asked.back(), kTopicNoun);
  // The rewrite replaces the question clause at the end of the search text.
  // The lead is stripped from the search text and the rewrite takes the clause's place.
  EXPECT_EQ(attempts.calls.back().first, kTopicNoun);
}

TEST_F(LiveAnswerRunTest, WeakSupportRuleHoldsForTopicVariantsOnly) {
  struct Case {
    std::string_view question;
    std::string_view variant;
    bool replaces;
  };
  const Case cases[] = {{kTrailing, kTrailingClause, true}, {kTopic, kTopicNoun, false}};
  for (const Case& c : cases) {
    attempts = {};
    attempts.by_question[std::string(c.question)] = answered(0.3);
    AnswerAttempt weak = answered(0.9);
    weak.flags.weak_support = true;
    attempts.by_question[std::string(c.variant)] = weak;
    EXPECT_EQ(run(c.question).retrieval_confidence, c.replaces ? 0.9 : 0.3) << c.variant;
  }
}

TEST(KeepBetterAnswer, ReplacesOnlyAStrictlyBetterSupportedScore) {
  struct Case {
    const char* name;
    std::optional<double> best;  // none: no answer
    bool best_weak;
    std::optional<double> candidate;
    bool candidate_weak;
    bool replaces;
  };
  const Case cases[] = {
      {"higher", 0.4, false, 0.5, false, true},
      {"tie", 0.5, false, 0.5, false, false},
      {"lower", 0.5, false, 0.4, false, false},
      {"weak over supported", 0.4, false, 0.9, true, false},
      {"weak over weak", 0.4, true, 0.9, true, true},
      {"any answer over none", std::nullopt, false, 0.0, false, true},
      {"none over none", std::nullopt, false, std::nullopt, false, false},
  };
  const auto attempt = [](std::optional<double> score, bool weak) {
    AnswerAttempt a = score ? answered(*score) : AnswerAttempt{};
    a.flags.weak_support = weak;
    a.normalized_question = score ? "answered" : "none";
    return a;
  };
  for (const Case& c : cases) {
    PipelineState state{.best = attempt(c.best, c.best_weak)};
    state.best.normalized_question = "best";
    state.replacements = {{"docka", "docker"}};
    const PipelineState kept = keep_better_answer(state, attempt(c.candidate, c.candidate_weak));
    EXPECT_EQ(kept.best.normalized_question != "best", c.replaces) << c.name;
    EXPECT_EQ(kept.rewritten, c.replaces) << c.name;
    EXPECT_EQ(kept.second.has_value(), c.replaces) << c.name;
    EXPECT_EQ(kept.replacements.size(), 1u) << c.name;
  }
  // An existing second attempt stays; the displaced one is dropped.
  PipelineState state{.best = answered(0.2), .second = answered(0.1)};
  state = keep_better_answer(std::move(state), answered(0.7));
  ASSERT_TRUE(state.second);
  EXPECT_EQ(state.second->score, 0.1);
  EXPECT_EQ(state.best.score, 0.7);
}

records::InstantCard card_of(const records::PassageHit& passage) { return card_from_passage(passage, passage.text); }

TEST_F(LiveAnswerRunTest, AnswerPathAndRepair) {
  // No capitalised words, so no key term can sound like a word of the question.
  const auto kept = [](const char* id) { return passage(id, "local_folder", "rollbacks take five minutes."); };
  struct Case {
    const char* name;
    std::vector<records::PassageHit> passages;
    AnswerPath flag_path;
    AnswerPath expected;
    bool needs_repair;
  };
  records::PassageHit granted = kept("g");
  granted.cloud_read_grant_id = "grant-1";
  std::vector<records::PassageHit> weak_kept = {kept("a"), kept("b"), kept("c")};
  for (auto& p : weak_kept) p.score = 0.001;
  std::vector<records::PassageHit> weak_granted = {granted};
  weak_granted.front().score = 0.001;
  const Case cases[] = {
      {"three kept passages", {kept("a"), kept("b"), kept("c")}, AnswerPath::InstantOnly, AnswerPath::KeptLocalOnly,
       false},
      {"kept, even with a low top score", weak_kept, AnswerPath::InstantOnly, AnswerPath::KeptLocalOnly, false},
      {"a granted folder", {kept("a"), granted, kept("c")}, AnswerPath::InstantOnly, AnswerPath::InstantOnly, false},
      {"a granted folder, low top score", weak_granted, AnswerPath::InstantOnly, AnswerPath::InstantOnly, true},
      {"a synced base fourth", {kept("a"), kept("b"), kept("c"), passage("s", "synced_bundle", "x")},
       AnswerPath::InstantOnly, AnswerPath::KeptLocalOnly, false},
      {"session document", {passage("s", "synced_bundle", "Dana leads it.")}, AnswerPath::KeptLocalOnly,
       AnswerPath::KeptLocalOnly, false},
  };
  for (const Case& c : cases) {
    attempts = {};
    AnswerAttempt a = answered(0.9, c.passages);
    a.card = card_of(c.passages.front());
    a.flags.answer_path = c.flag_path;
    if (std::string_view(c.name) == "session document") a.passages.front().score = 0.0;
    attempts.by_question["Who owns rollbacks?"] = a;
    const auto payload = run("Who owns rollbacks?");
    EXPECT_EQ(payload.answer_path, c.expected) << c.name;
    EXPECT_EQ(payload.needs_repair, c.needs_repair) << c.name;
  }
  // A kept card that is not confident takes the attempt's own path.
  attempts = {};
  AnswerAttempt unsure = answered(0.9, {kept("a")});
  unsure.card = card_of(unsure.passages.front());
  unsure.flags.not_confident = true;
  unsure.flags.answer_path = AnswerPath::InstantThenRefine;
  attempts.by_question["Who owns rollbacks?"] = unsure;
  const auto payload = run("Who owns rollbacks?");
  EXPECT_EQ(payload.answer_path, AnswerPath::InstantThenRefine);
  EXPECT_TRUE(payload.closest_only_in_private);
}

// A heard question's context tells the verdict a typed question's best
// passage carries for the same attempt, in the context's own keys: a private
// session, which reads closest-only, closest-only-in-private and relevant of
// a typed one, finds a heard one no answer in the same cases; closest-only
// stays what it is everywhere.
TEST_F(LiveAnswerRunTest, AHeardQuestionTellsTheTypedQuestionsVerdictInItsOwnKeys) {
  struct Case {
    const char* name;
    bool closest_only;
    bool not_confident;
    bool relevant;
  };
  // The heading path clears closest-only though the passage is not relevant.
  const Case cases[] = {
      {"heading path, not relevant", false, false, false},
      {"a relevant answer", false, false, true},
      {"closest only", true, true, false},
      {"not confident in private", false, true, true},
  };
  for (const Case& c : cases) {
    attempts = {};
    AnswerAttempt a = answered(0.9, {passage("h", "local_folder", "Refunds take five days.")});
    a.card = card_of(a.passages.front());
    a.flags.closest_only = c.closest_only;
    a.flags.not_confident = c.not_confident;
    a.flags.relevant = c.relevant;
    attempts.by_question["Who won the match?"] = a;
    const auto heard = run("Who won the match?");
    const auto typed = best_passage_from_attempt(a, a.passages.size(), a.main_count, "Who won the match?");
    ASSERT_TRUE(typed.has_value()) << c.name;
    const bool typed_closest_in_private = typed->closest_only || typed->closest_only_in_private || !typed->relevant;
    EXPECT_EQ(heard.closest_only || heard.closest_only_in_private, typed_closest_in_private) << c.name;
    EXPECT_EQ(heard.closest_only, typed->closest_only) << c.name;
    EXPECT_EQ(records::to_json(heard).find(R"("relevant")"), std::string::npos) << c.name;
  }
}

TEST_F(LiveAnswerRunTest, KeyTermsAndTitlesComeFromSyncedBasesOnly) {
  std::string acronyms;
  for (char c = 'B'; c < 'B' + 24; ++c) acronyms += std::string("Z") + "A" + c + " ";
  std::vector<records::PassageHit> passages = {
      passage("k", "local_folder", "The Billing Gateway is kept here. OMEGA"),
      passage("s1", "synced_bundle", "Frankfurt hosts it. " + acronyms),
      passage("s2", "synced_bundle", "FrankFurt runs it."),
  };
  attempts.by_question["What runs in Frankfurt?"] = answered(0.9, passages);
  const auto payload = run("What runs in Frankfurt?");
  EXPECT_EQ(payload.retrieved_titles, (std::vector<std::string>{"s1.md", "s2.md"}));
  ASSERT_EQ(payload.candidate_keyterms.size(), kMaxCandidateKeyterms);
  // The heaviest term, spelled as the first passage has it; its case variant is left out.
  EXPECT_EQ(payload.candidate_keyterms.front(), "Frankfurt");
  std::set<std::string> lowered;
  for (const std::string& term : payload.candidate_keyterms) {
    EXPECT_TRUE(lowered.insert(core_algo::to_lowercase(term)).second) << term;
    EXPECT_NE(term, "OMEGA");
    EXPECT_NE(term, "FrankFurt");
    EXPECT_NE(term, "Billing Gateway");
  }
}

TEST_F(LiveAnswerRunTest, MarginalWithAndWithoutAnAnswer) {
  struct Case {
    const char* name;
    bool answer;
    double score;  // the answer's score, or the top passage's without one
    bool low_sufficiency;
    bool marginal;
  };
  const Case cases[] = {
      {"strong answer", true, 0.9, false, false},
      {"strong answer, low sufficiency", true, 0.9, true, true},
      {"answer below the high grade", true, 0.5, false, true},
      {"no answer, top passage above 2/61", false, 0.04, false, false},
      {"no answer, top passage below 2/61", false, 0.03, false, true},
  };
  for (const Case& c : cases) {
    attempts = {};
    records::PassageHit top = passage("s", "synced_bundle", "Deploys run nightly.");
    top.score = c.answer ? 0.5 : c.score;
    AnswerAttempt a = c.answer ? answered(c.score, {top}) : AnswerAttempt{};
    if (!c.answer) {
      a.passages = {top};
      a.main_count = 1;
    }
    a.flags.low_sufficiency = c.low_sufficiency;
    attempts.by_question["When do deploys run?"] = a;
    const auto payload = run("When do deploys run?");
    EXPECT_EQ(payload.retrieval_confidence_marginal, c.marginal) << c.name;
    EXPECT_EQ(payload.retrieval_confidence.has_value(), c.answer) << c.name;
  }
}

TEST_F(LiveAnswerRunTest, AFailedAttemptEndsTheAnswer) {
  for (std::string_view failing : {kMisheard, kCorrected}) {
    attempts = {};
    misheard(0.5, 0.6, "synced_bundle");
    attempts.failing_question = std::string(failing);
    auto payload = run_live_answer(request(kMisheard), attempts.as_attempt());
    ASSERT_FALSE(payload.has_value()) << failing;
    EXPECT_EQ(payload.error(), "the store is busy");
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
