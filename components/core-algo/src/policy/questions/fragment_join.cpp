#include "core-algo/policy/questions/fragment_join.hpp"

#include <chrono>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/policy/questions/turn_text.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {
namespace {

using detection::in_table;
using Sv = std::string_view;
using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kOpenQuestionWindow = 4s;
constexpr std::chrono::nanoseconds kIncompleteWindow = 5s;
constexpr std::chrono::nanoseconds kLowercaseWindow = 10s;
constexpr std::size_t kMaxContinuationWords = 6;

constexpr auto COMPARISON_CUES = std::to_array<Sv>(
    {"pick", "differ", "choose", "better", "compare", "contrast", "tradeoff", "tradeoffs", "trade-off", "difference",
     "comparison", "trade-offs", "differences", "distinguish"});
constexpr auto PAIRING_WORDS = std::to_array<Sv>({"&", "or", "vs", "and", "versus"});
constexpr auto CONTINUATION_CONNECTORS = std::to_array<Sv>({"and", "an", "or", "vs", "versus"});

std::chrono::nanoseconds elapsed(const HeldFragment& held, Instant now) {
  return now < held.held_at ? std::chrono::nanoseconds{0} : now - held.held_at;
}

std::vector<std::string> comparison_words(Sv text) {
  std::vector<std::string> out;
  for (Sv raw : raw_words(text)) {
    Sv t = trim_to_alnum_ampersand(raw);
    if (!t.empty()) out.push_back(to_lowercase(t));
  }
  return out;
}

bool starts_lowercase(Sv text) {
  Sv t = trim_white_space_start(text);
  if (t.empty()) return false;
  const char32_t c = decode_utf8(t, 0).cp;
  return (c >= U'a' && c <= U'z') || is_lowercase(c);
}

// A complete turn that lacks its ending gets a period; one that already ends
// in a period (an abbreviation or a number the sentence test refuses) keeps
// it as it is rather than doubling it.
std::string with_period(Sv text) {
  Sv t = trim_white_space_end(text);
  std::string out(t);
  if (!t.ends_with('.')) out += '.';
  return out;
}

bool ends_on_versus(Sv text) {
  const std::vector<std::string> words = comparison_words(text);
  return !words.empty() && (words.back() == "vs" || words.back() == "versus");
}

}  // namespace

std::optional<std::string> complete_turn_text(Sv text, bool joined) {
  if (joined) return turn_ends_sentence(text) ? std::string(text) : with_period(text);
  if (!trim_white_space_end(text).ends_with('?') && ends_on_open_request(text)) return std::nullopt;
  if (turn_ends_sentence(text)) return std::string(text);
  if (ends_on_function_word(text)) return std::nullopt;
  return with_period(text);
}

bool fragment_ends_question(Sv text) {
  if (!trim_white_space_end(text).ends_with('?')) return false;
  const std::vector<std::string> words = comparison_words(text);
  if (words.empty()) return false;
  if (words.back() == "vs" || words.back() == "versus") return true;
  std::size_t between = words.size();
  for (std::size_t i = words.size(); i-- > 0;)
    if (words[i] == "between") {
      between = i;
      break;
    }
  if (between == words.size() || between == 0) return false;
  bool cued = false;
  for (std::size_t i = 0; i < between; ++i)
    if (in_table(COMPARISON_CUES, words[i])) cued = true;
  if (!cued) return false;
  const std::size_t after = words.size() - between - 1;
  if (after < 1 || after > 4) return false;
  for (std::size_t i = between + 1; i < words.size(); ++i)
    if (in_table(PAIRING_WORDS, words[i])) return false;
  return true;
}

std::optional<std::string> join_fragment_pair(Sv held, Sv continuation) {
  const DetectionWords words = raw_words(continuation);
  if (words.empty() || words.size() > kMaxContinuationWords) return std::nullopt;
  Sv stem = trim_white_space_end(held);
  while (stem.ends_with('?')) stem.remove_suffix(1);
  stem = trim_white_space_end(stem);

  const std::string first = to_lowercase(trim_to_alnum(words[0]));
  std::string tail;
  std::size_t from = 0;
  if (in_table(CONTINUATION_CONNECTORS, first)) {
    tail = first == "an" ? "and" : first;
    from = 1;
  } else if (!ends_on_versus(held)) {
    return std::nullopt;
  }
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!tail.empty()) tail += ' ';
    tail += words[i];
  }
  while (!tail.empty() && (tail.back() == '.' || tail.back() == '!' || tail.back() == '?')) tail.pop_back();
  tail = std::string(trim_white_space_end(tail));
  if (tail.empty()) return std::nullopt;
  return std::string(stem) + " " + tail + "?";
}

std::vector<std::string> join_transcript_fragment(FragmentJoiner& joiner, AudioSource source, Sv text, Instant now) {
  const auto slot = static_cast<std::size_t>(source);
  std::vector<std::string> released;

  if (std::optional<HeldFragment> open = std::exchange(joiner.held_open_question[slot], std::nullopt)) {
    if (elapsed(*open, now) <= kOpenQuestionWindow) {
      if (std::optional<std::string> joined = join_fragment_pair(open->text, text)) {
        released.push_back(std::move(*joined));
        return released;
      }
    }
    released.push_back(std::move(open->text));
  }

  const bool lowercase = starts_lowercase(text);
  std::string current;
  bool joined = false;
  if (std::optional<HeldFragment> held = std::exchange(joiner.held_incomplete[slot], std::nullopt)) {
    const auto age = elapsed(*held, now);
    if (age <= kIncompleteWindow || (lowercase && age <= kLowercaseWindow)) {
      current = std::string(trim_white_space_end(held->text)) + " " + std::string(trim_white_space_start(text));
      joined = true;
    }
  }
  if (!joined) current = std::string(text);

  if (std::optional<std::string> complete = complete_turn_text(current, joined)) {
    current = std::move(*complete);
  } else {
    joiner.held_incomplete[slot] = HeldFragment{current, now};
  }

  if (fragment_ends_question(current)) {
    joiner.held_open_question[slot] = HeldFragment{std::move(current), now};
  } else {
    released.push_back(std::move(current));
  }
  return released;
}

std::vector<std::pair<AudioSource, std::string>> flush_expired_fragments(FragmentJoiner& joiner, Instant now) {
  std::vector<std::pair<AudioSource, std::string>> out;
  for (std::size_t slot = 0; slot < joiner.held_open_question.size(); ++slot) {
    auto& held = joiner.held_open_question[slot];
    if (held && elapsed(*held, now) > kOpenQuestionWindow) {
      out.emplace_back(static_cast<AudioSource>(slot), std::move(held->text));
      held.reset();
    }
  }
  return out;
}

}  // namespace bv::core_algo
