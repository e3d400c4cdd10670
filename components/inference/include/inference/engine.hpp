#pragma once
// The inference library loader and the engine gate. The ONNX Runtime shared
// library is found in the resource folder or the cache folder, accepted only
// when its SHA-256 equals the pin, fetched from the download mirrors when
// neither copy is good, and loaded once per process. Every model session
// checks the ready flag first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "egress/pinned.hpp"

namespace bv::inference {

// The digest of the ONNX Runtime 1.22.0 shared library the program runs on.
inline constexpr std::string_view kOnnxRuntimePin = "08cf3bf4218f0e816c2a534e960d85221274cb319569bdf1136b29da7065b015";
inline constexpr std::string_view kOnnxRuntimeVersion = "1.22.0";
inline constexpr std::string_view kOnnxRuntimeFileName = "libonnxruntime.so";
inline constexpr std::string_view kNotReadyText = "on-device AI engine is not ready (local_ai_engine_not_ready)";
// At most this many bytes are taken from a download of the library.
inline constexpr std::uint64_t kLibraryDownloadLimit = 209'715'200;

// How a missing library is downloaded: the mirror origins in order, the
// sleeper for pauses between attempts and the fetch of one address.
struct LibraryDownload {
  std::vector<std::string> origins;
  Sleeper* sleeper = nullptr;
  egress::PinFetch fetch;
};

// The product's download: the maker's two mirrors, the real sleeper and the
// egress gate (destination "model-host", category model, 200 MiB limit).
LibraryDownload default_library_download();

// A verified cached library under cache_dir (downloaded when missing or wrong).
// `within`, where given, is the folder cache_dir lies in that is never made
// (the data folder: one deleted under the program is not made again).
Result<std::filesystem::path> fetch_onnxruntime_library(const std::filesystem::path& cache_dir,
                                                        const LibraryDownload& download,
                                                        const std::filesystem::path& within = {});

// A probe: loads the library with lazy binding, looks for OrtGetApiBase and
// unloads it again. The library's folder and the file itself must not be
// writable by other users.
Result<void> open_onnxruntime_library(const std::filesystem::path& path);

// Loads the library once per process (later calls succeed at once). The
// library is hashed again from the very descriptor it is mapped from.
Result<void> load_onnxruntime(const std::optional<std::filesystem::path>& resource_library,
                              const std::filesystem::path& cache_dir, const LibraryDownload& download,
                              const std::filesystem::path& within = {});

// Looks for a copy that would load (the resource copy, then the cached one:
// a private folder and file with the pinned bytes) without loading it; the
// first engine_runtime() or require_local_ai_engine() then loads it, from
// the file held open since this check (replacing it on disk in between
// changes nothing), hashed again. True
// when one was found or the library is loaded already. No download.
bool find_onnxruntime(const std::optional<std::filesystem::path>& resource_library,
                      const std::filesystem::path& cache_dir);

// Makes ORT_DISABLE_TELEMETRY exactly "1".
void disable_ort_telemetry();

// The ready flag: set once the runtime accepted the library, never cleared;
// also while a copy found by find_onnxruntime waits for its first use (a
// copy that then fails to load clears that).
bool local_ai_engine_ready();
// Nothing when the runtime is loaded (a found copy is loaded here), else
// kNotReadyText. Every model session builder calls it first.
Result<void> require_local_ai_engine();
// The path of the library handed to the runtime, once loaded.
std::optional<std::filesystem::path> loaded_onnxruntime_library();

// The application's handle on the loader.
struct LocalAiEngine {
  std::filesystem::path cache_dir;                       // <data>/onnxruntime/1.22.0
  std::filesystem::path within;                          // <data>, never made by a download
  std::optional<std::filesystem::path> resource_library;  // <resources>/onnxruntime/libonnxruntime.so
  LibraryDownload download;

  // The folders the program uses: cache under the data folder, the copy
  // under the resource folder when one is known.
  static LocalAiEngine for_folders(const std::filesystem::path& data_dir,
                                   const std::optional<std::filesystem::path>& resource_dir,
                                   LibraryDownload download = default_library_download());

  // True when the library is loaded (now or earlier). A failure is written
  // as "[AE-01] <text>" to standard error when diagnostics are on.
  bool load() const;
};

}  // namespace bv::inference
