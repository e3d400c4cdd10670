// The update, speech model and on-device model commands. The three update
// steps that may reach the network or read a staged archive wait on the
// blocking pool; the update's readiness and preferences and the speech
// model's state, files of the data folder, are read in its lane; the rest
// answer at once on the event loop and leave their downloads to threads of
// their own, which report only through events.
#include "command_families.hpp"
#include "desktop/app.hpp"
#include "desktop/updater.hpp"
#include "retrieval/models.hpp"
#include "retrieval/speech_model.hpp"

namespace bv::desktop::detail {

using dispatch::Arg;
using dispatch::command;
using dispatch::Handle;
using dispatch::RunMode;
using dispatch::State;

Result<records::UpdateInstallResult> update_install_answer(std::string outcome,
                                                           const std::function<void()>& start_restart) {
  if (outcome != "installed") return fail(std::move(outcome));
  // The restart thread's own start failure is ignored: the update waits for
  // the next start of the program.
  start_restart();
  return records::UpdateInstallResult{std::move(outcome)};
}

namespace {

void add_program_update_commands(std::vector<dispatch::Command>& table) {
  const State<Updater> updater{"updater"};
  table.push_back(command(
      "update_check", RunMode::Blocking,
      [](Updater& u) -> Result<records::UpdateStatus> {
        // The id comes first: without it no check is made.
        auto id = update_id_text(u);
        if (!id) return fail(id.error());
        return u.check(*id);
      },
      updater));
  table.push_back(command(
      "update_download", RunMode::Blocking, [](Updater& u) { return u.download_and_stage(); }, updater));
  table.push_back(command(
      "update_install", RunMode::Blocking,
      [](AppHandle app, Updater& u) {
        return update_install_answer(u.install_staged(), [app] {
          if (app.shell()) restart_after_update(*app.shell());
        });
      },
      Handle{}, updater));
  // The staging and the preferences are files in the data folder: in its lane.
  table.push_back(command(
      "update_ready", RunMode::DataFolder, [](Updater& u) { return u.ready_version(); }, updater));
  table.push_back(command(
      "update_prefs_get", RunMode::DataFolder, [](Updater& u) { return read_update_prefs(u.data_dir()); }, updater));
  table.push_back(command(
      "update_prefs_set", RunMode::DataFolder,
      [](Updater& u, bool auto_install) -> Result<void> {
        auto written = write_update_prefs(u, auto_install);
        if (!written) return fail(written.error());
        return {};
      },
      updater, Arg<bool>{"autoInstall"}));
}

void add_speech_model_commands(std::vector<dispatch::Command>& table) {
  // Whether the model is installed, and the space for it, are asked of the
  // data folder's disk: in its lane.
  table.push_back(command(
      "speech_model_state", RunMode::DataFolder,
      [](AppHandle app, SpeechModel& model) { return retrieval::speech_model_status(app, model); }, Handle{},
      State<SpeechModel>{"model"}));
  table.push_back(command(
      "speech_model_download", RunMode::Blocking,
      [](AppHandle app, const SharedState<SpeechModel>::Value& model) {
        return retrieval::start_speech_model_download(app, model.object);
      },
      Handle{}, SharedState<SpeechModel>{"model"}));
  table.push_back(command(
      "speech_model_cancel", RunMode::EventLoop, [](SpeechModel& model) { retrieval::speech_model_cancel(model); },
      State<SpeechModel>{"model"}));
}

void add_model_commands(std::vector<dispatch::Command>& table) {
  using Prefetch = SharedState<ModelPrefetch>::Value;
  using Body = void (*)(const AppHandle&, const std::shared_ptr<ModelPrefetch>&, retrieval::LiveSessionActive);
  table.push_back(
      command("models_state", RunMode::EventLoop, [](AppHandle app) { return retrieval::models_state(app); }, Handle{}));
  // The prefetch waits while a live session runs, as the environment's
  // answer (the session owner's) says.
  const auto starter = [](std::string_view name, Body body) {
    return command(
        name, RunMode::EventLoop, [body](AppHandle app, const Prefetch& prefetch) { body(app, prefetch.object, {}); },
        Handle{}, SharedState<ModelPrefetch>{"prefetch"});
  };
  table.push_back(starter("models_prefetch_start", retrieval::models_prefetch_start));
  table.push_back(starter("models_download_again", retrieval::models_download_again));
  table.push_back(starter("models_want_answer_check", retrieval::models_want_answer_check));
}

}  // namespace

void add_update_commands(std::vector<dispatch::Command>& table) {
  add_program_update_commands(table);
  add_speech_model_commands(table);
  add_model_commands(table);
}

}  // namespace bv::desktop::detail
