#include "retrieval/speech_model.hpp"

#include <limits>
#include <system_error>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/panic.hpp"
#include "base/thread.hpp"
#include "records/writer.hpp"

namespace bv::retrieval {

namespace fs = std::filesystem;
namespace tl = transcription::local;

namespace {

// Both enumerations number the five states alike.
static_assert(static_cast<int>(SpeechModelState::Missing) == static_cast<int>(tl::SpeechModelState::Missing));
static_assert(static_cast<int>(SpeechModelState::Downloading) ==
              static_cast<int>(tl::SpeechModelState::Downloading));
static_assert(static_cast<int>(SpeechModelState::Ready) == static_cast<int>(tl::SpeechModelState::Ready));
static_assert(static_cast<int>(SpeechModelState::Failed) == static_cast<int>(tl::SpeechModelState::Failed));
static_assert(static_cast<int>(SpeechModelState::NoSpace) == static_cast<int>(tl::SpeechModelState::NoSpace));

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void emit_status(const AppHandle& app, const SpeechModelStatus& status) {
  emit_event(app, records::event::kSpeechModelProgress, records::to_json(status));
}

// One download on the calling thread. A panic inside the step would leave
// the record downloading and `running` set for ever, so it ends as failed.
void run_download(const AppHandle& app, const std::shared_ptr<SpeechModel>& model,
                  const std::shared_ptr<SpeechModelServices>& services, const fs::path& folder) {
  const tl::SpeechModelJob job = [services, folder, model](const tl::ProgressFn& progress,
                                                           const tl::CancelFn& cancelled) -> transcription::TranscriptionResult<void> {
    auto files = services->catalogue.ensure(folder, progress, cancelled);
    if (!files) {
      // Kept before the step marks the download failed, so its event says why.
      const auto failure = download_failure_of(files.error().detail());
      model->update([failure](SpeechModelStatus& s) { s.failure = failure; });
      return std::unexpected(files.error());
    }
    return {};
  };
  const tl::SpeechModelEmitter emitter = [app, model](const tl::SpeechModelStatus& status) {
    SpeechModelStatus record = speech_model_record(status);
    if (record.status == SpeechModelState::Failed) record.failure = model->status().failure;
    emit_status(app, record);
  };
  const Clock& clock = services->clock != nullptr ? *services->clock : system_clock();
  auto ran = catch_panic(kSpeechModelThreadName,
                         [&] { tl::speech_model_worker_step(model->worker(), job, emitter, clock); });
  if (ran) return;
  emit_status(app, model->update([](SpeechModelStatus& s) {
    s.status = SpeechModelState::Failed;
    s.failure.reset();
  }));
  model->running().store(false);
}

}  // namespace

Result<fs::path> live_models_dir(const AppHandle& app, std::string_view name) {
  auto data = resolve_app_data_dir(app);
  if (!data) return fail(data.error());
  fs::path folder = *data / "models" / name;
  // Within the data folder only: one deleted under the program is not made
  // again around a model, nor by asking whether one is installed.
  if (auto ec = make_dirs_within(*data, folder, 0777)) return fail(ec.message());
  return folder;
}

SpeechModelServices SpeechModelServices::product() {
  return SpeechModelServices{tl::ModelCatalogue(tl::default_speech_model_source()), SpaceProbe{}, nullptr, {}};
}

std::shared_ptr<SpeechModelServices> speech_model_services(const AppHandle& app) {
  if (auto registered = app.state().try_state<SpeechModelServices>()) return registered;
  static auto product = std::make_shared<SpeechModelServices>(SpeechModelServices::product());
  return product;
}

SpeechModel::SpeechModel(std::uint64_t size_bytes) : worker_(size_bytes) {}

SpeechModelStatus speech_model_record(const tl::SpeechModelStatus& status) {
  SpeechModelStatus out;
  out.status = static_cast<SpeechModelState>(static_cast<std::uint8_t>(status.status));
  out.size_bytes = status.size_bytes;
  out.done_bytes = status.done_bytes;
  return out;
}

SpeechModelStatus SpeechModel::update(const std::function<void(SpeechModelStatus&)>& change) {
  SpeechModelStatus out;
  worker_.update([&](tl::SpeechModelStatus& held) {
    out = speech_model_record(held);
    out.no_space = no_space_;
    out.failure = failure_;
    if (change) change(out);
    held.status = static_cast<tl::SpeechModelState>(static_cast<std::uint8_t>(out.status));
    held.size_bytes = out.size_bytes;
    held.done_bytes = out.done_bytes;
    no_space_ = out.no_space;
    failure_ = out.failure;
    // Kept while a download runs; said only while failed.
    if (out.status != SpeechModelState::Failed) out.failure.reset();
  });
  return out;
}

SpeechModelStatus SpeechModel::status() const {
  SpeechModelStatus out;
  worker_.update([&](tl::SpeechModelStatus& held) {
    out = speech_model_record(held);
    out.no_space = no_space_;
    // Why it failed says nothing once it is no longer failed.
    if (out.status == SpeechModelState::Failed) out.failure = failure_;
  });
  return out;
}

SpeechModelStatus speech_model_status(const AppHandle& app, SpeechModel& model) {
  auto services = speech_model_services(app);
  auto folder = live_models_dir(app, kSpeechModelFolderName);
  const bool installed = folder && services->catalogue.is_installed(*folder);
  return model.update([&](SpeechModelStatus& s) {
    // Read under the lock: the worker writes the record while it runs.
    if (model.running().load()) return;
    if (installed) {
      s.status = SpeechModelState::Ready;
      s.done_bytes = s.size_bytes;
      // A model that is here lacks no space.
      s.no_space.reset();
    } else if (s.status == SpeechModelState::Ready) {
      s.status = SpeechModelState::Missing;
      s.done_bytes = 0;
    }
  });
}

Result<void> start_speech_model_download(const AppHandle& app, const std::shared_ptr<SpeechModel>& model) {
  auto services = speech_model_services(app);
  auto folder = live_models_dir(app, kSpeechModelFolderName);
  if (!folder) return fail(folder.error());
  const std::optional<std::uint64_t> free = available_space(*folder, services->space);
  // The installed test comes before the flag, so a start that does nothing
  // leaves `running` as it found it.
  if (services->catalogue.is_installed(*folder)) return {};
  if (model->running().exchange(true)) return {};

  // The whole model counts, whatever part of it is already on disk.
  const std::uint64_t need = saturating_add(model->status().size_bytes, kSpaceMargin);
  if (free && *free < need) {
    emit_status(app, model->update([&](SpeechModelStatus& s) {
      s.status = SpeechModelState::NoSpace;
      s.done_bytes = 0;
      s.no_space = records::SpaceShortfall{need, *free};
    }));
    model->running().store(false);
    return {};
  }

  model->update([](SpeechModelStatus& s) {
    s.no_space.reset();
    s.failure.reset();
  });
  model->cancel().store(false);
  const ThreadSpawner spawn = services->spawn ? services->spawn : ThreadSpawner(spawn_named);
  try {
    spawn(std::string(kSpeechModelThreadName), [app, model, services, folder = *folder] {
      run_download(app, model, services, folder);
    }).detach();
  } catch (const std::system_error& e) {
    model->running().store(false);
    return fail(e.what());
  }
  return {};
}

}  // namespace bv::retrieval
