#pragma once
// Shared set-up of the inference benchmarks: the engine loaded from the
// build's resource folder, a private folder, and the models and tokenizer
// files generated once with Debian's python3-onnx.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "inference/engine.hpp"

extern char** environ;

namespace bv::inference::bench {

namespace fs = std::filesystem;

inline bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0 || ::waitpid(pid, &status, 0) < 0) {
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Setup {
  fs::path dir;
  bool ok = false;
};

// Loads the engine and makes the test models once.
inline const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    std::string tmpl = (fs::temp_directory_path() / "bv-inference-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return out;
    out.dir = tmpl;
    LibraryDownload none;  // the resource copy must serve; nothing is fetched
    auto loaded = load_onnxruntime(fs::path(BV_BUILD_RESOURCE_DIR) / "onnxruntime" / "libonnxruntime.so",
                                   out.dir / "cache", none);
    if (!loaded) return out;
    out.ok = run_program({BV_PYTHON, (fs::path(BV_TEST_SOURCE_DIR) / "make_models.py").string(), out.dir.string(), "32"});
    return out;
  }();
  return s;
}

// A BERT-shaped encoder with random weights, made on first use; empty on failure.
inline fs::path encoder_model(const std::string& name, int layers, int hidden, int heads, int ff, int vocab,
                              bool pair) {
  static std::mutex lock;
  static std::map<std::string, fs::path> made;
  std::lock_guard guard(lock);
  if (!setup().ok) return {};
  if (auto it = made.find(name); it != made.end()) return it->second;
  fs::create_directories(setup().dir / name);
  const fs::path path = setup().dir / name / "model.onnx";
  std::vector<std::string> argv = {BV_PYTHON,
                                   std::string(BV_TEST_SOURCE_DIR) + "/make_models.py",
                                   "--encoder",
                                   path.string(),
                                   std::to_string(layers),
                                   std::to_string(hidden),
                                   std::to_string(heads),
                                   std::to_string(ff),
                                   std::to_string(vocab)};
  if (pair) argv.push_back("pair");
  const fs::path result = run_program(argv) ? path : fs::path();
  made[name] = result;
  return result;
}

// The byte-level BPE and Unigram tokenizer files of the tests.
inline const fs::path& tokenizer_dir() {
  static const fs::path dir = [] {
    if (!setup().ok) return fs::path();
    const fs::path out = setup().dir / "tokenizers";
    fs::create_directories(out);
    {
      std::FILE* f = std::fopen((out / "strings.json").c_str(), "w");
      if (f == nullptr) return fs::path();
      std::fputs("[\"a\"]", f);
      std::fclose(f);
    }
    if (!run_program({BV_PYTHON, std::string(BV_TEST_SOURCE_DIR) + "/make_tokenizers.py", out.string(),
                      (out / "strings.json").string()})) {
      return fs::path();
    }
    return out;
  }();
  return dir;
}

inline fs::path fixture_vocab() { return fs::path(BV_TEST_SOURCE_DIR) / "fixtures" / "vocab.txt"; }

}  // namespace bv::inference::bench
