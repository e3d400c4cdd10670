#pragma once
// The tokenizer files the tests read, made once per test process by
// make_tokenizers.py, with the ids of the two references for kStrings.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace bv::inference::testing {

using Ids = std::vector<std::uint32_t>;

// One string of each hard kind.
inline const std::vector<std::string> kStrings = {
    "Café naïve résumé Ångström façade",                                         // accents
    "中国人民 東京タワー",                                                        // CJK
    "I \u2764\ufe0f \U0001F355 pizza \U0001F44D\U0001F3FD!",                    // emoji, a modifier
    "  lots    of   spaces  \t here ",                                           // runs of white space
    "Pneumonoultramicroscopicsilicovolcanoconiosis antidisestablishmentarianism",  // long words
    "What time is it? It's half past nine.",
    "\uff26\uff55\uff4c\uff4c\uff57\uff49\uff44\uff54\uff48 \u2460 numbers 2024 3.14",  // the character map's work
    "",
};

struct Generated {
  fs::path dir;
  std::vector<Ids> bpe_reference, unigram_reference;
  std::vector<Ids> bpe_pair_reference;  // string i with string i + 1 under the file's template
  bool ok = false;
};

inline std::vector<Ids> read_ids(const nlohmann::json& rows) {
  std::vector<Ids> out;
  for (const nlohmann::json& row : rows) out.push_back(row.get<Ids>());
  return out;
}

inline const Generated& generated() {
  static TempDir folder;
  static const Generated g = [] {
    Generated out;
    out.dir = folder.path();
    write_bytes(out.dir / "strings.json", nlohmann::json(kStrings).dump());
    const std::string tests = BV_TEST_SOURCE_DIR;
    if (run_program({BV_PYTHON, tests + "/make_tokenizers.py", out.dir.string(),
                     (out.dir / "strings.json").string()}) != 0) {
      ADD_FAILURE() << "make_tokenizers.py failed";
      return out;
    }
    const std::string module = std::string(BV_NPM_DIR) + "/@huggingface/tokenizers/dist/tokenizers.mjs";
    if (run_program({BV_NODE, tests + "/reference_ids.mjs", module, (out.dir / "bpe.json").string(),
                     (out.dir / "strings.json").string(), (out.dir / "bpe_ids.json").string()}) != 0) {
      ADD_FAILURE() << "the reference tokenizer failed under node";
      return out;
    }
    const nlohmann::json reference = nlohmann::json::parse(read_bytes(out.dir / "bpe_ids.json"));
    out.bpe_reference = read_ids(reference["single"]);
    out.bpe_pair_reference = read_ids(reference["pair"]);
    out.unigram_reference = read_ids(nlohmann::json::parse(read_bytes(out.dir / "unigram_ids.json")));
    out.ok = out.bpe_reference.size() == kStrings.size() && out.bpe_pair_reference.size() == kStrings.size() &&
             out.unigram_reference.size() == kStrings.size();
    return out;
  }();
  return g;
}

}  // namespace bv::inference::testing
