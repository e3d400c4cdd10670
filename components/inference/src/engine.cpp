#include "inference/engine.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/checked_library.hpp"
#include "base/diagnostics.hpp"
#include "egress/gate.hpp"
#include "inference/runtime.hpp"

namespace bv::inference {

namespace fs = std::filesystem;

namespace {

// The loader lock: every load runs under it, so two callers never fetch or
// initialise twice.
std::mutex g_loader_lock;
std::optional<fs::path> g_loaded;  // under g_loader_lock
std::atomic<bool> g_ready{false};
std::atomic<const Runtime*> g_runtime{nullptr};
// A good copy found on disk and not yet loaded: the runtime maps some 15 MiB
// that nothing needs until a model runs, so it loads at the first use, from
// the file held open since it was checked: a copy replaced on disk in
// between (a package upgrade) changes nothing of what loads.
struct FoundCopy {
  fs::path path;
  UniqueFd fd;
};
std::optional<FoundCopy> g_found;  // under g_loader_lock
std::atomic<bool> g_found_ready{false};

std::string will_not_load(std::string_view why) {
  return fmt::format("onnxruntime library will not load (local_ai_engine_load_failed): {}", why);
}

struct OpenedLibrary {
  void* handle = nullptr;
  ort::OrtGetApiBaseFn entry = nullptr;
};

// Opens the library from a private folder, with the pin hashed from the very
// descriptor the dynamic loader maps.
Result<OpenedLibrary> opened_library(const std::expected<CheckedLibrary, CheckedLibraryError>& opened) {
  if (!opened) {
    if (opened.error().kind == CheckedLibraryError::Kind::MissingSymbol) {
      return fail(fmt::format("onnxruntime library has no OrtGetApiBase (local_ai_engine_load_failed): {}",
                              opened.error().text));
    }
    return fail(will_not_load(opened.error().text));
  }
  OpenedLibrary out;
  out.handle = opened->handle;
  out.entry = reinterpret_cast<ort::OrtGetApiBaseFn>(opened->symbol);
  return out;
}

Result<OpenedLibrary> open_checked(const fs::path& path, std::optional<std::string_view> pin) {
  return opened_library(open_checked_library(path, pin, "OrtGetApiBase", RTLD_LAZY | RTLD_LOCAL));
}

std::string init_failed(std::string_view step, std::string_view why) {
  return fmt::format("onnxruntime initialisation failed at {}: {}", step, why);
}

// Binds the function table and creates the process-wide environment.
Result<const Runtime*> start_runtime(const OpenedLibrary& lib) {
  const ort::OrtApiBase* base = lib.entry();
  if (base == nullptr || base->GetApi == nullptr) return fail(init_failed("OrtGetApiBase", "no interface returned"));
  auto rt = std::make_unique<Runtime>();
  if (base->GetVersionString != nullptr) {
    const char* v = base->GetVersionString();
    rt->version = v != nullptr ? v : "";
  }
  const ort::OrtApi* table = base->GetApi(ort::kApiVersion);
  if (table == nullptr) {
    return fail(init_failed("GetApi", fmt::format("interface version {} is not offered by library version {}",
                                                  ort::kApiVersion, rt->version)));
  }
  if (!ort::bind_api(table, rt->api)) return fail(init_failed("GetApi", "the interface table is incomplete"));
  if (auto err = take_status(*rt, rt->api.CreateEnv(ort::ORT_LOGGING_LEVEL_ERROR, "brisvander", &rt->env))) {
    return fail(init_failed("CreateEnv", *err));
  }
  if (auto err = take_status(
          *rt, rt->api.CreateCpuMemoryInfo(ort::OrtArenaAllocator, ort::OrtMemTypeDefault, &rt->cpu_memory))) {
    rt->api.ReleaseEnv(rt->env);
    return fail(init_failed("CreateCpuMemoryInfo", *err));
  }
  if (auto err = take_status(*rt, rt->api.GetAllocatorWithDefaultOptions(&rt->allocator))) {
    rt->api.ReleaseMemoryInfo(rt->cpu_memory);
    rt->api.ReleaseEnv(rt->env);
    return fail(init_failed("GetAllocatorWithDefaultOptions", *err));
  }
  // Lives for the rest of the process, like the library it came from.
  return rt.release();
}

// What the loader checks before it maps a copy, without mapping it: a
// private folder, a private regular file, the pinned bytes; the file stays
// open for the load.
std::optional<UniqueFd> copy_would_load(const fs::path& path) {
  auto fd = open_library_file(path);
  if (!fd) return std::nullopt;
  auto digest = sha256_fd_hex(fd->get(), path);
  if (!digest || *digest != kOnnxRuntimePin) return std::nullopt;
  return std::move(*fd);
}

void say_load_failed(std::string_view why) {
  if (!diagnostics_enabled()) return;
  const std::string line = fmt::format("[AE-01] {}\n", why);
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Loads the copy found at start, once; a copy that fails now is forgotten, so
// the engine answers not ready and the retry looks again from the start.
void load_found() {
  std::lock_guard lock(g_loader_lock);
  if (g_loaded || !g_found) return;
  const FoundCopy found = std::move(*std::exchange(g_found, std::nullopt));
  const fs::path& path = found.path;
  // Hashed again: a write in place since the check is refused here.
  auto opened = opened_library(
      load_library_file(found.fd.get(), path, kOnnxRuntimePin, "OrtGetApiBase", RTLD_LAZY | RTLD_LOCAL));
  std::optional<std::string> failed;
  if (!opened) {
    failed = opened.error();
  } else if (auto runtime = start_runtime(*opened); !runtime) {
    ::dlclose(opened->handle);
    failed = runtime.error();
  } else {
    g_runtime.store(*runtime, std::memory_order_release);
    g_ready.store(true, std::memory_order_release);
    g_loaded = path;
  }
  g_found_ready.store(false, std::memory_order_release);
  if (failed) say_load_failed(*failed);
}

}  // namespace

const Runtime* engine_runtime() {
  if (const Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  if (g_found_ready.load(std::memory_order_acquire)) load_found();
  return g_runtime.load(std::memory_order_acquire);
}

LibraryDownload default_library_download() {
  LibraryDownload d;
  d.origins = egress::egress_hosts().mirror_origins();
  d.sleeper = &system_sleeper();
  d.fetch = [](const std::string& url) {
    egress::FetchRequest request;
    request.max_bytes = kLibraryDownloadLimit;
    request.url = url;
    request.destination = "model-host";
    request.purpose = "On-device AI: the engine that runs the models";
    request.category = egress::EgressCategory::Model;
    return egress::egress_fetch_simple(request);
  };
  return d;
}

Result<fs::path> fetch_onnxruntime_library(const fs::path& cache_dir, const LibraryDownload& download,
                                           const fs::path& within) {
  std::error_code ec;
  if (within.empty()) {
    fs::create_directories(cache_dir, ec);
  } else {
    ec = make_dirs_within(within, cache_dir);
  }
  if (ec) return fail(fmt::format("could not create onnxruntime cache directory: {}", ec.message()));
  if (::chmod(cache_dir.c_str(), kPrivateDirMode) != 0) {
    return fail(fmt::format("could not create onnxruntime cache directory: {}", std::strerror(errno)));
  }
  const fs::path target = cache_dir / kOnnxRuntimeFileName;
  if (fs::exists(target, ec)) {
    auto digest = sha256_file_hex(target);
    if (!digest) return fail(digest.error());
    if (*digest == kOnnxRuntimePin) return target;
  }

  const egress::ContentPin pin{std::string(kOnnxRuntimePin), std::string(kOnnxRuntimeFileName)};
  if (download.sleeper == nullptr || !download.fetch) return fail("no download of the onnxruntime library is set up");
  auto bytes = egress::egress_download_pinned(
      download.origins, pin, std::nullopt,
      [&pin](std::span<const std::uint8_t> b) { return egress::pin_matches(pin, b); }, *download.sleeper,
      download.fetch);
  if (!bytes) return fail(bytes.error().text());
  if (!egress::pin_matches(pin, *bytes)) {
    return fail(fmt::format("checksum mismatch for {}: refusing to write a file that doesn't match its pin",
                            kOnnxRuntimeFileName));
  }
  const fs::path temporary = fmt::format("{}.tmp", target.string());
  if (auto written = egress::egress_write_file_atomic(target, temporary, *bytes); !written) {
    return fail(written.error());
  }
  // The loader refuses files that others could change.
  if (::chmod(target.c_str(), kPrivateFileMode) != 0) {
    return fail(fmt::format("cannot set the mode of {}: {}", target.string(), std::strerror(errno)));
  }
  return target;
}

Result<void> open_onnxruntime_library(const fs::path& path) {
  auto opened = open_checked(path, std::nullopt);
  if (!opened) return fail(opened.error());
  ::dlclose(opened->handle);
  return {};
}

void disable_ort_telemetry() {
  const char* value = std::getenv("ORT_DISABLE_TELEMETRY");
  if (value == nullptr || std::strcmp(value, "1") != 0) ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
}

Result<void> load_onnxruntime(const std::optional<fs::path>& resource_library, const fs::path& cache_dir,
                              const LibraryDownload& download, const fs::path& within) {
  std::lock_guard lock(g_loader_lock);
  if (g_loaded) return {};
  disable_ort_telemetry();

  std::optional<OpenedLibrary> library;
  fs::path chosen;
  std::error_code ec;
  if (resource_library && fs::exists(*resource_library, ec)) {
    // A copy that is unreadable, mismatching or unloadable is passed over.
    if (auto opened = open_checked(*resource_library, kOnnxRuntimePin)) {
      library = *opened;
      chosen = *resource_library;
    }
  }
  if (!library) {
    auto fetched = fetch_onnxruntime_library(cache_dir, download, within);
    if (!fetched) return fail(fetched.error());
    auto opened = open_checked(*fetched, kOnnxRuntimePin);
    if (!opened) return fail(opened.error());
    library = *opened;
    chosen = *fetched;
  }

  auto runtime = start_runtime(*library);
  if (!runtime) {
    ::dlclose(library->handle);
    return fail(runtime.error());
  }
  g_runtime.store(*runtime, std::memory_order_release);
  g_ready.store(true, std::memory_order_release);
  g_loaded = chosen;
  g_found.reset();
  g_found_ready.store(false, std::memory_order_release);
  return {};
}

bool find_onnxruntime(const std::optional<fs::path>& resource_library, const fs::path& cache_dir) {
  std::lock_guard lock(g_loader_lock);
  if (g_loaded) return true;
  disable_ort_telemetry();
  for (const auto& copy : {resource_library, std::optional<fs::path>(cache_dir / kOnnxRuntimeFileName)}) {
    if (!copy) continue;
    if (auto fd = copy_would_load(*copy)) {
      g_found = FoundCopy{*copy, std::move(*fd)};
      g_found_ready.store(true, std::memory_order_release);
      return true;
    }
  }
  return false;
}

bool local_ai_engine_ready() {
  return g_ready.load(std::memory_order_acquire) || g_found_ready.load(std::memory_order_acquire);
}

Result<void> require_local_ai_engine() {
  if (engine_runtime() != nullptr) return {};
  return fail(std::string(kNotReadyText));
}

std::optional<fs::path> loaded_onnxruntime_library() {
  std::lock_guard lock(g_loader_lock);
  return g_loaded;
}

LocalAiEngine LocalAiEngine::for_folders(const fs::path& data_dir, const std::optional<fs::path>& resource_dir,
                                         LibraryDownload download) {
  LocalAiEngine engine;
  engine.cache_dir = data_dir / "onnxruntime" / kOnnxRuntimeVersion;
  engine.within = data_dir;
  if (resource_dir) engine.resource_library = *resource_dir / "onnxruntime" / kOnnxRuntimeFileName;
  engine.download = std::move(download);
  return engine;
}

bool LocalAiEngine::load() const {
  auto loaded = load_onnxruntime(resource_library, cache_dir, download, within);
  if (loaded) return true;
  say_load_failed(loaded.error());
  return false;
}

}  // namespace bv::inference
