// The cascade over the real retrieval service: the fixture's store, the
// generated models on the real engine, the program's attempt function.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "answer/answer_fixture.hpp"
#include "live/question_cascade.hpp"

namespace bv::live::testing {
namespace {

struct EventLog final : EventEmitter {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  Result<void> emit(std::string_view event, std::string json) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(json));
    return {};
  }
};

class CascadeRetrievalTest : public AnswerTest {};

TEST_F(CascadeRetrievalTest, SpokenQuestionTriggersWithTheAnsweringFilesCard) {
  put_material();
  load_engine();
  auto embedder = load_embedder(retrieval(), *app_);
  ASSERT_TRUE(embedder.has_value()) << embedder.error();

  auto log = std::make_shared<EventLog>();
  CascadeContext cascade{.live_answer = {.context = context()}};
  cascade.live_clock = std::chrono::steady_clock::now();
  cascade.history = std::make_shared<core_algo::ConversationHistory>();
  cascade.cascade_emitter = cascade.context_emitter = cascade.trigger_emitter = log;
  cascade.repeat_checker = retrieval_repeat_checker(*app_);

  const std::uint64_t pairs_before = retrieval::cross_encoder_pairs_scored.load();
  const CascadeTiming timing = run_question_cascade(cascade, transcription::AudioSource::Loopback,
                                                    "When do deploys run every night?", question_embedder(**embedder));
  ASSERT_EQ(timing.outcome, "trig");
  ASSERT_EQ(log->events.size(), 3u);
  EXPECT_EQ(log->events[1].first, "live-answer-context-event");
  const std::string& payload = log->events[1].second;
  EXPECT_NE(payload.find(R"("instantCard":{"chunkId":"d0","text":"Deploys run every night at two.")"), std::string::npos)
      << payload;
  EXPECT_NE(payload.find(R"("relativePath":"deploys.md","sourceId":"kept")"), std::string::npos) << payload;
  EXPECT_EQ(log->events[2].first, "question-trigger-event");
  EXPECT_NE(log->events[2].second.find(R"("kind":"triggered")"), std::string::npos);
  ASSERT_TRUE(timing.pairs);
  EXPECT_GT(*timing.pairs, 0u);
  EXPECT_LE(*timing.pairs, retrieval::cross_encoder_pairs_scored.load() - pairs_before);
}

}  // namespace
}  // namespace bv::live::testing
