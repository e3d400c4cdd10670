#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "core-algo/policy/live/history.hpp"
#include "diagnostics_line.hpp"
#include "live/live_answer.hpp"
#include "live/live_start.hpp"
#include "live/test_tier.hpp"
#include "retrieval/models.hpp"
#include "retrieval/speech_model.hpp"
#include "steps/bridge.hpp"
#include "transcription/local/catalogue.hpp"
#include "transcription/local/session.hpp"
#include "transcription/routed/routed.hpp"

namespace bv::live {

namespace fs = std::filesystem;
using transcription::AudioSource;
using transcription::ProviderPtr;
using transcription::SessionConfig;
using transcription::SessionPtr;

namespace {

std::int64_t millis_since(const Clock& clock, Instant origin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - origin).count();
}

// The on-device tier as the live session opens it: a model that is not on
// this computer fails at once instead of starting the long download inside a
// start (the speech model commands download it).
class InstalledModelProvider final : public transcription::TranscriptionProvider {
 public:
  InstalledModelProvider(fs::path folder, ProviderPtr inner) : folder_(std::move(folder)), inner_(std::move(inner)) {}

  transcription::TranscriptionResult<SessionPtr> start_session(SessionConfig config) override {
    if (!transcription::local::ModelCatalogue().is_installed(folder_))
      return std::unexpected(
          transcription::TranscriptionError::model_load("the on-device speech model is not on this computer yet"));
    return inner_->start_session(std::move(config));
  }
  bool is_local() const override { return true; }

 private:
  fs::path folder_;
  ProviderPtr inner_;
};

// A sleeper that never waits.
struct NoPause final : Sleeper {
  void sleep_for(std::chrono::nanoseconds) override {}
};

// Events through the application environment's emit.
class EnvironmentEmitter final : public EventEmitter {
 public:
  explicit EnvironmentEmitter(AppHandle app) : app_(std::move(app)) {}
  Result<void> emit(std::string_view event, std::string json) override {
    retrieval::emit_event(app_, event, std::move(json));
    return {};
  }

 private:
  AppHandle app_;
};

bool is_language_code(std::string_view code) {
  return code.size() >= 2 && code.size() <= 3 && std::all_of(code.begin(), code.end(), [](char c) {
           return c >= 'a' && c <= 'z';
         });
}

// A spawner refused its thread: the system's error, or the panic the session
// thread helper raises for it. Any other panic is not ours to turn into an
// error text.
template <class Spawn>
std::optional<std::thread> try_spawn(Spawn&& spawn) {
  try {
    return spawn();
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const Panic& p) {
    if (p.message() != kFailedToSpawn) throw;
    return std::nullopt;
  }
}

// What a failing build started: its threads are stopped and joined and the
// session it opened is finished, so none of their workers keeps running.
struct PartialSession {
  std::vector<std::thread> threads;
  std::thread consumer;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> consumer_stop = std::make_shared<std::atomic<bool>>(false);
  SharedSession session;

  void abandon() {
    stop->store(true);
    consumer_stop->store(true);
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
    threads.clear();
    if (consumer.joinable()) consumer.join();
    if (!session) return;
    if (auto inner = session->lock(); inner && **inner) (void)transcription::finish_session(std::move(**inner));
    session.reset();
  }
};

}  // namespace

// ---- environment ---------------------------------------------------------------

bool parse_env_flag(const char* value) {
  if (value == nullptr) return true;
  const std::string_view raw(value);
  if (!is_valid_utf8(raw)) return true;
  std::string text(trim_unicode_white_space(raw));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text == "1" || text == "true" || text == "on";
}

bool aec_reference_enabled() { return parse_env_flag(std::getenv(std::string(kAecReferenceVar).c_str())); }

// ---- services --------------------------------------------------------------------

namespace {
// Set only while a test program loads; read by sessions afterwards.
LocalProviderFactory& test_local_tier() {
  static LocalProviderFactory tier;
  return tier;
}
}  // namespace

void replace_product_local_tier(LocalProviderFactory factory) { test_local_tier() = std::move(factory); }

ProviderPtr product_local_provider(const fs::path& folder, std::shared_ptr<transcription::DecodeQueueStats> stats) {
  if (const auto& tier = test_local_tier()) return tier(folder, std::move(stats));
  using transcription::local::LocalTranscriptionProvider;
  LocalTranscriptionProvider provider(folder);
  provider.set_queued(true);
  auto limited = std::make_shared<LocalTranscriptionProvider>(
      LocalTranscriptionProvider::with_queue_limit(std::move(provider), kLocalQueueLimit, std::move(stats)));
  limited->set_queued(true);
  return std::make_shared<InstalledModelProvider>(folder, std::move(limited));
}

std::shared_ptr<const LiveServices> live_services(const AppHandle& app) {
  if (auto registered = app.state().try_state<LiveServices>()) return registered;
  static const std::shared_ptr<const LiveServices> product = std::make_shared<LiveServices>();
  return product;
}

EmitterPtr live_emitter(const AppHandle& app, const LiveServices& services) {
  if (services.emitter) return services.emitter;
  return std::make_shared<EnvironmentEmitter>(app);
}

// ---- the checked request ------------------------------------------------------

Result<CloudPlan> check_cloud_request(const records::CloudStartArgs& cloud, const EmitterPtr& emitter,
                                      const std::vector<VendorRow>& vendors, const Clock& clock) {
  // 1. Sources: the first unknown name fails; repeats count once.
  bool mic = false;
  bool loopback = false;
  for (const std::string& source : cloud.sources) {
    if (source == "mic") {
      mic = true;
    } else if (source == "loopback") {
      loopback = true;
    } else {
      return fail(fmt::format("unknown cloud transcription source {}", source));
    }
  }
  if (mic == loopback) return fail(std::string(kOneCloudStream));
  CloudPlan plan;
  plan.source = mic ? AudioSource::Mic : AudioSource::Loopback;
  // 2. Key terms.
  plan.key_terms = steps::normalize_keyterms(cloud.keyterms);
  // 3. Languages: the count first, then each code in order.
  if (cloud.languages.size() > kMaxSpeechLanguages) return fail(std::string(kTooManyLanguages));
  for (const std::string& code : cloud.languages)
    if (!is_language_code(code)) return fail(fmt::format("unknown speech language {}", code));
  plan.languages = cloud.languages;
  // 4-5. The lines, the usage report and the two switches.
  plan.lines = make_cloud_lines(cloud.vendors, emitter, clock, vendors);
  plan.report_usage = emit_cloud_usage(emitter);
  plan.speech_tail_gate = cloud.speech_tail_gate;
  plan.cloud_only = cloud.cloud_only;
  return plan;
}

// ---- composition ---------------------------------------------------------------

CompositionPlan plan_composition(std::span<const AudioSource> sources, const CloudPlan* plan) {
  CompositionPlan out;
  if (plan == nullptr) {
    out.local_sources.assign(sources.begin(), sources.end());
    out.gated = out.local_sources;
    return out;
  }
  out.routed = true;
  if (plan->cloud_only) {
    out.cloud_sources.assign(sources.begin(), sources.end());
    out.backoff = transcription::FailoverBackoff{std::chrono::seconds(1), std::chrono::seconds(10),
                                                 std::chrono::seconds(30)};
  } else {
    const AudioSource requested[] = {plan->source};
    auto split = steps::partition_bytes_by_set(sources, requested);
    out.cloud_sources = std::move(split.in_set);
    out.local_sources = std::move(split.rest);
    out.local_tier_last = plan->languages.empty();
  }
  out.gated = out.local_sources;
  if (plan->speech_tail_gate) out.gated.insert(out.gated.end(), out.cloud_sources.begin(), out.cloud_sources.end());
  return out;
}

Result<SessionPtr> compose_session(const CompositionPlan& composition, const CloudPlan* plan,
                                   const ProviderPtr& local_provider, std::vector<transcription::KeyTerm> local_terms) {
  if (!composition.routed) {
    auto session = local_provider->start_session(SessionConfig{composition.local_sources, std::move(local_terms), {}, {}});
    if (!session) {
      // The page says in words what is missing; the tier's own error is for the diagnostics.
      detail::diagnostics_line("TB-23", session.error().message());
      return fail("failed to open local transcription session: " + session.error().message());
    }
    return std::move(*session);
  }
  const auto terms = steps::weight_keyterms(plan->key_terms);
  std::vector<transcription::Route> routes;
  if (!composition.cloud_sources.empty()) {
    std::vector<ProviderPtr> tiers;
    for (const CloudLine& line : plan->lines) tiers.push_back(line.provider());
    if (composition.local_tier_last) tiers.push_back(local_provider);
    // A build without any cloud provider and no on-device tier behind it has
    // nothing to fail over between.
    if (tiers.empty()) return fail("failed to open cloud transcription: no transcription providers configured");
    using transcription::FailoverTranscriptionProvider;
    FailoverTranscriptionProvider failover =
        composition.backoff ? FailoverTranscriptionProvider::with_backoff(std::move(tiers), *composition.backoff)
                            : FailoverTranscriptionProvider(std::move(tiers));
    auto session = failover.start_session(SessionConfig{composition.cloud_sources, terms, plan->languages, {}});
    if (!session) return fail("failed to open cloud transcription: " + session.error().message());
    routes.push_back(transcription::Route{composition.cloud_sources, std::move(*session)});
  }
  if (!composition.local_sources.empty()) {
    auto session = local_provider->start_session(SessionConfig{composition.local_sources, terms, plan->languages, {}});
    if (!session) {
      // The opened cloud route is finished, not dropped with its workers running.
      for (auto& route : routes) (void)transcription::finish_session(std::move(route.session));
      detail::diagnostics_line("TB-23", session.error().message());
      return fail("failed to open local transcription session: " + session.error().message());
    }
    routes.push_back(transcription::Route{composition.local_sources, std::move(*session)});
  }
  if (routes.empty()) return fail(std::string(kNoTranscriptionSource));
  return SessionPtr(transcription::RoutedSession::start(std::move(routes)));
}

// ---- the start -------------------------------------------------------------------

Result<void> TranscriptBridge::start(const AppHandle& app, CaptureSession& capture, retrieval::RetrievalState& retrieval,
                                     records::TranscriptBridgeStartArgs args) {
  const auto services = live_services(app);
  const EmitterPtr emitter = live_emitter(app, *services);
  const Clock& clock = *services->clock;
  StagedStart staged;
  // 1. Settings.
  staged.session_shape_given = args.session_shape.has_value();
  if (args.session_shape) staged.settings.session_shape = static_cast<std::uint8_t>(*args.session_shape);
  if (args.mic_questions) staged.settings.mic_questions = static_cast<std::uint8_t>(*args.mic_questions);
  // 2-5. Key terms, or the cloud request with its lines and slots.
  if (!args.cloud) {
    if (args.keyterms) staged.key_terms = steps::normalize_keyterms(*args.keyterms);
  } else {
    auto plan = check_cloud_request(*args.cloud, emitter, services->vendors, clock);
    if (!plan) return fail(plan.error());
    for (const CloudLine& line : plan->lines) staged.slots.push_back(CloudSlotEntry{line.vendor, line.slot});
    staged.plan = std::move(*plan);
  }
  // 6. The capture's taps.
  staged.taps = capture.live_capture();
  // 7. Model folders.
  auto local_folder = retrieval::live_models_dir(app, kLocalModelFolder);
  if (!local_folder) return fail(local_folder.error());
  auto vad_folder = retrieval::live_models_dir(app, kVadModelFolder);
  if (!vad_folder) return fail(vad_folder.error());
  staged.local_folder = std::move(*local_folder);
  staged.vad_folder = std::move(*vad_folder);
  // 8. Inactivity limits, and whether the user wants their desktop notices.
  staged.inactivity = InactivitySettings::from_env();
  staged.notices = args.notices.value_or(true);
  // 9-11. The embedder, timed: the one on this computer. A start never waits
  // on its download (offline, the attempts' pauses alone take seconds): a
  // missing one is downloaded beside it, and this session goes without.
  const Instant origin = clock.now();
  if (auto embedder = retrieval::load_installed_embedder(retrieval, app)) {
    staged.embedder = std::move(*embedder);
  } else {
    detail::diagnostics_line("TB-11", embedder.error());
    retrieval::models_download_beside(app, retrieval::ModelId::Embedder);
  }
  const std::int64_t before_build_ms = millis_since(clock, origin);
  const bool warm_up = staged.session_shape_given;
  // 12-13. The build, timed.
  Result<void> built = build_pipeline(app, *services, std::move(staged));
  const std::int64_t total_ms = millis_since(clock, origin);
  detail::diagnostics_line("TB-19",
                           fmt::format("{} {} {}", total_ms, before_build_ms, std::max<std::int64_t>(total_ms - before_build_ms, 0)));
  // 14. The retrieval warm-up beside the session; never joined.
  if (built && warm_up) {
    if (auto thread = try_spawn([&] { return services->spawners.named(std::string(kPrewarmThreadName), [app] {
          retrieval_warmup_thread(app);
        }); }))
      thread->detach();
  }
  return built;
}

Result<void> TranscriptBridge::build_pipeline(const AppHandle& app, const LiveServices& services, StagedStart staged) {
  // 1-2. Reserve the bridge under a short hold of `live`.
  {
    auto live_part = live.lock();
    if (!live_part) return fail(live_part.error());
    if (**live_part || starting_) return fail(std::string(kBridgeAlreadyActive));
    starting_ = true;
    stop_requested_ = false;
  }
  PartialSession partial;
  bool stored = false;
  // Every way out of the build releases the reservation; a failure also ends
  // what the build started.
  struct Release {
    TranscriptBridge& bridge;
    PartialSession& partial;
    bool& stored;
    ~Release() {
      if (stored) return;
      partial.abandon();
      if (auto live_part = bridge.live.lock()) {
        bridge.starting_ = false;
        bridge.stop_requested_ = false;
      }
    }
  } release{*this, partial, stored};

  // 3. Something to transcribe.
  const LiveCapture taps = staged.taps.value_or(LiveCapture{});
  if (!taps.mic && !taps.loopback) return fail(std::string(kNoCaptureToTranscribe));
  // 4. The voice-activity model, perhaps downloaded (unlocked). Its attempts
  // follow each other without a pause: offline they all fail at once, and
  // the page says at once what is missing instead of after the pauses.
  vad::VadModelDownload vad_download =
      services.vad_download ? *services.vad_download : vad::default_vad_model_download();
  NoPause no_pause;
  vad_download.sleeper = &no_pause;
  auto vad_model = vad::ensure_vad_model(staged.vad_folder, vad_download);
  if (!vad_model) {
    // The page says what is missing in words; the addresses and their errors are for the diagnostics.
    detail::diagnostics_line("TB-22", fmt::format("vad_model=unavailable error=\"{}\"", vad_model.error().text()));
    return fail("failed to resolve the VAD model: " + vad_model.error().text());
  }
  // 5. Session sources in their fixed order.
  std::vector<AudioSource> sources;
  if (taps.mic) sources.push_back(AudioSource::Mic);
  if (taps.loopback) sources.push_back(AudioSource::Loopback);
  // 6-8. The request reaches the bridge now that it is reserved: the slot list
  // goes in before the tiers open, since a cloud tier asks for its credential
  // at once; the plan, key terms and settings are consumed here.
  if (auto slots = cloud_slots.lock()) **slots = staged.slots;
  const CloudPlan* plan = staged.plan ? &*staged.plan : nullptr;
  const BridgeSettings settings = staged.settings;
  // 9. The on-device tier, shared by every tier group.
  auto decode_stats = std::make_shared<transcription::DecodeQueueStats>();
  const ProviderPtr local_provider = services.local_provider(staged.local_folder, decode_stats);
  // 10-11. The composed session behind its shared lock.
  const CompositionPlan composition = plan_composition(sources, plan);
  auto session = compose_session(composition, plan, local_provider, steps::weight_keyterms(staged.key_terms));
  if (!session) return fail(session.error());
  partial.session = std::make_shared<Guarded<SessionPtr>>("transcription session", std::move(*session));
  // 12. The own-speech gate of each source.
  auto gated = [&](AudioSource s) { return std::ranges::find(composition.gated, s) != composition.gated.end(); };
  // The on-device recognizer's end rule, parsed as its engine parses it.
  const auto end_silence_us = static_cast<std::int64_t>(
      std::lround(transcription::local::asr_endpoint_seconds(std::getenv("BRISVANDER_ASR_ENDPOINT_S")) * 1e6));
  // 13-16. The live clock and the shared records.
  const Clock& clock = *services.clock;
  const Instant live_clock = clock.now();
  auto tracker = std::make_shared<Guarded<transcription::EndpointTracker>>(
      "endpoint tracker", transcription::EndpointTracker(kLiveEndpointSettings));
  auto fresh = std::make_shared<LiveMeters>();
  fresh->live_clock = live_clock;
  fresh->decoder_stats = decode_stats;
  fresh->loopback_listening = taps.loopback.has_value();
  if (auto part = meters.lock()) **part = fresh;
  auto activity_clock = std::make_shared<ActivityClock>(clock, live_clock);
  auto spans = std::make_shared<Guarded<SpeechSpans>>("speech spans");
  auto paused = std::make_shared<std::atomic<bool>>(false);
  // 17. The echo reference, only with both sources.
  std::shared_ptr<EchoReference> echo;
  if (taps.mic && taps.loopback && aec_reference_enabled())
    echo = std::make_shared<EchoReference>(taps.loopback->sample_rate, taps.loopback->channels, clock);
  detail::diagnostics_line("TB-20", echo ? "on" : "off");
  // 18-19. One cleaning thread per tapped source, each with its own model session.
  const EmitterPtr emitter = live_emitter(app, services);
  auto echo_stats = std::make_shared<Guarded<EchoStatsRecord>>("echo statistics");
  for (const AudioSource source : sources) {
    const bool is_mic = source == AudioSource::Mic;
    auto vad_session = vad::SileroVad::load(*vad_model);
    if (!vad_session)
      return fail(fmt::format("failed to load the VAD model for {}: {}", is_mic ? "mic" : "loopback",
                              vad_session.error().text()));
    LiveDspArgs args;
    args.source = source;
    args.own_speech_gate = gated(source);
    if (std::ranges::find(composition.local_sources, source) != composition.local_sources.end())
      args.tier_end_silence_us = end_silence_us;
    args.capture = is_mic ? *taps.mic : *taps.loopback;
    args.live_clock = live_clock;
    args.meters = fresh;
    args.stop = partial.stop;
    args.paused = paused;
    args.activity = activity_clock;
    args.spans = spans;
    args.tracker = tracker;
    args.session = partial.session;
    args.echo_reference = echo;
    if (is_mic) args.echo_stats = echo_stats;
    args.clock = &clock;
    args.sleeper = services.sleeper;
    auto thread = try_spawn([&] { return services.spawners.cleaning(std::move(*vad_session), std::move(args)); });
    if (!thread) return fail(std::string(kFailedToSpawn));
    partial.threads.push_back(std::move(*thread));
  }
  // 20. The conversation history and the transcript consumer.
  {
    MultilingualModelGetter multilingual;
    if (auto state = app.state().try_state<retrieval::RetrievalState>()) multilingual = multilingual_model_of(*state, app);
    std::optional<QuestionEmbedFn> embed;
    auto embeddings = std::make_shared<SessionEmbeddings>();
    if (staged.embedder) {
      // The handle keeps the shared embedder loaded for the consumer's life.
      embed = QuestionEmbedFn([handle = *staged.embedder, inner = question_embedder(**staged.embedder, embeddings)](
                                  std::string_view text) { return inner(text); });
    }
    TranscriptConsumerArgs args{
        .live_clock = live_clock,
        .stop = partial.consumer_stop,
        .session = partial.session,
        .tracker = tracker,
        .spans = spans,
        .embedder = std::move(embed),
        .cascade = CascadeContext{.live_clock = live_clock,
                                  .history = std::make_shared<core_algo::ConversationHistory>(),
                                  .session_shape = settings.session_shape,
                                  .mic_questions = settings.mic_questions,
                                  .cascade_emitter = emitter,
                                  .repeat_checker = retrieval_repeat_checker(app),
                                  .live_answer = {.context = LiveAnswerContext{app, std::move(multilingual), embeddings}},
                                  .context_emitter = emitter,
                                  .trigger_emitter = emitter,
                                  .now = [&clock] { return clock.now(); }},
        .transcript_emitter = emitter,
        .endpoint_emitter = emitter,
        .speculative_emitter = emitter,
        .search = speculative_passage_search(app),
        .clock = &clock,
        .sleeper = services.sleeper,
    };
    auto thread = try_spawn([&] { return services.spawners.consumer(std::move(args)); });
    if (!thread) return fail(std::string(kFailedToSpawn));
    partial.consumer = std::move(*thread);
  }
  // 21. The inactivity watcher.
  {
    auto body = [emitter, notice = staged.notices ? services.notice : NoticeFn{}, settings = staged.inactivity, stop = partial.stop,
                 activity_clock, sleeper = services.sleeper] {
      inactivity_watch_thread(emitter, notice, settings, *stop, *activity_clock, *sleeper);
    };
    auto thread = try_spawn([&] { return services.spawners.plain(std::move(body)); });
    if (!thread) return fail(std::string(kFailedToSpawn));
    partial.threads.push_back(std::move(*thread));
  }
  // 23. With cloud tiers, the usage reporter.
  if (plan) {
    std::vector<UsageLine> lines;
    for (const CloudLine& line : plan->lines) lines.push_back(UsageLine{line.vendor, line.seconds});
    auto body = [lines = std::move(lines), report = plan->report_usage, stop = partial.stop, &clock,
                 sleeper = services.sleeper] {
      cloud_usage_thread(lines, kUsageReportPeriod, report, *stop, clock, *sleeper);
    };
    auto thread = try_spawn([&] { return services.spawners.plain(std::move(body)); });
    if (!thread) return fail(std::string(kFailedToSpawn));
    partial.threads.push_back(std::move(*thread));
  }
  // 22, 24. The activity clock, then the session, stored together with the
  // end of the reservation so that is_active turns true only now. A stop that
  // came during the build wins: the guard ends what was started.
  {
    auto live_part = live.lock();
    if (!live_part) return fail(live_part.error());
    if (stop_requested_) return fail(std::string(kStoppedWhileStarting));
    if (auto part = activity.lock()) **part = activity_clock;
    LiveSession running;
    running.threads = std::move(partial.threads);
    running.consumer = std::move(partial.consumer);
    running.stop = partial.stop;
    running.consumer_stop = partial.consumer_stop;
    running.paused = paused;
    running.session = std::move(partial.session);
    **live_part = std::move(running);
    starting_ = false;
    stored = true;
  }
  if (session_changed_) session_changed_();
  return {};
}

// ---- the warm-up -------------------------------------------------------------------

Result<void> TranscriptBridge::prewarm(const AppHandle& app, retrieval::RetrievalState& retrieval,
                                       std::optional<bool> checks) {
  auto folder = retrieval::live_models_dir(app, kLocalModelFolder);
  if (!folder) return fail(folder.error());
  if (auto loaded = transcription::local::LocalTranscriptionProvider::load_if_installed(*folder); !loaded)
    return fail(loaded.error().message());
  const auto models = retrieval::model_services(app);
  const retrieval::ModelRegistry& registry = models && models->registry ? *models->registry : retrieval::ModelRegistry::global();
  const auto entries = registry.snapshot();
  // One still checking its files at start is loaded once its check finds them good.
  const bool embedder_ready = std::ranges::any_of(entries, [](const records::ModelDownloadStatus& e) {
    return e.id == records::ModelId::Embedder &&
           (e.status == records::ModelDownloadState::Ready || e.status == records::ModelDownloadState::Checking);
  });
  if (embedder_ready) {
    if (auto embedder = retrieval::load_installed_embedder(retrieval, app); !embedder) return fail(embedder.error());
  }
  if (checks.value_or(false)) retrieval.prewarm_cross_encoders(app);
  return {};
}

}  // namespace bv::live
