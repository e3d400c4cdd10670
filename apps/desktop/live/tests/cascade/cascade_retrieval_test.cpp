// The cascade over the real retrieval service: the fixture's store, the
// generated models on the real engine, the program's attempt function.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "answer/answer_fixture.hpp"
#include "live/question_cascade.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

// Runs the question cascade end to end over the fixture's store and models, then checks the events
// and timing it leaves. Each cascade test fills the store, loads the engine and the embedder,
// builds its context through cascade_into and passes one fixed question to run_question_cascade.
// What the cascade emits lands in an EventLog in order of arrival; the mutex guards the appends,
// and the tests read the vector without it, which holds only once the run has returned. The last
// test needs no store and drives SessionEmbeddings with a scripted embedder.
struct EventLog final : EventEmitter {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  Result<void> emit(std::string_view event, std::string json) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(json));
    return {};
  }
};

class CascadeRetrievalTest : public AnswerTest {
 protected:
  // The program's cascade over the fixture's retrieval, its events in `log`.
  CascadeContext cascade_into(const std::shared_ptr<EventLog>& log, LiveAnswerContext live) {
    // Only the context is given here, so the attempt function keeps its default, where a scripted
    // test would replace it.
    CascadeContext cascade{.live_answer = {.context = std::move(live)}};
    cascade.live_clock = std::chrono::steady_clock::now();
    cascade.history = std::make_shared<core_algo::ConversationHistory>();
    // One log takes all three kinds of event, so their order across emitters can be checked by
    // index.
    cascade.cascade_emitter = cascade.context_emitter = cascade.trigger_emitter = log;
    cascade.repeat_checker = retrieval_repeat_checker(*app_);
    return cascade;
  }
};

TEST_F(CascadeRetrievalTest, SpokenQuestionTriggersWithTheAnsweringFilesCard) {
  put_material();
  load_engine();
  // The result wraps a pointer, hence the double dereference below. It has to be asserted first,
  // since an error holds no pointer to follow.
  auto embedder = load_embedder(retrieval(), *app_);
  ASSERT_TRUE(embedder.has_value()) << embedder.error();

  auto log = std::make_shared<EventLog>();
  const CascadeContext cascade = cascade_into(log, context());

  // The counter keeps its total from earlier scoring, so it is read before the run and only the
  // growth is compared at the end.
  const std::uint64_t pairs_before = retrieval::cross_encoder_pairs_scored.load();
  const CascadeTiming timing = run_question_cascade(cascade, transcription::AudioSource::Loopback,
                                                    "When do deploys run every night?", question_embedder(**embedder));
  ASSERT_EQ(timing.outcome, "trig");
  // An assert, because the lines below index into the events: the context is expected second and
  // the trigger last.
  ASSERT_EQ(log->events.size(), 3u);
  EXPECT_EQ(log->events[1].first, "live-answer-context-event");
  const std::string& payload = log->events[1].second;
  // The pattern ends with the text's closing quote, so the card must hold exactly this sentence
  // and not a longer passage.
  EXPECT_NE(payload.find(R"("instantCard":{"chunkId":"d0","text":"Deploys run every night at two.")"), std::string::npos)
      << payload;
  EXPECT_NE(payload.find(R"("relativePath":"deploys.md","sourceId":"kept")"), std::string::npos) << payload;
  EXPECT_EQ(log->events[2].first, "question-trigger-event");
  EXPECT_NE(log->events[2].second.find(R"("kind":"triggered")"), std::string::npos);
  ASSERT_TRUE(timing.pairs);
  EXPECT_GT(*timing.pairs, 0u);
  // An upper bound only: if the counter grew from 10 to 16, any timing of 1 to 6 pairs passes.
  EXPECT_LE(*timing.pairs, retrieval::cross_encoder_pairs_scored.load() - pairs_before);
}

TEST_F(CascadeRetrievalTest, OfflineAQuestionIsAnsweredAtOnceWhileItsMissingModelsDownloadBesideIt) {
  // The reranker and the answer check are not on this computer and their
  // downloads hang, as on a hub that never answers.
  std::filesystem::remove_all(model_dir(ModelId::Reranker));
  std::filesystem::remove_all(model_dir(ModelId::AnswerCheck));
  put_material();
  load_engine();
  auto embedder = load_embedder(retrieval(), *app_);
  ASSERT_TRUE(embedder.has_value()) << embedder.error();
  auto prefetch = std::make_shared<retrieval::ModelPrefetch>();
  ASSERT_TRUE(ModelsTest::state_->manage(prefetch));
  hold_downloads();
  // Cleared after the setup, so the checks below look at what the cascade itself caused.
  clear_records();

  auto log = std::make_shared<EventLog>();
  const CascadeContext cascade = cascade_into(log, context());
  // The cascade runs on its own thread so that the test can give up waiting. Capturing locals by
  // reference holds because a future from std::async waits for its thread when destroyed.
  auto ran = std::async(std::launch::async, [&] {
    return run_question_cascade(cascade, transcription::AudioSource::Loopback, "When do deploys run every night?",
                                question_embedder(**embedder));
  });
  const bool answered = ran.wait_for(60s) == std::future_status::ready;
  // Must come before the assert: on failure the test returns, and the future's destructor would
  // otherwise wait for a run that is still stuck on the held download.
  if (!answered) release_downloads();
  ASSERT_TRUE(answered) << "the answer waited on a model's download";
  EXPECT_EQ(ran.get().outcome, "trig");
  EXPECT_TRUE(std::ranges::any_of(log->events, [](const auto& e) { return e.first == "live-answer-context-event"; }));
  // Without the reranker the answer goes on unscored; the page hears that
  // it is needed, and its download runs beside.
  const auto heard = events();
  EXPECT_TRUE(std::ranges::any_of(heard, [](const Event& e) {
    return e.name == "models:needed" && e.json.find("\"reranker\"") != std::string::npos;
  }));
  // Polled, since the download runs beside the answer and may start after the cascade has
  // returned.
  EXPECT_TRUE(eventually([&] { return requests_for(ModelId::Reranker) > 0; })) << "the download did not start";
  release_downloads();
  // The prefetch has to come to rest before the test ends and the fixture is taken down around it.
  EXPECT_TRUE(eventually([&] { return !prefetch->running.load(); }));
}

// The program's path: the cascade embeds through the session's embeddings
// and the answer's search reads the question's from there. The card is the
// one each search embedding its own query gives.
TEST_F(CascadeRetrievalTest, TheQuestionIsEmbeddedOnceForTheCascadeAndItsSearch) {
  put_material();
  load_engine();
  auto embedder = load_embedder(retrieval(), *app_);
  ASSERT_TRUE(embedder.has_value()) << embedder.error();
  const std::string question = "When do deploys run every night?";
  // Runs one cascade with the given embeddings and embed function and returns the context payload
  // from the card onward, or an empty string when no context event came. It uses EXPECT because
  // ASSERT returns void and cannot stand in a lambda that returns a string.
  auto card_of = [&](std::shared_ptr<SessionEmbeddings> embeddings, const QuestionEmbedFn& embed) {
    auto log = std::make_shared<EventLog>();
    LiveAnswerContext live = context();
    live.embeddings = std::move(embeddings);
    const CascadeContext cascade = cascade_into(log, std::move(live));
    EXPECT_EQ(run_question_cascade(cascade, transcription::AudioSource::Loopback, question, embed).outcome, "trig");
    for (const auto& [event, payload] : log->events) {
      if (event == "live-answer-context-event") return payload.substr(payload.find("\"instantCard\""));
    }
    return std::string();
  };
  // The baseline: with no shared embeddings, the search has to embed the question for itself.
  const std::string today = card_of(nullptr, question_embedder(**embedder));
  // Without this check two runs that both sent no card would compare equal below.
  ASSERT_NE(today.find(R"("instantCard":{"chunkId":"d0")"), std::string::npos) << today;

  auto embeddings = std::make_shared<SessionEmbeddings>();
  std::vector<std::string> embedded;
  const QuestionEmbedFn inner = question_embedder(**embedder);
  // Notes each text that gets past the session's embeddings to the model, so a held vector leaves
  // no trace here.
  const QuestionEmbedFn counted = [&](std::string_view text) {
    embedded.emplace_back(text);
    return inner(text);
  };
  // The entry is keyed by the embedder's address and the text, so a search finds it only if it
  // asks with the same pointer.
  const QuestionEmbedFn cascade_embed = [&](std::string_view text) {
    return embeddings->embed(&**embedder, text, counted);
  };
  const std::string shipped = card_of(embeddings, cascade_embed);
  // The card (its latency marks left out) is the same.
  EXPECT_EQ(shipped.substr(0, shipped.find("\"latencyMarks\"")), today.substr(0, today.find("\"latencyMarks\"")));
  // The list sees the cascade's calls only. An embedding made by the search would not pass through
  // it, which is why the store's size is checked as well.
  EXPECT_EQ(std::count(embedded.begin(), embedded.end(), question), 1) << "the cascade's embedding serves again";
  // The search found it there: it added no entry of its own for the question.
  const std::size_t held = embeddings->size();
  // If this search looked under another key, it would add an entry and the size would grow by one.
  auto again = retrieval_search(retrieval(), *app_, embeddings)(question, 6);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(embeddings->size(), held);
}

TEST(SessionEmbeddingsTest, KeepsTheLastFewByModelAndTextAndNoFailure) {
  SessionEmbeddings embeddings;
  int calls = 0;
  bool failing = false;
  // The vector is just the text's length, 4 for "when" and 5 for "where", so a mixed-up entry
  // shows in the value. Calls are counted before the failure check, so failed ones count too.
  const QuestionEmbedFn embed = [&](std::string_view text) -> Result<std::vector<float>> {
    ++calls;
    if (failing) return fail("local embedding inference failed: no session");
    return std::vector<float>{static_cast<float>(text.size())};
  };
  // These are passed as untyped pointers, so only their distinct addresses tell the two models
  // apart.
  int model_a = 0, model_b = 1;
  struct Step {
    const void* model;
    std::string text;
    int calls_after;
  };
  // The count is cumulative: 1, 1, 2, 3, 3. The last step shows that the first entry outlived two
  // newer ones.
  const std::vector<Step> steps = {
      {&model_a, "when", 1}, {&model_a, "when", 1},  // held
      {&model_b, "when", 2},                         // another model
      {&model_a, "where", 3}, {&model_a, "when", 3},
  };
  for (const Step& s : steps) {
    auto v = embeddings.embed(s.model, s.text, embed);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::vector<float>{static_cast<float>(s.text.size())});
    EXPECT_EQ(calls, s.calls_after) << s.text;
  }
  failing = true;
  EXPECT_FALSE(embeddings.embed(&model_a, "why", embed).has_value());
  // Both failing calls reach the embedder, taking the count from 3 to 5; a remembered failure
  // would have stopped at 4.
  EXPECT_FALSE(embeddings.embed(&model_a, "why", embed).has_value()) << "a failure is tried again";
  EXPECT_EQ(calls, 5);
  // The embedder is still failing here, so success can only come from the held entry.
  EXPECT_TRUE(embeddings.embed(&model_a, "when", embed).has_value()) << "still held";
  failing = false;
  // KEEP new texts fill the whole store, so "when" must be gone even though it was read just
  // before.
  for (std::size_t i = 0; i < SessionEmbeddings::KEEP; ++i) ASSERT_TRUE(embeddings.embed(&model_a, std::to_string(i), embed));
  EXPECT_EQ(embeddings.size(), SessionEmbeddings::KEEP);
  const int before = calls;
  ASSERT_TRUE(embeddings.embed(&model_a, "when", embed).has_value());
  EXPECT_EQ(calls, before + 1) << "the oldest made way";
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
