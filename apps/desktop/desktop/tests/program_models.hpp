#pragma once
// Small generated on-device models for real-program tests: the five models
// made with the inference tests' generators (python3-onnx), installed in the
// program's data folder under the names its folders use, with the pins file
// the test build of the program reads (BV_TEST_MODEL_CATALOGUE names it).
// Needs BV_PYTHON and BV_INFERENCE_TEST_DIR.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "own_x_server.hpp"
#include "records/json.hpp"
#include "temp_dir.hpp"

namespace bv::desktop::testing {

// The five models' files in catalogue order (the network, then its
// vocabulary or tokenizer), as the retrieval tests pair the generated models
// with the catalogue.
struct GeneratedModelFiles {
  std::string folder;
  std::filesystem::path network, second;
  std::string second_name;
};

// Generates the models, installs them under home's data folder and writes
// the pins file; its path, or empty when a generator failed.
inline std::filesystem::path install_generated_models(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const fs::path tests = BV_INFERENCE_TEST_DIR;
  const fs::path made = home / "generated";
  fs::create_directories(made);
  write_text(made / "strings.json", "[\"What time is it?\", \"How old are you?\"]");
  if (run_program({BV_PYTHON, (tests / "make_models.py").string(), made.string(), "32"}) != 0 ||
      run_program({BV_PYTHON, (tests / "make_tokenizers.py").string(), made.string(), (made / "strings.json").string()}) != 0)
    return {};
  const fs::path vocab = tests / "fixtures" / "vocab.txt";
  const std::vector<GeneratedModelFiles> models = {
      {"all-MiniLM-L6-v2", made / "bert384.onnx", vocab, "vocab.txt"},
      {"ms-marco-MiniLM-L-6-v2", made / "cross_formula.onnx", vocab, "vocab.txt"},
      {"qnli-electra-base", made / "cross_formula.onnx", vocab, "vocab.txt"},
      {"quora-distilroberta-base", made / "pair_formula.onnx", made / "bpe.json", "tokenizer.json"},
      {"mmarco-mMiniLMv2-L12-H384-v1", made / "pair_formula.onnx", made / "bpe.json", "tokenizer.json"},
  };
  const fs::path installed = home / "data" / "app.brisvander.desktop" / "models";
  records::Json pins = records::Json::array();
  for (const auto& m : models) {
    records::Json files = records::Json::array();
    for (const auto& [from, name] :
         {std::pair{m.network, std::string("model_int8.onnx")}, std::pair{m.second, m.second_name}}) {
      const std::string bytes = read_text(from);
      write_text(installed / m.folder / name, bytes);
      files.push_back({{"sha256", sha256_hex(std::string_view(bytes))}, {"size", bytes.size()}});
    }
    pins.push_back({{"files", files}});
  }
  write_text(home / "model-pins.json", pins.dump());
  return home / "model-pins.json";
}

}  // namespace bv::desktop::testing
