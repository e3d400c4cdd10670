#pragma once
// Our declarations of the part of the sherpa-onnx 1.13.8 C interface the
// program calls (the library ships no header), and its loader. A zero field
// of a configuration means "the library's default". The structure layouts
// must match the library's byte for byte: a test has the library print the
// configuration it read back.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace bv::transcription::local::sherpa {

extern "C" {

struct OnlineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct OnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};
struct OnlineSingleModelConfig {  // zipformer2-CTC, NeMo-CTC and T-one-CTC share this shape
  const char* model;
};
struct OnlineModelConfig {
  OnlineTransducerModelConfig transducer;
  OnlineParaformerModelConfig paraformer;
  OnlineSingleModelConfig zipformer2_ctc;
  const char* tokens;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  const char* model_type;
  const char* modeling_unit;  // "bpe", "cjkchar", "cjkchar+bpe"
  const char* bpe_vocab;
  const char* tokens_buf;
  std::int32_t tokens_buf_size;
  OnlineSingleModelConfig nemo_ctc;
  OnlineSingleModelConfig t_one_ctc;
};
struct FeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};
struct OnlineCtcFstDecoderConfig {
  const char* graph;
  std::int32_t max_active;
};
struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};
struct OnlineRecognizerConfig {
  FeatureConfig feat_config;
  OnlineModelConfig model_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  std::int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  OnlineCtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  std::int32_t hotwords_buf_size;
  HomophoneReplacerConfig hr;
};

struct OnlineRecognizer;  // opaque
struct OnlineStream;      // opaque

}  // extern "C"

// The entry points, bound from the loaded library.
struct Api {
  const char* (*GetVersionStr)();
  const OnlineRecognizer* (*CreateOnlineRecognizer)(const OnlineRecognizerConfig*);
  void (*DestroyOnlineRecognizer)(const OnlineRecognizer*);
  const OnlineStream* (*CreateOnlineStream)(const OnlineRecognizer*);
  const OnlineStream* (*CreateOnlineStreamWithHotwords)(const OnlineRecognizer*, const char* hotwords);
  void (*DestroyOnlineStream)(const OnlineStream*);
  void (*OnlineStreamAcceptWaveform)(const OnlineStream*, std::int32_t sample_rate, const float* samples,
                                     std::int32_t n);
  std::int32_t (*IsOnlineStreamReady)(const OnlineRecognizer*, const OnlineStream*);
  void (*DecodeOnlineStream)(const OnlineRecognizer*, const OnlineStream*);
  std::int32_t (*OnlineStreamIsEndpoint)(const OnlineRecognizer*, const OnlineStream*);
  void (*OnlineStreamReset)(const OnlineRecognizer*, const OnlineStream*);
  const char* (*GetOnlineStreamResultAsJson)(const OnlineRecognizer*, const OnlineStream*);
  void (*DestroyOnlineStreamResultJson)(const char*);
};

inline constexpr std::string_view kLibraryName = "libsherpa-onnx-c-api.so";
inline constexpr std::string_view kRuntimeName = "libonnxruntime.so";
inline constexpr std::string_view kLibraryPin = "b1019f8c9583e3e576c2ba6032b580677fcf6e2230c241a8b423c65aceded021";
inline constexpr std::string_view kRuntimePin = "4b3607aebd1784b26b6f9b20e4bd974c7ab8287043e4d095cb7d2cb40b5e566e";
inline constexpr std::string_view kFolderName = "sherpa-onnx";

// The folder both libraries are taken from: <resources>/sherpa-onnx. Set
// once by the application; the build tree's copy until then.
void set_library_folder(std::filesystem::path folder);
std::filesystem::path library_folder();

// Loads the bundled runtime and then the library, each checked against its
// pin, once per process; later calls give the same table (or the same error).
Result<const Api*> api();

}  // namespace bv::transcription::local::sherpa
