// The question cascade over a scripted live answer: the verdict with its
// embedding fallback, each branch's events in order, outcome and history,
// the timing, and hostile input.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/scoped_env.hpp"
#include "live/question_cascade.hpp"
#include "live_answer/scripted_attempts.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

using core_algo::QuestionVerdict;
using transcription::AudioSource;

// Runs the question cascade with scripted live answers, a fixed embedder and a clock and ids that
// only count up, so verdicts, event order and timing can be checked exactly. The fixture's
// context() ties a cascade to shared members, and the tests read the outcome back from the
// Recorder, the history and the returned timing. The recorder and history are copied into the
// context as shared pointers, so a test that replaces them must do so before calling context().
// Some tests skip the cascade and call detect_question_with_embedding directly, and the last one
// checks the ids.
struct Recorder final : EventEmitter {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::string failing_event;
  Result<void> emit(std::string_view event, std::string json) override {
    std::lock_guard lock(mutex);
    // A refused event is not recorded, so names() lists only what got through.
    if (event == failing_event) return fail("the window is gone");
    events.emplace_back(std::string(event), std::move(json));
    return {};
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  // Gives the first event of that name, or an empty string when none was sent; the regex helpers
  // below then find no match and return an empty string too.
  std::string json_of(std::string_view event) {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      if (e.first == event) return e.second;
    return {};
  }
};

// A complete weight table: with a zero vector only the bias counts, which
// the classifier reads as a question.
const std::array<float, core_algo::kQuestionEmbeddingDims>& test_weights() {
  // Static, so the table is filled once and the returned reference stays valid for the whole run.
  static const auto weights = [] {
    std::array<float, core_algo::kQuestionEmbeddingDims> w;
    w.fill(0.25f);
    return w;
  }();
  return weights;
}

struct CountingEmbedder {
  int calls = 0;
  bool failing = false;
  // The function captures this, so the embedder must outlive it.
  QuestionEmbedFn as_fn() {
    return [this](std::string_view) -> Result<std::vector<float>> {
      // Counted before the failure check, so failed attempts show in the count as well.
      ++calls;
      if (failing) return fail("local embedding inference failed: no session");
      return std::vector<float>(core_algo::kQuestionEmbeddingDims, 0.0f);
    };
  }
};

constexpr std::string_view kCascade = "question-cascade-event";
constexpr std::string_view kContext = "live-answer-context-event";
constexpr std::string_view kTrigger = "question-trigger-event";

class QuestionCascadeTest : public ::testing::Test {
 protected:
  UnusedApp app;
  ScriptedAttempts attempts;
  CountingEmbedder embedder;
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  std::shared_ptr<core_algo::ConversationHistory> history = std::make_shared<core_algo::ConversationHistory>();
  // An offset from the same zero point as the live clock. A question asked at 100 s is therefore
  // about ten seconds old when the cascade starts.
  std::chrono::nanoseconds at = std::chrono::seconds(110);
  std::uint64_t pairs = 0;
  int next_id = 0;

  CascadeContext context() {
    CascadeContext c{.live_answer = {.context = app.context(),
                                     .attempt = attempts.as_attempt(),
                                     .heard_terms = [] { return static_cast<const core_algo::VocabularySet*>(nullptr); }}};
    // The same zero that now() adds to, so time into the session equals the fixture's offset.
    c.live_clock = Instant{};
    c.history = history;
    c.session_shape = 0;
    c.mic_questions = core_algo::kMicQuestionsOff;
    c.cascade_emitter = c.context_emitter = c.trigger_emitter = events;
    // Never gives a repeat score, so no case here depends on one.
    c.repeat_checker = [](std::string_view, std::string_view) { return std::optional<double>(); };
    // Each reading of the clock moves it on by a millisecond.
    c.now = [this] {
      // The step makes every reading later than the one before, which the strict comparisons in
      // the timing test need. The offset lives in the fixture, so a second context carries on from
      // where the first stopped.
      at += std::chrono::milliseconds(1);
      return Instant{} + at;
    };
    c.new_id = [this] { return "id-" + std::to_string(++next_id); };
    // A running total that grows by three at each reading: readings of 3 and then 6 around a
    // search make three pairs.
    c.pairs_scored = [this] { return pairs += 3; };
    c.classifier_weights = test_weights();
    return c;
  }
  // Builds a new context for each call, while history, clock and counters carry over from the
  // fixture.
  CascadeTiming cascade(std::string_view question, AudioSource source = AudioSource::Loopback) {
    return run_question_cascade(context(), source, question, embedder.as_fn());
  }
  std::vector<std::string> recorded_questions() {
    // The history shows its questions only inside the callback, so their texts are copied out
    // there.
    return history->with_asked_questions([](std::span<const core_algo::AskedQuestion> asked) {
      std::vector<std::string> out;
      for (const auto& q : asked) out.push_back(q.text);
      return out;
    });
  }
  std::string verdict_sent() {
    std::smatch m;
    // Kept in a named string because the match holds iterators into it.
    const std::string json = events->json_of(kCascade);
    return std::regex_search(json, m, std::regex(R"re("verdict":"([a-z_]+)")re")) ? m[1].str() : "";
  }
  std::string trigger_kind() {
    std::smatch m;
    const std::string json = events->json_of(kTrigger);
    // Anchored at the start, so the kind must be the trigger's first field.
    return std::regex_search(json, m, std::regex(R"re(^\{"kind":"([a-z]+)")re")) ? m[1].str() : "";
  }
};

TEST_F(QuestionCascadeTest, Branches) {
  struct Case {
    const char* name;
    std::string pending;  // a question already asked, at 100 s
    std::string question;
    AudioSource source;
    bool embedding_fails;
    std::uint8_t session_shape;
    std::vector<std::string_view> events;
    std::string verdict;
    std::string trigger;
    std::string outcome;
  };
  // The first two cases lean on a pending question. The last two differ only in the source: the
  // same words trigger from loopback, but are suppressed from the microphone, whose questions the
  // context turns off. When the embedding fails, the rules' verdict is still sent, but nothing
  // follows it.
  const Case cases[] = {
      {"clarification triggered", "How do you deploy the service?", "in production", AudioSource::Loopback, false, 0,
       {kCascade, kContext, kTrigger}, "likely_question", "triggered", "trig"},
      {"clarification suppressed", "How do you scale the database?", "my question was how you scale the database",
       AudioSource::Loopback, false, 1, {kCascade, kTrigger}, "likely_question", "suppressed", "supp"},
      {"not a question", "", "We finished the migration last week.", AudioSource::Loopback, false, 0, {kCascade},
       "likely_not_question", "", "none"},
      {"embedding fails", "", "How long do rollbacks take?", AudioSource::Loopback, true, 0, {kCascade},
       "likely_question", "", "none"},
      {"policy triggers", "", "How long do rollbacks take?", AudioSource::Loopback, false, 0,
       {kCascade, kContext, kTrigger}, "likely_question", "triggered", "trig"},
      {"policy suppresses", "", "How long do rollbacks take?", AudioSource::Mic, false, 0, {kCascade, kTrigger},
       "likely_question", "suppressed", "supp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events = std::make_shared<Recorder>();
    history = std::make_shared<core_algo::ConversationHistory>();
    if (!c.pending.empty())
      history->push_turn(core_algo::AudioSource::Loopback, {1.0f}, c.pending, "B", 100, 0, std::nullopt);
    // The restatement is read 120 s in, when it still counts as the same question.
    at = c.session_shape == 1 ? std::chrono::seconds(120) - std::chrono::milliseconds(3) : std::chrono::seconds(110);
    embedder.failing = c.embedding_fails;
    // Built here and not through cascade(), because the session shape has to be set on the context
    // before the run.
    CascadeContext ctx = context();
    ctx.session_shape = c.session_shape;
    const CascadeTiming timing = run_question_cascade(ctx, c.source, c.question, embedder.as_fn());
    std::vector<std::string> expected(c.events.begin(), c.events.end());
    EXPECT_EQ(events->names(), expected);
    EXPECT_EQ(verdict_sent(), c.verdict);
    EXPECT_EQ(trigger_kind(), c.trigger);
    EXPECT_EQ(timing.outcome, c.outcome);
    EXPECT_EQ(timing.question, c.verdict == "likely_question");
    // Only a triggered case reaches the live answer, so the others must leave its time unset.
    EXPECT_EQ(timing.answer_time.has_value(), c.outcome == "trig");
    // The text is recorded in every branch, even when it is judged not to be a question, and the
    // pending turn is not in this list.
    EXPECT_EQ(recorded_questions(), std::vector<std::string>{c.question});
  }
}

TEST_F(QuestionCascadeTest, TriggeredTimingAndLiveAnswerRequest) {
  attempts.by_question["How long do rollbacks take?"] = answered(0.9);
  const CascadeTiming timing = cascade("How long do rollbacks take?");
  ASSERT_EQ(timing.outcome, "trig");
  ASSERT_TRUE(timing.search_span && timing.answer_time && timing.pairs);
  // One reading before the search and one after it differ by a single step of three.
  EXPECT_EQ(*timing.pairs, 3u);
  EXPECT_LT(timing.search_span->first, timing.search_span->second);
  // Together these checks fix the order: resolved, search started, search ended, answered.
  EXPECT_LT(timing.resolved_time, timing.search_span->first);
  EXPECT_GT(*timing.answer_time, timing.search_span->second);
  // The payload carries the cascade's marks in order and the trigger's id.
  const std::string context = events->json_of(kContext);
  std::smatch m;
  // The pattern wants the four marks side by side in this order, so a new field between them
  // breaks the match.
  ASSERT_TRUE(std::regex_search(
      context, m,
      std::regex(R"re("t2Final":(\d+),"t3CascadeResolved":(\d+),"t3TriggerResolved":(\d+),"t4RetrievalStarted":(\d+))re")));
  EXPECT_LT(std::stoll(m[1]), std::stoll(m[2]));
  EXPECT_LT(std::stoll(m[2]), std::stoll(m[3]));
  EXPECT_LT(std::stoll(m[3]), std::stoll(m[4]));
  const std::string trigger = events->json_of(kTrigger);
  ASSERT_TRUE(std::regex_search(trigger, m, std::regex(R"re("correlationId":"([^"]+)")re")));
  // The same id in both payloads is what ties the card to its trigger.
  EXPECT_NE(context.find("\"correlationId\":\"" + m[1].str() + "\""), std::string::npos);
  EXPECT_EQ(trigger.find("unsure"), std::string::npos);  // the rules called it a question
}

TEST_F(QuestionCascadeTest, FailedLiveAnswerStillSendsTheTrigger) {
  attempts.failing_question = "How long do rollbacks take?";
  const CascadeTiming timing = cascade("How long do rollbacks take?");
  // No context event goes out without an answer, but the trigger does, and the outcome still reads
  // as triggered. The search span, answer time and pairs then stay unset.
  EXPECT_EQ(events->names(), (std::vector<std::string>{std::string(kCascade), std::string(kTrigger)}));
  EXPECT_EQ(timing.outcome, "trig");
  EXPECT_FALSE(timing.search_span);
  EXPECT_FALSE(timing.answer_time);
  EXPECT_FALSE(timing.pairs);
}

TEST_F(QuestionCascadeTest, FailedEmissionsDoNotStopTheCascade) {
  // The first event is the one refused, so the run shows that the two later ones do not depend on
  // it.
  events->failing_event = std::string(kCascade);
  const CascadeTiming timing = cascade("How long do rollbacks take?");
  EXPECT_EQ(timing.outcome, "trig");
  EXPECT_EQ(events->names(), (std::vector<std::string>{std::string(kContext), std::string(kTrigger)}));
}

TEST_F(QuestionCascadeTest, EmbeddingFallback) {
  struct Case {
    const char* name;
    const char* text;
    bool weights;
    QuestionVerdict verdict;
    int embeddings;
  };
  // The last column counts embedder calls. A text the rules settle costs none, and neither does
  // the one with kana, which stays uncertain. The guarded statement is embedded once and still not
  // promoted, even with weights that lift the other text.
  const Case cases[] = {
      {"rules decide", "How long do rollbacks take?", true, QuestionVerdict::LikelyQuestion, 0},
      {"promoted", "Your thoughts on the rollout", true, QuestionVerdict::LikelyQuestion, 1},
      {"shipped weights incomplete", "Your thoughts on the rollout", false, QuestionVerdict::Uncertain, 1},
      {"kana", "deploy ログ pipeline", true, QuestionVerdict::Uncertain, 0},
      {"statement guard", "The release team", true, QuestionVerdict::Uncertain, 1},
  };
  for (const Case& c : cases) {
    embedder.calls = 0;
    // Without weights the embedder is still called once, but its vector cannot change the verdict.
    const ClassifierWeights weights = c.weights ? ClassifierWeights(test_weights()) : std::nullopt;
    EXPECT_EQ(detect_question_with_embedding(c.text, embedder.as_fn(), weights), c.verdict) << c.name;
    EXPECT_EQ(embedder.calls, c.embeddings) << c.name;
  }
}

TEST_F(QuestionCascadeTest, UnsureFollowsTheRuleTestAlone) {
  cascade("Your thoughts on the rollout.");
  const std::string trigger = events->json_of(kTrigger);
  ASSERT_EQ(trigger_kind(), "triggered") << trigger;
  // The two checks belong together: the embedding lifted the verdict to a question, yet the flag
  // still tells that the rules alone had not decided.
  EXPECT_NE(trigger.find("\"unsure\":true"), std::string::npos);
  EXPECT_EQ(verdict_sent(), "likely_question");
}

TEST_F(QuestionCascadeTest, EmbedderFailureIsUncertainWithItsLine) {
  // Set before the cascade runs and restored at the end of the scope, so the diagnostic line is
  // expected in this test without affecting others.
  const bv::testing::ScopedEnv diagnostics("BRISVANDER_DIAGNOSTICS", "1");
  embedder.failing = true;
  ::testing::internal::CaptureStderr();
  const CascadeTiming timing = cascade("Your thoughts on the rollout.");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Searched for rather than compared whole, so other lines on stderr do no harm.
  EXPECT_NE(err.find("[TB-01] local embedding inference failed: no session\n"), std::string::npos) << err;
  EXPECT_EQ(verdict_sent(), "uncertain");
  EXPECT_EQ(timing.outcome, "none");

  // An embedder that throws counts as a failed embedding.
  const QuestionEmbedFn throwing = [](std::string_view) -> Result<std::vector<float>> {
    throw std::runtime_error("onnx session lost");
  };
  EXPECT_EQ(detect_question_with_embedding("Your thoughts on the rollout", throwing, test_weights()),
            QuestionVerdict::Uncertain);
  // The rules settle this text without the embedder, so here the exception meets the embedding the
  // cascade asks for after the verdict, and it must not escape from there either.
  EXPECT_NO_THROW(run_question_cascade(context(), AudioSource::Loopback, "How long do rollbacks take?", throwing));
}

TEST_F(QuestionCascadeTest, HostileTextsFinish) {
  // About 65 kB in one question: 1,429 times "Why " and 8,571 times "deploy ", then the question
  // mark.
  std::string long_text;
  for (int i = 0; i < 10000; ++i) long_text += i % 7 == 0 ? "Why " : "deploy ";
  long_text += "?";
  std::string mixed;
  // Characters of one, two and three bytes, parted partly by a no-break space, try any code that
  // cuts or scans by byte.
  for (int i = 0; i < 2000; ++i) mixed += "déploiement ログ Ώρα 部署 rollout\xC2\xA0";
  // The bytes FF and FE never occur in valid UTF-8, and the last text is empty.
  for (const std::string& text : {long_text, mixed, std::string("\xFF\xFE broken"), std::string()}) {
    events = std::make_shared<Recorder>();
    const CascadeTiming timing = cascade(text);
    // Even the empty text must send at least one event.
    EXPECT_FALSE(events->names().empty());
    // Which outcome comes is left open; the cascade only has to end in one of the known three.
    EXPECT_TRUE(timing.outcome == "none" || timing.outcome == "supp" || timing.outcome == "trig");
  }
}

TEST(QuestionIds, RandomVersionFourUuids) {
  // The 4 that opens the third group is the version, and the 8, 9, a or b that opens the fourth is
  // the variant. Letters must be lowercase.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = random_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so one repeated id would leave 63.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
