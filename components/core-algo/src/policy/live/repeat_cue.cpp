#include "core-algo/policy/live/repeat_cue.hpp"

#include <array>
#include <vector>

#include "core-algo/text/coverage.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

namespace {

constexpr std::array<std::string_view, 11> kRestatementCues = {
    "you're asking",          "you are asking",  "you want to know", "you'd like to know",
    "you mean",               "the question is", "is that the question", "that's the question",
    "to make sure i understand", "if i understand", "if i understood"};

constexpr std::array<std::string_view, 23> kRepeatRequests = {
    "i didn't catch that", "i did not catch that", "didn't catch that",   "i didnt catch that",
    "i didn't hear that",  "i didn't get that",    "can you say that again", "could you say that again",
    "can you remind me",   "could you remind me",  "what was that about",  "can you repeat",
    "could you repeat",    "say that again",       "i missed that",        "one more time",
    "what did you say",    "did you say",          "come again",           "remind me",
    "sorry",               "pardon",               "again"};

constexpr std::array<std::string_view, 32> kRhetoricalTags = {
    "who wouldn't",      "who would not", "who doesn't",  "who does not",     "isn't it",
    "isn't that",        "aren't they",   "don't you think", "wouldn't you",  "after all",
    "why bother",        "what's the point", "how hard can", "who cares",     "who knew",
    ", right?",          "doesn't it?",   "don't they?",  "isn't it?",        ", you know?",
    ", honestly?",       "anyway?",       "why would anyone", "why does anyone", "why do we even",
    "why even",          "who even",      "do we really need", "does anyone really", "does anyone actually",
    "who reads",         "why is it always"};

std::vector<std::string_view> phrase_words(std::string_view phrase) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= phrase.size()) {
    const auto sp = phrase.find(' ', start);
    const auto end = sp == std::string_view::npos ? phrase.size() : sp;
    out.push_back(phrase.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool run_at(const std::vector<std::string>& words, std::size_t at, const std::vector<std::string_view>& run) {
  for (std::size_t k = 0; k < run.size(); ++k) {
    if (words[at + k] != run[k]) return false;
  }
  return true;
}

}  // namespace

bool is_restatement_cue(std::string_view text) {
  const auto words = split_on_space_and_punctuation(text);
  for (const auto cue : kRestatementCues) {
    const auto run = phrase_words(cue);
    for (std::size_t i = 0; i + run.size() <= words.size(); ++i) {
      if (run_at(words, i, run)) return true;
    }
  }
  return false;
}

std::optional<std::string> strip_repeat_request(std::string_view text) {
  auto words = split_on_space_and_punctuation(text);
  bool found = false;
  for (const auto request : kRepeatRequests) {
    const auto run = phrase_words(request);
    std::size_t i = 0;
    while (i + run.size() <= words.size()) {
      if (run_at(words, i, run)) {
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(i),
                    words.begin() + static_cast<std::ptrdiff_t>(i + run.size()));
        found = true;
      } else {
        ++i;
      }
    }
  }
  if (!found || words.empty()) return std::nullopt;
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool is_rhetorical_tag(std::string_view text) {
  const std::string folded = to_lowercase(text);
  // Fold the typographic apostrophe (U+2019) to the plain one.
  std::string lower;
  lower.reserve(folded.size());
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if (std::string_view(folded).substr(i, 3) == "\xE2\x80\x99") {
      lower += '\'';
      i += 2;
    } else {
      lower += folded[i];
    }
  }
  for (const auto tag : kRhetoricalTags) {
    if (lower.find(tag) != std::string::npos) return true;
  }
  return false;
}

}  // namespace bv::core_algo
