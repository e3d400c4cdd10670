// The five model slots over the catalogue's pinned files: loading roads,
// files not on this computer, bad files, the engine gate, the lazy embedder
// of a catch-up and the idle unload passes. Loads run in forked children.
#include "state_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using local_retrieval::MachineProfile;
using local_retrieval::MemoryProbe;

constexpr MachineProfile kStrongMachine{8, 17179869184ull, 0, false};
constexpr MachineProfile kWeakMachine{4, 8589934592ull, 0, false};

class ModelSlotsTest : public RetrievalStateTest {
 protected:
  void SetUp() override { use_generated_models(); }
  void install_all() {
    for (std::size_t i = 0; i < kModelCount; ++i) install(static_cast<ModelId>(i));
  }
  std::array<bool, kModelCount> resident() {
    return {state_->embedder.is_loaded(), state_->reranker.is_loaded(), state_->answer_check.is_loaded(),
            state_->repeat_check.is_loaded(), state_->multilingual->is_loaded()};
  }
  void load_all() {
    ASSERT_TRUE(load_embedder(*state_, *app_).has_value());
    ASSERT_TRUE(load_reranker(*state_, *app_).has_value());
    ASSERT_TRUE(load_answer_check(*state_, *app_).has_value());
    ASSERT_TRUE(load_repeat_check(*state_, *app_).has_value());
    ASSERT_TRUE(load_multilingual(*state_, *app_).has_value());
  }
};

TEST_F(ModelSlotsTest, EverySlotLoadsItsModelFromTheCatalogue) {
  serve_model(ModelId::Embedder);  // downloaded from the local mirror
  for (ModelId id : {ModelId::Reranker, ModelId::AnswerCheck, ModelId::RepeatCheck, ModelId::MultilingualRerank})
    install(id);
  run_in_child([this] {
    load_engine();
    auto embedder = load_embedder(*state_, *app_);
    ASSERT_TRUE(embedder.has_value()) << embedder.error();
    EXPECT_FALSE(requests().empty());
    auto vector = (*embedder)->embed("hello world");
    ASSERT_TRUE(vector.has_value());
    EXPECT_EQ(vector->size(), inference::kEmbeddingDim);

    auto reranker = load_reranker(*state_, *app_);
    ASSERT_TRUE(reranker.has_value()) << reranker.error();
    const std::vector<std::string_view> texts = {"the quick brown fox", "hello"};
    EXPECT_EQ((*reranker)->score_texts("fox", texts)->size(), 2u);
    auto answer_check = load_answer_check(*state_, *app_);
    ASSERT_TRUE(answer_check.has_value()) << answer_check.error();
    auto repeat = load_repeat_check(*state_, *app_);
    ASSERT_TRUE(repeat.has_value()) << repeat.error();
    EXPECT_TRUE((*repeat)->score_pair("What time is it?", "How old are you?").has_value());
    auto multilingual = load_multilingual(*state_, *app_);
    ASSERT_TRUE(multilingual.has_value()) << multilingual.error();

    EXPECT_EQ(resident(), (std::array<bool, kModelCount>{true, true, true, true, true}));
    EXPECT_TRUE(embedder_is_loaded(state_->embedder));
    EXPECT_TRUE(cross_encoder_is_loaded(state_->answer_check));
    // A second get hands out the resident model.
    EXPECT_EQ(*load_reranker(*state_, *app_), *reranker);
    // The embedder's load installed the heard-term vocabulary from its file.
    const core_algo::VocabularySet* vocabulary = heard_term_vocabulary();
    ASSERT_NE(vocabulary, nullptr);
    EXPECT_TRUE(vocabulary->contains("quick"));
    EXPECT_FALSE(vocabulary->contains("[CLS]"));
  });
}

TEST_F(ModelSlotsTest, ModelsThatAreNeverDownloadedAnswerThatTheyAreNotOnThisComputer) {
  for (std::size_t i = 0; i < kModelCount; ++i) serve_model(static_cast<ModelId>(i));
  EXPECT_EQ(load_repeat_check(*state_, *app_).error(), "the repeat check is not on this computer yet");
  EXPECT_EQ(load_multilingual(*state_, *app_).error(), "the multilingual model is not on this computer yet");
  EXPECT_EQ(load_installed_reranker(*state_, *app_).error(), "the reranker is not on this computer yet");
  EXPECT_EQ(load_installed_answer_check(*state_, *app_).error(), "the answer check is not on this computer yet");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(resident(), (std::array<bool, kModelCount>{}));
}

TEST_F(ModelSlotsTest, TheIndexReadsCodeWordsFromTheEmbeddersPinnedVocabulary) {
  EXPECT_EQ(index_store_options(*app_).vocabulary.size(), 0u);  // not on this computer yet
  const fs::path vocabulary = model_dir(ModelId::Embedder) / "vocab.txt";
  write_bytes(vocabulary, bytes_of("quick\nbrown\n"));  // not the pinned file
  EXPECT_EQ(index_store_options(*app_).vocabulary.size(), 0u);
  install(ModelId::Embedder);
  const local_retrieval::StoreOptions options = index_store_options(*app_);
  EXPECT_TRUE(options.vocabulary.contains("quick"));
  EXPECT_TRUE(options.vocabulary.contains("##ing"));
}

TEST_F(ModelSlotsTest, ASlotAskedBeforeTheEngineIsReadyWorksAfterARetry) {
  install(ModelId::Reranker);
  install(ModelId::RepeatCheck);
  run_in_child([this] {
    ASSERT_FALSE(inference::local_ai_engine_ready());
    auto early = load_reranker(*state_, *app_);
    ASSERT_FALSE(early.has_value());
    EXPECT_NE(early.error().find("local_ai_engine_not_ready"), std::string::npos) << early.error();
    EXPECT_NE(load_repeat_check(*state_, *app_).error().find("local_ai_engine_not_ready"), std::string::npos);
    EXPECT_FALSE(state_->reranker.is_loaded());
    load_engine();
    auto later = load_reranker(*state_, *app_);
    EXPECT_TRUE(later.has_value()) << later.error();
    EXPECT_TRUE(load_repeat_check(*state_, *app_).has_value());
  });
}

TEST_F(ModelSlotsTest, AModelFileThatIsNotAModelGivesTheLoadErrorAndAnEmptySlot) {
  for (ModelId id : {ModelId::Embedder, ModelId::Reranker, ModelId::AnswerCheck, ModelId::RepeatCheck}) {
    set_model_file(id, 0, bytes_of("this is not an onnx model"));
    install(id);
  }
  run_in_child([this] {
    load_engine();
    EXPECT_TRUE(load_embedder(*state_, *app_).error().starts_with("could not load local embedding model: "));
    EXPECT_TRUE(load_reranker(*state_, *app_).error().starts_with("could not load local reranker model: "));
    EXPECT_TRUE(load_answer_check(*state_, *app_).error().starts_with("could not load local reranker model: "));
    EXPECT_TRUE(load_repeat_check(*state_, *app_).error().starts_with("could not load local reranker model: "));
    EXPECT_EQ(resident(), (std::array<bool, kModelCount>{}));
    EXPECT_EQ(take_embedder_load_stats(state_->embedder), (LoadStats{}));
  });
}

TEST_F(ModelSlotsTest, TheLazyEmbedderRemembersItsFirstSuccessfulLoad) {
  run_in_child([this] {
    load_engine();
    EmbedderProvider provider = lazy_embedder_slot(state_, *app_);
    auto missing = provider();
    ASSERT_FALSE(missing.has_value());  // nothing served: the download fails
    EXPECT_EQ(missing.error(), kUnfinishedText);
    install(ModelId::Embedder);
    auto first = provider();
    ASSERT_TRUE(first.has_value()) << first.error();
    // The provider keeps its handle, so the slot cannot drop the model.
    evict_idle_embedder(state_->embedder, 0ns);
    EXPECT_TRUE(state_->embedder.is_loaded());
    (void)take_embedder_load_stats(state_->embedder);
    EXPECT_EQ(*provider(), *first);
    EXPECT_EQ(take_embedder_load_stats(state_->embedder).longest_load_ms, std::nullopt);
  });
}

TEST_F(ModelSlotsTest, IdleUnloadPassesEvictIdleModelsThatNobodyHolds) {
  install_all();
  run_in_child([this] {
    load_engine();
    load_all();
    auto held = *load_reranker(*state_, *app_);
    state_clock_.advance(59s);
    EXPECT_EQ(idle_unload_pass(*state_, false, MemoryProbe{}, kWeakMachine), 60s);
    EXPECT_EQ(resident(), (std::array<bool, kModelCount>{true, true, true, true, true}));
    state_clock_.advance(1s);
    EXPECT_EQ(idle_unload_pass(*state_, true, MemoryProbe{}, kWeakMachine), std::nullopt);  // capturing
    EXPECT_EQ(resident(), (std::array<bool, kModelCount>{true, true, true, true, true}));
    EXPECT_EQ(idle_unload_pass(*state_, false, MemoryProbe{}, kWeakMachine), 60s);
    EXPECT_EQ(resident(), (std::array<bool, kModelCount>{false, true, false, false, false}));
    held.reset();
    EXPECT_EQ(idle_unload_pass(*state_, false, MemoryProbe{}, kStrongMachine), 300s);
    EXPECT_TRUE(state_->reranker.is_loaded());  // used 60 s ago: under the strong machine's limit
    EXPECT_EQ(idle_unload_pass(*state_, false, MemoryProbe{0, 0, true}, kStrongMachine), 30s);
    EXPECT_FALSE(state_->reranker.is_loaded());
  });
}

TEST_F(ModelSlotsTest, APassThatUnloadsAModelGivesBackTheStoresCachedPages) {
  install_all();
  run_in_child([this] {
    load_engine();
    ASSERT_TRUE(load_embedder(*state_, *app_).has_value());
    exec(db(),
         "CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
         "INSERT INTO filler SELECT randomblob(3000) FROM n");
    EXPECT_EQ(scalar(db(), "SELECT SUM(LENGTH(x)) FROM filler"), "600000");
    auto cache_used = [this] {
      int now = 0, highest = 0;
      sqlite3_db_status(db(), SQLITE_DBSTATUS_CACHE_USED, &now, &highest, 0);
      return now;
    };
    const int warm = cache_used();
    ASSERT_GT(warm, 600000);
    state_clock_.advance(59s);
    (void)idle_unload_pass(*state_, false, MemoryProbe{}, kWeakMachine);  // nothing idle long enough
    EXPECT_GE(cache_used(), warm);
    state_clock_.advance(1s);
    (void)idle_unload_pass(*state_, false, MemoryProbe{}, kWeakMachine);
    EXPECT_FALSE(state_->embedder.is_loaded());
    EXPECT_LT(cache_used(), warm / 4);
    EXPECT_EQ(scalar(db(), "SELECT SUM(LENGTH(x)) FROM filler"), "600000");  // read again from the file
  });
}

TEST_F(ModelSlotsTest, IdleUnloadEvictsTheSlotsInOrder) {
  install_all();
  run_in_child([this] {
    load_engine();
    // The third slot is poisoned: the pass stops there, after the first two.
    (void)catch_panic("test", [&] {
      (void)state_->answer_check.get_or_load([]() -> Result<inference::CrossEncoder> { panic("load broke"); });
    });
    ASSERT_TRUE(load_embedder(*state_, *app_).has_value());
    ASSERT_TRUE(load_reranker(*state_, *app_).has_value());
    ASSERT_TRUE(load_repeat_check(*state_, *app_).has_value());
    ASSERT_TRUE(load_multilingual(*state_, *app_).has_value());
    state_clock_.advance(300s);
    auto pass = catch_panic("dense_cache_idle_unload",
                            [&] { (void)idle_unload_pass(*state_, false, MemoryProbe{}, kStrongMachine); });
    ASSERT_FALSE(pass.has_value());
    EXPECT_EQ(pass.error().message, "idle-unload cache mutex poisoned");
    EXPECT_FALSE(state_->embedder.is_loaded());
    EXPECT_FALSE(state_->reranker.is_loaded());
    EXPECT_TRUE(state_->repeat_check.is_loaded());
    EXPECT_TRUE(state_->multilingual->is_loaded());
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
