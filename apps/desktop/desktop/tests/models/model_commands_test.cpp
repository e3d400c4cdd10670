// The on-device model and speech model commands through the command table,
// over the retrieval tests' model application: its registry and catalogue of
// test-made files served from the local TLS server, its recording emitter
// and its free-space figure. The speech model's files stall in their fetch
// until the download is cancelled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/thread.hpp"
#include "command_calls.hpp"
#include "desktop/app.hpp"
#include "support.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

namespace tl = transcription::local;
using retrieval::ModelDownloadState;
using retrieval::ModelId;
using retrieval::testing::eventually;
using testing::CommandCalls;
using namespace std::chrono_literals;

class ModelCommands : public retrieval::testing::ModelsTest {
 protected:
  static constexpr std::string_view kNeverServed = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  ModelCommands() {
    state_->manage(prefetch_);
    state_->manage(bridge_);
    state_->manage(speech_);
    register_speech_services();
  }
  ~ModelCommands() override {
    // No download thread outlives the fixture it reports to.
    EXPECT_TRUE(eventually([&] { return !prefetch_->running.load() && !speech_->running().load(); }));
  }

  void register_speech_services() {
    tl::SpeechModelSource source;
    source.files.clear();
    // The files are named by views: the digest lives as long as the test.
    for (const auto& f : tl::kSpeechModelFiles) source.files.push_back({f.name, kNeverServed, f.size});
    // The mirror answers only after the gate gave up waiting: the download
    // stays on its first file until it is cancelled.
    options_.head_timeout = 2000ms;
    source.mirrors = {server_url("a.test", "/stall/10000")};
    source.upstream_base = server_url("models.test", "/files/" + prefix_ + "/no-such-hub");
    source.sleeper = &sleeper_;
    source.fetch = [this](const egress::FetchRequest& r, const egress::FetchProgress& p, const egress::FetchCancel& c) {
      return egress::egress_fetch(r, p, c, options_);
    };
    auto services = std::make_shared<retrieval::SpeechModelServices>();
    services->catalogue = tl::ModelCatalogue(std::move(source));
    services->space = services_->space;
    services->spawn = [](std::string name, std::function<void()> body) { return spawn_named(std::move(name), std::move(body)); };
    state_->manage(services);
  }

  std::string call(std::string command) { return calls_.call(*app_, std::move(command)); }
  // The status names of the events of one name, oldest first.
  std::vector<std::string> statuses_of(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == event) out.push_back(nlohmann::json::parse(e.json)["status"]);
    return out;
  }
  void fail_model(ModelId id) {
    registry_->update(id, [](records::ModelDownloadStatus& s) {
      s.status = ModelDownloadState::Failed;
      s.done_bytes = 7;
    });
  }

  std::shared_ptr<ModelPrefetch> prefetch_ = std::make_shared<ModelPrefetch>();
  std::shared_ptr<TranscriptBridge> bridge_ = std::make_shared<TranscriptBridge>();
  std::shared_ptr<SpeechModel> speech_ = std::make_shared<SpeechModel>();
  CommandCalls calls_;
};

TEST_F(ModelCommands, StateListsTheFiveModelsInCatalogueOrder) {
  const auto state = nlohmann::json::parse(call("models_state"));
  std::vector<std::string> ids;
  for (const auto& m : state["models"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"embedder", "reranker", "answer_check", "repeat_check",
                                           "multilingual_rerank"}));
}

TEST_F(ModelCommands, DownloadAgainSetsTheFailedModelsWaitingBeforeItAnswers) {
  fail_model(ModelId::Reranker);
  fail_model(ModelId::RepeatCheck);
  clear_records();
  EXPECT_EQ(call("models_download_again"), "null");
  const auto evs = events();
  ASSERT_GE(evs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto e = nlohmann::json::parse(evs[i].json);
    EXPECT_EQ(evs[i].name, "models:progress");
    EXPECT_EQ(e["status"], "waiting");
    EXPECT_EQ(e["doneBytes"], 0);
    EXPECT_EQ(e["id"], i == 0 ? "reranker" : "repeat_check");
  }
}

TEST_F(ModelCommands, AnswerCheckWantedTwiceIsFetchedOnce) {
  for (std::size_t i = 0; i < retrieval::kModelCount; ++i) serve_model(static_cast<ModelId>(i));
  EXPECT_EQ(call("models_want_answer_check"), "null");
  EXPECT_EQ(call("models_want_answer_check"), "null");
  EXPECT_TRUE(registry_->wanted(ModelId::AnswerCheck));
  EXPECT_TRUE(eventually([&] { return !prefetch_->running.load(); }));
  std::size_t fetched = 0;
  for (const auto& url : requests())
    for (const auto& f : spec(ModelId::AnswerCheck).files) fetched += url.find(f.sha256) != std::string::npos;
  EXPECT_EQ(fetched, 2u);
}

TEST_F(ModelCommands, AStartDuringAPrefetchStartsNothing) {
  for (std::size_t i = 0; i < retrieval::kModelCount; ++i) serve_model(static_cast<ModelId>(i));
  std::atomic<bool> release{false};
  std::atomic<int> fetches{0};
  before_fetch_ = [&](const egress::FetchRequest&) {
    ++fetches;
    eventually([&] { return release.load(); });
  };
  EXPECT_EQ(call("models_prefetch_start"), "null");
  ASSERT_TRUE(eventually([&] { return fetches.load() == 1; }));
  EXPECT_EQ(call("models_prefetch_start"), "null");
  release = true;
  ASSERT_TRUE(eventually([&] { return !prefetch_->running.load(); }));
  // One pass: every file of the four models not waiting to be wanted, once.
  EXPECT_EQ(requests().size(), 8u);
  EXPECT_EQ(registry_->entry(ModelId::MultilingualRerank).status, ModelDownloadState::Ready);
}

TEST_F(ModelCommands, SpeechDownloadAnswersAtOnceAndReportsItsCancel) {
  EXPECT_EQ(nlohmann::json::parse(call("speech_model_state"))["status"], "missing");
  EXPECT_EQ(call("speech_model_download"), "null");
  EXPECT_TRUE(eventually([&] { return !statuses_of("speech-model:progress").empty(); }));
  EXPECT_EQ(statuses_of("speech-model:progress").front(), "downloading");
  EXPECT_EQ(nlohmann::json::parse(call("speech_model_state"))["status"], "downloading");
  EXPECT_EQ(call("speech_model_cancel"), "null");
  ASSERT_TRUE(eventually([&] { return !speech_->running().load(); }));
  EXPECT_EQ(statuses_of("speech-model:progress").back(), "missing");
  // With nothing running a cancel changes nothing.
  EXPECT_EQ(call("speech_model_cancel"), "null");
}

TEST_F(ModelCommands, SpeechDownloadWithoutRoomReportsNoSpaceOnce) {
  free_bytes_ = 1'000'000;
  EXPECT_EQ(call("speech_model_download"), "null");
  const auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  const auto e = nlohmann::json::parse(evs[0].json);
  EXPECT_EQ(evs[0].name, "speech-model:progress");
  EXPECT_EQ(e["status"], "nospace");
  EXPECT_EQ(e["noSpace"]["freeBytes"], 1'000'000);
  EXPECT_EQ(e["noSpace"]["needBytes"], retrieval::kSpeechModelSizeBytes + retrieval::kSpaceMargin);
  EXPECT_FALSE(speech_->running().load());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
