#include "transcription/local/sherpa_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/checked_library.hpp"

namespace bv::transcription::local {
std::string_view build_resource_dir();  // generated with the built-in vocabulary
}

namespace bv::transcription::local::sherpa {

namespace fs = std::filesystem;

namespace {

std::mutex g_lock;
std::optional<fs::path> g_folder;           // under g_lock
std::optional<Result<const Api*>> g_loaded;  // under g_lock

template <typename Fn>
bool bind(void* handle, const char* name, Fn& slot) {
  void* p = ::dlsym(handle, name);
  slot = reinterpret_cast<Fn>(p);
  return p != nullptr;
}

Result<const Api*> load(const fs::path& folder) {
  // Through a descriptor path the library cannot find its runtime by
  // $ORIGIN; loaded first, the runtime is found by its soname instead. Our
  // own runtime (soname libonnxruntime.so.1) stays a separate library.
  auto runtime = open_checked_library(folder / kRuntimeName, kRuntimePin, nullptr, RTLD_NOW | RTLD_LOCAL);
  if (!runtime) return fail(fmt::format("the speech recognizer's runtime will not load: {}", runtime.error().text));
  auto library =
      open_checked_library(folder / kLibraryName, kLibraryPin, "SherpaOnnxGetVersionStr", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    ::dlclose(runtime->handle);
    return fail(fmt::format("the speech recognizer library will not load: {}", library.error().text));
  }
  auto* api = new Api{};  // lives as long as the process, like the libraries
  void* h = library->handle;
  const bool complete =
      bind(h, "SherpaOnnxGetVersionStr", api->GetVersionStr) &&
      bind(h, "SherpaOnnxCreateOnlineRecognizer", api->CreateOnlineRecognizer) &&
      bind(h, "SherpaOnnxDestroyOnlineRecognizer", api->DestroyOnlineRecognizer) &&
      bind(h, "SherpaOnnxCreateOnlineStream", api->CreateOnlineStream) &&
      bind(h, "SherpaOnnxCreateOnlineStreamWithHotwords", api->CreateOnlineStreamWithHotwords) &&
      bind(h, "SherpaOnnxDestroyOnlineStream", api->DestroyOnlineStream) &&
      bind(h, "SherpaOnnxOnlineStreamAcceptWaveform", api->OnlineStreamAcceptWaveform) &&
      bind(h, "SherpaOnnxIsOnlineStreamReady", api->IsOnlineStreamReady) &&
      bind(h, "SherpaOnnxDecodeOnlineStream", api->DecodeOnlineStream) &&
      bind(h, "SherpaOnnxOnlineStreamIsEndpoint", api->OnlineStreamIsEndpoint) &&
      bind(h, "SherpaOnnxOnlineStreamReset", api->OnlineStreamReset) &&
      bind(h, "SherpaOnnxGetOnlineStreamResultAsJson", api->GetOnlineStreamResultAsJson) &&
      bind(h, "SherpaOnnxDestroyOnlineStreamResultJson", api->DestroyOnlineStreamResultJson);
  if (!complete) {
    delete api;
    return fail(fmt::format("the speech recognizer library lacks an entry point: {}", ::dlerror()));
  }
  return api;
}

}  // namespace

void set_library_folder(fs::path folder) {
  std::lock_guard lock(g_lock);
  g_folder = std::move(folder);
}

fs::path library_folder() {
  std::lock_guard lock(g_lock);
  return g_folder ? *g_folder : fs::path(build_resource_dir()) / kFolderName;
}

Result<const Api*> api() {
  const fs::path folder = library_folder();
  std::lock_guard lock(g_lock);
  // A failure is tried again at the next call; a success holds for the process.
  if (!g_loaded || !*g_loaded) g_loaded = load(folder);
  return *g_loaded;
}

}  // namespace bv::transcription::local::sherpa
