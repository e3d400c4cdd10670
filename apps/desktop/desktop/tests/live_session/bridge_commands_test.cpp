// The transcript bridge's commands through the command table: the answers
// without a session, the start's checks in their order, bad arguments, locks
// poisoned by a panic, a start that waits on the blocking pool while the
// event loop keeps answering, and a running session over recording tiers
// (vendors, key terms, credentials, pause, activity, meters, stop).
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "live/cloud_transcription.hpp"
#include "live_session/live_session_fixture.hpp"
#include "records/json.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using records::Json;
using transcription::SessionConfig;

Json parsed(const std::string& answer) { return Json::parse(answer); }

// Every tier session opened, by tier name.
struct TierLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, SessionConfig>> opened;
  std::vector<std::pair<std::string, SessionConfig>> copy() {
    std::lock_guard lock(mutex);
    return opened;
  }
};

class RecordingSession final : public transcription::TranscriptionSession {
 public:
  transcription::TranscriptionResult<void> push_audio(transcription::AudioSource, std::span<const float>,
                                                      std::int64_t) override {
    return {};
  }
  transcription::TranscriptionResult<void> set_key_terms(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::EventReceiver& events() override { return channel_.second; }
  transcription::TranscriptionResult<transcription::SessionTotals> finish() && override {
    return transcription::SessionTotals{};
  }
  void set_cloud_allowed(bool) override {}
  double cloud_seconds() const override { return 0; }

 private:
  std::pair<transcription::EventSender, transcription::EventReceiver> channel_ = transcription::make_event_channel();
};

class RecordingTier final : public transcription::TranscriptionProvider {
 public:
  RecordingTier(std::string name, std::shared_ptr<TierLog> log, bool local)
      : name_(std::move(name)), log_(std::move(log)), local_(local) {}
  transcription::TranscriptionResult<transcription::SessionPtr> start_session(SessionConfig config) override {
    std::lock_guard lock(log_->mutex);
    log_->opened.emplace_back(name_, std::move(config));
    return std::make_unique<RecordingSession>();
  }
  bool is_local() const override { return local_; }

 private:
  std::string name_;
  std::shared_ptr<TierLog> log_;
  bool local_;
};

class BridgeCommands : public LiveSessionCommands {
 protected:
  void TearDown() override {
    bridge_->stop();
    capture_->stop();
  }

  // Recording tiers for the on-device tier and the five vendors; each
  // vendor's credential slot is kept for the test.
  void use_recording_tiers() {
    auto services = std::make_shared<live::LiveServices>();
    services->local_provider = [log = log_](const fs::path&, std::shared_ptr<transcription::DecodeQueueStats>) {
      return std::make_shared<RecordingTier>("local", log, true);
    };
    services->vendors.clear();
    for (std::string_view name : {"gemini", "openai", "sarvam", "deepgram", "elevenlabs"}) {
      services->vendors.push_back(live::VendorRow{name, live::cloud_credential_for_vendor,
                                                   [name, this](live::SharedSlot slot) {
                                                     {
                                                       std::lock_guard lock(slots_mutex_);
                                                       slots_.emplace_back(std::string(name), slot);
                                                     }
                                                     return std::make_shared<RecordingTier>(std::string(name), log_,
                                                                                            false);
                                                   }});
    }
    use_services(std::move(services));
  }
  live::SharedSlot slot_of(std::string_view vendor) {
    std::lock_guard lock(slots_mutex_);
    for (const auto& [name, slot] : slots_)
      if (name == vendor) return slot;
    return nullptr;
  }

  // Poisons a part the way a panic under its lock does.
  template <class T>
  static void poison(Guarded<T>& part) {
    (void)catch_panic("test", [&] {
      auto held = part.lock();
      panic("a panic under the lock");
    });
    ASSERT_TRUE(part.poisoned());
  }

  std::shared_ptr<TierLog> log_ = std::make_shared<TierLog>();
  std::mutex slots_mutex_;
  std::vector<std::pair<std::string, live::SharedSlot>> slots_;
};

TEST_F(BridgeCommands, WithoutASessionTheQueriesAnswerAndTheSwitchesFail) {
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
  EXPECT_EQ(call("transcript_bridge_is_paused"), "false");
  EXPECT_EQ(call("transcript_bridge_idle_seconds"), "null");
  EXPECT_EQ(call("transcript_bridge_mark_activity"), "null");
  EXPECT_EQ(call("transcript_bridge_pause"), error_of("no active transcript bridge session to pause/resume"));
  EXPECT_EQ(call("transcript_bridge_resume"), error_of("no active transcript bridge session to pause/resume"));
  EXPECT_EQ(call("transcript_bridge_set_cloud_allowed", R"({"allowed":true})"),
            error_of("no active transcript bridge session"));
  EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"gemini","socketUrl":"wss://127.0.0.1/x"})"),
            error_of("no cloud transcription is running"));
  EXPECT_EQ(call("transcript_bridge_levels"), R"({"mic":null,"loopback":null})");
  const Json stats = parsed(call("transcript_bridge_stats"));
  EXPECT_EQ(stats["billedSeconds"], 0) << stats.dump();
  EXPECT_EQ(stats["framesProcessed"], 0) << stats.dump();
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
  // Nothing installed: the warm-up loads nothing and succeeds.
  EXPECT_EQ(call("transcript_bridge_prewarm"), "null");
  EXPECT_EQ(call("transcript_bridge_prewarm", R"({"checks":false})"), "null");
}

TEST_F(BridgeCommands, TheStartChecksTheRequestInItsOrder) {
  // No capture runs, so a request that passes its checks stops at the capture.
  const std::string no_capture = error_of("no active capture source to transcribe");
  const std::string one_stream = error_of("cloud transcription takes exactly one stream");
  struct Case {
    const char* args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({})", no_capture},
      {R"({"cloud":null,"keyterms":null,"micQuestions":null,"sessionShape":null})", no_capture},
      {R"({"cloud":{"sources":["mic","mic"],"vendors":[]}})", no_capture},
      {R"({"cloud":{"sources":[],"vendors":[]}})", one_stream},
      {R"({"cloud":{"sources":["mic","loopback"],"vendors":[]}})", one_stream},
      {R"({"cloud":{"sources":["speaker","mic"],"vendors":[]}})", error_of("unknown cloud transcription source speaker")},
      {R"({"cloud":{"sources":["mic"],"vendors":[],"languages":["en","de","fr","es"]}})",
       error_of("too many speech languages")},
      {R"({"cloud":{"sources":["mic"],"vendors":[],"languages":["EN"]}})", error_of("unknown speech language EN")},
      {R"({"cloud":{"sources":["mic"],"vendors":[],"languages":["en","e"]}})", error_of("unknown speech language e")},
      {R"({"cloud":{"sources":["mic"],"vendors":["foo"],"languages":["haw"]}})", no_capture},
      // The source comes first: a bad source hides bad languages.
      {R"({"cloud":{"sources":["speaker"],"vendors":[],"languages":["EN"]}})",
       error_of("unknown cloud transcription source speaker")},
  };
  for (const Case& c : cases) EXPECT_EQ(call("transcript_bridge_start", c.args), c.answer) << c.args;
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
}

TEST_F(BridgeCommands, AWrongTypeFailsBeforeAnyWork) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"transcript_bridge_start", R"({"cloud":5})", "cloud"},
      {"transcript_bridge_start", R"({"keyterms":"deploys"})", "keyterms"},
      {"transcript_bridge_start", R"({"micQuestions":"some"})", "micQuestions"},
      {"transcript_bridge_start", R"({"sessionShape":3})", "sessionShape"},
      {"transcript_bridge_prewarm", R"({"checks":1})", "checks"},
      {"transcript_bridge_set_cloud_allowed", R"({"allowed":"yes"})", "allowed"},
      {"transcript_bridge_set_cloud_allowed", R"({})", "allowed"},
      {"transcript_bridge_provide_cloud_socket", R"({"provider":1})", "provider"},
      {"transcript_bridge_provide_cloud_socket", R"({"provider":"gemini","socketUrl":[]})", "socketUrl"},
      {"transcript_bridge_provide_cloud_socket", R"({"provider":"gemini","authorization":{}})", "authorization"},
      {"gate_transcript_repair", R"({"original":1,"proposed":"x"})", "original"},
      {"gate_transcript_repair", R"({"original":"x"})", "proposed"},
      {"gate_transcript_repair", R"({"original":"x","proposed":"y","notesTerms":"z"})", "notesTerms"},
  };
  for (const Case& c : cases) {
    const std::string answer = call(c.command, c.args);
    const std::string start = std::string("error \"invalid args `") + c.key + "` for command `" + c.command + "`: ";
    EXPECT_EQ(answer.rfind(start, 0), 0u) << c.command << " " << c.args << ": " << answer;
  }
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
}

TEST_F(BridgeCommands, HugeRequestsAreRefusedOrCutAndCredentialsNeverEchoed) {
  // Thousands of sources name one stream; thousands of languages are too many.
  std::vector<std::string> many(5000, "mic");
  Json cloud = {{"sources", many}, {"vendors", std::vector<std::string>(5000, "foo")},
                {"keyterms", std::vector<std::string>(5000, std::string(300, 'k'))}};
  EXPECT_EQ(call("transcript_bridge_start", Json{{"cloud", cloud}}.dump()),
            error_of("no active capture source to transcribe"));
  cloud["languages"] = std::vector<std::string>(5000, "en");
  EXPECT_EQ(call("transcript_bridge_start", Json{{"cloud", cloud}}.dump()), error_of("too many speech languages"));

  const std::string secret(1 << 20, 's');
  const std::string answer = call("transcript_bridge_provide_cloud_socket",
                                  Json{{"provider", "gemini"}, {"socketUrl", "wss://127.0.0.1/" + secret},
                                       {"authorization", secret}}
                                      .dump());
  EXPECT_EQ(answer, error_of("no cloud transcription is running"));
}

TEST_F(BridgeCommands, TheRepairGateAnswersItsVerdict) {
  EXPECT_EQ(call("gate_transcript_repair", R"({"original":"the deploy runs nightly","proposed":"the deploy runs nightly"})"),
            R"({"kind":"unchanged"})");
  // No notes terms is the same as none given.
  const char* proposal = R"("original":"we ship on kubernetes","proposed":"we ship on Kubernetes")";
  EXPECT_EQ(call("gate_transcript_repair", std::string("{") + proposal + "}"),
            call("gate_transcript_repair", std::string("{") + proposal + R"(,"notesTerms":[]})"));
  EXPECT_EQ(call("gate_transcript_repair", std::string("{") + proposal + "}"),
            call("gate_transcript_repair", std::string("{") + proposal + R"(,"notesTerms":null})"));
  // Very long texts still answer one verdict.
  std::string long_text;
  for (int i = 0; i < 40000; ++i) long_text += "word" + std::to_string(i % 97) + " ";
  const Json verdict = parsed(call("gate_transcript_repair", Json{{"original", long_text},
                                                                  {"proposed", long_text + "extra"},
                                                                  {"notesTerms", std::vector<std::string>(5000, "term")}}
                                                                 .dump()));
  EXPECT_TRUE(verdict["kind"] == "unchanged" || verdict["kind"] == "accepted" ||
              verdict["kind"] == "rejectedHallucination")
      << verdict.dump().substr(0, 200);
}

TEST_F(BridgeCommands, APoisonedLockIsNamed) {
  poison(bridge_->live);
  poison(bridge_->activity);
  poison(bridge_->meters);
  poison(bridge_->cloud_slots);
  EXPECT_EQ(call("transcript_bridge_pause"), error_of("live session lock poisoned"));
  EXPECT_EQ(call("transcript_bridge_resume"), error_of("live session lock poisoned"));
  EXPECT_EQ(call("transcript_bridge_is_active"), error_of("live session lock poisoned"));
  EXPECT_EQ(call("transcript_bridge_is_paused"), error_of("live session lock poisoned"));
  EXPECT_EQ(call("transcript_bridge_set_cloud_allowed", R"({"allowed":false})"),
            error_of("live session lock poisoned"));
  EXPECT_EQ(call("transcript_bridge_idle_seconds"), error_of("activity lock poisoned"));
  EXPECT_EQ(call("transcript_bridge_mark_activity"), error_of("activity lock poisoned"));
  EXPECT_EQ(call("transcript_bridge_levels"), error_of("meters lock poisoned"));
  EXPECT_EQ(call("transcript_bridge_stats"), error_of("meters lock poisoned"));
  EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"gemini"})"),
            error_of("cloud slots lock poisoned"));
  // The stop never fails.
  EXPECT_EQ(call("transcript_bridge_stop"), "null");
}

TEST_F(BridgeCommands, TheEventLoopAnswersWhileAStartWaitsForItsModel) {
  use_pulse_daemon();
  use_recording_tiers();
  // The voice-activity model's download hangs until the test lets it fail.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> fetching{false};
  services_->vad_download = vad::VadModelDownload{{"https://vad-mirror.test/m"}, std::nullopt, &sleeper_, [&, released](const std::string&) {
                                                    fetching = true;
                                                    released.wait();
                                                    return egress::FetchResult(std::unexpected(egress::FetchError{
                                                        egress::FetchErrorKind::Permanent, "offline"}));
                                                  }};
  ASSERT_EQ(call("capture_session_start"), "null");
  auto start = calls_.start(handle(), "transcript_bridge_start", "{}");
  ASSERT_TRUE(eventually([&] { return fetching.load(); }, 30s));
  // The start holds a pool thread, not the event loop or the async workers.
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
  EXPECT_EQ(call("transcript_bridge_is_paused"), "false");
  EXPECT_EQ(call("transcript_bridge_levels"), R"({"mic":null,"loopback":null})");
  EXPECT_EQ(call("transcript_bridge_pause"), error_of("no active transcript bridge session to pause/resume"));
  EXPECT_EQ(call("transcript_bridge_idle_seconds"), "null");
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);
  release.set_value();
  const std::string answer = CommandCalls::wait(start);
  EXPECT_EQ(answer.rfind(R"(error "failed to resolve the VAD model: )", 0), 0u) << answer;
  EXPECT_EQ(call("transcript_bridge_is_active"), "false");
}

TEST_F(BridgeCommands, ARunningSessionTakesItsCredentialsPausesAndStops) {
  use_recording_tiers();
  put_vad_model();
  use_pulse_daemon();
  run_in_child([&] {
    retrieval::testing::load_engine();
    use_own_runtime();
    ASSERT_EQ(call("capture_session_start"), "null");
    // An unknown vendor leaves Gemini alone; the top-level terms give way to the cloud's.
    const char* args =
        R"({"cloud":{"sources":["mic"],"vendors":["foo"],"keyterms":["  Kubernetes  ",""]},"keyterms":["Postgres"]})";
    ASSERT_EQ(call("transcript_bridge_start", args), "null");
    EXPECT_EQ(call("transcript_bridge_is_active"), "true");
    std::vector<std::string> vendors;
    {
      std::lock_guard lock(slots_mutex_);
      for (const auto& entry : slots_) vendors.push_back(entry.first);
    }
    EXPECT_EQ(vendors, std::vector<std::string>{"gemini"});
    for (const auto& [tier, config] : log_->copy()) {
      std::vector<std::string> terms;
      for (const auto& t : config.key_terms) terms.push_back(t.text);
      EXPECT_TRUE(terms.empty() || terms == std::vector<std::string>{"Kubernetes"}) << tier;
      EXPECT_NE(tier, "openai");
    }

    // Credentials: the vendor name is matched byte for byte; of three
    // handed over before the tier asks, the newest two stay and the tier
    // takes the newest.
    const live::SharedSlot gemini = slot_of("gemini");
    ASSERT_NE(gemini, nullptr);
    EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"Gemini","socketUrl":"wss://127.0.0.1/0"})"),
              error_of("no such speech vendor in this session"));
    for (const char* url : {"wss://127.0.0.1/1", "wss://127.0.0.1/2", "wss://127.0.0.1/3"})
      ASSERT_EQ(call("transcript_bridge_provide_cloud_socket",
                     Json{{"provider", "gemini"}, {"socketUrl", url}, {"authorization", "token"}}.dump()),
                "null");
    EXPECT_EQ(gemini->stored(), 2u);
    auto taken = gemini->wait();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->socket_url, "wss://127.0.0.1/3");

    // A second start is refused and the running tier still gets what is handed over.
    EXPECT_EQ(call("transcript_bridge_start", R"({"cloud":{"sources":["mic"],"vendors":["openai"]}})"),
              error_of("transcript bridge already active"));
    const std::size_t before = gemini->stored();
    EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"gemini","socketUrl":"wss://127.0.0.1/4"})"),
              "null");
    EXPECT_EQ(gemini->stored(), std::min<std::size_t>(before + 1, 2));
    EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"openai","socketUrl":"wss://127.0.0.1/5"})"),
              error_of("no such speech vendor in this session"));
    // A declined request reaches the tier as a refusal.
    EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"gemini","authorization":"dropped"})"),
              "null");
    EXPECT_EQ(gemini->refusals(), 1u);

    EXPECT_EQ(call("transcript_bridge_pause"), "null");
    EXPECT_EQ(call("transcript_bridge_is_paused"), "true");
    EXPECT_EQ(call("transcript_bridge_resume"), "null");
    EXPECT_EQ(call("transcript_bridge_is_paused"), "false");
    EXPECT_EQ(call("transcript_bridge_pause"), "null");
    EXPECT_EQ(call("transcript_bridge_set_cloud_allowed", R"({"allowed":false})"), "null");
    EXPECT_EQ(call("transcript_bridge_mark_activity"), "null");
    EXPECT_TRUE(parsed(call("transcript_bridge_idle_seconds")).is_number());
    EXPECT_TRUE(eventually([&] { return parsed(call("transcript_bridge_levels"))["mic"].is_object(); }, 10s))
        << call("transcript_bridge_levels");

    EXPECT_EQ(call("transcript_bridge_stop"), "null");
    EXPECT_EQ(call("transcript_bridge_stop"), "null");
    EXPECT_EQ(call("transcript_bridge_is_active"), "false");
    EXPECT_EQ(call("transcript_bridge_is_paused"), "false");
    EXPECT_EQ(call("transcript_bridge_idle_seconds"), "null");
    EXPECT_EQ(call("transcript_bridge_provide_cloud_socket", R"({"provider":"gemini"})"),
              error_of("no cloud transcription is running"));
    EXPECT_TRUE(parsed(call("transcript_bridge_stats")).is_object());
    EXPECT_EQ(call("capture_session_stop"), "null");
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
