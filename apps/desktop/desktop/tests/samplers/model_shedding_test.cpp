// Shedding and sampling over the retrieval state's real model slots, with
// tiny generated models: the shed unloads the reranker, answer-check,
// repeat-check and multilingual slots and keeps the embedder, a held model
// stays until its holder lets go, and the resource sampler reads the slots.
// Models load in a forked child, as the retrieval tests do.
#include "samplers_support.hpp"
#include "state/state_fixture.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using retrieval::ModelId;
using retrieval::testing::load_engine;
using retrieval::testing::run_in_child;
using testing::EventLog;

class ModelShedding : public retrieval::testing::RetrievalStateTest {
 protected:
  void SetUp() override {
    use_generated_models();
    for (std::size_t i = 0; i < retrieval::kModelCount; ++i) install(static_cast<ModelId>(i));
  }
  void load_all() {
    ASSERT_TRUE(retrieval::load_embedder(*state_, *app_).has_value());
    ASSERT_TRUE(retrieval::load_reranker(*state_, *app_).has_value());
    ASSERT_TRUE(retrieval::load_answer_check(*state_, *app_).has_value());
    ASSERT_TRUE(retrieval::load_repeat_check(*state_, *app_).has_value());
    ASSERT_TRUE(retrieval::load_multilingual(*state_, *app_).has_value());
  }
  // embedder, reranker, answer check, repeat check, multilingual
  std::array<bool, 5> resident() {
    return {state_->embedder.is_loaded(), state_->reranker.is_loaded(), state_->answer_check.is_loaded(),
            state_->repeat_check.is_loaded(), state_->multilingual->is_loaded()};
  }
  void turn(std::chrono::seconds now, std::uint64_t available_mib) {
    apply_elasticity_step(watcher_.watch(now, available_mib * kMiB), level_, *state_, log_.emitter());
  }

  ElasticityWatcher watcher_;
  ElasticityLevel level_;
  EventLog log_;
};

TEST_F(ModelShedding, ShedUnloadsTheOptionalModelsKeepsTheEmbedderAndWaitsForAHolder) {
  run_in_child([this] {
    load_engine();
    load_all();
    auto held = *retrieval::load_reranker(*state_, *app_);  // a rerank still running
    watcher_.slope = -50.0 * kMiB;
    turn(2s, 1100);
    EXPECT_EQ(level_.level, 2);
    EXPECT_TRUE(state_->models_shed);
    EXPECT_EQ(resident(), (std::array<bool, 5>{true, true, false, false, false}));
    ASSERT_EQ(log_.events.size(), 1u);
    EXPECT_EQ(log_.events[0].payload["rerankerShed"], true);

    // Let go, memory recovers to level 1 (nothing shed, nothing loaded back),
    // then runs short again: this time the reranker goes.
    held.reset();
    turn(62s, 1800);
    EXPECT_EQ(level_.level, 1);
    EXPECT_FALSE(state_->models_shed);
    EXPECT_EQ(resident(), (std::array<bool, 5>{true, true, false, false, false}));
    turn(64s, 900);
    EXPECT_TRUE(state_->models_shed);
    EXPECT_EQ(resident(), (std::array<bool, 5>{true, false, false, false, false}));
  });
}

TEST_F(ModelShedding, ResourceSamplesFollowTheSlotsAndTakeTheirLoadStatistics) {
  run_in_child([this] {
    load_engine();
    auto empty = sample_resources_once(nullptr, false, *state_, false);
    EXPECT_FALSE(empty.models_resident.embedder || empty.models_resident.reranker ||
                 empty.models_resident.answer_check || empty.models_resident.vad || empty.models_resident.asr);
    EXPECT_FALSE(empty.model_loads.embedder.longest_load_ms.has_value());

    ASSERT_TRUE(retrieval::load_embedder(*state_, *app_).has_value());
    ASSERT_TRUE(retrieval::load_answer_check(*state_, *app_).has_value());
    auto first = sample_resources_once(nullptr, false, *state_, true);
    EXPECT_TRUE(first.models_resident.embedder);
    EXPECT_FALSE(first.models_resident.reranker);
    EXPECT_TRUE(first.models_resident.answer_check);
    EXPECT_TRUE(first.models_resident.vad);
    EXPECT_TRUE(first.models_resident.asr);
    EXPECT_TRUE(first.model_loads.embedder.longest_load_ms.has_value());
    EXPECT_FALSE(first.model_loads.reranker.longest_load_ms.has_value());
    EXPECT_TRUE(first.model_loads.answer_check.longest_load_ms.has_value());

    // Taken by the first sample: the second starts from nothing.
    auto second = sample_resources_once(nullptr, false, *state_, false);
    EXPECT_FALSE(second.model_loads.embedder.longest_load_ms.has_value());
    EXPECT_FALSE(second.model_loads.answer_check.longest_load_ms.has_value());
    EXPECT_FALSE(second.models_resident.vad);

    // An unload and a load within a minute is a quick reload, counted once.
    retrieval::evict_idle_cross_encoder(state_->answer_check, 0ns);
    state_clock_.advance(30s);
    ASSERT_TRUE(retrieval::load_answer_check(*state_, *app_).has_value());
    auto third = sample_resources_once(nullptr, false, *state_, false);
    EXPECT_EQ(third.model_loads.answer_check.quick_reloads, 1u);
    EXPECT_EQ(third.model_loads.embedder.quick_reloads, 0u);
    EXPECT_EQ(sample_resources_once(nullptr, false, *state_, false).model_loads.answer_check.quick_reloads, 0u);
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
