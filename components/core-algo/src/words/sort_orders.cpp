#include "core-algo/words/sort_orders.hpp"

#include <bit>

namespace bv::core_algo {

std::int64_t total_order_key(double x) {
  auto bits = std::bit_cast<std::int64_t>(x);
  // Negative values order backwards by magnitude: flip all but the sign.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

std::strong_ordering compare_total_order(double a, double b) { return total_order_key(a) <=> total_order_key(b); }

std::strong_ordering compare_text_keys(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned char, shorter prefix first.
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool key_term_before(double a, double b) { return compare_total_order(a, b) > 0; }

bool skipped_group_before(std::string_view a, std::string_view b) { return compare_text_keys(a, b) < 0; }

bool asked_question_before(const AskedQuestionKeys& a, const AskedQuestionKeys& b) {
  if (a.attempts != b.attempts) return a.attempts < b.attempts;
  if (a.asked_at != b.asked_at) return a.asked_at > b.asked_at;
  return compare_text_keys(a.id, b.id) < 0;
}

bool session_chunk_before(const SessionChunkKeys& a, const SessionChunkKeys& b) {
  if (a.topic_match != b.topic_match) return a.topic_match;
  if (a.shared_tokens != b.shared_tokens) return a.shared_tokens > b.shared_tokens;
  return a.ordinal < b.ordinal;
}

}  // namespace bv::core_algo
