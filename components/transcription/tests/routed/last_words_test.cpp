// The last words of a session: what each tier gives while it finishes (a
// cloud service's answer to the finish, the text a tier still held) reaches
// the routed session's events by the time its finish returns, through the
// failover and the router as the live session composes them, for every cloud
// tier on its fake vendor server and for the on-device tier.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud_worker/tier_support.hpp"
#include "failover/scripted_tier.hpp"
#include "local/support.hpp"
#include "transcription/deepgram/deepgram.hpp"
#include "transcription/elevenlabs/connection.hpp"
#include "transcription/elevenlabs/elevenlabs.hpp"
#include "transcription/failover/failover.hpp"
#include "transcription/gemini/gemini.hpp"
#include "transcription/local/session.hpp"
#include "transcription/openai/openai.hpp"
#include "transcription/routed/routed.hpp"
#include "transcription/sarvam/sarvam.hpp"

namespace bv::transcription {
namespace {
namespace BV_UNITY_ID {

using namespace cloud_worker::testing;
using E = TranscriptEvent;

// One tier ready to hear the sentence: its provider and whatever it needs
// alive (its fake server, its model folder).
struct Rig {
  virtual ~Rig() = default;
  ProviderPtr provider;
  bool on_device = false;
};

template <typename Provider>
struct CloudRig : Rig {
  template <typename Hosts>
  CloudRig(const std::vector<json>& actions, CloudCredential credential, const Hosts& hosts)
      : tier(script({accept_then(actions)}), counting_source(std::move(credential)), hosts, nullptr) {
    provider = tier.provider;
  }
  TierOnFakeServer<Provider> tier;
};

struct OnDeviceRig : Rig {
  OnDeviceRig() {
    local::LocalEngine::clear_cache();
    local::testing::install_test_model(folder.path());
    auto p = std::make_shared<local::LocalTranscriptionProvider>(
        folder.path(), std::make_shared<local::ModelCatalogue>(local::testing::offline_catalogue()), system_clock());
    p->set_queued(true);
    provider = p;
    on_device = true;
  }
  ~OnDeviceRig() override { local::LocalEngine::clear_cache(); }
  local::testing::TempDir folder;
};

std::string host_url(const std::string& path) { return std::string("wss://") + kHost + path; }

json results(const std::string& transcript, bool is_final) {
  return json{{"type", "Results"},
              {"is_final", is_final},
              {"speech_final", is_final},
              {"channel", {{"alternatives", json::array({{{"transcript", transcript}}})}}}};
}

struct Case {
  const char* name;
  std::function<std::unique_ptr<Rig>()> rig;
  std::string words;  // the Final that only the finish brings
};

std::vector<Case> cases() {
  return {
      {"Deepgram answers its Finalize",
       [] {
         return std::make_unique<CloudRig<deepgram::DeepgramProvider>>(
             std::vector<json>{expect_action(1), text_action(results("when do", false).dump()), expect_action(2),
                               text_action(results("when do deploys run", true).dump())},
             CloudCredential{host_url("/v1/listen?model=x"), "Bearer k"}, std::string(kHost));
       },
       "when do deploys run"},
      {"ElevenLabs answers its commit",
       [] {
         return std::make_unique<CloudRig<elevenlabs::ElevenLabsProvider>>(
             std::vector<json>{expect_action(1),
                               text_action(json{{"message_type", "partial_transcript"}, {"text", "when do"}}.dump()),
                               expect_action(2),
                               text_action(json{{"message_type", "committed_transcript"},
                                                {"text", "when do deploys run"}}.dump())},
             CloudCredential{host_url(std::string(elevenlabs::kRealtimePath) + "?model_id=m&token=t"), std::nullopt},
             elevenlabs::ElevenLabsHosts{kHost, "us.el.test", kOtherHost, "in.el.test", "sg.el.test"});
       },
       "when do deploys run"},
      {"OpenAI's item still pending at the commit",
       [] {
         return std::make_unique<CloudRig<openai::OpenAiRealtimeProvider>>(
             std::vector<json>{expect_action(1),
                               text_action(json{{"type", "conversation.item.input_audio_transcription.delta"},
                                                {"item_id", "i1"},
                                                {"delta", "when do deploys run"}}.dump())},
             CloudCredential{host_url("/v1/realtime?intent=transcription"), "Bearer k"}, std::string(kHost));
       },
       "when do deploys run"},
      {"Sarvam's partial still pending at the flush",
       [] {
         return std::make_unique<CloudRig<sarvam::SarvamRelayProvider>>(
             std::vector<json>{expect_action(1), text_action(json{{"type", "transcript.partial"},
                                                                  {"text", "when do deploys run"}}.dump())},
             CloudCredential{host_url("/v1/stt/stream?language=hi-IN&model=saaras"), "Bearer t"}, std::string(kHost));
       },
       "when do deploys run"},
      {"Gemini's pending interim text",
       [] {
         return std::make_unique<CloudRig<gemini::GeminiProvider>>(
             std::vector<json>{expect_action(2),
                               text_action(json{{"serverContent",
                                                 {{"interimInputTranscription", {{"text", "when do deploys run"}}}}}}
                                               .dump())},
             CloudCredential{host_url("/ws/live?key=k"), std::nullopt}, std::string(kHost));
       },
       "when do deploys run"},
      {"the on-device tier's held text", [] { return std::make_unique<OnDeviceRig>(); }, "HELLO"},
  };
}

constexpr std::size_t kChunk = 320;

// Speech for the tier: one loud chunk for a cloud tier (its script answers
// it), the spoken word without the silence that would end it on the device.
void speak(RoutedSession& session, AudioSource source, bool on_device) {
  const std::vector<float> samples = on_device ? local::testing::spoken("hello") : std::vector<float>(kChunk, 0.1f);
  std::int64_t at = 1'000'000;
  for (std::size_t i = 0; i < samples.size(); i += kChunk, at += 20'000) {
    const std::size_t n = std::min(kChunk, samples.size() - i);
    ASSERT_TRUE(session.push_audio(source, std::span<const float>(samples).subspan(i, n), at).has_value());
  }
}

TEST(LastWordsAtFinish, TheWordsEachTierGivesWhileFinishingReachTheRoutedSessionBeforeItsFinishReturns) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ::unsetenv(std::string(gemini::kActivitySetting).c_str());
    std::unique_ptr<Rig> rig = c.rig();
    // As the live session composes a cloud request: the failover over the
    // cloud tier carries the microphone, the on-device session the system audio.
    auto idle_cloud = testing::cloud_tier();
    auto failover = FailoverTranscriptionProvider::with_backoff(
        {rig->on_device ? ProviderPtr(idle_cloud) : rig->provider}, testing::live_backoff());
    auto cloud_route = failover.start_session(SessionConfig{{AudioSource::Mic}, {}, {}, {}});
    ASSERT_TRUE(cloud_route.has_value()) << cloud_route.error().message();
    SessionPtr device_route;
    auto idle_device = std::make_shared<testing::SessionScript>();
    if (rig->on_device) {
      auto opened = rig->provider->start_session(SessionConfig{{AudioSource::Loopback}, {}, {}, {}});
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      device_route = std::move(*opened);
    } else {
      device_route = testing::scripted_session(idle_device);
    }
    std::vector<Route> routes;
    routes.push_back(Route{{AudioSource::Mic}, std::move(*cloud_route)});
    routes.push_back(Route{{AudioSource::Loopback}, std::move(device_route)});
    std::unique_ptr<RoutedSession> routed = RoutedSession::start(std::move(routes));

    const AudioSource source = rig->on_device ? AudioSource::Loopback : AudioSource::Mic;
    speak(*routed, source, rig->on_device);
    // The tier heard it: its interim text came through.
    auto interim = routed->events().recv_timeout(30s);
    ASSERT_TRUE(interim.has_value());
    ASSERT_EQ(interim->kind(), TranscriptEventKind::Partial);

    // Finished but not yet freed: its events hold what the finish delivered.
    ASSERT_TRUE(std::move(*routed).finish().has_value());
    std::vector<E> after;
    while (auto e = routed->events().try_recv()) after.push_back(std::move(*e));
    bool heard = false;
    for (const E& e : after) {
      const auto* f = e.get_if<E::Final>();
      if (f && f->source == source && f->text == c.words) heard = true;
    }
    EXPECT_TRUE(heard) << "the last words never came out: " << after.size() << " events after the interim text";
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription
