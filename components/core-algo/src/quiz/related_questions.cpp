#include "core-algo/quiz/related_questions.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core-algo/policy/live/trigger.hpp"
#include "core-algo/quiz/practice_questions.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/unicode.hpp"
#include "quiz/quiz_text.hpp"

namespace bv::core_algo {

bool related_term_match(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.size() > b.size()) std::swap(a, b);
  return a.size() >= 3 && b.size() - a.size() <= 3 && b.starts_with(a);
}

std::optional<std::string> question_from_line(std::string_view line) {
  std::string_view s = trim_white_space(line);
  auto drop_leading = [&](std::string_view set) {
    std::size_t n = s.find_first_not_of(set);
    s = n == std::string_view::npos ? s.substr(s.size()) : s.substr(n);
  };
  drop_leading("\t #*->");
  drop_leading("0123456789");
  drop_leading(" ).");
  for (std::string_view prefix : {"Q:", "Q.", "Question:", "Q -"}) {
    if (s.starts_with(prefix)) {
      s.remove_prefix(prefix.size());
      break;
    }
  }
  s = trim_white_space_start(s);
  drop_leading("*_` ");
  std::size_t last = s.find_last_not_of("*_` ");
  s = last == std::string_view::npos ? s.substr(0, 0) : s.substr(0, last + 1);
  if (!s.ends_with('?') || std::count(s.begin(), s.end(), '?') != 1) return std::nullopt;
  if (s.find("http") != std::string_view::npos) return std::nullopt;
  std::size_t words = quiz::word_count(s);
  if (words < 3 || words > 25) return std::nullopt;
  Utf8Char first = decode_utf8(s, 0);
  std::string out;
  append_utf8(out, first_uppercase_char(first.cp));
  out += s.substr(first.len);
  return out;
}

bool same_related_question(std::string_view a, std::string_view b) {
  if (question_match_key(a) == question_match_key(b)) return true;
  if (same_question_words(a, b)) return true;
  std::string lower = to_lowercase(a);
  std::string_view t = lower;
  for (std::string_view prefix : {"explain ", "walk through ", "what does your material say about "}) {
    if (t.starts_with(prefix)) {
      t.remove_prefix(prefix.size());
      break;
    }
  }
  WordSet mine = coverage_token_set(t);
  if (mine.empty()) return false;
  WordSet theirs = coverage_token_set(b);
  std::size_t shared = std::count_if(mine.begin(), mine.end(), [&](const std::string& w) { return theirs.contains(w); });
  return 4 * shared >= 3 * mine.size();
}

namespace {

// The passage's written questions (prose only), then its practice questions.
std::vector<std::string> passage_candidates(const RelatedPassage& passage) {
  std::vector<std::string> out;
  if (!passage.is_code)
    quiz::for_each_line(passage.text, [&](std::string_view line) {
      if (auto q = question_from_line(line)) out.push_back(std::move(*q));
    });
  PracticeChunk chunk{passage.text, passage.context_header, passage.is_code};
  PracticeSource source{passage.source_id, passage.relative_path, std::span(&chunk, 1)};
  for (auto& q : build_practice_questions(std::span(&source, 1))) out.push_back(std::move(q.text));
  return out;
}

}  // namespace

std::vector<RelatedCandidate> related_questions(std::span<const RelatedPassage> passages, std::string_view question,
                                                std::span<const std::string_view> excluded,
                                                std::optional<std::size_t> limit) {
  std::vector<RelatedCandidate> accepted;
  std::unordered_set<std::string> keys;
  std::unordered_set<std::string_view> seen_texts;
  auto full = [&] { return limit && accepted.size() >= *limit; };
  for (std::size_t index = 0; index < passages.size(); ++index) {
    if (full()) break;
    const RelatedPassage& passage = passages[index];
    if (!seen_texts.insert(passage.text).second) continue;
    for (auto& text : passage_candidates(passage)) {
      if (full()) break;
      std::string key = question_match_key(text);
      if (key.empty() || keys.contains(key)) continue;
      if (same_related_question(text, question)) continue;
      if (std::any_of(excluded.begin(), excluded.end(),
                      [&](std::string_view e) { return same_related_question(text, e); }))
        continue;
      if (std::any_of(accepted.begin(), accepted.end(),
                      [&](const RelatedCandidate& c) { return same_question_words(c.text, text); }))
        continue;
      keys.insert(std::move(key));
      accepted.push_back({std::move(text), std::string(passage.relative_path), index});
    }
  }
  return accepted;
}

std::vector<RelatedCandidate> rank_related_questions(std::vector<RelatedCandidate> candidates,
                                                     std::string_view question) {
  std::set<std::string> terms;
  for (auto& token : coverage_tokens(question)) {
    bool generic = std::any_of(GENERIC_QUESTION_WORDS.begin(), GENERIC_QUESTION_WORDS.end(),
                               [&](std::string_view g) { return related_term_match(token, g); });
    if (!generic) terms.insert(std::move(token));
  }
  std::vector<std::pair<std::size_t, RelatedCandidate>> scored;
  if (terms.empty()) return {};
  for (auto& candidate : candidates) {
    if (candidate.passage_index > 2) continue;
    auto tokens = coverage_tokens(candidate.text);
    std::size_t score = std::count_if(terms.begin(), terms.end(), [&](const std::string& term) {
      return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return related_term_match(term, t); });
    });
    if (score > 0) scored.emplace_back(score, std::move(candidate));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<RelatedCandidate> out;
  out.reserve(scored.size());
  for (auto& [score, candidate] : scored) out.push_back(std::move(candidate));
  return out;
}

}  // namespace bv::core_algo
