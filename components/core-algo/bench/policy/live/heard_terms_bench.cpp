// Heard-term matching of one 40-word turn against material that holds 100
// key terms: the material index, the known-word tests and the edit-distance
// scan of every surviving heard word over the material's words.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/policy/live/heard_terms.hpp"

namespace {

using namespace bv::core_algo;

constexpr std::array<std::string_view, 12> kSyllables = {"ka", "ro", "vex", "lin", "tor", "mi",
                                                         "zu", "bel", "dra", "quo", "sen", "fi"};
constexpr std::array<std::string_view, 24> kOrdinary = {
    "we",    "run",   "the",    "service", "on",    "every", "node",  "and",   "it",     "talks",  "to",    "our",
    "cache", "before", "writing", "results", "into", "a",    "queue", "that",  "another", "worker", "reads", "later"};

// 100 distinct made-up product names of three syllables.
std::vector<std::string> key_terms() {
  std::vector<std::string> terms;
  for (std::size_t i = 0; terms.size() < 100; ++i) {
    terms.push_back(std::string(kSyllables[i % 12]) + std::string(kSyllables[(i / 12 + 3) % 12]) +
                    std::string(kSyllables[(i * 7 + 5) % 12]));
  }
  return terms;
}

void BM_MatchHeardTerms40Words100Terms(benchmark::State& state) {
  const std::vector<std::string> terms = key_terms();
  VocabularySet vocabulary;
  for (std::string_view w : kOrdinary) vocabulary.emplace(w);
  for (int i = 0; i < 3000; ++i) vocabulary.emplace("word" + std::string(1, static_cast<char>('a' + i % 26)) +
                                                    std::to_string(i));

  // Five passages, twenty key terms each, among ordinary words.
  std::vector<std::string> passages(5);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    std::string& p = passages[i / 20];
    p += "The " + terms[i] + " service talks to the cache before writing results. ";
  }
  const std::vector<std::string_view> material(passages.begin(), passages.end());

  // 40 heard words: 28 ordinary ones, a split term, and near misses and
  // unknown words that reach the full scan.
  std::string heard;
  std::size_t words = 0;
  auto add = [&](std::string_view w) {
    if (!heard.empty()) heard.push_back(' ');
    heard += w;
    words += 1 + static_cast<std::size_t>(std::count(w.begin(), w.end(), ' '));
  };
  const std::string split = terms[10].substr(0, 4) + " " + terms[10].substr(4);
  const std::vector<std::string> unusual = {split,
                                            terms[3].substr(0, terms[3].size() - 1),
                                            terms[40] + "z",
                                            terms[77].substr(1),
                                            "plorbix",
                                            "zentaru",
                                            "quiblex",
                                            "morvant",
                                            "delphor",
                                            "trenvik"};
  for (std::size_t i = 0; words < 40; ++i) {
    if (i % 4 == 3 && (i / 4) < unusual.size()) {
      add(unusual[i / 4]);
    } else {
      add(kOrdinary[i % kOrdinary.size()]);
    }
  }

  std::size_t found = 0;
  for (auto _ : state) {
    auto replacements = match_heard_terms(heard, material, vocabulary);
    found = replacements.size();
    benchmark::DoNotOptimize(replacements);
  }
  state.counters["replacements"] = static_cast<double>(found);
  state.counters["heard_words"] = static_cast<double>(words);
}
BENCHMARK(BM_MatchHeardTerms40Words100Terms);

}  // namespace
