// Making a model's files present: the pin checks, the space check, the
// pinned download with its progress, and the start-up survey.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/diagnostics.hpp"
#include "base/panic.hpp"
#include "base/sha256.hpp"
#include "base/thread.hpp"
#include "egress/pinned.hpp"
#include "records/writer.hpp"
#include "retrieval/models.hpp"

namespace bv::retrieval {

namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The ledger keeps the purpose text by reference for the rest of the
// process, while catalogues are values that come and go.
std::string_view lasting_text(const std::string& text) {
  static std::mutex mutex;
  static auto* texts = new std::set<std::string, std::less<>>();
  std::lock_guard lock(mutex);
  return *texts->insert(text).first;
}

void write_diag_line(const std::string& line) {
  if (!diagnostics_enabled()) return;
  const std::string out = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
}

// A name that stays inside its folder.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Creates the folder and its missing parents within the data folder, never
// the data folder itself (one deleted under the program is not made again
// around a model); the folder itself private.
Result<void> make_private_dir(const fs::path& data, const fs::path& dir) {
  if (auto ec = make_dirs_within(data, dir)) return fail(ec.message());
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return fail(std::strerror(errno));
  return {};
}

ModelPaths paths_in(const fs::path& folder, const ModelSpec& spec) {
  return {folder / kModelFileName, folder / spec.files[1].local_name};
}

// Both development-tree files, when this build looks there and they exist.
std::optional<ModelPaths> dev_model_files(const ModelServices& services, const ModelSpec& spec) {
  if (!services.dev_root) return std::nullopt;
  const ModelPaths paths = paths_in(*services.dev_root / spec.dev_folder, spec);
  std::error_code ec;
  if (fs::exists(paths.model, ec) && fs::exists(paths.second, ec)) return paths;
  return std::nullopt;
}

// What keeps an entry from ever being used: a missing pin or a name that
// would leave the model's folder. Empty when the entry is usable.
std::string unusable_reason(const ModelSpec& spec) {
  for (const ModelFile& f : spec.files)
    if (f.sha256.empty()) return fmt::format("no pinned SHA-256 is known for {} of {}", f.remote_name, spec.id);
  for (std::string_view name : {std::string_view(spec.id), std::string_view(spec.files[1].local_name)})
    if (!plain_name(name)) return fmt::format("the model name {} is not a plain file name", name);
  return {};
}

// A file's failure: the diagnostics line, the entry failed with why (and,
// with a clock, its next try by itself), the user's text.
std::string fail_download(ModelRegistry& registry, const ModelSpec& spec, const std::string& raw,
                          const Clock* retry_clock) {
  write_diag_line(fmt::format("[MD-02] {} {}", model_variant_name(spec.index), raw));
  const bool cert = egress::is_certificate_error(raw);
  registry.mark_failed(spec.index, download_failure_of(raw), retry_clock,
                       [cert](ModelDownloadStatus& e) { e.cert_refused = cert; });
  return model_error_message(raw);
}

// Fetches one file through the mirrors and the origin, checks it against its
// pin and writes it through "<stem>.tmp" beside the target.
Result<void> download_file(const ModelServices& services, const ModelSpec& spec, const ModelFile& file,
                           const fs::path& target, ModelProgress& progress) {
  const ModelDownload& download = services.download;
  if (download.sleeper == nullptr || !download.fetch) return fail("no download of model files is set up");
  const egress::ContentPin pin{file.sha256, spec.origin.empty() ? file.remote_name : file.local_name};
  std::optional<std::string> upstream;
  if (!spec.origin.empty()) upstream = spec.origin + "/" + file.remote_name;
  const std::string_view purpose = lasting_text(spec.purpose);
  auto bytes = egress::egress_download_pinned(
      download.origins, pin, upstream, [&pin](std::span<const std::uint8_t> b) { return egress::pin_matches(pin, b); },
      *download.sleeper, [&](const std::string& url) {
        egress::FetchRequest request;
        request.max_bytes = kModelBodyLimit;
        request.timeout = kModelFetchTimeout;
        request.url = url;
        request.destination = "model-host";
        request.purpose = purpose;
        request.category = egress::EgressCategory::Model;
        return download.fetch(request, [&progress](std::uint64_t received, std::optional<std::uint64_t> announced) {
          progress.report_model_progress(received, announced);
        });
      });
  if (!bytes) return fail(bytes.error().text());
  const std::string got = sha256_hex(*bytes);
  if (got != file.sha256) {
    return fail(fmt::format(
        "checksum mismatch for {}: expected {}, got {} -- refusing to write a model asset that doesn't match its "
        "pinned hash",
        file.remote_name, file.sha256, got));
  }
  fs::path temporary = target;
  temporary.replace_extension("tmp");
  if (auto written = egress::egress_write_file_atomic(target, temporary, *bytes); !written) return fail(written.error());
  if (::chmod(target.c_str(), kPrivateFileMode) != 0) {
    return fail(fmt::format("cannot set the mode of {}: {}", target.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace

ModelServices ModelServices::product() {
  ModelServices s;
  s.catalogue = model_catalogue();
  s.registry = &ModelRegistry::global();
  s.download = default_model_download();
  s.clock = &system_clock();
  s.sleeper = &system_sleeper();
  s.retry_timer = schedule_model_retry;
  s.background = [](std::function<void()> check) {
    auto shared = std::make_shared<std::function<void()>>(std::move(check));
    try {
      spawn_named("model-check", [shared] { (void)catch_panic("model-check", *shared); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: checked here, as the first use would check anyway.
      (void)catch_panic("model-check", *shared);
    }
  };
#ifdef BV_DEV_SOURCE_DIR
  s.dev_root = fs::path(BV_DEV_SOURCE_DIR);
#endif
  return s;
}

std::shared_ptr<ModelServices> model_services(const AppHandle& app) {
  if (auto registered = app.state().try_state<ModelServices>()) return registered;
  static auto product = std::make_shared<ModelServices>(ModelServices::product());
  return product;
}

namespace {

struct GateSetting {
  std::mutex mutex;
  egress::GateOptions options;
};

GateSetting& gate_setting() {
  static GateSetting s;
  return s;
}

}  // namespace

egress::GateOptions model_gate_options() {
  std::lock_guard lock(gate_setting().mutex);
  return gate_setting().options;
}

void set_model_gate_options(egress::GateOptions options) {
  std::lock_guard lock(gate_setting().mutex);
  gate_setting().options = std::move(options);
}

ModelDownload default_model_download() {
  ModelDownload d;
  d.origins = egress::egress_hosts().mirror_origins();
  d.sleeper = &system_sleeper();
  d.fetch = [options = model_gate_options()](const egress::FetchRequest& request, const egress::FetchProgress& progress) {
    return egress::egress_fetch(request, progress, [] { return false; }, options);
  };
  return d;
}

Result<std::string> file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  Sha256 hasher;
  static thread_local std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finish_hex();
}

bool file_matches_pin(const fs::path& path, std::string_view digest) {
  auto got = file_sha256(path);
  return got && *got == digest;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

bool model_file_matches(ModelRegistry& registry, ModelId id, std::size_t file, const fs::path& path,
                        std::string_view digest) {
  const std::optional<FileStamp> before = file_stamp(path);
  if (!before) return false;
  if (auto known = registry.pin_verdict(id, file, *before, digest)) return *known;
  auto got = file_sha256(path);
  if (!got) return false;  // unreadable: looked at again next time
  const bool matches = *got == digest;
  // A file that changed while it was read keeps no verdict.
  if (file_stamp(path) == before) registry.record_pin_verdict(id, file, *before, digest, matches);
  return matches;
}

bool check_model_files(ModelRegistry& registry, const ModelSpec& spec, const ModelPaths& paths) {
  std::lock_guard check(registry.check_lock(spec.index));
  const bool matches = model_file_matches(registry, spec.index, 0, paths.model, spec.files[0].sha256) &&
                       model_file_matches(registry, spec.index, 1, paths.second, spec.files[1].sha256);
  registry.settle_pin_check(spec.index, matches);
  return matches;
}

Result<fs::path> models_dir(const AppHandle& app, const ModelSpec& spec) {
  auto data = resolve_app_data_dir(app);
  if (!data) return fail(data.error());
  return *data / "models" / spec.id;
}

std::optional<DownloadFailure> download_failure_of(std::string_view raw) {
  auto holds = [raw](std::string_view part) { return raw.find(part) != std::string_view::npos; };
  if (holds(std::strerror(ENOSPC)) || holds(std::strerror(EDQUOT))) return DownloadFailure::DiskFull;
  if (holds("checksum mismatch")) return DownloadFailure::Checksum;
  // The gate's texts: an address that answered with an error status, or
  // whose certificate was refused, was reached.
  if (holds("http status: ") || egress::is_certificate_error(raw)) return DownloadFailure::Server;
  // No answer at all, or a connection lost in the middle of the body.
  if (holds("failed to fetch") || holds("failed to read response body")) return DownloadFailure::Offline;
  return std::nullopt;
}

std::string model_error_message(std::string_view raw) {
  write_diag_line(fmt::format("[MD-01] {}", raw));
  return std::string(raw.starts_with("models.no_space") ? kNoSpaceText : kUnfinishedText);
}

ModelProgress::ModelProgress(ModelRegistry& registry, ModelId id, const Clock& clock)
    : registry_(registry), id_(id), clock_(clock), last_(clock.now() - kProgressInterval) {}

void ModelProgress::begin_file(std::uint64_t completed, std::uint64_t rest) {
  completed_ = completed;
  rest_ = rest;
}

void ModelProgress::report_model_progress(std::uint64_t received, std::optional<std::uint64_t> announced) {
  const Instant now = clock_.now();
  if (now - last_ < kProgressInterval) return;
  last_ = now;
  const std::uint64_t done = saturating_add(completed_, received);
  std::optional<std::uint64_t> total;
  if (announced) total = saturating_add(saturating_add(completed_, *announced), rest_);
  registry_.update(id_, [&](ModelDownloadStatus& e) {
    e.status = ModelDownloadState::Downloading;
    e.done_bytes = done;
    e.total_bytes = total;
  });
}

Result<ModelPaths> ensure_model_files(const AppHandle& app, const ModelSpec& spec) {
  auto services = model_services(app);
  ModelRegistry& registry = *services->registry;
  const ModelId id = spec.index;

  // An entry that can never arrive is not tried again by itself.
  if (std::string reason = unusable_reason(spec); !reason.empty())
    return fail(fail_download(registry, spec, reason, nullptr));

  // 1. The development tree, unhashed, in development builds only.
  if (auto dev = dev_model_files(*services, spec)) {
    registry.mark_ready(id, false);
    return *dev;
  }

  // A caller that needs the model downloads it at once, also while a failed
  // download waits for its timed retry (which only the prefetch keeps to).
  const Clock* clock = services->clock;

  // 2. The model's own private folder.
  auto data = resolve_app_data_dir(app);
  if (!data) return fail(data.error());
  auto folder = models_dir(app, spec);
  if (!folder) return fail(folder.error());
  if (auto made = make_private_dir(*data, folder->parent_path()); !made)
    return fail("could not create model cache directory: " + made.error());
  if (auto made = make_private_dir(*data, *folder); !made)
    return fail("could not create model cache directory: " + made.error());
  const ModelPaths paths = paths_in(*folder, spec);
  const std::array<fs::path, 2> targets = {paths.model, paths.second};

  // A model still checking at start is settled first: its files may serve.
  if (registry.entry(id).status == ModelDownloadState::Checking) (void)check_model_files(registry, spec, paths);

  // 3. The front end hears that the model is needed.
  if (registry.entry(id).status != ModelDownloadState::Ready) registry.emit_needed(id);

  // 4-6. Space for the files that fail their pins, with a margin.
  const std::optional<std::uint64_t> space = available_space(*folder, services->space);
  std::array<bool, 2> valid{};
  std::uint64_t need = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    valid[i] = model_file_matches(registry, id, i, targets[i], spec.files[i].sha256);
    if (!valid[i]) need = saturating_add(need, spec.files[i].size);
  }
  if (need > 0 && space && *space < saturating_add(need, kSpaceMargin)) {
    const std::uint64_t with_margin = saturating_add(need, kSpaceMargin);
    const std::uint64_t free_bytes = *space;
    registry.mark_failed(id, DownloadFailure::DiskFull, clock, [&](ModelDownloadStatus& e) {
      e.no_space = records::SpaceShortfall{with_margin, free_bytes};
    });
    return fail(model_error_message(fmt::format("models.no_space: {} needs {} bytes, {} free", model_variant_name(id),
                                                with_margin, free_bytes)));
  }

  // 7. One download per model; a second caller waits here. Only files
  // written under this lock change, and only with verified bytes, so a file
  // that passed its pin above need not be hashed again.
  std::lock_guard download_lock(registry.download_lock(id));

  // 8. A caller that waited finds the work done.
  if (registry.entry(id).status == ModelDownloadState::Ready) {
    for (std::size_t i = 0; i < 2; ++i)
      if (!valid[i]) valid[i] = model_file_matches(registry, id, i, targets[i], spec.files[i].sha256);
    if (valid[0] && valid[1]) return paths;
  }

  // 9. Downloading; the first progress report goes out at once.
  registry.update(id, [](ModelDownloadStatus& e) {
    e.status = ModelDownloadState::Downloading;
    e.done_bytes = 0;
    e.total_bytes.reset();
    e.no_space.reset();
    e.cert_refused = false;
    e.failure.reset();
    e.retry_at_ms.reset();
  });
  ModelProgress progress(registry, id, *services->clock);
  std::uint64_t completed = 0;

  // 10. File 1, then file 2.
  for (std::size_t i = 0; i < 2; ++i) {
    const ModelFile& file = spec.files[i];
    const std::uint64_t rest = i == 0 ? spec.files[1].size : 0;
    bool done = valid[i];
    std::error_code ec;
    if (!done && fs::exists(targets[i], ec)) {
      auto digest = file_sha256(targets[i]);
      if (!digest) return fail(fail_download(registry, spec, digest.error(), clock));
      done = *digest == file.sha256;
    }
    if (!done) {
      progress.begin_file(completed, rest);
      if (auto fetched = download_file(*services, spec, file, targets[i], progress); !fetched)
        return fail(fail_download(registry, spec, fetched.error(), clock));
      // Its bytes matched the pin before they were written: no need to hash them again.
      if (auto written = file_stamp(targets[i])) registry.record_pin_verdict(id, i, *written, file.sha256, true);
    }
    completed = saturating_add(completed, file.size);
  }

  // 11. Ready.
  registry.mark_ready(id, egress::egress_used_platform_roots());
  return paths;
}

std::optional<ModelPaths> installed_model_files(const AppHandle& app, const ModelSpec& spec) {
  if (!unusable_reason(spec).empty()) return std::nullopt;
  auto services = model_services(app);
  if (auto dev = dev_model_files(*services, spec)) return dev;
  auto folder = models_dir(app, spec);
  if (!folder) return std::nullopt;
  ModelPaths paths = paths_in(*folder, spec);
  if (check_model_files(*services->registry, spec, paths)) return paths;
  return std::nullopt;
}

void init_models(const AppHandle& app) {
  auto services = model_services(app);
  ModelRegistry& registry = *services->registry;
  registry.set_progress_emitter(std::make_shared<const std::function<void(const ModelDownloadStatus&)>>(
      [app](const ModelDownloadStatus& status) { emit_event(app, records::event::kModelsProgress, records::to_json(status)); }));
  registry.set_needed_emitter(std::make_shared<const std::function<void(ModelId)>>([app](ModelId id) {
    emit_event(app, records::event::kModelsNeeded, records::to_json(records::ModelsNeededPayload{id}));
  }));

  // Files of their pinned sizes are checked against their pins, once, beside
  // the start; until then the model is checking, never ready on its size.
  std::vector<std::pair<ModelSpec, ModelPaths>> to_check;
  for (const ModelSpec& spec : services->catalogue) {
    if (!unusable_reason(spec).empty()) continue;
    if (dev_model_files(*services, spec)) {
      registry.mark_ready(spec.index, false);
      continue;
    }
    auto folder = models_dir(app, spec);
    if (!folder) continue;
    ModelPaths paths = paths_in(*folder, spec);
    std::error_code e1, e2;
    const bool model_ok = fs::is_regular_file(paths.model, e1) && fs::file_size(paths.model, e1) == spec.files[0].size && !e1;
    const bool second_ok =
        fs::is_regular_file(paths.second, e2) && fs::file_size(paths.second, e2) == spec.files[1].size && !e2;
    if (!model_ok || !second_ok) continue;
    registry.mark_checking(spec.index);
    to_check.emplace_back(spec, std::move(paths));
  }
  if (to_check.empty()) return;
  auto check = [services, to_check = std::move(to_check)] {
    for (const auto& [spec, paths] : to_check) (void)check_model_files(*services->registry, spec, paths);
  };
  if (services->background) {
    services->background(std::move(check));
  } else {
    check();
  }
}

}  // namespace bv::retrieval
