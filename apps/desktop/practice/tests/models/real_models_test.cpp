// practice_feedback through the retrieval service itself on the real engine:
// the generated embedder, and as reranker and answer check a generated
// cross-encoder that scores a sentence by the question's words in it (the
// live tests' generator), so the card and its coverage follow from the words
// the test chose. Each scenario runs in a child of its own (the engine's
// ready flag lives for the process).
#include <gtest/gtest.h>

#include "core-algo/quiz/practice_questions.hpp"
#include "practice/feedback.hpp"
#include "practice/questions.hpp"
#include "passages/passages_fixture.hpp"

namespace bv::practice::testing {
namespace {
namespace BV_UNITY_ID {

using retrieval::ModelId;
using namespace retrieval::testing;

const fs::path kOverlapGenerator =
    fs::path(BV_TEST_SOURCE_DIR).parent_path().parent_path() / "live" / "tests" / "end_to_end" /
    "make_overlap_reranker.py";

class RealModelsTest : public PassagesTest {
 protected:
  void SetUp() override {
    PassagesTest::SetUp();
    const fs::path model = dir_ / "overlap.onnx";
    const fs::path vocab = dir_ / "overlap_vocab.txt";
    std::vector<std::string> command = {BV_PYTHON, kOverlapGenerator.string(), model.string(), vocab.string()};
    for (const char* word : {"when", "do", "deploys", "run", "every", "night", "at", "two", "the", "release", "team",
                             "owns", "deploy", "pipeline", "rollbacks", "take", "five", "minutes", "after", "a",
                             "failed", "salary", "review", "is", "in", "march"})
      command.emplace_back(word);
    ASSERT_EQ(inference::testing::run_program(command), 0);
    for (ModelId id : {ModelId::Reranker, ModelId::AnswerCheck}) {
      set_model_file(id, 0, read_bytes(model));
      set_model_file(id, 1, read_bytes(vocab));
    }
    install(ModelId::Embedder);
    install(ModelId::Reranker);
    install(ModelId::AnswerCheck);
    auto sessions = private_stores::open_private_sessions_db(dir_ / "private-sessions.sqlite3", clock_);
    ASSERT_TRUE(sessions.has_value());
    sessions_ = *sessions;
    add_source("kept");
    put_file("kept", "deploys.md",
             {{"d0", "Deploys run every night at two. The release team owns the deploy pipeline."},
              {"d1", "Rollbacks take five minutes after a failed deploy."}});
    put_file("kept", "review.md", {{"r0", "The salary review is in March."}});
    put_file("kept", "guide.md",
             {{"g0", "# Deploy pipeline\nThe pipeline ships builds to canary servers first. Alerts page the on-call engineer."}});
  }

  std::string attempts() {
    auto guard = private_stores::lock_private_sessions(*sessions_);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2((*guard)->handle(), "SELECT COUNT(*) FROM practice_attempts", -1, &st, nullptr);
    sqlite3_step(st);
    std::string n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return n;
  }

  std::shared_ptr<private_stores::PrivateSessionsDb> sessions_;
};

TEST_F(RealModelsTest, AskedQuestionIsScoredAgainstTheRetrievedCardAndStored) {
  run_in_child([&] {
    load_engine();
    const std::string text = "When do deploys run every night?";
    records::PracticeFeedbackArgs args{{core_algo::asked_question_id(text), text, "asked", {}, {}, {}},
                                       "Deploys run every night at two.", {}, {}};
    PracticeTimings timings;
    auto result = record_practice_feedback(*app_, *state_, *sessions_, args, &timings);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_FALSE(result->no_answer);
    ASSERT_TRUE(result->source.has_value());
    EXPECT_EQ(result->source->source_id, "kept");
    EXPECT_EQ(result->source->relative_path, "deploys.md");
    EXPECT_EQ(result->covered.front(), "Deploys run every night at two.");
    EXPECT_GT(result->coverage, 0.0);
    EXPECT_GT(timings.n, 0u);
    EXPECT_EQ(attempts(), "1");
  });
}

TEST_F(RealModelsTest, EmbedderThatFailsToLoadGivesItsTextAndStoresNothing) {
  // The embedder's file on disk no longer matches its pin, and no mirror has it.
  write_bytes(model_dir(ModelId::Embedder) / spec(ModelId::Embedder).files[0].local_name, bytes_of("not a model"));
  run_in_child([&] {
    load_engine();
    records::PracticeFeedbackArgs args{{std::string(64, 'a'), "Walk me through the deploy pipeline.", "heading",
                                        std::string("kept"), std::string("guide.md"), std::string("Deploy pipeline")},
                                       "Deploys run every night at two.", {}, {}};
    auto result = record_practice_feedback(*app_, *state_, *sessions_, args);
    ASSERT_FALSE(result.has_value());
    // A check never waits on the download: it says at once what is missing.
    EXPECT_EQ(result.error(), "the embedder is not on this computer yet");
    EXPECT_EQ(attempts(), "0");
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::practice::testing
