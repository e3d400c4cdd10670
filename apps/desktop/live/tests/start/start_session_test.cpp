// The live start against a running session, a build that stalls in the
// voice-activity download, a start offline that says at once which model is
// missing while the embedder downloads beside it, builds that fail after
// starting threads or are stopped before they finish, and
// successful builds with their threads, echo reference, own-speech gates and
// the retrieval warm-up; then the warm-up command.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/scoped_env.hpp"
#include "start/start_fixture.hpp"
#include "transcription/local/engine.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
constexpr auto Mic = AudioSource::Mic;
constexpr auto Loopback = AudioSource::Loopback;

// Waits until the count settles back (threads end just after their join
// returns on some kernels); the limit only keeps a broken test from hanging.
bool threads_back_to(std::size_t count) {
  return retrieval::testing::eventually([&] { return thread_count() == count; }, 5s);
}

class StartSession : public StartTest {};

TEST_F(StartSession, ASecondStartLeavesTheRunningSessionAlone) {
  std::atomic<int> requests{0};
  auto slot = std::make_shared<CloudCredentialSlot>([&requests] { ++requests; });
  {
    auto slots = bridge_.cloud_slots.lock();
    ASSERT_TRUE(slots);
    (*slots)->push_back(CloudSlotEntry{"deepgram", slot});
    auto settings = bridge_.settings.lock();
    **settings = BridgeSettings{1, 0};
    auto live = bridge_.live.lock();
    **live = LiveSession{};
  }
  start_capture(true, true);
  put_vad_model();
  auto args = with_cloud(cloud({"mic"}, {"openai"}));
  args.cloud->keyterms = {"new"};
  args.session_shape = records::SessionShapeArg::Interview;
  EXPECT_EQ(start(args).error(), "transcript bridge already active");
  EXPECT_TRUE(log_->opened_copy().empty());
  // The running session's slots and settings are as they were, and its
  // credential hand-off still reaches its slot.
  {
    auto slots = bridge_.cloud_slots.lock();
    ASSERT_EQ((*slots)->size(), 1u);
    EXPECT_EQ((**slots)[0].vendor, "deepgram");
    auto settings = bridge_.settings.lock();
    EXPECT_EQ((*settings)->session_shape, 1);
    EXPECT_EQ((*settings)->mic_questions, 0);
  }
  ASSERT_TRUE(bridge_.provide_cloud_socket("deepgram", "wss://127.0.0.1/listen", "token"));
  EXPECT_EQ(slot->stored(), 1u);
  EXPECT_EQ(bridge_.provide_cloud_socket("openai", "wss://127.0.0.1/x", std::nullopt).error(),
            "no such speech vendor in this session");
}

TEST_F(StartSession, TheBridgeAnswersWhileTheVoiceActivityDownloadStalls) {
  start_capture(true, false);
  // A mirror that accepts the connection and never answers; the fetch holds
  // its request open until the test has asked the bridge.
  egress::GateOptions options = options_;
  const std::string silent = std::to_string(egress::testing::test_server().silent_port());
  options.resolve.push_back("a.test:" + silent + ":127.0.0.1");
  options.connect_timeout = 300ms;
  options.head_timeout = 300ms;
  std::mutex mutex;
  std::condition_variable changed;
  bool in_flight = false;
  bool released = false;
  auto real_fetch = vad::vad_model_fetch(options);
  services_->vad_download = vad::VadModelDownload{
      {"https://a.test:" + silent + "/mirror"}, std::nullopt, &sleeper_, [&](const std::string& url) {
        {
          std::unique_lock lock(mutex);
          in_flight = true;
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
        }
        auto result = real_fetch(url);
        return result;
      }};
  auto first = std::async(std::launch::async, [&] { return start(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return in_flight; }));
  }
  EXPECT_FALSE(bridge_.is_active());
  EXPECT_FALSE(bridge_.is_paused());
  EXPECT_EQ(bridge_.set_paused(true).error(), "no active transcript bridge session to pause/resume");
  EXPECT_EQ(bridge_.set_cloud_allowed(false).error(), "no active transcript bridge session");
  EXPECT_EQ(start().error(), "transcript bridge already active");
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(released);  // all of the above answered while the download stalled
    released = true;
    changed.notify_all();
  }
  const auto result = first.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("failed to resolve the VAD model: ", 0), 0u) << result.error();
  // The reservation went with the failed build.
  EXPECT_EQ(start().error().rfind("failed to resolve the VAD model: ", 0), 0u);
  EXPECT_FALSE(bridge_.is_active());
}

TEST_F(StartSession, OfflineAStartSaysWhatIsMissingAtOnceWhileTheEmbedderDownloadsBesideIt) {
  start_capture(true, false);
  // The embedder is not on this computer, and its download hangs until the
  // test lets it go on; the application's prefetch is there to take it.
  auto prefetch = std::make_shared<retrieval::ModelPrefetch>();
  ASSERT_TRUE(ModelsTest::state_->manage(prefetch));
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  const auto go_on = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  std::atomic<int> model_fetches{0};
  before_fetch_ = [&, released](const egress::FetchRequest&) {
    ++model_fetches;
    released.wait();
  };
  // Every address of the voice-activity model is out of reach, as offline.
  retrieval::testing::RecordingSleeper vad_pauses;
  services_->vad_download = vad::VadModelDownload{
      {"https://vad-a.test/m", "https://vad-b.test/m"}, "https://vad-raw.test/silero_vad.onnx", &vad_pauses,
      [](const std::string&) {
        return egress::FetchResult(std::unexpected(
            egress::FetchError{egress::FetchErrorKind::Transient, "could not connect: no route to host"}));
      }};
  services_->local_provider = product_local_provider;

  struct Case {
    const char* missing;
    bool vad_here;
    const char* error;  // how the start's error begins
  };
  const Case cases[] = {
      {"the voice-activity model", false, "failed to resolve the VAD model: could not fetch Silero VAD model: "},
      {"the on-device speech model", true,
       "failed to open local transcription session: could not load local transcription model: the on-device speech "
       "model is not on this computer yet"},
  };
  // The cases, then (also after a failed one) the download let go and ended.
  const auto run_cases = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.missing);
      if (c.vad_here) put_vad_model();
      clear_records();
      auto started = std::async(std::launch::async, [&] { return start(); });
      // It answers while the embedder's download still hangs.
      const bool answered = started.wait_for(60s) == std::future_status::ready;
      if (!answered) go_on();
      ASSERT_TRUE(answered) << "the start waited on the embedder's download";
      const auto result = started.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
      // No pause between the voice-activity model's attempts.
      EXPECT_TRUE(vad_pauses.pauses.empty()) << vad_pauses.pauses.size() << " pauses";
      // The page hears that the embedder is needed, and its download runs.
      const auto needed = events();
      EXPECT_TRUE(std::ranges::any_of(needed, [](const retrieval::testing::Event& e) {
        return e.name == "models:needed" && e.json.find("embedder") != std::string::npos;
      }));
      EXPECT_TRUE(retrieval::testing::eventually([&] { return model_fetches.load() > 0; }, 60s));
      EXPECT_FALSE(bridge_.is_active());
    }
  };
  run_cases();
  go_on();
  EXPECT_TRUE(retrieval::testing::eventually([&] { return !prefetch->running.load(); }, 60s));
}

TEST_F(StartSession, AFailingBuildStopsWhatItStarted) {
  run_in_child([&] {
    retrieval::testing::load_engine();
    start_capture(true, true);
    put_vad_model();
    // The first model session makes the engine's own threads, which stay.
    ASSERT_TRUE(vad::SileroVad::load(data_dir() / "models" / "vad" / "silero_vad.onnx").has_value());
    const std::size_t before = thread_count();
    int cleaning_started = 0;
    services_->spawners.cleaning = [&](vad::SileroVad vad, LiveDspArgs args) {
      ++cleaning_started;
      return spawn_live_dsp_thread(std::move(vad), std::move(args));
    };
    services_->spawners.consumer = [](TranscriptConsumerArgs) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    EXPECT_EQ(start().error(), "failed to spawn thread");
    EXPECT_EQ(cleaning_started, 2);
    EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
    EXPECT_EQ(log_->finished_copy(), std::vector<std::string>{"local"});
    EXPECT_FALSE(bridge_.is_active());

    // A refused watcher thread after the consumer started: the same clean-up.
    services_->spawners.consumer = spawn_transcript_consumer_thread;
    services_->spawners.plain = [](std::function<void()>) -> std::thread { panic("failed to spawn thread"); };
    EXPECT_EQ(start().error(), "failed to spawn thread");
    EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
  });
}

TEST_F(StartSession, AStopDuringTheBuildEndsWhatItStarted) {
  run_in_child([&] {
    retrieval::testing::load_engine();
    start_capture(true, true);
    put_vad_model();
    ASSERT_TRUE(vad::SileroVad::load(data_dir() / "models" / "vad" / "silero_vad.onnx").has_value());
    const std::size_t before = thread_count();
    // The stop arrives while the build is starting its last threads, when
    // there is no session to take yet.
    bool stopped = false;
    services_->spawners.plain = [&](std::function<void()> body) {
      if (!stopped) {
        stopped = true;
        EXPECT_FALSE(bridge_.is_active());
        bridge_.stop();
      }
      return spawn_session_thread(std::move(body));
    };
    EXPECT_EQ(start().error(), "the live session was stopped before its start finished");
    EXPECT_FALSE(bridge_.is_active());
    EXPECT_FALSE(bridge_.idle_seconds());
    EXPECT_TRUE(told().empty()) << "a session never stored is no change";
    EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
    EXPECT_EQ(log_->finished_copy(), std::vector<std::string>{"local"});

    // The stop was for that build only: the next start runs.
    ASSERT_TRUE(start());
    EXPECT_TRUE(bridge_.is_active());
    bridge_.stop();
    EXPECT_FALSE(bridge_.is_active());
    EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
  });
}

TEST_F(StartSession, ABuiltSessionRunsItsThreadsUntilStop) {
  run_in_child([&] {
    retrieval::testing::load_engine();
    put_vad_model();
    std::mutex mutex;
    std::vector<std::pair<AudioSource, bool>> gates;
    std::vector<bool> echo;
    services_->spawners.cleaning = [&](vad::SileroVad vad, LiveDspArgs args) {
      {
        std::lock_guard lock(mutex);
        gates.emplace_back(args.source, args.own_speech_gate);
        echo.push_back(args.echo_reference != nullptr);
      }
      return spawn_live_dsp_thread(std::move(vad), std::move(args));
    };
    std::vector<std::string> named;
    services_->spawners.named = [&](std::string name, std::function<void()>) {
      named.push_back(name);
      return std::thread([] {});
    };
    bv::testing::ScopedEnv aec("BRISVANDER_AEC_REFERENCE", nullptr);

    // Without a cloud request: every source gated, the echo reference on.
    start_capture(true, true);
    ASSERT_TRUE(vad::SileroVad::load(data_dir() / "models" / "vad" / "silero_vad.onnx").has_value());
    const std::size_t before = thread_count();
    ASSERT_TRUE(start()) << "the build";
    EXPECT_TRUE(bridge_.is_active());
    EXPECT_FALSE(bridge_.is_paused());
    ASSERT_TRUE(bridge_.idle_seconds());
    EXPECT_EQ(gates, (std::vector<std::pair<AudioSource, bool>>{{Mic, true}, {Loopback, true}}));
    EXPECT_EQ(echo, (std::vector<bool>{true, true}));
    EXPECT_TRUE(named.empty());  // no "sessionShape": no warm-up thread
    EXPECT_EQ(start().error(), "transcript bridge already active");
    EXPECT_EQ(told(), std::vector<bool>{true}) << "the stored session is told, a refused start not";
    bridge_.stop();
    EXPECT_FALSE(bridge_.is_active());
    EXPECT_EQ(told(), (std::vector<bool>{true, false})) << "the stop is told once it is over";
    bridge_.stop();
    EXPECT_EQ(told().size(), 2u) << "a stop with no session changes nothing";
    EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";

    // A cloud request for the microphone without the tail gate: only the
    // system audio is gated; the echo reference can be switched off; the
    // warm-up thread starts with "sessionShape".
    gates.clear();
    echo.clear();
    auto args = with_cloud(cloud({"mic"}, {"gemini"}));
    args.session_shape = records::SessionShapeArg::Live;
    {
      bv::testing::ScopedEnv off("BRISVANDER_AEC_REFERENCE", "off");
      ASSERT_TRUE(start(args));
    }
    EXPECT_EQ(gates, (std::vector<std::pair<AudioSource, bool>>{{Mic, false}, {Loopback, true}}));
    EXPECT_EQ(echo, (std::vector<bool>{false, false}));
    EXPECT_EQ(named, std::vector<std::string>{"live-model-prewarm"});
    EXPECT_TRUE(bridge_.provide_cloud_socket("gemini", std::nullopt, std::nullopt));
    bridge_.stop();
    EXPECT_EQ(bridge_.provide_cloud_socket("gemini", std::nullopt, std::nullopt).error(),
              "no cloud transcription is running");

    // One captured source never gets an echo reference.
    capture_.stop();
    start_capture(true, false);
    gates.clear();
    echo.clear();
    ASSERT_TRUE(start());
    EXPECT_EQ(echo, std::vector<bool>{false});
    bridge_.stop();
  });
}

TEST_F(StartSession, TheInactivityNoticesReachTheDesktopOnlyWhenTheUserWantsThem) {
  run_in_child([&] {
    retrieval::testing::load_engine();
    put_vad_model();
    std::mutex mutex;
    std::vector<std::string> titles;
    services_->notice = [&](std::string_view title, std::string_view) {
      std::lock_guard lock(mutex);
      titles.emplace_back(title);
    };
    auto shown = [&] {
      std::lock_guard lock(mutex);
      return titles;
    };
    // A second of quiet warns; the watcher's notice comes before its event.
    bv::testing::ScopedEnv warn(kInactivityWarnVar.data(), "1");
    start_capture(true, true);
    struct Case {
      std::optional<bool> notices;
      std::vector<std::string> titles;
    };
    const Case cases[] = {
        {false, {}},
        {std::nullopt, {std::string(kInactivityWarningTitle)}},
        {true, {std::string(kInactivityWarningTitle)}},
    };
    for (const auto& c : cases) {
      {
        std::lock_guard lock(mutex);
        titles.clear();
      }
      {
        std::lock_guard lock(events_->mutex);
        events_->events.clear();
      }
      records::TranscriptBridgeStartArgs args;
      args.notices = c.notices;
      ASSERT_TRUE(start(args)) << "the build";
      ASSERT_TRUE(retrieval::testing::eventually([&] { return events_->has(records::event::kLiveInactivity); }, 30s))
          << "no inactivity warning";
      EXPECT_EQ(shown(), c.titles) << (c.notices ? (*c.notices ? "on" : "off") : "not given");
      bridge_.stop();
    }
  });
}

TEST_F(StartSession, PrewarmLoadsOnlyWhatIsThere) {
  // No speech model, no embedder ready, no "checks": nothing is loaded.
  transcription::local::LocalEngine::clear_cache();
  ASSERT_TRUE(TranscriptBridge::prewarm(*app_, *RetrievalStateTest::state_, std::nullopt));
  EXPECT_FALSE(transcription::local::LocalEngine::cached_folder());
  EXPECT_FALSE(retrieval::embedder_is_loaded(RetrievalStateTest::state_->embedder));
  EXPECT_FALSE(retrieval::cross_encoder_is_loaded(RetrievalStateTest::state_->reranker));
  run_in_child([&] {
    retrieval::testing::load_engine();
    install(ModelId::Embedder);
    install(ModelId::Reranker);
    install(ModelId::AnswerCheck);
    registry_->mark_ready(ModelId::Embedder, false);
    ASSERT_TRUE(TranscriptBridge::prewarm(*app_, *RetrievalStateTest::state_, false));
    EXPECT_TRUE(retrieval::embedder_is_loaded(RetrievalStateTest::state_->embedder));
    EXPECT_FALSE(retrieval::cross_encoder_is_loaded(RetrievalStateTest::state_->reranker));
    EXPECT_FALSE(retrieval::cross_encoder_is_loaded(RetrievalStateTest::state_->answer_check));
    ASSERT_TRUE(TranscriptBridge::prewarm(*app_, *RetrievalStateTest::state_, true));
    EXPECT_TRUE(retrieval::cross_encoder_is_loaded(RetrievalStateTest::state_->reranker));
    EXPECT_TRUE(retrieval::cross_encoder_is_loaded(RetrievalStateTest::state_->answer_check));
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
