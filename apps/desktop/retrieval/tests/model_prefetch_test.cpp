// The prefetch pass, its thread loop and the model commands' bodies.
#include "base/panic.hpp"
#include "support.hpp"

namespace bv::retrieval {
namespace {
namespace BV_UNITY_ID {

using namespace testing;

class ModelPrefetchTest : public ModelsTest {
 protected:
  ModelDownloadState status(ModelId id) { return registry_->entry(id).status; }
  void serve_all() {
    for (std::size_t i = 0; i < kModelCount; ++i) serve_model(static_cast<ModelId>(i));
  }
};

TEST_F(ModelPrefetchTest, PassSkipsTheAnswerCheckUntilItIsWanted) {
  serve_all();
  prefetch_models(*app_, [] { return false; });
  for (ModelId id : {ModelId::Embedder, ModelId::Reranker, ModelId::RepeatCheck, ModelId::MultilingualRerank})
    EXPECT_EQ(status(id), ModelDownloadState::Ready) << static_cast<int>(id);
  EXPECT_EQ(status(ModelId::AnswerCheck), ModelDownloadState::Waiting);
  EXPECT_EQ(requests().size(), 8u);

  clear_records();
  registry_->want_model(ModelId::AnswerCheck);
  registry_->want_model(ModelId::AnswerCheck);
  prefetch_models(*app_, [] { return false; });
  EXPECT_EQ(status(ModelId::AnswerCheck), ModelDownloadState::Ready);
  EXPECT_EQ(requests().size(), 2u);  // ready models are passed over
}

TEST_F(ModelPrefetchTest, PassWaitsInTwoSecondStepsWhileALiveSessionRuns) {
  serve_all();
  int asked = 0;
  prefetch_models(*app_, [&] { return ++asked <= 3; });
  std::lock_guard l(sleeper_.mutex);
  EXPECT_EQ(sleeper_.pauses, std::vector<std::chrono::nanoseconds>(3, 2s));
  EXPECT_EQ(status(ModelId::MultilingualRerank), ModelDownloadState::Ready);
}

TEST_F(ModelPrefetchTest, PassEndsAtTheFirstFailure) {
  serve_model(ModelId::Embedder);
  serve_model(ModelId::RepeatCheck);
  prefetch_models(*app_, [] { return false; });
  EXPECT_EQ(status(ModelId::Embedder), ModelDownloadState::Ready);
  EXPECT_EQ(status(ModelId::Reranker), ModelDownloadState::Failed);
  EXPECT_EQ(status(ModelId::RepeatCheck), ModelDownloadState::Waiting);
  EXPECT_EQ(status(ModelId::MultilingualRerank), ModelDownloadState::Waiting);
  for (const auto& url : requests()) EXPECT_EQ(url.find(spec(ModelId::RepeatCheck).files[0].sha256), std::string::npos);
}

TEST_F(ModelPrefetchTest, EntriesWithoutPinsArePassedOverAndTheLaterModelsArrive) {
  const ModelCatalogue builtin = default_model_catalogue(egress::default_egress_hosts());
  catalogue_[2].files = builtin[2].files;
  catalogue_[3].files = builtin[3].files;
  rebuild();
  serve_all();
  registry_->want_model(ModelId::AnswerCheck);
  prefetch_models(*app_, [] { return false; });
  EXPECT_EQ(status(ModelId::AnswerCheck), ModelDownloadState::Waiting);
  EXPECT_EQ(status(ModelId::RepeatCheck), ModelDownloadState::Waiting);
  EXPECT_EQ(status(ModelId::MultilingualRerank), ModelDownloadState::Ready);
  // The front end is told which models this version never uses, also after
  // a caller asked for one and it failed.
  (void)ensure_model_files(*app_, spec(ModelId::AnswerCheck));
  for (const ModelDownloadStatus& e : models_state(*app_).models)
    EXPECT_EQ(e.not_in_this_version, e.id == ModelId::AnswerCheck || e.id == ModelId::RepeatCheck)
        << static_cast<int>(e.id);
}

TEST(RunModelPrefetch, RerunsAndStartsDuringAPass) {
  struct Case {
    const char* name;
    int reruns_during_first_pass;
    int expected_passes;
  };
  for (const Case c : {Case{"no request", 0, 1}, Case{"one rerun", 1, 2}, Case{"three reruns", 3, 2}}) {
    SCOPED_TRACE(c.name);
    ModelPrefetch flags;
    flags.running = true;  // as the start leaves it
    int passes = 0;
    run_model_prefetch(flags, [&] {
      if (++passes == 1)
        for (int i = 0; i < c.reruns_during_first_pass; ++i) flags.rerun = true;
    });
    EXPECT_EQ(passes, c.expected_passes);
    EXPECT_FALSE(flags.running);
    EXPECT_FALSE(flags.rerun);
  }
  // A start made while the pass ran (running still set) adds no pass of its own.
  ModelPrefetch flags;
  flags.running = true;
  int passes = 0;
  run_model_prefetch(flags, [&] {
    ++passes;
    EXPECT_TRUE(flags.running.exchange(true));  // what start_model_prefetch does
  });
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(flags.running);
}

TEST(RunModelPrefetch, APanickingPassEndsOnlyThatPass) {
  auto previous = set_crash_recorder([](const PanicInfo&) {});
  ModelPrefetch flags;
  flags.running = true;
  flags.rerun = true;
  int passes = 0;
  run_model_prefetch(flags, [&] {
    if (++passes == 1) panic("pass broke");
  });
  EXPECT_EQ(passes, 2);
  EXPECT_FALSE(flags.running);
  set_crash_recorder(previous);

  // Through the thread: running is clear afterwards and a later start starts again.
  TempDir dir;
  webview_shell::StateRegistry state;
  webview_shell::TaskRuntime runtime;
  AppHandle app(state, runtime);
  auto services = std::make_shared<ModelServices>();
  services->catalogue = default_model_catalogue(egress::default_egress_hosts());
  ModelRegistry registry(services->catalogue);
  services->registry = &registry;
  state.manage(services);
  auto prefetch = std::make_shared<ModelPrefetch>();
  std::atomic<int> asked{0};
  set_crash_recorder([](const PanicInfo&) {});
  for (int round = 1; round <= 2; ++round) {
    start_model_prefetch(prefetch, app, [&]() -> bool {
      ++asked;
      panic("bridge broke");
    });
    ASSERT_TRUE(eventually([&] { return asked == round && !prefetch->running; }));
  }
  set_crash_recorder(previous);
}

TEST_F(ModelPrefetchTest, DownloadAgainDuringAPassRunsExactlyOneMorePass) {
  // The first model cannot be fetched: every pass ends with it failed.
  std::mutex m;
  std::condition_variable cv;
  int live_asks = 0;
  bool release = false;
  LiveSessionActive live = [&] {
    std::unique_lock l(m);
    if (++live_asks == 1) {
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    return false;
  };
  auto prefetch = std::make_shared<ModelPrefetch>();
  models_prefetch_start(*app_, prefetch, live);
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return live_asks == 1; });
  }
  EXPECT_TRUE(prefetch->running);
  models_prefetch_start(*app_, prefetch, live);     // served by the running pass: no further pass
  models_want_answer_check(*app_, prefetch, live);  // neither
  models_download_again(*app_, prefetch, live);
  models_download_again(*app_, prefetch, live);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return live_asks == 2 && !prefetch->running;
  }));
  std::this_thread::sleep_for(100ms);  // a wrong third pass would ask again now
  std::lock_guard l(m);
  EXPECT_EQ(live_asks, 2);
  EXPECT_EQ(status(ModelId::Embedder), ModelDownloadState::Failed);
  EXPECT_TRUE(registry_->wanted(ModelId::AnswerCheck));
}

TEST_F(ModelPrefetchTest, DownloadAgainWhileNothingRunsRunsTwoPassesInARow) {
  // Nothing is served: every pass asks once and ends at the first model.
  std::atomic<int> live_asks{0};
  auto prefetch = std::make_shared<ModelPrefetch>();
  models_download_again(*app_, prefetch, [&] {
    ++live_asks;
    return false;
  });
  ASSERT_TRUE(eventually([&] { return live_asks == 2 && !prefetch->running; }));
  std::this_thread::sleep_for(100ms);  // a wrong third pass would ask again now
  EXPECT_EQ(live_asks, 2);
  EXPECT_FALSE(prefetch->rerun);
}

TEST_F(ModelPrefetchTest, AFailedPassAsksTheTimerToStartAgainAtTheRetryTimeAndThatPassFetches) {
  std::mutex m;
  std::vector<std::pair<Instant, std::function<void()>>> timers;
  services_->retry_timer = [&](Instant at, std::function<void()> fire) {
    std::lock_guard l(m);
    timers.emplace_back(at, std::move(fire));
  };
  auto timer_count = [&] {
    std::lock_guard l(m);
    return timers.size();
  };
  // Nothing is served: the embedder fails, and its retry time is the timer's.
  auto prefetch = std::make_shared<ModelPrefetch>();
  models_prefetch_start(*app_, prefetch, [] { return false; });
  ASSERT_TRUE(eventually([&] { return timer_count() == 1 && !prefetch->running; }));
  EXPECT_EQ(status(ModelId::Embedder), ModelDownloadState::Failed);
  EXPECT_EQ(timers[0].first, registry_->retry_due(ModelId::Embedder));
  EXPECT_EQ(timers[0].first, clock_.now() + model_retry_delay(1));

  // At that time the pass runs again and, now that the files are there, brings every model.
  serve_all();
  clock_.advance(model_retry_delay(1));
  timers[0].second();
  ASSERT_TRUE(eventually([&] { return status(ModelId::MultilingualRerank) == ModelDownloadState::Ready; }));
  ASSERT_TRUE(eventually([&] { return !prefetch->running; }));
  EXPECT_EQ(status(ModelId::Embedder), ModelDownloadState::Ready);
  std::this_thread::sleep_for(100ms);  // a wrong schedule would be asked for now
  EXPECT_EQ(timer_count(), 1u);
}

TEST_F(ModelPrefetchTest, APassTriesEveryModelThatIsDueAndPassesOverThoseThatWait) {
  serve_all();
  // Failed a second apart: the answer check first, then the reranker, then the embedder.
  for (ModelId id : {ModelId::AnswerCheck, ModelId::Reranker, ModelId::Embedder}) {
    registry_->mark_failed(id, DownloadFailure::Offline, &clock_);
    clock_.advance(1s);
  }
  // The reranker's time has come, the embedder's not yet.
  clock_.advance(model_retry_delay(1) - 1500ms);
  prefetch_models(*app_, [] { return false; });
  EXPECT_EQ(status(ModelId::Embedder), ModelDownloadState::Failed);
  EXPECT_EQ(status(ModelId::Reranker), ModelDownloadState::Ready);
  EXPECT_EQ(status(ModelId::MultilingualRerank), ModelDownloadState::Ready);
  // The next try is the embedder's: the answer check, though earlier, is not wanted.
  EXPECT_EQ(next_model_retry(*app_), registry_->retry_due(ModelId::Embedder));
  registry_->want_model(ModelId::AnswerCheck);
  EXPECT_EQ(next_model_retry(*app_), registry_->retry_due(ModelId::AnswerCheck));
}

TEST_F(ModelPrefetchTest, AModelALiveSessionNeedsDownloadsWhileTheSessionRuns) {
  // A private session's answer asks for the answer check, which is not here:
  // it arrives during the session, not once the session has ended.
  serve_all();
  std::atomic<bool> live{true};
  app_environment(*app_)->live_session_active = [&] {
    std::this_thread::sleep_for(1ms);  // the prefetch polls this; the test's sleeper does not pause
    return live.load();
  };
  auto prefetch = std::make_shared<ModelPrefetch>();
  ASSERT_TRUE(state_->manage(prefetch));
  models_download_beside(*app_, ModelId::AnswerCheck);
  models_download_beside(*app_, ModelId::AnswerCheck);  // a second answer asks again
  const bool arrived = eventually([&] { return status(ModelId::AnswerCheck) == ModelDownloadState::Ready; });
  EXPECT_TRUE(live.load());
  live = false;  // whatever still waits for the session goes on now
  EXPECT_TRUE(arrived) << "the download waited for the live session to end";
  EXPECT_EQ(requests_for(ModelId::AnswerCheck), 2u);  // its two files, once
  const auto& fetching = prefetch->fetching_for_session[static_cast<std::size_t>(ModelId::AnswerCheck)];
  ASSERT_TRUE(eventually([&] { return !prefetch->running.load() && !fetching.load(); }));
}

TEST_F(ModelPrefetchTest, CommandBodiesReportAndResetTheRegistry) {
  auto state = models_state(*app_);
  ASSERT_EQ(state.models.size(), kModelCount);
  EXPECT_TRUE(records::to_json(state).starts_with(
      fmt::format(R"({{"models":[{{"id":"embedder","status":"waiting","sizeBytes":{},"doneBytes":0,"totalBytes":null}},)",
                  spec(ModelId::Embedder).size_bytes())))
      << records::to_json(state);
  // A failed model goes back to waiting with its counts cleared; a ready one stays.
  registry_->update(ModelId::Reranker, [](ModelDownloadStatus& e) {
    e.status = ModelDownloadState::Failed;
    e.done_bytes = 5;
    e.total_bytes = 9;
    e.no_space = records::SpaceShortfall{1, 2};
    e.cert_refused = true;
  });
  registry_->mark_ready(ModelId::Embedder, true);
  clear_records();
  registry_->retry_failed();
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].json, fmt::format(R"({{"id":"reranker","status":"waiting","sizeBytes":{},"doneBytes":0,)"
                                    R"("totalBytes":null,"certRefused":true}})",
                                    spec(ModelId::Reranker).size_bytes()));
  auto embedder = registry_->entry(ModelId::Embedder);
  EXPECT_EQ(embedder.status, ModelDownloadState::Ready);
  EXPECT_TRUE(embedder.via_os_roots);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval
