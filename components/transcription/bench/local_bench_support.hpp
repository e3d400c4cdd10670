#pragma once
// What the on-device benchmarks share: the tests' model generator run into a
// folder with a catalogue pinned to what it wrote, programs run by argv, and
// the model folders that main chooses from the command line.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "transcription/local/catalogue.hpp"

extern char **environ;

namespace bv::transcription::local::bench {

namespace fs = std::filesystem;

// The folder given with --model-folder=, if any.
inline std::optional<fs::path> g_real_folder;

inline std::string read_bytes(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program by argv and waits; aborts when it fails, as no figure would
// mean anything without what it makes.
inline void run_or_abort(std::vector<std::string> argv) {
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0 || ::waitpid(pid, &status, 0) < 0 ||
      status != 0) {
    std::abort();
  }
}

// Runs the tests' model generator into dir.
inline void generate_model(const fs::path &dir, std::vector<std::string> options) {
  std::vector<std::string> argv{"/usr/bin/python3", BV_SPEECH_MODEL_GENERATOR, dir.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  run_or_abort(std::move(argv));
}

// A generated model in a folder, with a catalogue pinned to its digests.
struct GeneratedModel {
  fs::path folder;
  bool keep = false;
  std::vector<std::string> digests;
  std::optional<ModelCatalogue> catalogue;

  // The tests' tiny model, in a temporary folder of its own.
  GeneratedModel() : GeneratedModel(fresh_folder(), {}, false) {}

  GeneratedModel(fs::path where, std::vector<std::string> options, bool keep_it)
      : folder(std::move(where)), keep(keep_it) {
    const fs::path dir = folder / kSpeechModelDirName;
    // A kept model is generated once; the stamp is written only after the
    // generator finished, so an interrupted run starts over.
    const fs::path stamp = folder / ".generated";
    if (!keep || !fs::exists(stamp)) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      generate_model(dir, std::move(options));
      ModelCatalogue::ensure_bpe_vocab(dir / "tokens.txt", read_bytes(dir / "test.vocab"));
      std::ofstream(stamp) << "ok\n";
    }
    SpeechModelSource s;
    s.files.clear();
    digests.reserve(4);
    for (const SpeechModelFile &f : kSpeechModelFiles) {
      digests.push_back(bv::sha256_hex(read_bytes(dir / f.name)));
      s.files.push_back({f.name, digests.back(), f.size});
    }
    catalogue.emplace(std::move(s));
  }
  ~GeneratedModel() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  GeneratedModel(const GeneratedModel &) = delete;  // the catalogue's views point into digests
  GeneratedModel &operator=(const GeneratedModel &) = delete;

 private:
  static fs::path fresh_folder() {
    static int made = 0;
    return fs::temp_directory_path() /
           ("bv-local-bench-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
  }
};

// The folder and catalogue of the full-size benchmarks: the given real model
// with the built-in pins, or the generated one with its own.
struct FullModel {
  fs::path folder;
  ModelCatalogue catalogue;
};
inline std::optional<FullModel> g_full;

}  // namespace bv::transcription::local::bench
