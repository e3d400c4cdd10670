#pragma once
// Topic shifts: a speaker announces a topic ("Let's talk about the mobile
// app.") and then asks about it with a demonstrative ("What is the release
// date of this app?"). The announced subject is found in the lead of the
// question and can stand in for the demonstrative phrase. Pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace bv::core_algo {

struct TopicShift {
  // The trailing question clause, first character upper-cased.
  std::string clause;
  // Lowercased, words joined by single spaces, inner punctuation kept.
  std::string subject;

  bool operator==(const TopicShift&) const = default;
};

// Subjects of more non-article words than this are no announced topic.
inline constexpr std::size_t kTopicSubjectMaxWords = 8;

std::optional<TopicShift> topic_shift_subject(std::string_view utterance);
// The clause with its first demonstrative phrase naming the subject.
std::optional<std::string> topic_noun_rewrite(std::string_view clause, std::string_view subject);
// The clause followed by the subject in parentheses, for retrieval.
std::string topic_subject_query(const TopicShift& shift);

struct TokenCore {
  // Up to and including the last letter or digit, lowercased; leading
  // punctuation stays in it.
  std::string core;
  // The rest of the token, unchanged.
  std::string suffix;

  bool operator==(const TokenCore&) const = default;
};
TokenCore split_token_core(std::string_view token);

}  // namespace bv::core_algo
