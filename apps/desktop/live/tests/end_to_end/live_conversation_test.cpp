// A live conversation from end to end on a private PulseAudio daemon: a
// spoken question played into the null sink is captured from its monitor,
// cleaned, judged by the voice-activity model, transcribed by a tier that
// replays the spoken text, joined into a question, decided, answered from the
// indexed material, and shown as a card. Everything but the decoding is the
// program's own: the capture, the chain, Silero on ONNX Runtime, the gate,
// the pre-roll, the end-of-turn tracker, the consumer, the cascade, the
// trigger policy, the retrieval service and the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "answer/answer_fixture.hpp"
#include "end_to_end/replay_tier.hpp"
#include "live/live_start.hpp"
#include "live/sound_probe.hpp"
#include "pink_noise.hpp"
#include "test-support/sound_sources.hpp"
#include "recording_emitter.hpp"
#include "records/writer.hpp"
#include "retrieval/folder_grants.hpp"
#include "inference/tests/support.hpp"
#include "sound_servers.hpp"
#include "start/start_fixture.hpp"
#include "transcription/local/catalogue.hpp"
#include "transcription/local/session.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

constexpr const char* kQuestion = "When do deploys run every night?";

// The threads of this process but the sound server client's own loop
// ("threaded-ml"), which the shared audio host keeps for the process.
std::size_t threads_but_audio_host() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name != "threaded-ml";
  }
  return n;
}

class LiveConversation : public AnswerTest {
 protected:
  // The material, the models, the daemon, the session's services with
  // `tier` decoding, and the spoken question in wav_.
  void set_up_road(const LocalProviderFactory& tier);
  // Plays the spoken question into the daemon's null sink and checks the
  // whole road to the card; `tier` decodes.
  void converse(const LocalProviderFactory& tier, const char* label);
  // Sessions on `server`, each asked the question after the server restarted.
  void ask_after_restarts(bv::testing::PipeWireSession& server, const audio_capture::CaptureEnv& env);

  // The reranker scores a passage by the question's words it holds, so the
  // card's file follows from the material. Pinning makes the application
  // state anew, so the retrieval service is registered again.
  void use_overlap_reranker() {
    const auto model = dir_ / "overlap.onnx";
    const auto vocab = dir_ / "overlap_vocab.txt";
    std::vector<std::string> command = {BV_PYTHON,
                                        (std::filesystem::path(BV_LIVE_TEST_DIR) / "end_to_end" / "make_overlap_reranker.py").string(),
                                        model.string(), vocab.string()};
    for (const char* word : {"when", "do", "deploys", "run", "every", "night", "at", "two", "the", "release", "team",
                             "owns", "deploy", "pipeline", "rollbacks", "take", "five", "minutes", "after", "a",
                             "failed", "salary", "review", "is", "in", "march", "are", "frozen", "during", "led", "by",
                             "dana", "smith", "approvals", "go", "to"})
      command.emplace_back(word);
    ASSERT_EQ(inference::testing::run_program(command), 0);
    set_model_file(ModelId::Reranker, 0, retrieval::testing::read_bytes(model));
    set_model_file(ModelId::Reranker, 1, retrieval::testing::read_bytes(vocab));
    ASSERT_TRUE(ModelsTest::state_->manage(RetrievalStateTest::state_));
    install(ModelId::Reranker);
  }

  // Writes the notes into a folder and keeps it; the first run indexes it
  // before keeping answers.
  void keep_notes_folder() {
    const auto notes = dir_ / "notes";
    std::filesystem::create_directories(notes);
    auto write = [&](const char* name, const char* text) { std::ofstream(notes / name, std::ios::binary) << text; };
    write("deploys.md",
          "# Deploys\n\nDeploys run every night at two. The release team owns the deploy pipeline.\n\n"
          "Rollbacks take five minutes after a failed deploy.\n");
    write("review.md", "# Review\n\nThe salary review is in March. Deploys are frozen during the review.\n");
    write("handbook.md", "# Handbook\n\nThe release team is led by Dana Smith. Deploy approvals go to the release team.\n");
    auto picked = retrieval::record_folder_pick(picks_, notes);
    ASSERT_TRUE(picked.has_value()) << picked.error();
    auto created = retrieval::create_folder_grant(*app_, RetrievalStateTest::state_, picks_, *picked, "~/notes");
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->status.file_count, 3u);
    EXPECT_GT(created->status.chunk_count, 0u);
    notes_id_ = created->status.source_id;
  }

  // The folder's watcher holds the application; it ends before the fixture.
  void stop_folder_workers() {
    std::vector<retrieval::WatcherEntry> entries;
    if (auto registry = retrieval().watcher_registry.lock()) {
      for (auto& [id, entry] : **registry) entries.push_back(entry);
      (*registry)->clear();
    }
    for (auto& entry : entries) entry.stop->store(true);
    for (auto& entry : entries)
      EXPECT_TRUE(retrieval::testing::eventually([&] { return entry.status.use_count() == 1; }, 10s));
  }

  void TearDown() override {
    stop_folder_workers();
    AnswerTest::TearDown();
  }

  PrivateDaemon daemon_;
  retrieval::FolderPicks picks_;
  std::string notes_id_;
  std::shared_ptr<RecordingEmitter> events_;
  std::filesystem::path wav_;
};

void LiveConversation::set_up_road(const LocalProviderFactory& tier) {
  inference::testing::ensure_engine();
  use_overlap_reranker();
  keep_notes_folder();
  ASSERT_FALSE(notes_id_.empty());
  ASSERT_TRUE(daemon_.start()) << daemon_.daemon.log();

  events_ = std::make_shared<RecordingEmitter>();
  auto services = std::make_shared<LiveServices>();
  services->local_provider = tier;
  services->emitter = events_;
  ASSERT_TRUE(ModelsTest::state_->manage(services));
  {
    const auto vad_folder = dir_ / "data" / "models" / "vad";
    std::filesystem::create_directories(vad_folder);
    std::filesystem::copy_file(BV_SILERO_MODEL, vad_folder / "silero_vad.onnx");
  }
  wav_ = dir_ / "question.wav";
  ASSERT_EQ(inference::testing::run_program({"/usr/bin/espeak-ng", "-w", wav_.string(), kQuestion}), 0);

  // The models the session uses stay loaded in the retrieval service's
  // slots with the engine's threads; they are loaded before the count.
  ASSERT_TRUE(load_embedder(retrieval(), *app_).has_value());
  ASSERT_TRUE(retrieval::load_reranker(retrieval(), *app_).has_value());
  ASSERT_TRUE(retrieval::load_answer_check(retrieval(), *app_).has_value());
}

void LiveConversation::converse(const LocalProviderFactory& tier, const char* label) {
  ASSERT_NO_FATAL_FAILURE(set_up_road(tier));
  const auto& events = events_;
  const auto& wav = wav_;
  SoundProbe probe;
  CaptureSession capture({}, daemon_.env);
  TranscriptBridge bridge;
  const std::size_t threads_before = threads_but_audio_host();
  ASSERT_TRUE(capture.start(probe));
  auto started = bridge.start(*app_, capture, retrieval(), {});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(bridge.is_active());

  // Both streams are open at the daemon before the question plays.
  ASSERT_TRUE(retrieval::testing::eventually([&] { return daemon_.daemon.record_streams() >= 2; }, 60s))
      << daemon_.daemon.record_streams() << " record streams";
  const auto played_at = std::chrono::steady_clock::now();
  ASSERT_EQ(inference::testing::run_program({"/usr/bin/paplay", wav.string()}), 0);
  const auto speech_end = std::chrono::steady_clock::now();
  const bool answered = retrieval::testing::eventually([&] { return events->has("question-trigger-event"); }, 60s);

  auto stats = bridge.stats();
  bridge.stop();
  capture.stop();
  if (!answered) {
    std::string seen;
    for (const auto& e : events->copy()) seen += e.name + " " + e.json.substr(0, 160) + "\n";
    FAIL() << label << ": no question-trigger-event; the events were:\n" << seen;
  }
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->billed_seconds, 0.0);
  EXPECT_GT(stats->speech_seconds, 0.0);
  EXPECT_TRUE(retrieval::testing::eventually([&] { return threads_but_audio_host() <= threads_before; }, 10s))
      << threads_but_audio_host() << " threads, " << threads_before << " before";

  const auto log = events->copy();
  auto first = [&](std::string_view name, std::size_t from = 0) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i].name == name) return i;
    return std::nullopt;
  };
  std::optional<std::size_t> interim, final_event;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].name != "transcript-event") continue;
    if (!interim && log[i].json.find(R"("kind":"interim")") != std::string::npos) interim = i;
    if (!final_event && log[i].json.find(R"("kind":"final")") != std::string::npos) final_event = i;
  }
  ASSERT_TRUE(interim) << label;
  ASSERT_TRUE(final_event) << label;
  EXPECT_LT(*interim, *final_event);
  EXPECT_NE(log[*final_event].json.find(R"("source":"loopback")"), std::string::npos) << log[*final_event].json;
  EXPECT_TRUE(first("asr-endpoint-event"));
  auto cascade = first("question-cascade-event", *final_event);
  ASSERT_TRUE(cascade);
  EXPECT_NE(log[*cascade].json.find(R"("verdict":"likely_question")"), std::string::npos) << log[*cascade].json;
  auto card = first("live-answer-context-event", *cascade);
  ASSERT_TRUE(card);
  EXPECT_NE(log[*card].json.find(R"("relativePath":"deploys.md","sourceId":")" + notes_id_ + "\""), std::string::npos)
      << log[*card].json;
  auto trigger = first("question-trigger-event", *card);
  ASSERT_TRUE(trigger);
  EXPECT_NE(log[*trigger].json.find(R"("kind":"triggered")"), std::string::npos) << log[*trigger].json;

  auto ms = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - played_at).count();
  };
  const std::string& context = log[*card].json;
  const auto marks = context.find(R"("latencyMarks")");
  std::printf("[%s] from the start of playback: speech end %lld ms, final %lld ms, decision %lld ms, card %lld ms; %s\n",
              label, static_cast<long long>(ms(speech_end)), static_cast<long long>(ms(log[*final_event].at)),
              static_cast<long long>(ms(log[*cascade].at)), static_cast<long long>(ms(log[*card].at)),
              marks == std::string::npos ? "no latency marks" : context.substr(marks).c_str());
}

// The conversation runs in a program of its own: the sound server client
// and the inference engine are process-wide, and earlier tests of this
// program leave them bound to their own servers and models.
constexpr const char* kInnerRun = "BV_LIVE_CONVERSATION_INNER";

bool run_self_alone(const std::string& test) {
  if (std::getenv(kInnerRun)) return false;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ::setenv(kInnerRun, "1", 1);
  const int rc = inference::testing::run_program({self, "--gtest_filter=LiveConversation." + test});
  ::unsetenv(kInnerRun);
  EXPECT_EQ(rc, 0) << "the conversation program failed; its output is above";
  return true;
}

TEST_F(LiveConversation, SpokenQuestionBecomesACardFromTheAnsweringFile) {
  if (run_self_alone("SpokenQuestionBecomesACardFromTheAnsweringFile")) return;
  converse([](const std::filesystem::path&, std::shared_ptr<transcription::DecodeQueueStats>) {
    return std::make_shared<ReplayProvider>(kQuestion);
  }, "replayed transcript");
}

// The first question after the sound server restarts during a session,
// beside a room's noise at the microphone and through the sink: PipeWire
// stops and answers again at once with only its dummy output, its devices
// come back 4 s after it, and the other side asks 12 s after that. Each run
// is a session of its own (the replay tier says its text once); the
// question's final comes within a second of the end of its playback, as
// without the restart. BV_RESTART_RUNS runs (2 unless told), each about 20 s.
void LiveConversation::ask_after_restarts(bv::testing::PipeWireSession& server, const audio_capture::CaptureEnv& env) {
  using audio_capture::testing::PulseDaemon;
  // The room: steady pink noise at -53 dBFS through the sink, for as long as
  // a run lasts.
  const auto noise_file = dir_ / "room.raw";
  {
    const std::vector<float> mono = pink_noise(-53.0, 40 * PulseDaemon::kSinkRate, 7);
    std::vector<float> frames;
    for (float v : mono) frames.insert(frames.end(), {v, v});
    std::ofstream(noise_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(frames.data()), std::streamsize(frames.size() * sizeof(float)));
  }
  // Its player, ended (and reaped) with the run however the run ends.
  struct Room {
    pid_t pid = -1;
    void end() {
      if (pid > 0) bv::testing::end_helper(pid, false);
      pid = -1;
    }
    ~Room() { end(); }
  };
  const auto play_room = [&](Room& room) {
    room.pid = bv::testing::spawn_helper(bv::testing::HelperSpawn(
        {"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
         "--device=" + std::string(PulseDaemon::kSink), noise_file.string()}));
    return room.pid > 0;
  };
  // The room at the microphone too: the same noise at its rate.
  const std::vector<float> mic_room = pink_noise(-53.0, 40 * PulseDaemon::kPipeRate, 11);
  const char* wanted = std::getenv("BV_RESTART_RUNS");
  const int runs = wanted ? std::max(1, std::atoi(wanted)) : 2;
  std::vector<double> finals_ms;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    {
      std::lock_guard lock(events_->mutex);
      events_->events.clear();
    }
    SoundProbe probe;
    CaptureSession capture({}, env);
    TranscriptBridge bridge;
    ASSERT_TRUE(capture.start(probe));
    auto started = bridge.start(*app_, capture, retrieval(), {});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(retrieval::testing::eventually([&] { return server.record_streams() >= 2; }, 60s));
    Room room;
    ASSERT_TRUE(play_room(room));
    std::optional<bv::testing::PipeMicrophone> mic_noise(std::in_place, server.fifo_path(), 0.0f, mic_room);
    // The server restarts; its devices come back 4 s after it.
    mic_noise.reset();
    server.stop();
    room.end();
    ASSERT_TRUE(server.start(false)) << server.log();
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(server.add_devices()) << server.log();
    ASSERT_TRUE(play_room(room));
    mic_noise.emplace(server.fifo_path(), 0.0f, mic_room);
    ASSERT_TRUE(retrieval::testing::eventually([&] { return server.record_streams() >= 2; }, 60s))
        << server.record_streams() << " record streams";
    std::this_thread::sleep_for(12s);
    ASSERT_EQ(inference::testing::run_program({"/usr/bin/paplay", wav_.string()}), 0);
    const auto speech_end = std::chrono::steady_clock::now();
    const bool answered = retrieval::testing::eventually([&] { return events_->has("question-trigger-event"); }, 60s);
    bridge.stop();
    capture.stop();
    ASSERT_TRUE(answered);
    std::optional<std::chrono::steady_clock::time_point> final_at;
    for (const auto& e : events_->copy())
      if (!final_at && e.name == "transcript-event" && e.json.find(R"("kind":"final")") != std::string::npos)
        final_at = e.at;
    ASSERT_TRUE(final_at);
    finals_ms.push_back(std::chrono::duration<double, std::milli>(*final_at - speech_end).count());
    // About 350 ms here; the noise lifted by a gain gone wild held it 1.8 s.
    EXPECT_LT(finals_ms.back(), 1000.0);
    std::printf("[PipeWire restart run %d] final %.0f ms after the question's playback ended\n", run, finals_ms.back());
  }
  std::sort(finals_ms.begin(), finals_ms.end());
  std::printf("[PipeWire restart] %zu runs: final %.0f ms at best, %.0f ms median, %.0f ms at worst after playback\n",
              finals_ms.size(), finals_ms.front(), finals_ms[finals_ms.size() / 2], finals_ms.back());
}

TEST_F(LiveConversation, TheFirstQuestionAfterASoundServerRestartIsOnTime) {
  if (run_self_alone("TheFirstQuestionAfterASoundServerRestartIsOnTime")) return;
  ASSERT_NO_FATAL_FAILURE(set_up_road([](const std::filesystem::path&, std::shared_ptr<transcription::DecodeQueueStats>) {
    return std::make_shared<ReplayProvider>(kQuestion);
  }));
  bv::testing::PipeWireSession pipewire;
  ASSERT_TRUE(pipewire.start()) << pipewire.log();
  bv::testing::ScopedEnv server{"PULSE_SERVER", pipewire.server().c_str()};
  bv::testing::ScopedEnv runtime{"PULSE_RUNTIME_PATH", pipewire.runtime_dir().c_str()};
  bv::testing::ScopedEnv xdg{"XDG_RUNTIME_DIR", pipewire.runtime_dir().c_str()};
  audio_capture::HostCell cell{[] { return audio_device::default_host(); }};
  audio_capture::testing::TickCounter ticks;
  const audio_capture::CaptureEnv env{&system_clock(), &ticks, &cell};
  ask_after_restarts(pipewire, env);
}

// The speech model folder of the user's own data folder, where the speech
// model commands install it.
std::filesystem::path installed_speech_model_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path data = xdg && xdg[0] == '/' ? std::filesystem::path(xdg)
                               : home               ? std::filesystem::path(home) / ".local/share"
                                                    : std::filesystem::path();
  return data / "app.brisvander.desktop" / "models" / "transcription-local";
}

TEST_F(LiveConversation, ThroughTheOnDeviceTierWhenAStreamingModelIsInstalled) {
  const auto folder = installed_speech_model_folder();
  if (!transcription::local::ModelCatalogue().is_installed(folder))
    GTEST_SKIP() << "no streaming speech model is installed in " << folder
                 << " (no package ships one); the replayed transcript stands in for it";
  if (run_self_alone("ThroughTheOnDeviceTierWhenAStreamingModelIsInstalled")) return;
  converse([folder](const std::filesystem::path&, std::shared_ptr<transcription::DecodeQueueStats> stats) {
    return product_local_provider(folder, std::move(stats));
  }, "on-device tier");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
