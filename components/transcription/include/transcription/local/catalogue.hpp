#pragma once
// The on-device speech model's files: the pinned table of its four files,
// the installed check, the download of what is missing (progress, cancel,
// one download at a time per process) and the BPE vocabulary that hotwords
// need. Files get their final names only after they matched their pins.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "egress/gate.hpp"
#include "transcription/error.hpp"

namespace bv::transcription::local {

struct SpeechModelFile {
  std::string_view name;
  std::string_view sha256;  // 64 lower-case hexadecimal characters; also the mirror key
  std::uint64_t size;       // for progress only
};

// Release 2023-06-21 of the streaming English transducer, in download order.
inline constexpr std::array<SpeechModelFile, 4> kSpeechModelFiles{{
    {"encoder-epoch-99-avg-1.int8.onnx", "32c98281c7bd8b63e3e142d007251b37f120572e8fdea9a4f5a79ce22b10ec4f",
     187'823'992},
    {"decoder-epoch-99-avg-1.onnx", "9da02b77cb08826756ec6a88635f35a40374e4164e7c6359121a9145958a6ceb", 2'092'566},
    {"joiner-epoch-99-avg-1.int8.onnx", "831477d390e59a61f1b6a6f763b9903e6c6366ff6034f1ddba613be82637122f",
     259'335},
    {"tokens.txt", "49e3c2646595fd907228b3c6787069658f67b17377c60aeb8619c4551b2316fb", 5'048},
}};
inline constexpr std::uint64_t kSpeechModelTotalBytes = 190'180'941;
inline constexpr std::string_view kSpeechModelDirName = "sherpa-onnx-streaming-zipformer-en-2023-06-21";
// Leftovers of the earlier release, removed after a successful download.
inline constexpr std::array<std::string_view, 2> kSpeechModelLeftovers{
    "sherpa-onnx-streaming-zipformer-en-2023-06-26", "sherpa-onnx-streaming-zipformer-en-2023-06-26.tar.bz2"};
inline constexpr std::string_view kBpeVocabName = "bpe.vocab";
// Beside the files: the size and modification time of each file whose bytes
// matched its pin, so a later load hashes only what changed since.
inline constexpr std::string_view kManifestName = ".verified";
inline constexpr std::uint64_t kSpeechModelBodyLimit = 268'435'456;
inline constexpr std::string_view kSpeechModelDestination = "model-host";
inline constexpr std::string_view kSpeechModelPurpose = "On-device AI: speech to text";

// The four paths ensure gives, in table order.
struct ModelFiles {
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path joiner;
  std::filesystem::path tokens;

  bool operator==(const ModelFiles&) const = default;
};

// One request through the egress gate with a progress callback and a cancel test.
using ModelFetchFn = std::function<egress::FetchResult(const egress::FetchRequest&, const egress::FetchProgress&,
                                                       const egress::FetchCancel&)>;

// Where the files come from.
struct SpeechModelSource {
  std::vector<SpeechModelFile> files{kSpeechModelFiles.begin(), kSpeechModelFiles.end()};
  std::vector<std::string> mirrors;  // mirror bases, in order
  std::string upstream_base;         // the public origin: base + "/" + file name
  Sleeper* sleeper = nullptr;        // the pauses between attempts
  ModelFetchFn fetch;
};

// The product's source: the maker's two mirrors, the model hub's copy of the
// release, the real sleeper and the egress gate.
SpeechModelSource default_speech_model_source();
// The public origin's base for a model hub host.
std::string speech_model_upstream_base(std::string_view model_hub_host);

using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;
using CancelFn = std::function<bool()>;

class ModelCatalogue {
 public:
  explicit ModelCatalogue(SpeechModelSource source = default_speech_model_source());

  const SpeechModelSource& source() const { return source_; }
  // The sum of the table's sizes: the progress total.
  std::uint64_t total_bytes() const;
  std::filesystem::path model_dir(const std::filesystem::path& folder) const;
  ModelFiles files_in(const std::filesystem::path& folder) const;

  // True when every file of the table exists (metadata readable). No lock,
  // no hashing, no side effects.
  bool is_installed(const std::filesystem::path& folder) const;

  // Downloads the missing files (blocking). Progress and cancel are called on
  // the calling thread. A cancel removes the model directory.
  TranscriptionResult<ModelFiles> ensure(const std::filesystem::path& folder, const ProgressFn& progress,
                                         const CancelFn& cancelled) const;

  // Before the library reads the files: hashes each file whose size or
  // modification time differs from its manifest record (or that has none)
  // and records the ones that match. A file that does not match its pin is
  // removed, so the next ensure fetches it again, and the load fails.
  TranscriptionResult<void> verify(const std::filesystem::path& folder) const;

  // Makes sure "bpe.vocab" sits beside the token table; its path, or nothing
  // when it cannot be written or there is no vocabulary to write.
  static std::optional<std::filesystem::path> ensure_bpe_vocab(const std::filesystem::path& tokens_path);
  static std::optional<std::filesystem::path> ensure_bpe_vocab(const std::filesystem::path& tokens_path,
                                                               std::string_view vocabulary);

 private:
  SpeechModelSource source_;
};

// The built-in vocabulary of the release (empty until the data file holds it).
std::string_view builtin_bpe_vocab();

// Removes a path without following a symbolic link: a link goes, its target
// stays; a directory goes with its contents. Errors are ignored.
void remove_without_following(const std::filesystem::path& path);

}  // namespace bv::transcription::local
