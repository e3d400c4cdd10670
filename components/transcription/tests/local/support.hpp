#pragma once
// Shared helpers of the on-device recognizer tests: the generated test
// model, synthesised speech and one decode of a sound through the
// recognizer; folders and programs come from the inference tests' helpers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "inference/tests/support.hpp"
#include "transcription/local/catalogue.hpp"
#include "transcription/local/engine.hpp"

namespace bv::transcription::local::testing {

namespace fs = std::filesystem;

using inference::testing::read_bytes;
using inference::testing::run_program;
using inference::testing::TempDir;

// Writes the bytes, making the folders on the way.
inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  inference::testing::write_bytes(p, bytes);
}

inline const fs::path kModelScript = fs::path(BV_TEST_SOURCE_DIR) / "local" / "make_speech_model.py";

// Writes the test model's files into `dir`; false when the generator failed.
inline bool make_test_model(const fs::path& dir, bool with_metadata = true) {
  std::vector<std::string> argv{BV_PYTHON, kModelScript.string(), dir.string()};
  if (!with_metadata) argv.push_back("--no-metadata");
  return run_program(argv) == 0;
}

// The test model's four files with their digests, in the built-in table's
// names and sizes, so a catalogue trusts exactly them.
struct TestModel {
  std::vector<std::string> bodies;   // in table order
  std::vector<std::string> digests;  // of the bodies; the table's views point into them
  std::string vocab;
  SpeechModelSource source() const {
    SpeechModelSource s;
    s.files.clear();
    for (std::size_t i = 0; i < kSpeechModelFiles.size(); ++i) {
      s.files.push_back({kSpeechModelFiles[i].name, digests[i], kSpeechModelFiles[i].size});
    }
    return s;
  }
};

inline const TestModel& test_model() {
  static TestModel* made = [] {
    // Never destroyed (the table's views point into it); its files are
    // read once and their folder goes at once.
    auto* m = new TestModel;
    const TempDir dir;
    if (!make_test_model(dir.path())) ADD_FAILURE() << "make_speech_model.py failed";
    for (const SpeechModelFile& f : kSpeechModelFiles) {
      m->bodies.push_back(read_bytes(dir / f.name));
      m->digests.push_back(sha256_hex(m->bodies.back()));
    }
    m->vocab = read_bytes(dir / "test.vocab");
    return m;
  }();
  return *made;
}

// A catalogue over the test model that never reaches the network.
inline ModelCatalogue offline_catalogue() {
  SpeechModelSource s = test_model().source();
  s.mirrors = {"https://mirror-one.test", "https://mirror-two.test"};
  s.upstream_base = "https://hub.test/model";
  s.fetch = [](const egress::FetchRequest&, const egress::FetchProgress&,
               const egress::FetchCancel&) -> egress::FetchResult {
    ADD_FAILURE() << "no download may happen here";
    return std::unexpected(egress::FetchError{egress::FetchErrorKind::Permanent, "no network in tests"});
  };
  return ModelCatalogue(std::move(s));
}

// Installs the test model in `folder` the way ensure leaves it, with the
// test vocabulary as bpe.vocab.
inline void install_test_model(const fs::path& folder) {
  const fs::path dir = folder / kSpeechModelDirName;
  for (std::size_t i = 0; i < kSpeechModelFiles.size(); ++i) {
    write_bytes(dir / kSpeechModelFiles[i].name, test_model().bodies[i]);
  }
  ModelCatalogue::ensure_bpe_vocab(dir / "tokens.txt", test_model().vocab);
}

// 16 kHz mono float samples of a spoken phrase (espeak-ng, then sox).
inline std::vector<float> spoken(const std::string& words) {
  static TempDir dir;
  const fs::path wav = dir / "speech.wav";
  const fs::path raw = dir / "speech.f32";
  if (run_program({"/usr/bin/espeak-ng", "-w", wav.string(), words}) != 0 ||
      run_program({"/usr/bin/sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                   raw.string()}) != 0) {
    ADD_FAILURE() << "espeak-ng or sox failed";
    return {};
  }
  const std::string bytes = read_bytes(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

struct Decoded {
  std::string text;
  bool endpoint = false;
};

// Feeds the samples and then `silence_s` seconds of silence through one
// stream, decoding whenever the stream is ready.
inline Decoded decode(const LocalRecognizer& r, const std::vector<float>& samples, double silence_s,
                      const std::string& hotwords = {}) {
  const sherpa::Api& api = r->api();
  const sherpa::OnlineStream* s =
      hotwords.empty() ? api.CreateOnlineStream(r->get()) : api.CreateOnlineStreamWithHotwords(r->get(), hotwords.c_str());
  Decoded out;
  auto feed = [&](const std::vector<float>& chunk) {
    for (std::size_t at = 0; at < chunk.size(); at += 1600) {
      const std::size_t n = std::min<std::size_t>(1600, chunk.size() - at);
      api.OnlineStreamAcceptWaveform(s, 16000, chunk.data() + at, static_cast<std::int32_t>(n));
      while (api.IsOnlineStreamReady(r->get(), s) != 0) api.DecodeOnlineStream(r->get(), s);
      if (api.OnlineStreamIsEndpoint(r->get(), s) != 0) out.endpoint = true;
    }
  };
  feed(samples);
  feed(std::vector<float>(static_cast<std::size_t>(silence_s * 16000), 0.0f));
  const char* json = api.GetOnlineStreamResultAsJson(r->get(), s);
  const std::string text = json != nullptr ? json : "";
  api.DestroyOnlineStreamResultJson(json);
  api.DestroyOnlineStream(s);
  const std::string key = "\"text\":";
  std::size_t at = text.find(key);
  if (at != std::string::npos) {
    at = text.find('"', at + key.size());
    const std::size_t end = text.find('"', at + 1);
    if (at != std::string::npos && end != std::string::npos) out.text = text.substr(at + 1, end - at - 1);
  }
  return out;
}

}  // namespace bv::transcription::local::testing
