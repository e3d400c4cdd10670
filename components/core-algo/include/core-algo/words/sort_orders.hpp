#pragma once
// The orders of four lists that other areas sort: key terms of a live answer
// card, skipped-file groups of a folder grant, practice questions asked
// before, and the chunks of a session file weighed against a practice
// question. Every sort is stable (records equal on every key keep their
// input order) and total: floats compare under IEEE 754 totalOrder
// (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN), texts as unsigned
// bytes with the shorter prefix first, no case folding or locale.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bv::core_algo {

// The float's bit pattern as a signed integer that orders like totalOrder.
std::int64_t total_order_key(double x);
std::strong_ordering compare_total_order(double a, double b);
std::strong_ordering compare_text_keys(std::string_view a, std::string_view b);

// Greatest score first.
bool key_term_before(double a, double b);
// Ascending reason text.
bool skipped_group_before(std::string_view a, std::string_view b);

struct AskedQuestionKeys {
  std::int64_t attempts = 0;  // fewest first
  std::int64_t asked_at = 0;  // milliseconds; most recent first
  std::string_view id;        // ascending text
};
bool asked_question_before(const AskedQuestionKeys& a, const AskedQuestionKeys& b);

struct SessionChunkKeys {
  bool topic_match = false;       // matches first
  std::size_t shared_tokens = 0;  // most first
  std::size_t ordinal = 0;        // file order
};
bool session_chunk_before(const SessionChunkKeys& a, const SessionChunkKeys& b);

// Key-term candidates by score_of(candidate) (their `score` by default).
template <typename T, typename ScoreOf>
void sort_key_terms(std::span<T> items, ScoreOf&& score_of) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return key_term_before(score_of(a), score_of(b)); });
}
template <typename T>
void sort_key_terms(std::span<T> items) {
  sort_key_terms(items, [](const T& t) { return static_cast<double>(t.score); });
}

// Skipped-file groups by reason_of(group) (their `reason` by default).
template <typename T, typename ReasonOf>
void sort_skipped_file_groups(std::span<T> groups, ReasonOf&& reason_of) {
  std::stable_sort(groups.begin(), groups.end(), [&](const T& a, const T& b) {
    return skipped_group_before(std::string_view(reason_of(a)), std::string_view(reason_of(b)));
  });
}
template <typename T>
void sort_skipped_file_groups(std::span<T> groups) {
  sort_skipped_file_groups(groups, [](const T& g) -> std::string_view { return g.reason; });
}

// Asked-question rows by the keys keys_of(row) gives.
template <typename T, typename KeysOf>
void sort_asked_questions(std::span<T> rows, KeysOf&& keys_of) {
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const T& a, const T& b) { return asked_question_before(keys_of(a), keys_of(b)); });
}

// Session-file chunk entries by the keys keys_of(entry) gives.
template <typename T, typename KeysOf>
void sort_session_file_chunks(std::span<T> entries, KeysOf&& keys_of) {
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const T& a, const T& b) { return session_chunk_before(keys_of(a), keys_of(b)); });
}

}  // namespace bv::core_algo
