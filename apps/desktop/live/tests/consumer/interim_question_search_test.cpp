// The consumer's passage search and the retrieval warm-up over the real
// retrieval service (the answer tests' store, generated models, real engine).
#include <gtest/gtest.h>

#include "answer/answer_fixture.hpp"
#include "base/panic.hpp"
#include "live/live_threads.hpp"
#include "live_answer/scripted_attempts.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

// Runs the consumer's passage search and the retrieval warm-up against a real retrieval service.
// The search is built from the app handle first and then called with the question's text.
class SpeculativeSearchTest : public AnswerTest {};

TEST_F(SpeculativeSearchTest, SearchesTheRegisteredServiceForAtMostFivePassages) {
  // A failed ASSERT in here leaves just this lambda, not the test body around it.
  run_in_child([this] {
    put_material();
    load_engine();
    const auto hits = speculative_passage_search(*app_)("When do deploys run every night?");
    ASSERT_TRUE(hits.has_value()) << hits.error();
    ASSERT_FALSE(hits->empty());
    EXPECT_LE(hits->size(), kSpeculativePassages);
    EXPECT_EQ(hits->front().chunk_id, "d0");
  });
}

TEST_F(SpeculativeSearchTest, WarmUpLoadsTheInstalledCrossEncoders) {
  run_in_child([this] {
    load_engine();
    // Shows that loading the engine leaves the reranker unloaded, so the check after the warm-up
    // can't pass by accident.
    ASSERT_FALSE(retrieval::cross_encoder_is_loaded(retrieval().reranker));
    retrieval_warmup_thread(*app_);
    EXPECT_TRUE(retrieval::cross_encoder_is_loaded(retrieval().reranker));
    EXPECT_TRUE(retrieval::cross_encoder_is_loaded(retrieval().answer_check));
  });
}

TEST(SpeculativeSearch, WithoutARegisteredServiceTheWarmUpDoesNothingAndTheSearchPanics) {
  UnusedApp app;
  const auto handle = app.context().app;
  retrieval_warmup_thread(handle);
  // Building the search without a service succeeds; the panic comes when it is called.
  const SpeculativeSearch search = speculative_passage_search(handle);
  EXPECT_THROW((void)search("what is this?"), Panic);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
