// Application setup: one fixed order of numbered steps on the event-loop
// thread before any window. A step that cannot do its work stops the start
// with its reason; state that is optional (the updater without a configured
// feed) is left unregistered rather than faked.
#include <cstdio>
#include <cstdlib>

#include "account/commands.hpp"
#include "account/service.hpp"
#include "base/atomic_file.hpp"
#include "base/channel.hpp"
#include "base/diagnostics.hpp"
#include "desktop/app.hpp"
#include "desktop/crash_reports.hpp"
#include "desktop/folder_chooser.hpp"
#include "desktop/kept_ocr_window.hpp"
#include "desktop/live_session.hpp"
#include "desktop/machine.hpp"
#include "desktop/paths.hpp"
#include "desktop/platform.hpp"
#include "desktop/power.hpp"
#include "desktop/render.hpp"
#include "desktop/samplers.hpp"
#include "desktop/updater.hpp"
#include "dispatch/app_permissions.hpp"
#include "egress/ledger_writer.hpp"
#include "internal.hpp"
#include "keychain/originals_key_store.hpp"
#include "keychain/session_store.hpp"
#include "live/live_start.hpp"
#include "private-stores/copies.hpp"
#include "private-stores/data_folder.hpp"
#include "private-stores/private_sessions.hpp"
#include "private-stores/removal.hpp"
#include "private-stores/session_checkpoints.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/kept_ocr.hpp"
#include "retrieval/local_ai_engine.hpp"
#include "transcription/local/sherpa_api.hpp"

namespace bv::desktop {

namespace fs = std::filesystem;

namespace {
template <typename T>
void manage(webview_shell::Shell& shell, std::shared_ptr<T> value) {
  shell.state().manage<T>(std::move(value));
}

}  // namespace

std::optional<fs::path> resource_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path() / "resources";
}

MachineProfile fix_decode_threads() {
  MachineProfile profile = machine_profile_from_env(probe_memory().total_bytes, false, 0);
  setenv("BRISVANDER_DECODE_THREADS", std::to_string(profile.worker_threads()).c_str(), 1);
  install_machine_profile(profile);
  return profile;
}

namespace detail {

void pin_live_sessions(live::CaptureHooks& hooks, std::shared_ptr<RetrievalState> retrieval) {
  const auto report = [](std::string_view code, const Result<void>& done) {
    if (done || !diagnostics_enabled()) return;
    const std::string line = "[" + std::string(code) + "] " + done.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  // The session is under way, or over, for its calls at once (its files are
  // taken from now on, or refused); the versions the pin holds are read from
  // the local index in the data folder, and the chunks it held back purged,
  // under the index's lock, so beside the event loop, in order.
  hooks.begin_live_session = [retrieval, report]() -> Result<void> {
    auto session = retrieval->open_live_session();
    if (!session) return fail(session.error());
    detail::off_the_loop([retrieval, report, session = *session] {
      report("CS-02", retrieval->pin_live_versions(session));
    });
    return {};
  };
  hooks.end_live_session = [retrieval, report]() -> Result<void> {
    auto pinned = retrieval->close_live_session();
    if (!pinned) return fail(pinned.error());
    detail::off_the_loop([retrieval, report, pinned = *pinned] {
      report("CS-03", retrieval->purge_after_live_session(pinned));
    });
    return {};
  };
}

}  // namespace detail

Result<void> setup_app(webview_shell::Shell& shell, const AppContext& context, const AppOptions& options) {
  // 2. The machine profile. BRISVANDER_DECODE_THREADS was set from it while
  //    the process still had one thread (fix_decode_threads); the profile
  //    recorded then is the one described here.
  MachineProfile profile = current_machine_profile().value_or(fix_decode_threads());
  std::string described = profile.describe() + "\n";
  std::fwrite(described.data(), 1, described.size(), stderr);

  // 3. Data folder, and the rendering watchdog once the folder is claimed.
  auto data = app_data_dir_path();
  if (!data) stop_startup("app_data_dir must resolve on every supported platform");
  // Before anything of the folder is read or written: another program may be
  // keeping it. The claim makes the folder where missing.
  detail::claim_data_folder(*data);
  // The rendering watchdog may write its marker into the folder: only once
  // the folder is this run's.
  start_llvmpipe_watchdog(*data);
  // What the folder keeps in the secret store is bound to it, before anything
  // asks the store; an earlier run left the local index, which step 5 makes.
  std::error_code index_error;
  const bool earlier_run = fs::exists(*data / local_retrieval::STORE_FILE_NAME, index_error);
  auto secrets = private_stores::open_folder_secrets(*data, earlier_run);
  if (!secrets) detail::stop_setup(*data, "failed to bind the secret store to the data folder", secrets.error());
  auto folder_secrets = std::make_shared<FolderSecrets>(std::move(*secrets));
  manage(shell, folder_secrets);

  // Download hosts set for this data folder, before anything downloads.
  apply_egress_host_settings(*data);
  AppHandle app(shell.state(), shell.runtime(), &shell);
  // The account service the pages call: the setting read with the context.
  // The built-in service answers under the app's scheme unless a remote one is
  // set; then nothing of it runs.
  manage(shell, std::make_shared<account::ServiceSetting>(account::ServiceSetting{context.account_address, shell.scheme()}));
  if (context.account_address.built_in) {
    auto service = std::make_shared<account::BuiltInService>(*data, system_clock(), shell.scheme());
    if (auto routed = shell.add_route(account::built_in_route(std::move(service))); !routed) return routed;
  }
  auto environment = std::make_shared<retrieval::AppEnvironment>();
  environment->data_dir = *data;
  environment->resource_dir = resource_dir();
  // The speech recognizer's libraries sit in the same folder, wherever the
  // program was installed, not where it was built.
  if (environment->resource_dir)
    transcription::local::sherpa::set_library_folder(*environment->resource_dir / transcription::local::sherpa::kFolderName);
  environment->emit = [&shell](std::string_view event, std::string payload) { shell.emit(event, std::move(payload)); };
  // Retrieval's indexing and reading pause and its model prefetch ask the
  // session owner, whose parts are registered below.
  environment->live_session_active = live_session_runs_question(shell.state());
  manage(shell, environment);
  manage(shell, std::make_shared<retrieval::ModelServices>(retrieval::ModelServices::product()));

  // 4. Inference library, then the platform check. Only the resource and
  //    cached copies are waited for; a download loads on its own thread.
  auto engine = std::make_shared<LocalAiEngine>(LocalAiEngine::for_folders(*data, environment->resource_dir));
  (void)retrieval::start_local_ai_engine(engine);
  (void)platform_support_manifest();
  manage(shell, engine);

  // 5. Local index, with the embedder's vocabulary for the code readability
  //    counts once that file is on this computer; then the retrieval state.
  auto store = local_retrieval::store_open(*data / local_retrieval::STORE_FILE_NAME, retrieval::index_store_options(app));
  if (!store) detail::stop_setup(*data, "failed to open the desktop-local retrieval store", local_retrieval::to_string(store.error()));
  auto retrieval = std::make_shared<RetrievalState>(std::move(*store), system_clock(),
                                                    local_retrieval::DenseCacheOptions{profile.cores});
  manage(shell, retrieval);
  // The text-recognition reader's marker of the version that last asked for
  // work, and its last activity.
  manage(shell, std::make_shared<retrieval::OcrWindow>(*data / std::string(retrieval::kOcrMarkerFileName),
                                                       std::string(app_version())));

  // 6. The launch catch-up of kept folders, 30 s from now on its own thread;
  //    setup goes on without it when no thread can be made.
  auto folders = std::make_shared<retrieval::FolderServices>();
  folders->on_low_battery = [] { return on_low_battery(); };
  folders->spawn_kept_ocr_reader = [app] { spawn_kept_ocr_reader(app); };
  folders->profile = profile;
  manage(shell, folders);
  try {
    retrieval::spawn_launch_catch_up(app, retrieval).detach();
  } catch (const std::system_error& e) {
    if (diagnostics_enabled()) std::fprintf(stderr, "[LI-03] %s\n", e.what());
  }

  // 7. Window and folder-pick state, with the folders kept for later.
  manage(shell, std::make_shared<CompactWindowState>());
  manage(shell, std::make_shared<LiveShortcuts>());
  manage(shell, std::make_shared<FolderPicks>(*data / std::string(retrieval::kFoldersForLaterFileName)));
  manage(shell, make_folder_chooser(shell));

  // 8. The private sessions database, then the folder services' remover of a
  //    source's practice attempts, which revoking a kept folder runs.
  auto sessions = private_stores::open_private_sessions_db(*data / private_stores::kPrivateSessionsFile);
  if (!sessions) detail::stop_setup(*data, "failed to open the private sessions store", sessions.error());
  manage(shell, *sessions);
  folders->remove_practice_attempts = private_stores::practice_attempts_remover(*sessions);

  // 9. Opened copies of an earlier run on this data folder.
  if (auto cache = app_cache_dir_path()) private_stores::remove_open_copies(*cache, private_stores::open_copies_key(*data));

  // 10-11. Kept conversations, notes and cached originals under their store
  //        keys, and the save dialog for copies of originals. Nothing is
  //        created on disk or asked of the secret store until a command needs it.
  auto store_keys = keychain::make_originals_key_store(folder_secrets->store);
  auto originals = std::make_shared<OriginalsState>(store_keys, *data / private_stores::kOriginalsFolderName);
  manage(shell, originals);
  // A running session's record kept as it grows, sealed under the same keys,
  // and refused as the kept items are while the workspace holds another key's;
  // what outlives its session goes to the cache where the folder refuses it.
  // Nothing of it is written once the folder is gone, which the watch says.
  auto presence = std::make_shared<private_stores::DataFolderPresence>(*data, detail::data_folder_claim(),
                                                                      std::string(kFolderLockFileName));
  private_stores::CheckpointPlaces places;
  if (auto cache = app_cache_dir_path())
    places.fallback = private_stores::fallback_records_folder(*cache, folder_secrets->folder_id);
  places.presence = presence;
  originals->records_fallback(places.fallback);
  auto checkpoints = std::make_shared<private_stores::SessionCheckpoints>(
      store_keys, *data / private_stores::kCheckpointsFolderName, *sessions, system_clock(),
      std::shared_ptr<private_stores::KeptState>(originals, &originals->kept), std::move(places));
  manage(shell, checkpoints);
  shell.state().state<OriginalsState>().watch_data_folder(presence);
  detail::spawn_data_folder_watch(shell, presence, checkpoints);
  manage(shell, webview_shell::make_save_file_dialog(shell));
  // 12. The saved sign-in, then the heads-up marker (it only needs its path).
  manage(shell, keychain::make_session_store(folder_secrets->store));
  manage(shell, std::make_shared<KeychainHeadsUpState>(KeychainHeadsUpState{*data / "keychain-build",
                                                                            std::string(app_version())}));

  // 13. Egress ledger writer, then its sink.
  auto [sender, receiver] = make_channel<egress::EgressEvent>();
  try {
    egress::spawn_egress_ledger_writer(std::move(receiver), retrieval::egress_ledger_store(retrieval)).detach();
  } catch (const std::system_error&) {
    stop_startup("failed to start the egress ledger writer");
  }
  egress::install_egress_ledger_sink(std::move(sender));

  // 14. Live-session state: the sound check, the capture, which pins the
  //     retrieval service for the live session while it runs, and the bridge.
  manage(shell, std::make_shared<SoundProbe>());
  live::CaptureHooks capture_hooks;
  detail::pin_live_sessions(capture_hooks, retrieval);
  // The start and stop of the capture, and of its transcription, re-evaluate
  // the text-recognition reader at once: either can end a session.
  capture_hooks.open_kept_ocr_reader = kept_ocr_reader_follows_session(app);
  // The Live page's words about the sound follow this status alone.
  capture_hooks.status_changed = [&shell](std::string json) {
    shell.emit_to("main", live::kCaptureStatusEvent, std::move(json));
  };
  manage(shell, std::make_shared<CaptureSession>(std::move(capture_hooks)));
  auto bridge = std::make_shared<TranscriptBridge>(system_clock(), kept_ocr_reader_follows_session(app));
  manage(shell, bridge);
  // What each live session is built with: the on-device tier (queued, its
  // queue held to 10 s + 120 ms over the session's shared decode counters)
  // and the desktop's notices for the inactivity watcher.
  auto live_services = std::make_shared<live::LiveServices>();
  live_services->local_provider = live::product_local_provider;
  live_services->notice = [](std::string_view title, std::string_view body) { show_notice(title, body); };
  manage(shell, live_services);

  // 15. Models already present, then the prefetch flags.
  retrieval::init_models(app);
  manage(shell, std::make_shared<ModelPrefetch>());
  manage(shell, std::make_shared<SpeechModel>());

  // 16. Crash records.
  fs::path marker = *data / "crash-pending";
  install_panic_hook(*data / "crash.log", marker);
  manage(shell, std::make_shared<CrashReports>(marker));

  // 17. Idle unload of the models and the resident dense cache.
  try {
    retrieval::IdleUnloadInputs idle;
    idle.live_session_runs = live_session_runs_question(shell.state());
    idle.profile = profile;
    retrieval::spawn_idle_unload(retrieval, std::move(idle)).detach();
  } catch (const std::system_error&) {
    stop_startup("failed to spawn thread");
  }

  // 18. The elasticity level, then the memory elasticity watcher, the memory
  //     sampler and the resource sampler.
  manage(shell, std::make_shared<ElasticityLevel>());
  spawn_memory_elasticity_thread(app);
  spawn_memory_sampler_thread(app);
  spawn_resource_sampler_thread(app);

  // 19-22. Window flags, markers.
  manage(shell, std::make_shared<WebviewLifecycle>());
  manage(shell, std::make_shared<HiddenWhileCapturingNotified>());
  manage(shell, std::make_shared<RemoteStartReady>());
  manage(shell, std::make_shared<CloseExplainer>(CloseExplainer{*data / "close-to-tray-explained"}));
  manage(shell, std::make_shared<AutostartOffer>(AutostartOffer{*data / "autostart-offered"}));
  // The text-recognition reader loop, once its state is registered above.
  spawn_kept_ocr_reader_loop(app);
  // A live session whose page is lost ends here, before any window opens.
  detail::watch_main_page(shell);

  // 23. The updater and its thread.
  if (!shell.state().try_state<Updater>()) {
    UpdaterParts parts;
    parts.live_session_running = live_session_runs_question(shell.state());
    std::error_code exe_error;
    if (auto exe = fs::read_symlink("/proc/self/exe", exe_error); !exe_error) parts.executable = exe;
    if (auto updater = Updater::create(context::built_in_configuration(), *data, std::move(parts))) {
      manage(shell, updater);
      spawn_updater_thread(updater);
    }
  }

  // 24. Window capabilities.
  for (const auto& capability : dispatch::app_capabilities())
    if (auto added = shell.add_capability(capability); !added) return added;

  // 25-26. Tray and its status loop.
  if (!context.window_icon) stop_startup("bundled app icon is always present");
  if (auto tray = detail::build_tray(shell, *context.window_icon); !tray) return tray;
  detail::spawn_tray_status_thread(shell);
  // The desktop session's end, heard before the display goes.
  detail::watch_session_end(shell);

  // 27. The look the windows open in, read from the data folder here, before
  //     any window, started in the tray or not: a window the tray or a later
  //     launch opens waits on no disk. Then the main window unless started in
  //     the tray where a tray shows: hidden where none does, it could never
  //     be found again, and a start at login would run unseen.
  (void)held_theme_choice(*data / kThemeChoiceFile);
  if (!has_hidden_argument(options.args) || !detail::tray_icon_shown())
    if (auto opened = open_main_window(shell); !opened) return opened;

  // 28. The window leak test, when asked for.
  spawn_leak_test(shell);
  return {};
}

}  // namespace bv::desktop
