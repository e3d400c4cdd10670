// The live start's checks in their order, its key terms, and the session the
// build composes from the on-device tier and the cloud tiers, read from what
// the recording tiers were asked to open. Builds that get that far run in a
// child with the inference engine and end when their first session thread is
// refused, after composing, so each also sees that the build finishes what it
// opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/scoped_env.hpp"
#include "passages/passages_fixture.hpp"
#include "start/start_fixture.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

using transcription::KeyTerm;
constexpr auto Mic = AudioSource::Mic;
constexpr auto Loopback = AudioSource::Loopback;

class StartChecks : public StartTest {};

std::string error_of(const Result<void> &r) {
  return r ? std::string("(success)") : r.error();
}

TEST_F(StartChecks, CloudRequestErrorsInTheirOrder) {
  struct Case {
    records::CloudStartArgs cloud;
    std::string want;
  };
  const std::vector<std::string> four = {"en", "fr", "de", "es"};
  const std::vector<Case> cases = {
      {cloud({"speaker"}), "unknown cloud transcription source speaker"},
      {cloud({"mic", "Mic"}), "unknown cloud transcription source Mic"},
      {cloud({"mic", "loopback", "speaker"}),
       "unknown cloud transcription source speaker"},
      {cloud({"speaker"}, {}, four),
       "unknown cloud transcription source speaker"},
      {cloud({"mic", "loopback"}),
       "cloud transcription takes exactly one stream"},
      {cloud({}), "cloud transcription takes exactly one stream"},
      {cloud({"mic", "loopback"}, {}, {"EN"}),
       "cloud transcription takes exactly one stream"},
      {cloud({"mic", "mic"}, {}, four), "too many speech languages"},
      {cloud({"mic"}, {}, {"en", "EN"}), "unknown speech language EN"},
      {cloud({"loopback"}, {}, {"e"}), "unknown speech language e"},
      {cloud({"loopback"}, {}, {"en-us"}), "unknown speech language en-us"},
      {cloud({"loopback"}, {}, {"eng", "hi", "ta"}),
       "no active capture source to transcribe"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(error_of(start(with_cloud(c.cloud))), c.want) << c.want;
  EXPECT_TRUE(log_->opened_copy().empty());
}

TEST_F(StartChecks, DataFolderThenRunningSessionThenCapture) {
  auto env = retrieval::app_environment(*app_);
  const auto data = env->data_dir;
  // The cloud check comes before the folders.
  env->data_dir.reset();
  EXPECT_EQ(error_of(start(with_cloud(cloud({"speaker"})))),
            "unknown cloud transcription source speaker");
  EXPECT_EQ(
      error_of(start()).rfind("could not resolve app data directory: ", 0), 0u)
      << error_of(start());
  // A folder that cannot be made gives the file system's text.
  const auto blocker = dir_ / "a-file";
  retrieval::testing::write_bytes(blocker, retrieval::testing::bytes_of("x"));
  env->data_dir = blocker;
  const std::string made = error_of(start());
  EXPECT_FALSE(made.empty());
  EXPECT_EQ(made.find("could not resolve"), std::string::npos) << made;
  env->data_dir = data;
  // With folders, a running session is reported before the missing capture.
  EXPECT_EQ(error_of(start()), "no active capture source to transcribe");
  {
    auto live = bridge_.live.lock();
    ASSERT_TRUE(live);
    **live = LiveSession{};
  }
  EXPECT_EQ(error_of(start()), "transcript bridge already active");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "models" /
                                            "transcription-local"));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "models" / "vad"));
}

TEST_F(StartChecks, BuildErrorsAfterTheCapture) {
  in_child_with_engine([&] {
    start_capture(true, false);
    ::setenv("BRISVANDER_DIAGNOSTICS", "1", 1);
    std::string vad_error;
    const std::string diagnostics = retrieval::testing::stderr_of([&] { vad_error = error_of(start()); });
    ::unsetenv("BRISVANDER_DIAGNOSTICS");
    EXPECT_EQ(vad_error.rfind("failed to resolve the VAD model: could not fetch Silero VAD model: ", 0), 0u)
        << vad_error;
    // The details reach the diagnostics as one line.
    const std::string detail = vad_error.substr(std::string("failed to resolve the VAD model: ").size());
    EXPECT_NE(diagnostics.find("[TB-22] vad_model=unavailable error=\"" + detail + "\"\n"), std::string::npos)
        << diagnostics;
    put_vad_model();
    local_refuses_ = true;
    EXPECT_EQ(error_of(start()),
              "failed to open local transcription session: transcription "
              "connection error: local refused");
    local_refuses_ = false;
    cloud_refuses_ = true;
    // With languages the failover has no on-device tier to fall back on.
    EXPECT_EQ(error_of(start(with_cloud(cloud({"mic"}, {"openai"}, {"en"})))),
              "failed to open cloud transcription: transcription connection "
              "error: openai refused");
    cloud_refuses_ = false;
    EXPECT_EQ(error_of(start()), "failed to spawn thread");
    EXPECT_FALSE(bridge_.is_active());
    // The one session that opened was finished.
    EXPECT_EQ(log_->finished_copy(), std::vector<std::string>{"local"});
  });
}

TEST_F(StartChecks, KeyTermsAreTrimmedCutAndCounted) {
  in_child_with_engine([&] {
    start_capture(true, false);
    put_vad_model();
    std::vector<std::string> terms = {"  Kubernetes  ", "   ", "",
                                      std::string(70, 'k'), "\u00e9t\u00e9 "};
    for (int i = 0; i < 150; ++i)
      terms.push_back("term" + std::to_string(i));
    records::TranscriptBridgeStartArgs args;
    args.keyterms = terms;
    (void)start(args);
    auto opened = log_->opened_copy();
    ASSERT_EQ(opened.size(), 1u);
    const auto &got = opened[0].second.key_terms;
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got[0], (KeyTerm{"Kubernetes", 1.0f}));
    EXPECT_EQ(got[1].text, std::string(60, 'k'));
    EXPECT_EQ(got[2].text, "\u00e9t\u00e9");
    EXPECT_EQ(got[99].text, "term96");
    EXPECT_EQ(opened[0].second.sources, sources_of({Mic}));
    EXPECT_TRUE(opened[0].second.languages.empty());

    // With "cloud", the top-level key terms are ignored and the cloud's go to
    // every route.
    log_->opened.clear();
    capture_.stop();
    start_capture(true, true);
    args.cloud = cloud({"mic"}, {"deepgram"});
    args.cloud->keyterms = {" Kafka ", "", std::string(61, 'z')};
    (void)start(args);
    opened = log_->opened_copy();
    ASSERT_EQ(opened.size(), 2u);
    const std::vector<KeyTerm> want = {{"Kafka", 1.0f},
                                       {std::string(60, 'z'), 1.0f}};
    EXPECT_EQ(opened[0].first, "deepgram");
    EXPECT_EQ(opened[0].second.key_terms, want);
    EXPECT_EQ(opened[1].first, "local");
    EXPECT_EQ(opened[1].second.key_terms, want);
  });
}

// What each request composes, read from the tiers' openings.
TEST_F(StartChecks, CompositionOfTheBuiltSession) {
  in_child_with_engine([&] {
    put_vad_model();
    struct Case {
      std::string name;
      bool mic, loopback;
      std::optional<records::CloudStartArgs> cloud;
      bool cloud_refuses;
      std::vector<std::pair<std::string, std::vector<AudioSource>>> opened;
    };
    auto only = [](records::CloudStartArgs c) {
      c.cloud_only = true;
      return c;
    };
    const std::vector<Case> cases = {
        {"no cloud",
         true,
         true,
         std::nullopt,
         false,
         {{"local", {Mic, Loopback}}}},
        {"cloud mic",
         true,
         true,
         cloud({"mic"}, {"sarvam"}),
         false,
         {{"sarvam", {Mic}}, {"local", {Loopback}}}},
        // A refusing cloud tier falls over to the on-device tier, its last.
        {"cloud mic, tiers refuse",
         true,
         true,
         cloud({"mic"}, {"deepgram", "deepgram", "openai"}),
         true,
         {{"deepgram", {Mic}},
          {"openai", {Mic}},
          {"local", {Mic}},
          {"local", {Loopback}}}},
        {"no known vendor",
         true,
         false,
         cloud({"mic"}, {"whisper", "Gemini"}),
         false,
         {{"gemini", {Mic}}}},
        {"loopback asked, mic captured",
         true,
         false,
         cloud({"loopback"}, {"openai"}),
         false,
         {{"local", {Mic}}}},
        {"cloud only, mic captured",
         true,
         false,
         only(cloud({"loopback"}, {"openai"})),
         false,
         {{"openai", {Mic}}}},
        {"cloud only, both",
         true,
         true,
         only(cloud({"loopback"}, {"elevenlabs"})),
         false,
         {{"elevenlabs", {Mic, Loopback}}}},
    };
    for (const Case &c : cases) {
      capture_.stop();
      start_capture(c.mic, c.loopback);
      log_->opened.clear();
      cloud_refuses_ = c.cloud_refuses;
      records::TranscriptBridgeStartArgs args;
      args.cloud = c.cloud;
      (void)start(args);
      std::vector<std::pair<std::string, std::vector<AudioSource>>> opened;
      for (const auto &[name, config] : log_->opened_copy())
        opened.emplace_back(name, config.sources);
      EXPECT_EQ(opened, c.opened) << c.name;
    }
  });
}

TEST(CompositionPlan, RoutesGateAndBackoffFollowTheRequest) {
  const AudioSource both[] = {Mic, Loopback};
  const AudioSource mic_only[] = {Mic};
  auto no_cloud = plan_composition(both, nullptr);
  EXPECT_FALSE(no_cloud.routed);
  EXPECT_EQ(no_cloud.local_sources, sources_of({Mic, Loopback}));
  EXPECT_EQ(no_cloud.gated, sources_of({Mic, Loopback}));
  EXPECT_FALSE(no_cloud.backoff);

  CloudPlan plan;
  plan.source = Loopback;
  auto cloud = plan_composition(both, &plan);
  EXPECT_TRUE(cloud.routed);
  EXPECT_EQ(cloud.cloud_sources, sources_of({Loopback}));
  EXPECT_EQ(cloud.local_sources, sources_of({Mic}));
  EXPECT_TRUE(cloud.local_tier_last);
  EXPECT_EQ(cloud.gated, sources_of({Mic}));
  EXPECT_FALSE(cloud.backoff);

  plan.speech_tail_gate = true;
  plan.languages = {"hi"};
  auto gated = plan_composition(both, &plan);
  EXPECT_FALSE(gated.local_tier_last);
  EXPECT_EQ(gated.gated, sources_of({Mic, Loopback}));

  auto asked_other = plan_composition(mic_only, &plan);
  EXPECT_TRUE(asked_other.cloud_sources.empty());
  EXPECT_EQ(asked_other.local_sources, sources_of({Mic}));

  plan.cloud_only = true;
  plan.speech_tail_gate = false;
  plan.languages.clear();
  auto only = plan_composition(mic_only, &plan);
  EXPECT_EQ(only.cloud_sources, sources_of({Mic}));
  EXPECT_TRUE(only.local_sources.empty());
  EXPECT_FALSE(only.local_tier_last);
  EXPECT_TRUE(only.gated.empty());
  ASSERT_TRUE(only.backoff);
  EXPECT_EQ(only.backoff->initial, std::chrono::seconds(1));
  EXPECT_EQ(only.backoff->maximum, std::chrono::seconds(10));
  EXPECT_EQ(only.backoff->quiet, std::chrono::seconds(30));
}

TEST(CloudRequestBounds, HostileListsAreCheckedInOnePass) {
  records::CloudStartArgs c;
  c.sources.assign(10'000, "mic");
  c.vendors.assign(10'000, "not-a-vendor");
  c.vendors.push_back("openai");
  c.keyterms.assign(10'000, std::string(1000, ' '));
  c.keyterms.push_back("last");
  std::vector<VendorRow> table = {{"gemini", cloud_credential_for_vendor,
                                   [](SharedSlot) { return nullptr; }},
                                  {"openai", cloud_credential_for_vendor,
                                   [](SharedSlot) { return nullptr; }}};
  auto plan = check_cloud_request(c, nullptr, table);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->lines.size(), 1u);
  EXPECT_EQ(plan->lines[0].vendor, "openai");
  EXPECT_EQ(plan->key_terms, std::vector<std::string>{"last"});
  c.sources.push_back(std::string(100'000, 'x'));
  EXPECT_EQ(check_cloud_request(c, nullptr, table).error(),
            "unknown cloud transcription source " + std::string(100'000, 'x'));
  c.sources = {"mic"};
  c.languages = {std::string(100'000, 'a')};
  EXPECT_EQ(check_cloud_request(c, nullptr, table).error(),
            "unknown speech language " + std::string(100'000, 'a'));
}

TEST(EchoReferenceSetting, FlagRule) {
  const std::vector<std::pair<const char *, bool>> cases = {
      {nullptr, true}, {" TRUE ", true}, {"On", true},   {"1", true},
      {"true", true},  {"\tON\n", true}, {"\xff", true}, {"", false},
      {"yes", false},  {"0", false},     {"off", false}, {"1 1", false},
      {"on!", false},
  };
  for (const auto &[value, want] : cases)
    EXPECT_EQ(parse_env_flag(value), want) << (value ? value : "(unset)");
  {
    bv::testing::ScopedEnv unset("BRISVANDER_AEC_REFERENCE", nullptr);
    EXPECT_TRUE(aec_reference_enabled());
  }
  bv::testing::ScopedEnv off("BRISVANDER_AEC_REFERENCE", "yes");
  EXPECT_FALSE(aec_reference_enabled());
}

TEST(InactivitySettingsFromEnv, ReadAtEachStart) {
  bv::testing::ScopedEnv warn("BRISVANDER_LIVE_INACTIVITY_WARN_SECS", " +90 ");
  bv::testing::ScopedEnv grace("BRISVANDER_LIVE_INACTIVITY_GRACE_SECS", "-1");
  const auto settings = InactivitySettings::from_env();
  EXPECT_EQ(settings.warn_secs, 90u);
  EXPECT_EQ(settings.grace_secs, 120u);
  EXPECT_EQ(settings.active_secs, 60u);
}

}  // namespace BV_UNITY_ID
} // namespace
} // namespace bv::live::testing

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

TEST(ProductLocalTier, AMissingSpeechModelFailsAtOnceWithoutADownload) {
  retrieval::testing::TempDir folder;
  auto provider = product_local_provider(folder.path(), std::make_shared<transcription::DecodeQueueStats>());
  ASSERT_TRUE(provider->is_local());
  auto session = provider->start_session(SessionConfig{{AudioSource::Mic}, {}, {}, {}});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(),
            "could not load local transcription model: the on-device speech model is not on this computer yet");
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(ComposeSession, NoTierAtAllIsAnErrorNotACrash) {
  // Languages keep the on-device tier out, and no vendor of this build made a line.
  CloudPlan plan;
  plan.languages = {"en"};
  const AudioSource mic[] = {AudioSource::Mic};
  auto session = compose_session(plan_composition(mic, &plan), &plan, nullptr, {});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "failed to open cloud transcription: no transcription providers configured");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
