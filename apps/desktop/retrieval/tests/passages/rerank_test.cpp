// Reranking and answer checks through the score caches, the pair models, the
// shed rule and the warm-ups, on the generated models run by the real engine.
#include <memory>

#include "passages_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

// Adds nothing to PassagesTest; the separate name gives these tests their own suite, while the
// state, the models and the pair counter come from the fixture.
class RerankTest : public PassagesTest {};

// Three entries, and the counts below depend on that number: one full scoring of this list adds 3
// to pairs().
const std::vector<std::string> kPassages = {"the quick brown fox", "jumps over the lazy dog", "hello"};

TEST_F(RerankTest, ScoresAreCachedPerKindAndCallAndCountedOnlyWhenTheModelRuns) {
  install(ModelId::Reranker);
  install(ModelId::AnswerCheck);
  run_in_child([this] {
    load_engine();
    // The counter is read once here and every later count is relative to it, so pairs scored
    // before this point do not matter.
    const std::uint64_t start = pairs();
    auto first = rerank_passages(*state_, *app_, "fox", kPassages, false);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->size(), 3u);
    EXPECT_EQ(pairs(), start + 3);
    auto again = rerank_passages(*state_, *app_, "fox", kPassages, false);
    ASSERT_TRUE(again.has_value());
    // Same query, passages and kind as the first call: equal scores with the counter still at
    // start + 3 show that they came from the cache.
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(pairs(), start + 3);

    // The pair-by-pair kind is its own entry.
    auto each = rerank_passages(*state_, *app_, "fox", kPassages, true);
    ASSERT_TRUE(each.has_value());
    EXPECT_EQ(each->size(), 3u);
    // With the last argument true the same query and passages are scored afresh, 3 + 3 = 6,
    // because the kind is part of what an entry is found by. The repeat below then adds nothing.
    EXPECT_EQ(pairs(), start + 6);
    (void)rerank_passages(*state_, *app_, "fox", kPassages, true);
    EXPECT_EQ(pairs(), start + 6);

    // Answer checks cache each candidate: only b is scored the second time.
    const std::vector<std::string> a = {"at noon"};
    const std::vector<std::string> ab = {"at noon", "on Tuesday"};
    auto one = check_answers(*state_, *app_, "When is it?", a);
    ASSERT_TRUE(one.has_value()) << one.error();
    EXPECT_EQ(pairs(), start + 7);
    auto two = check_answers(*state_, *app_, "When is it?", ab);
    ASSERT_TRUE(two.has_value());
    ASSERT_EQ(two->size(), 2u);
    // The score of "at noon" is the one kept from the first call. Only "on Tuesday" reaches the
    // model, so the counter goes from 7 to 8; caching the whole list as one entry would have made
    // it 9.
    EXPECT_EQ((*two)[0], (*one)[0]);
    EXPECT_EQ(pairs(), start + 8);

    // A wipe drops the caches: the model runs again.
    ASSERT_TRUE(state_->wipe_local_index({}).has_value());
    (void)rerank_passages(*state_, *app_, "fox", kPassages, false);
    // Before the wipe this call would have been answered from its cached entry. Now all three
    // passages are scored again: 8 + 3 = 11.
    EXPECT_EQ(pairs(), start + 11);
  });
}

TEST_F(RerankTest, AMissingModelSaysSoAtOnceIsDownloadedBesideAndEmptyListsThenAnswerEmpty) {
  serve_model(ModelId::Reranker);
  serve_model(ModelId::AnswerCheck);
  run_in_child([this] {
    load_engine();
    auto prefetch = std::make_shared<ModelPrefetch>();
    // The qualified name picks the state_ of the ModelsTest base, where the prefetch is registered
    // so that it can take the downloads that the two calls below ask for.
    ASSERT_TRUE(ModelsTest::state_->manage(prefetch));
    const std::uint64_t start = pairs();
    // Not on this computer: neither waits for its download.
    auto missing = rerank_passages(*state_, *app_, "fox", {}, false);
    // The passage list is empty, yet the answer is an error: whether the model is there is settled
    // before the list is looked at. A shortcut for empty lists placed first would hide the missing
    // model and ask for no download.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "the reranker is not on this computer yet");
    auto unchecked = check_answers(*state_, *app_, "When?", {});
    ASSERT_FALSE(unchecked.has_value());
    EXPECT_EQ(unchecked.error(), "the answer check is not on this computer yet");
    // Both calls asked for their own model, so both must become Ready. The prefetch must also have
    // stopped running, otherwise the checks below could overlap with its work.
    ASSERT_TRUE(eventually([&] {
      return !prefetch->running.load() && registry_->entry(ModelId::Reranker).status == ModelDownloadState::Ready &&
             registry_->entry(ModelId::AnswerCheck).status == ModelDownloadState::Ready;
    })) << "the models were not downloaded beside";

    auto scores = rerank_passages(*state_, *app_, "fox", {}, false);
    ASSERT_TRUE(scores.has_value()) << scores.error();
    EXPECT_TRUE(scores->empty());
    // An empty list still loads the model, so a success with no scores also means that the model
    // could be opened.
    EXPECT_TRUE(state_->reranker.is_loaded());
    auto checks = check_answers(*state_, *app_, "When?", {});
    ASSERT_TRUE(checks.has_value()) << checks.error();
    EXPECT_TRUE(checks->empty());
    EXPECT_TRUE(state_->answer_check.is_loaded());
    // Loading counts no pairs, and no call in this test had a passage to score.
    EXPECT_EQ(pairs(), start);
  });
}

// Files of the right size whose digest is wrong are not ready at start: the
// first use asks for their download beside it, a use while it runs asks for
// nothing more, and the page hears that the model waits, damaged.
TEST_F(RerankTest, RightSizedFilesOfAWrongDigestWaitAndTheFirstUseAsksForTheirDownloadOnce) {
  install(ModelId::Reranker);
  std::vector<std::uint8_t> wrong = content(ModelId::Reranker, 0);
  // Changing one byte in the middle keeps the length, and an XOR with a non-zero value cannot
  // leave the byte as it was. So the size matches while the digest does not.
  wrong[wrong.size() / 2] ^= 0x5a;
  write_bytes(model_dir(ModelId::Reranker) / spec(ModelId::Reranker).files[0].local_name, wrong);
  serve_model(ModelId::Reranker);
  // The damaged bytes are captured by value because the end of the body compares the file on disk
  // with them again.
  run_in_child([this, wrong] {
    load_engine();
    // The status at start is set here, after the damaged file is in place; the entry is read
    // straight afterwards, before any use could ask for a download.
    init_models(*app_);
    const ModelDownloadStatus at_start = registry_->entry(ModelId::Reranker);
    EXPECT_EQ(at_start.status, ModelDownloadState::Waiting);
    EXPECT_TRUE(at_start.damaged);
    const std::string page = records::to_json(models_state(*app_));
    EXPECT_NE(page.find(R"("id":"reranker","status":"waiting")"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("damaged":true)"), std::string::npos) << page;

    auto prefetch = std::make_shared<ModelPrefetch>();
    ASSERT_TRUE(ModelsTest::state_->manage(prefetch));
    // Downloads are held before the first use, so that the one it asks for is still running when
    // the second use comes. Without the hold it could finish in between, and the second use would
    // prove nothing.
    hold_downloads();
    auto first = rerank_passages(*state_, *app_, "fox", kPassages, false);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), "the reranker is not on this computer yet");
    // The first use returns before the request is made, so the request has to be waited for.
    ASSERT_TRUE(eventually([&] { return requests_for(ModelId::Reranker) == 1; })) << "no download was asked for";
    auto again = rerank_passages(*state_, *app_, "fox", kPassages, false);
    ASSERT_FALSE(again.has_value());
    // The second use was refused as well, and it left the running download as it was.
    EXPECT_EQ(registry_->entry(ModelId::Reranker).status, ModelDownloadState::Downloading);
    release_downloads();
    ASSERT_TRUE(eventually([&] {
      return !prefetch->running.load() && registry_->entry(ModelId::Reranker).status == ModelDownloadState::Ready;
    })) << "the model was not downloaded beside";
    EXPECT_EQ(requests_for(ModelId::Reranker), 1u);  // once, and only the file that was wrong
    EXPECT_FALSE(registry_->entry(ModelId::Reranker).damaged);
    // The download replaced the damaged file itself; a Ready status alone would not show that.
    EXPECT_NE(read_bytes(model_dir(ModelId::Reranker) / spec(ModelId::Reranker).files[0].local_name), wrong);
    auto scores = rerank_passages(*state_, *app_, "fox", kPassages, false);
    ASSERT_TRUE(scores.has_value()) << scores.error();
    EXPECT_EQ(scores->size(), kPassages.size());
  });
}

TEST_F(RerankTest, WhileShedEveryModelIsRefusedOrEmptyAndWarmUpsLoadNothing) {
  // Every model is installed, so a refusal below can come only from the shed flag and not from a
  // missing file.
  for (std::size_t i = 0; i < kModelCount; ++i) install(static_cast<ModelId>(i));
  state_->models_shed = true;
  EXPECT_EQ(rerank_passages(*state_, *app_, "fox", kPassages, true).error(), kRerankerShedText);
  EXPECT_EQ(check_answers(*state_, *app_, "When?", kPassages).error(), kRerankerShedText);
  // The pair models have no shed text to return: the caller just gets no value.
  EXPECT_FALSE(check_repeat_pair(*state_, *app_, "What time is it?", "How old are you?").has_value());
  EXPECT_FALSE(load_multilingual_pair_model(*state_, *app_).has_value());
  // Both warm-ups run before the checks, so a model loaded by either of them would show up in
  // is_loaded().
  state_->warm_up_models(*app_);
  state_->prewarm_cross_encoders(*app_);
  EXPECT_FALSE(state_->reranker.is_loaded());
  EXPECT_FALSE(state_->answer_check.is_loaded());
  EXPECT_FALSE(state_->repeat_check.is_loaded());
}

TEST_F(RerankTest, WarmUpLoadsWhatIsInstalledAndNamesWhatIsNot) {
  install(ModelId::Reranker);
  serve_model(ModelId::AnswerCheck);  // on a mirror, but warm-ups never download
  run_in_child([this] {
    load_engine();
    diagnostics_on();
    const std::string diagnostics = stderr_of([this] { state_->warm_up_models(*app_); });
    EXPECT_TRUE(state_->reranker.is_loaded());
    EXPECT_FALSE(state_->answer_check.is_loaded());
    EXPECT_FALSE(state_->repeat_check.is_loaded());
    // The answer check is served, so a warm-up that asked for it would leave a request here.
    EXPECT_TRUE(requests().empty());
    EXPECT_NE(diagnostics.find("[RT-02] answer_check the answer check is not on this computer yet\n"),
              std::string::npos)
        << diagnostics;
    EXPECT_NE(diagnostics.find("[RT-02] repeat_check the repeat check is not on this computer yet\n"),
              std::string::npos)
        << diagnostics;
    // The model that did load writes no line of its own; diagnostics name only what could not be
    // loaded.
    EXPECT_EQ(diagnostics.find("[RT-02] reranker"), std::string::npos) << diagnostics;
  });
}

TEST_F(RerankTest, PairModelsComeOnlyFromInstalledFiles) {
  install(ModelId::RepeatCheck);
  serve_model(ModelId::MultilingualRerank);
  run_in_child([this] {
    load_engine();
    diagnostics_on();
    auto repeat = check_repeat_pair(*state_, *app_, "What time is it?", "How old are you?");
    ASSERT_TRUE(repeat.has_value());
    // The same pair is scored on the loaded model directly, so the comparison shows that
    // check_repeat_pair passes the model's score on unchanged and keeps the order of the two
    // questions.
    auto direct = (*load_repeat_check(*state_, *app_))->score_pair("What time is it?", "How old are you?");
    EXPECT_EQ(*repeat, *direct);
    const std::string diagnostics =
        stderr_of([this] { EXPECT_FALSE(load_multilingual_pair_model(*state_, *app_).has_value()); });
    // The whole output is compared, not searched, so any second line would fail here.
    EXPECT_EQ(diagnostics, "[RT-01] the multilingual model is not on this computer yet\n");
    EXPECT_TRUE(requests().empty());
    // The model is installed after a failed load in the same state. The next call must look at the
    // files again, so a failure may not be remembered.
    install(ModelId::MultilingualRerank);
    auto multilingual = load_multilingual_pair_model(*state_, *app_);
    ASSERT_TRUE(multilingual.has_value());
    EXPECT_TRUE((*multilingual)->score_pair("What time is it?", "How old are you?").has_value());
  });
}

TEST_F(RerankTest, APoisonedScoreCacheIsNamed) {
  install(ModelId::Reranker);
  install(ModelId::AnswerCheck);
  run_in_child([this] {
    load_engine();
    // Both models are installed and the engine is loaded, so the poisoned caches are the one thing
    // that can go wrong. The two caches share one error text.
    poison(state_->rerank_scores);
    poison(state_->answer_check_scores);
    EXPECT_EQ(rerank_passages(*state_, *app_, "fox", kPassages, false).error(), "score cache lock poisoned");
    EXPECT_EQ(check_answers(*state_, *app_, "When?", kPassages).error(), "score cache lock poisoned");
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
