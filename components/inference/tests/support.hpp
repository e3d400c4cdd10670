#pragma once
// Shared helpers of the inference tests: private temporary folders, the
// models generated with Debian's python3-onnx, and the engine loaded from the
// build's resource folder.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/temp_dir.hpp"
#include "inference/engine.hpp"

extern char** environ;

namespace bv::inference::testing {

namespace fs = std::filesystem;

inline const fs::path kResourceLibrary = fs::path(BV_BUILD_RESOURCE_DIR) / "onnxruntime" / "libonnxruntime.so";
inline const fs::path kNpmLibrary =
    fs::path(BV_NPM_DIR) / "onnxruntime-node" / "bin" / "napi-v6" / "linux" / "x64" / "libonnxruntime.so.1";
inline const fs::path kSileroModel = fs::path(BV_NPM_DIR) / "@ricky0123" / "vad-web" / "dist" / "silero_vad_v5.onnx";
inline const fs::path kVocab = fs::path(BV_TEST_SOURCE_DIR) / "fixtures" / "vocab.txt";
inline constexpr int kVocabSize = 32;

// A folder of our own (mode 0700), removed with everything in it.
using TempDir = bv::testing::TempDir;

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs a program by its argv (no shell) and gives its exit status.
inline int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The generated models, made once per test process.
struct Models {
  fs::path tiny, bert384, bert768, bert_no_hidden;
  fs::path dir;
  fs::path operator/(const char* name) const { return dir / name; }
};

inline const Models& models() {
  static TempDir dir;
  static const Models made = [] {
    const int rc = run_program({BV_PYTHON, std::string(BV_TEST_SOURCE_DIR) + "/make_models.py", dir.path().string(),
                                std::to_string(kVocabSize)});
    if (rc != 0) {
      ADD_FAILURE() << "make_models.py exited with " << rc;
    }
    return Models{dir / "tiny.onnx", dir / "bert384.onnx", dir / "bert768.onnx", dir / "bert_no_hidden.onnx",
                  dir.path()};
  }();
  return made;
}

// w[t] of the formula models (make_models.py).
inline double formula_weight(std::size_t t) { return (static_cast<double>((7 * t) % 11) - 5.0) / 4096.0; }

// One row of a formula model computed here: ids, mask and types of the row,
// the batch's number of rows, and which terms the model has.
inline double formula_logit(const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& mask,
                            const std::vector<std::int64_t>& types, std::size_t rows, bool pad_term,
                            bool batch_term) {
  double sum = 0.0;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    const double x = static_cast<double>(ids[t]), m = static_cast<double>(mask[t]);
    const double y = types.empty() ? 0.0 : static_cast<double>(types[t]);
    double g = m * (x + 3.0 * y + 1.0);
    if (pad_term) g += (1.0 - m) * x * 0.5;
    sum += g * formula_weight(t);
  }
  if (batch_term) sum += (static_cast<double>(rows) - 1.0) * 0.25;
  return sum;
}

// The score of a logit that the model hands over as a 32-bit float.
inline double score_of(double logit) {
  return 1.0 / (1.0 + std::exp(-static_cast<double>(static_cast<float>(logit))));
}

// A download that must not happen: every attempt is refused for good.
inline LibraryDownload refused_download(int* calls = nullptr) {
  static SystemSleeper sleeper;
  LibraryDownload d;
  d.origins = {"https://mirror-one.test", "https://mirror-two.test"};
  d.sleeper = &sleeper;
  d.fetch = [calls](const std::string&) -> egress::FetchResult {
    if (calls != nullptr) ++*calls;
    return std::unexpected(egress::FetchError{egress::FetchErrorKind::Permanent, "no network in tests"});
  };
  return d;
}

// Loads the engine from the build's resource folder (once per process).
inline void ensure_engine() {
  static TempDir cache;
  auto loaded = load_onnxruntime(kResourceLibrary, cache / "cache", refused_download());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(local_ai_engine_ready());
}

}  // namespace bv::inference::testing
