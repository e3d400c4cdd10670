#include "core-algo/policy/live/topic.hpp"

#include <array>
#include <vector>

#include "core-algo/policy/live/follow_up.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "policy/live/clause_tokens.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {

namespace {

constexpr std::array<std::string_view, 5> kSentenceOpeners = {"okay, ", "so, ", "so ", "and ", "now, "};
constexpr std::array<std::string_view, 19> kTopicLeadIns = {
    "quick one on",       "a quick one on",  "moving on to",     "moving to",
    "switching over to",  "switching to",    "now thinking about", "thinking about",
    "now on to",          "turning to",      "now turning to",   "let's talk about",
    "let's turn to",      "let's move on to", "i want to ask you about", "i want to ask about",
    "a question about",   "a quick question about", "next, about"};
constexpr std::array<std::string_view, 46> kTrailingFillers = {
    "for",  "a",    "an",     "the",     "minute", "minutes", "moment", "second", "bit",     "or",
    "two",  "here", "now",    "if",      "that",   "that's",  "is",     "it's",   "okay",    "ok",
    "alright", "with", "you", "before",  "we",     "move",    "on",     "to",     "next",    "part",
    "this", "one",  "do",     "not",     "don't",  "mind",    "please", "then",   "and",     "how",
    "it",   "works", "quickly", "briefly", "real",  "quick"};
constexpr std::array<std::string_view, 3> kArticles = {"a", "an", "the"};
constexpr std::array<std::string_view, 4> kDemonstratives = {"this", "that", "these", "those"};
constexpr std::array<std::string_view, 54> kTopicNouns = {
    "team",     "teams",    "plan",     "plans",      "product",  "products",  "region",  "regions",  "outage",
    "outages",  "incident", "incidents", "webinar",   "webinars", "session",   "sessions", "workspace", "workspaces",
    "company",  "project",  "projects", "release",    "releases", "process",   "feature", "features", "service",
    "services", "tool",     "meeting",  "meetings",   "beta",     "program",   "programme", "customer", "customers",
    "partner",  "partners", "tier",     "group",      "groups",   "page",      "pages",   "policy",   "role",
    "roles",    "office",   "event",    "events",     "course",   "courses",   "exam",    "migration", "launch"};

// The last piece between '.', '!' and ':' that is not blank, trimmed.
std::string_view last_sentence(std::string_view lead) {
  std::string_view last;
  detail::for_each_piece(
      lead, [](char32_t c) { return c == U'.' || c == U'!' || c == U':'; },
      [&](std::string_view piece) {
        piece = trim_white_space(piece);
        if (!piece.empty()) last = piece;
      });
  return last;
}

std::string_view without_one_trailing_s(std::string_view s) {
  if (!s.empty() && s.back() == 's') s.remove_suffix(1);
  return s;
}

}  // namespace

TokenCore split_token_core(std::string_view token) {
  detail::TokenSpan span = detail::letter_digit_span(token);
  std::size_t cut = span.found ? span.end : 0;
  return {to_lowercase(token.substr(0, cut)), std::string(token.substr(cut))};
}

std::optional<TopicShift> topic_shift_subject(std::string_view utterance) {
  auto found = trailing_question_clause(utterance);
  if (!found || !found->after_sentence_break) return std::nullopt;
  if (found->lead.find('?') != std::string_view::npos) return std::nullopt;
  std::string_view piece = last_sentence(found->lead);
  if (piece.empty()) return std::nullopt;

  const std::string lowered = to_lowercase(piece);
  std::string_view sentence = lowered;
  while (!sentence.empty()) {
    Utf8Char c = decode_utf8(sentence, 0);
    if (is_letter_or_digit(c.cp)) break;
    sentence.remove_prefix(c.len);
  }
  for (std::string_view opener : kSentenceOpeners) {
    while (sentence.starts_with(opener)) sentence.remove_prefix(opener.size());
  }
  std::string_view lead_in;
  for (std::string_view candidate : kTopicLeadIns) {
    if (candidate.size() > lead_in.size() && sentence.size() > candidate.size() && sentence.starts_with(candidate) &&
        sentence[candidate.size()] == ' ') {
      lead_in = candidate;
    }
  }
  if (lead_in.empty()) return std::nullopt;

  std::vector<std::string> words;
  detail::for_each_white_space_word(sentence.substr(lead_in.size() + 1),
                                    [&](std::string_view w) { words.emplace_back(w); });
  while (!words.empty() && detail::in_table(kTrailingFillers, trim_to_alnum_apostrophe(words.back()))) {
    words.pop_back();
  }
  std::size_t counted = 0;
  for (const std::string& w : words) counted += detail::in_table(kArticles, trim_to_alnum_apostrophe(w)) ? 0 : 1;
  if (counted == 0 || counted > kTopicSubjectMaxWords) return std::nullopt;
  return TopicShift{std::move(found->clause), detail::join_with_spaces(words)};
}

std::optional<std::string> topic_noun_rewrite(std::string_view clause, std::string_view subject) {
  std::string_view head;
  detail::for_each_white_space_word(subject, [&](std::string_view w) { head = w; });
  if (head.empty()) return std::nullopt;
  const std::string head_core = split_token_core(head).core;
  const std::string_view subject_key = without_one_trailing_s(head_core);

  const std::vector<std::string_view> tokens = detail::split_on_spaces(clause);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenCore demonstrative = split_token_core(tokens[i]);
    if (!detail::in_table(kDemonstratives, demonstrative.core)) continue;
    std::string replacement;
    std::size_t replaced_end = i + 1;
    if (i + 1 < tokens.size()) {
      if (!demonstrative.suffix.empty()) continue;
      const TokenCore next = split_token_core(tokens[i + 1]);
      std::string_view noun = next.core;
      std::string_view possessive;
      if (detail::ends_with(noun, "'s")) {
        noun.remove_suffix(2);
        possessive = "'s";
      }
      if (without_one_trailing_s(noun) == subject_key) {
        replacement = std::string(subject) + std::string(possessive) + next.suffix;
      } else if (detail::in_table(kTopicNouns, noun)) {
        replacement = std::string(subject) + " " + std::string(tokens[i + 1]);
      } else {
        continue;
      }
      replaced_end = i + 2;
    } else {
      const bool plural = demonstrative.core == "those" || demonstrative.core == "these";
      if (!plural || i == 0 || tokens[i - 1] != "of") continue;
      replacement = std::string(subject) + demonstrative.suffix;
    }
    std::vector<std::string> out(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(std::move(replacement));
    out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(replaced_end), tokens.end());
    return detail::join_with_spaces(out);
  }
  return std::nullopt;
}

std::string topic_subject_query(const TopicShift& shift) {
  return std::string(trim_white_space_end(shift.clause)) + " (" + shift.subject + ")";
}

}  // namespace bv::core_algo
